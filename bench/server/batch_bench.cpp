// Batched submission against one call per entry, end to end to a file sink: the server beside
// the real rillcore.dll in a folder of its own (bench-bin/batch), its sink a file whose lines
// the benchmark counts. Two measures, each in alternating pairs:
// - a C++ client: entries per second with SubmitLogEntries in batches of 1,000 against one
//   SubmitLogEntry call per entry, from the first call until the file holds every entry;
// - jotsend reading standard input: 50,000 lines in its batches against the single-call path
//   (--batch-lines 1), from its start until the file holds every line. The single-call path is
//   timed over 5,000 of the lines: one call per line, its rate does not change with the count,
//   and 50,000 of them would take minutes a run.
// The table gives the medians, the median of the pairwise ratios (batched / single) and their
// range.
//
//   jr_batch_bench [pairs]     (default 3 pairs)
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/server/bench_clock.h"
#include "bench/server/bench_processes.h"
#include "include/jotrelay.h"

namespace {

constexpr int kSingleEntries = 2000;
constexpr int kBatchedEntries = 50000;
constexpr int kBatchSize = 1000;
constexpr int kJotsendLines = 50000;
constexpr int kJotsendSingleLines = 5000;
constexpr DWORD kBound = 300000;

[[noreturn]] void Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "jr_batch_bench: %s failed: 0x%08lX\n", what, static_cast<unsigned long>(hr));
  std::exit(1);
}

std::wstring BenchFolder() { return Folder() + L"batch\\"; }

DWORD RunAndWait(const std::wstring& commandLine, HANDLE input = nullptr) {
  std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
  line.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  if (input != nullptr) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, input != nullptr, 0, nullptr, nullptr, &startup,
                      &process)) {
    Fail("CreateProcess", HRESULT_FROM_WIN32(GetLastError()));
  }
  DWORD exitCode = ~0u;
  if (WaitForSingleObject(process.hProcess, kBound) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return exitCode;
}

void WriteWholeFile(const std::wstring& path, const std::string& text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) Fail("writing a file", HRESULT_FROM_WIN32(GetLastError()));
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

// Counts the lines the sink has written so far, reading only what is new since the last look.
class SinkLines {
 public:
  explicit SinkLines(std::wstring path) : path_(std::move(path)) {}
  long long Count() {
    HANDLE file = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lines_;
    LARGE_INTEGER at;
    at.QuadPart = offset_;
    SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
    char buffer[64 * 1024];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
      offset_ += read;
      lines_ += std::count(buffer, buffer + read, '\n');
    }
    CloseHandle(file);
    return lines_;
  }
  // Until the sink holds `lines` lines in all; the time it happened.
  double WaitFor(long long lines) {
    const ULONGLONG deadline = GetTickCount64() + kBound;
    while (Count() < lines) {
      if (GetTickCount64() > deadline) Fail("waiting for the file sink", E_FAIL);
      Sleep(1);
    }
    return Now();
  }

 private:
  std::wstring path_;
  long long offset_ = 0;
  long long lines_ = 0;
};

BSTR g_destination = nullptr;
BSTR g_detail = nullptr;
BSTR g_payload = nullptr;

// Entries per second, one SubmitLogEntry per entry.
double SingleCalls(IJotrelay* relay, SinkLines& sink, long long* expected) {
  const double start = Now();
  for (int i = 0; i < kSingleEntries; ++i) {
    const HRESULT hr = relay->SubmitLogEntry(g_destination, g_detail, g_payload);
    if (FAILED(hr)) Fail("SubmitLogEntry", hr);
  }
  *expected += kSingleEntries;
  return kSingleEntries * 1000.0 / (sink.WaitFor(*expected) - start);
}

SAFEARRAY* Column(BSTR text) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, kBatchSize);
  if (array == nullptr) Fail("SafeArrayCreateVector", E_OUTOFMEMORY);
  BSTR* elements = static_cast<BSTR*>(array->pvData);
  for (int i = 0; i < kBatchSize; ++i) elements[i] = SysAllocString(text);
  return array;
}

// Entries per second in batches of kBatchSize; the arrays are made once, as a client that
// reuses its buffers would.
double Batches(IJotrelayBatch* relay, SinkLines& sink, long long* expected) {
  SAFEARRAY* destinations = Column(g_destination);
  SAFEARRAY* details = Column(g_detail);
  SAFEARRAY* payloads = Column(g_payload);
  const double start = Now();
  for (int done = 0; done < kBatchedEntries; done += kBatchSize) {
    const HRESULT hr = relay->SubmitLogEntries(destinations, details, payloads);
    if (FAILED(hr)) Fail("SubmitLogEntries", hr);
  }
  *expected += kBatchedEntries;
  const double rate = kBatchedEntries * 1000.0 / (sink.WaitFor(*expected) - start);
  SafeArrayDestroy(destinations);
  SafeArrayDestroy(details);
  SafeArrayDestroy(payloads);
  return rate;
}

