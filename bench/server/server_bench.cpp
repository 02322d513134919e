// Cross-process cost of jotrelay.exe against a bare server with the same interface and type
// library: round trip of SubmitLogEntry, cold activation, and throughput with 8 client processes.
// Runs alternate between the two servers, pair by pair; the table gives the median of the
// pairwise ratios and their range. The jotrelay.exe measured is the copy beside a delivery
// library that does nothing (null_rillcore.cpp): queue and delivery thread run, no sink does.
//
//   jr_server_bench [pairs]                 the whole benchmark (default 9 pairs)
//   jr_server_bench --worker N CALLS        one throughput client (started by the benchmark)
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bare_identifiers.h"
#include "jotrelay.h"

namespace {

constexpr int kRoundTripCalls = 500;
constexpr int kWarmUpCalls = 20;
constexpr int kClients = 8;
constexpr int kCallsPerClient = 200;
constexpr DWORD kBound = 60000;

const wchar_t kStartEvent[] = L"Local\\JotrelayServerBenchStart";
const wchar_t kReadySemaphore[] = L"Local\\JotrelayServerBenchReady";
const wchar_t kDoneSemaphore[] = L"Local\\JotrelayServerBenchDone";

struct Server {
  const char* name;
  const CLSID* classId;
  std::wstring image;  // file name, for the process snapshot
  std::wstring path;
};

std::wstring Folder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

double Now() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

[[noreturn]] void Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "jr_server_bench: %s failed: 0x%08lX\n", what, static_cast<unsigned long>(hr));
  std::exit(1);
}

bool AnyRunning(const std::wstring& image) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
    found = lstrcmpiW(entry.szExeFile, image.c_str()) == 0;
  }
  CloseHandle(snapshot);
  return found;
}

void WaitUntilGone(const Server& server) {
  const ULONGLONG deadline = GetTickCount64() + kBound;
  while (AnyRunning(server.image)) {
    if (GetTickCount64() > deadline) Fail("waiting for the server to end", E_FAIL);
    Sleep(20);
  }
}

DWORD RunAndWait(const std::wstring& commandLine) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
  line.push_back(L'\0');
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    Fail("CreateProcess", HRESULT_FROM_WIN32(GetLastError()));
  }
  DWORD exitCode = ~0u;
  if (WaitForSingleObject(process.hProcess, kBound) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return exitCode;
}

void RegisterBareServer(const Server& bare, bool registering) {
  wchar_t classText[64];
  StringFromGUID2(*bare.classId, classText, 64);
  const std::wstring key = std::wstring(L"CLSID\\") + classText;
  if (!registering) {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    return;
  }
  HKEY server = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, (key + L"\\LocalServer32").c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                      &server, nullptr) != ERROR_SUCCESS) {
    Fail("registering the bare server", E_ACCESSDENIED);
  }
  RegSetValueExW(server, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(bare.path.c_str()),
                 static_cast<DWORD>((bare.path.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(server);
}

struct Strings {
  BSTR destination = SysAllocString(L"tag=bench-server");
  BSTR detail = SysAllocString(L"benchmark");
  BSTR payload = SysAllocString(L"a payload of modest size, as log lines go: 0123456789");
  ~Strings() {
    SysFreeString(destination);
    SysFreeString(detail);
    SysFreeString(payload);
  }
};

struct RunFigures {
  double coldMs;
  double roundTripMs;
  double callsPerSecond;
};

RunFigures MeasureRun(const Server& server) {
  Strings strings;
  RunFigures figures{};
  WaitUntilGone(server);

  IJotrelay* relay = nullptr;
  const double coldStart = Now();
  HRESULT hr = CoCreateInstance(*server.classId, nullptr, CLSCTX_LOCAL_SERVER, IID_IJotrelay,
                                reinterpret_cast<void**>(&relay));
  if (FAILED(hr)) Fail("CoCreateInstance", hr);
  hr = relay->SubmitLogEntry(strings.destination, strings.detail, strings.payload);
  figures.coldMs = Now() - coldStart;
  if (FAILED(hr)) Fail("SubmitLogEntry", hr);

  for (int i = 0; i < kWarmUpCalls; ++i) (void)relay->SubmitLogEntry(strings.destination, strings.detail, strings.payload);
  std::vector<double> trips;
  for (int i = 0; i < kRoundTripCalls; ++i) {
    const double start = Now();
    hr = relay->SubmitLogEntry(strings.destination, strings.detail, strings.payload);
    trips.push_back(Now() - start);
    if (FAILED(hr)) Fail("SubmitLogEntry", hr);
  }
  figures.roundTripMs = Median(trips);

  // Throughput: the clients connect to the server this process keeps running, and start
  // together once all of them have their object.
  HANDLE start = CreateEventW(nullptr, TRUE, FALSE, kStartEvent);
  HANDLE ready = CreateSemaphoreW(nullptr, 0, kClients, kReadySemaphore);
  HANDLE done = CreateSemaphoreW(nullptr, 0, kClients, kDoneSemaphore);
  ResetEvent(start);
  std::vector<HANDLE> clients;
  const std::wstring self = Folder() + L"jr_server_bench.exe";
  for (int i = 0; i < kClients; ++i) {
    const std::wstring commandLine = L"\"" + self + L"\" --worker " + (server.classId == &CLSID_Jotrelay ? L"0" : L"1") +
                                     L" " + std::to_wstring(kCallsPerClient);
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
      Fail("starting a client", HRESULT_FROM_WIN32(GetLastError()));
    }
    CloseHandle(process.hThread);
    clients.push_back(process.hProcess);
  }
  for (int i = 0; i < kClients; ++i) {
    if (WaitForSingleObject(ready, kBound) != WAIT_OBJECT_0) Fail("waiting for the clients", E_FAIL);
  }
  const double throughputStart = Now();
  SetEvent(start);
  for (int i = 0; i < kClients; ++i) {
    if (WaitForSingleObject(done, kBound) != WAIT_OBJECT_0) Fail("waiting for the clients to finish", E_FAIL);
  }
  figures.callsPerSecond = kClients * kCallsPerClient * 1000.0 / (Now() - throughputStart);
  for (HANDLE client : clients) {
    DWORD exitCode = ~0u;
    WaitForSingleObject(client, kBound);
    GetExitCodeProcess(client, &exitCode);
    if (exitCode != 0) Fail("a client", static_cast<HRESULT>(exitCode));
    CloseHandle(client);
  }
  CloseHandle(start);
  CloseHandle(ready);
  CloseHandle(done);

  relay->Release();
  WaitUntilGone(server);
  return figures;
}

int Worker(int which, int calls) {
  (void)CoInitialize(nullptr);
  HANDLE start = OpenEventW(SYNCHRONIZE, FALSE, kStartEvent);
  HANDLE ready = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, kReadySemaphore);
  HANDLE done = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, kDoneSemaphore);
  if (start == nullptr || ready == nullptr || done == nullptr) return 2;
  IJotrelay* relay = nullptr;
  HRESULT hr = CoCreateInstance(which == 0 ? CLSID_Jotrelay : kBareServerClassId, nullptr, CLSCTX_LOCAL_SERVER,
                                IID_IJotrelay, reinterpret_cast<void**>(&relay));
  ReleaseSemaphore(ready, 1, nullptr);
  if (FAILED(hr)) return static_cast<int>(hr);
  {
    Strings strings;
    if (WaitForSingleObject(start, kBound) != WAIT_OBJECT_0) return 3;
    for (int i = 0; i < calls && SUCCEEDED(hr); ++i) {
      hr = relay->SubmitLogEntry(strings.destination, strings.detail, strings.payload);
    }
  }
  ReleaseSemaphore(done, 1, nullptr);
  relay->Release();
  CoUninitialize();
  return FAILED(hr) ? static_cast<int>(hr) : 0;
}