// Lines per second of jotsend reading `input`, from its start until the sink holds them all.
double Jotsend(const std::wstring& arguments, const std::wstring& input, int lines, SinkLines& sink,
               long long* expected) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE file = CreateFileW(input.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) Fail("opening jotsend's input", HRESULT_FROM_WIN32(GetLastError()));
  const double start = Now();
  const DWORD exitCode = RunAndWait(L"\"" + BenchFolder() + L"jotsend.exe\"" + arguments, file);
  CloseHandle(file);
  if (exitCode != 0) Fail("jotsend", static_cast<HRESULT>(exitCode));
  *expected += lines;
  return lines * 1000.0 / (sink.WaitFor(*expected) - start);
}

std::string InputLines(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "file\tbench\ta payload of a few dozen characters, line " + std::to_string(i) + "\n";
  return text;
}

struct Measure {
  std::vector<double> batched, single, ratios;
  void Add(double b, double s) { batched.push_back(b), single.push_back(s), ratios.push_back(b / s); }
  void Print(const char* name, const char* goal) const {
    std::printf("%-46s %11.0f %11.0f %9.1fx %7.1f - %-7.1f %8s\n", name, Median(batched), Median(single),
                Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), goal);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::wstring folder = BenchFolder();
  CreateDirectoryW((folder + L"logs").c_str(), nullptr);
  const std::wstring log = folder + L"logs\\bench.log";
  DeleteFileW(log.c_str());
  WriteWholeFile(folder + L"rillcore.ini", "[destinations]\r\nfile=local\r\n[sink:local]\r\ntype=file\r\npath=logs\\bench.log\r\n");
  WriteWholeFile(folder + L"lines.txt", InputLines(kJotsendLines));
  WriteWholeFile(folder + L"single-lines.txt", InputLines(kJotsendSingleLines));
  const std::wstring server = folder + L"jotrelay.exe";
  // A server of an earlier benchmark (another folder, another delivery library) may still
  // linger; the clients here must reach this folder's.
  if (!WaitUntilGone(L"jotrelay.exe", 60000)) Fail("waiting for an earlier server to end", E_FAIL);
  if (RunAndWait(L"\"" + server + L"\" /RegServer") != 0) Fail("jotrelay.exe /RegServer", E_FAIL);
  if (FAILED(CoInitialize(nullptr))) Fail("CoInitialize", E_FAIL);
  g_destination = SysAllocString(L"file");
  g_detail = SysAllocString(L"bench");
  g_payload = SysAllocString(L"a payload of a few dozen characters, as a log line has");

  // One object held all along keeps one server running for every run, jotsend's included.
  IJotrelay* relay = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_Jotrelay, nullptr, CLSCTX_LOCAL_SERVER, IID_IJotrelay,
                                reinterpret_cast<void**>(&relay));
  if (FAILED(hr)) Fail("CoCreateInstance", hr);
  IJotrelayBatch* batch = nullptr;
  hr = relay->QueryInterface(IID_IJotrelayBatch, reinterpret_cast<void**>(&batch));
  if (FAILED(hr)) Fail("QueryInterface(IJotrelayBatch)", hr);
  SinkLines sink(log);
  long long expected = 0;
  // Warm-up: the sink's file is opened, the marshaller's tables built.
  for (int i = 0; i < 20; ++i) (void)relay->SubmitLogEntry(g_destination, g_detail, g_payload);
  expected += 20;
  sink.WaitFor(expected);

  Measure client, jotsend;
  for (int pair = 0; pair < pairs; ++pair) {
    double b = 0, s = 0;
    if (pair % 2 == 0) {
      b = Batches(batch, sink, &expected), s = SingleCalls(relay, sink, &expected);
    } else {
      s = SingleCalls(relay, sink, &expected), b = Batches(batch, sink, &expected);
    }
    client.Add(b, s);
    std::fprintf(stderr, "pair %d: C++ client %.0f entries/s batched, %.0f single\n", pair + 1, b, s);
  }
  for (int pair = 0; pair < pairs; ++pair) {
    auto batched = [&] { return Jotsend(L"", folder + L"lines.txt", kJotsendLines, sink, &expected); };
    auto single = [&] {
      return Jotsend(L" --batch-lines 1", folder + L"single-lines.txt", kJotsendSingleLines, sink, &expected);
    };
    double b = 0, s = 0;
    if (pair % 2 == 0) {
      b = batched(), s = single();
    } else {
      s = single(), b = batched();
    }
    jotsend.Add(b, s);
    std::fprintf(stderr, "pair %d: jotsend %.0f lines/s batched, %.0f single\n", pair + 1, b, s);
  }
  batch->Release();
  relay->Release();
  CoUninitialize();
  (void)RunAndWait(L"\"" + server + L"\" /UnregServer");
  if (!WaitUntilGone(L"jotrelay.exe", 60000)) Fail("waiting for the server to end", E_FAIL);

  std::printf("Batched submission to a file sink, %d alternating pairs (medians; ratio = batched / single, median of pairs [range])\n",
              pairs);
  std::printf("%-46s %11s %11s %10s %17s %8s\n", "measure, entries per second", "batched", "single", "ratio", "range",
              "goal");
  client.Print("C++ client, batches of 1,000 / one call each", ">= 20x");
  jotsend.Print("jotsend stdin, 50,000 lines / --batch-lines 1", ">= 20x");
  std::printf("Each figure runs from the first call (jotsend's start) until the file sink holds every entry;\n"
              "the single-call jotsend path is timed over %d lines, the C++ one over %d entries.\n",
              kJotsendSingleLines, kSingleEntries);
  return 0;
}