struct Ratios {
  std::vector<double> values;
  double median() const { return Median(values); }
  double low() const { return *std::min_element(values.begin(), values.end()); }
  double high() const { return *std::max_element(values.begin(), values.end()); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--worker") return Worker(std::atoi(argv[2]), std::atoi(argv[3]));
  const int pairs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 9;

  (void)CoInitialize(nullptr);
  const std::wstring folder = Folder();
  Server jotrelay{"jotrelay", &CLSID_Jotrelay, L"jotrelay.exe", folder + L"jotrelay.exe"};
  Server bare{"bare", &kBareServerClassId, L"jr_bare_server.exe", folder + L"jr_bare_server.exe"};
  if (RunAndWait(L"\"" + jotrelay.path + L"\" /RegServer") != 0) Fail("jotrelay.exe /RegServer", E_FAIL);
  RegisterBareServer(bare, true);

  std::vector<double> jotCold, bareCold, jotTrip, bareTrip, jotRate, bareRate;
  Ratios cold, trip, rate;
  for (int pair = 0; pair < pairs; ++pair) {
    // Alternate which server goes first, so that drift in the machine falls on both.
    RunFigures j{}, b{};
    if (pair % 2 == 0) {
      j = MeasureRun(jotrelay);
      b = MeasureRun(bare);
    } else {
      b = MeasureRun(bare);
      j = MeasureRun(jotrelay);
    }
    jotCold.push_back(j.coldMs), bareCold.push_back(b.coldMs);
    jotTrip.push_back(j.roundTripMs), bareTrip.push_back(b.roundTripMs);
    jotRate.push_back(j.callsPerSecond), bareRate.push_back(b.callsPerSecond);
    cold.values.push_back(j.coldMs / b.coldMs);
    trip.values.push_back(j.roundTripMs / b.roundTripMs);
    rate.values.push_back(j.callsPerSecond / b.callsPerSecond);
    std::fprintf(stderr, "pair %d: trip %.3f/%.3f ms, cold %.0f/%.0f ms, %.0f/%.0f calls/s\n", pair + 1,
                 j.roundTripMs, b.roundTripMs, j.coldMs, b.coldMs, j.callsPerSecond, b.callsPerSecond);
  }

  RegisterBareServer(bare, false);
  (void)RunAndWait(L"\"" + jotrelay.path + L"\" /UnregServer");
  CoUninitialize();

  std::printf("Server, cross-process, %d alternating pairs (medians; ratio = jotrelay / bare, median of pairs [range])\n", pairs);
  std::printf("%-34s %12s %12s %10s %18s %8s\n", "measure", "jotrelay", "bare", "ratio", "range", "goal");
  std::printf("%-34s %12.3f %12.3f %9.3fx %8.3f - %-7.3f %8s\n", "SubmitLogEntry round trip, ms", Median(jotTrip),
              Median(bareTrip), trip.median(), trip.low(), trip.high(), "<= 1.05");
  std::printf("%-34s %12.1f %12.1f %9.3fx %8.3f - %-7.3f %8s\n", "cold activation to first call, ms", Median(jotCold),
              Median(bareCold), cold.median(), cold.low(), cold.high(), "<= 1.05");
  std::printf("%-34s %12.1f %12.1f %9.3fx %8.3f - %-7.3f %8s\n", "throughput, 8 clients, calls/s", Median(jotRate),
              Median(bareRate), rate.median(), rate.low(), rate.high(), ">= 0.95");
  return 0;
}
