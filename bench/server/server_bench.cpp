// Cross-process cost of jotrelay.exe against a bare server with the same interface and type
// library: round trip of SubmitLogEntry, cold activation, and throughput with 8 client processes
// over a window of about 10 s. Then jotrelay.exe against itself with its journal turned off
// (Journal = 0), and with the journal flushed to the disk before every answer
// (JournalFlushMs = 0): a fresh server per mode, each measured against the bare server. Runs alternate between the two servers, pair by pair; the table
// gives the median of the pairwise ratios (for cold activation, of the pairwise differences in
// ms) and their range. The jotrelay.exe measured is the copy beside a delivery library that does
// nothing (null_rillcore.cpp): queue and delivery thread run, no sink does.
//
//   jr_server_bench [pairs]                 the whole benchmark (default 9 pairs)
//   jr_server_bench --worker N              one throughput client (started by the benchmark)
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/server/bench_clock.h"
#include "bench/server/bare_identifiers.h"
#include "bench/server/bare_registration.h"
#include "bench/server/bench_processes.h"
#include "include/jotrelay.h"

namespace {

constexpr int kRoundTripCalls = 1000;  // per server and pair
constexpr int kWarmUpCalls = 20;
constexpr int kClients = 8;
constexpr DWORD kThroughputWindowMs = 10000;
constexpr DWORD kBound = 60000;

const wchar_t kStartEvent[] = L"Local\\JotrelayServerBenchStart";
const wchar_t kReadySemaphore[] = L"Local\\JotrelayServerBenchReady";
const wchar_t kStopEvent[] = L"Local\\JotrelayServerBenchStop";

struct Server {
  const char* name;
  const CLSID* classId;
  std::wstring image;  // file name, for the process snapshot
  std::wstring path;
};

[[noreturn]] void Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "jr_server_bench: %s failed: 0x%08lX\n", what, static_cast<unsigned long>(hr));
  std::exit(1);
}

void WaitUntilGone(const Server& server) {
  if (!::WaitUntilGone(server.image.c_str(), kBound)) Fail("waiting for the server to end", E_FAIL);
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
  // No switch: the bare server ends at once after its last client, so that each cold start is
  // one.
  if (!::RegisterBareServer(L"\"" + bare.path + L"\"", registering) && registering) {
    Fail("registering the bare server", E_ACCESSDENIED);
  }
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

IJotrelay* Activate(const Server& server) {
  IJotrelay* relay = nullptr;
  const HRESULT hr = CoCreateInstance(*server.classId, nullptr, CLSCTX_LOCAL_SERVER, IID_IJotrelay,
                                      reinterpret_cast<void**>(&relay));
  if (FAILED(hr)) Fail("CoCreateInstance", hr);
  return relay;
}

void Submit(IJotrelay* relay, const Strings& strings) {
  const HRESULT hr = relay->SubmitLogEntry(strings.destination, strings.detail, strings.payload);
  if (FAILED(hr)) Fail("SubmitLogEntry", hr);
}

// CoCreateInstance with no server running, to the first call returned.
double ColdActivation(const Server& server) {
  Strings strings;
  WaitUntilGone(server);
  const double start = Now();
  IJotrelay* relay = Activate(server);
  Submit(relay, strings);
  const double elapsed = Now() - start;
  relay->Release();
  WaitUntilGone(server);
  return elapsed;
}

// Medians of single round trips on the two running servers, taken in blocks of kTripBlock calls
// by turns (the pair's first server leads each turn), so that both meet the same load of the
// machine; a slow spell then touches both sides of the pair alike.
constexpr int kTripBlock = 10;
void RoundTrips(IJotrelay* first, IJotrelay* second, double* firstMedian, double* secondMedian,
                int calls = kRoundTripCalls) {
  Strings strings;
  std::vector<double> firstTrips, secondTrips;
  for (int done = 0; done < calls; done += kTripBlock) {
    for (int side = 0; side < 2; ++side) {
      IJotrelay* relay = side == 0 ? first : second;
      std::vector<double>& trips = side == 0 ? firstTrips : secondTrips;
      for (int i = 0; i < kTripBlock; ++i) {
        const double start = Now();
        Submit(relay, strings);
        trips.push_back(Now() - start);
      }
    }
  }
  *firstMedian = Median(firstTrips);
  *secondMedian = Median(secondTrips);
}

// Calls per second of kClients processes submitting at once to the running server, counted
// over a window of kThroughputWindowMs; they connect first and start together once all of them
// have their object. Each client's exit code is its count of completed calls.
double ThroughputOver(const Server& server, DWORD windowMs) {
  HANDLE start = CreateEventW(nullptr, TRUE, FALSE, kStartEvent);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, kStopEvent);
  HANDLE ready = CreateSemaphoreW(nullptr, 0, kClients, kReadySemaphore);
  ResetEvent(start);
  ResetEvent(stop);
  std::vector<HANDLE> clients;
  const std::wstring self = Folder() + L"jr_server_bench.exe";
  for (int i = 0; i < kClients; ++i) {
    const std::wstring commandLine =
        L"\"" + self + L"\" --worker " + (server.classId == &CLSID_Jotrelay ? L"0" : L"1");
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
  const double begin = Now();
  SetEvent(start);
  Sleep(windowMs);
  SetEvent(stop);
  const double window = Now() - begin;
  double calls = 0;
  for (HANDLE client : clients) {
    DWORD exitCode = ~0u;
    if (WaitForSingleObject(client, kBound) != WAIT_OBJECT_0) Fail("waiting for a client to end", E_FAIL);
    GetExitCodeProcess(client, &exitCode);
    if (static_cast<LONG>(exitCode) < 0) Fail("a client", static_cast<HRESULT>(exitCode));
    calls += exitCode;
    CloseHandle(client);
  }
  CloseHandle(start);
  CloseHandle(stop);
  CloseHandle(ready);
  return calls * 1000.0 / window;
}

double Throughput(const Server& server) { return ThroughputOver(server, kThroughputWindowMs); }

// Submits from the start event until the stop event; the count of completed calls, or a
// failure's HRESULT (negative).
int Worker(int which) {
  (void)CoInitialize(nullptr);
  HANDLE start = OpenEventW(SYNCHRONIZE, FALSE, kStartEvent);
  HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, kStopEvent);
  HANDLE ready = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, kReadySemaphore);
  if (start == nullptr || stop == nullptr || ready == nullptr) return static_cast<int>(E_HANDLE);
  IJotrelay* relay = nullptr;
  HRESULT hr = CoCreateInstance(which == 0 ? CLSID_Jotrelay : kBareServerClassId, nullptr, CLSCTX_LOCAL_SERVER,
                                IID_IJotrelay, reinterpret_cast<void**>(&relay));
  ReleaseSemaphore(ready, 1, nullptr);
  if (FAILED(hr)) return static_cast<int>(hr);
  int calls = 0;
  {
    Strings strings;
    if (WaitForSingleObject(start, kBound) != WAIT_OBJECT_0) hr = E_ABORT;
    while (SUCCEEDED(hr) && WaitForSingleObject(stop, 0) == WAIT_TIMEOUT) {
      hr = relay->SubmitLogEntry(strings.destination, strings.detail, strings.payload);
      if (SUCCEEDED(hr)) ++calls;
    }
  }
  relay->Release();
  CoUninitialize();
  return FAILED(hr) ? static_cast<int>(hr) : calls;
}

struct Ratios {
  std::vector<double> values;
  double median() const { return Median(values); }
  double low() const { return *std::min_element(values.begin(), values.end()); }
  double high() const { return *std::max_element(values.begin(), values.end()); }
};

// The server's settings for one journal run, as the administrator would set them; the server
// reads them when it starts. LingerMs 0 lets each run's server end at once.
enum class JournalMode { kOn, kOff, kFlushEachCall };
constexpr int kJournalModes = 3;
const char* const kJournalModeNames[kJournalModes] = {"journal", "no journal", "JournalFlushMs=0"};

void SetServerValue(const wchar_t* name, const DWORD* value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Jotrelay", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    Fail("opening HKLM\\SOFTWARE\\Jotrelay", E_ACCESSDENIED);
  }
  if (value != nullptr) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(value), sizeof(*value));
  } else {
    RegDeleteValueW(key, name);
  }
  RegCloseKey(key);
}

void SetJournalMode(JournalMode mode) {
  const DWORD off = 0;
  const DWORD linger = 0;
  SetServerValue(L"LingerMs", &linger);
  SetServerValue(L"Journal", mode == JournalMode::kOff ? &off : nullptr);
  SetServerValue(L"JournalFlushMs", mode == JournalMode::kFlushEachCall ? &off : nullptr);
}

void ClearJournalSettings() {
  for (const wchar_t* name : {L"LingerMs", L"Journal", L"JournalFlushMs"}) SetServerValue(name, nullptr);
}

// One server run of jotrelay.exe in `mode`, measured against the bare server (kept running by
// `bareObject`) as the first table is: round trips in blocks by turns, then a throughput window
// for each. A pair's runs meet the machine at different moments; their ratios to the bare server,
// taken at the same moments as each, do not carry that drift into the journal's ratio.
struct JournalFigures {
  double trip, bareTrip, rate, bareRate;
};
constexpr int kJournalTrips = 300;
constexpr DWORD kJournalWindowMs = 4000;

JournalFigures JournalRun(const Server& jotrelay, const Server& bare, IJotrelay* bareObject, JournalMode mode,
                          bool bareFirst) {
  WaitUntilGone(jotrelay);
  SetJournalMode(mode);
  IJotrelay* relay = Activate(jotrelay);
  Strings strings;
  for (int i = 0; i < kWarmUpCalls; ++i) Submit(relay, strings);
  JournalFigures figures{};
  if (bareFirst) {
    RoundTrips(bareObject, relay, &figures.bareTrip, &figures.trip, kJournalTrips);
    figures.bareRate = ThroughputOver(bare, kJournalWindowMs);
    figures.rate = ThroughputOver(jotrelay, kJournalWindowMs);
  } else {
    RoundTrips(relay, bareObject, &figures.trip, &figures.bareTrip, kJournalTrips);
    figures.rate = ThroughputOver(jotrelay, kJournalWindowMs);
    figures.bareRate = ThroughputOver(bare, kJournalWindowMs);
  }
  relay->Release();
  WaitUntilGone(jotrelay);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--worker") return Worker(std::atoi(argv[2]));
  const int pairs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 9;

  (void)CoInitialize(nullptr);
  const std::wstring folder = Folder();
  Server jotrelay{"jotrelay", &CLSID_Jotrelay, L"jotrelay.exe", folder + L"jotrelay.exe"};
  Server bare{"bare", &kBareServerClassId, L"jr_bare_server.exe", folder + L"jr_bare_server.exe"};
  if (RunAndWait(L"\"" + jotrelay.path + L"\" /RegServer") != 0) Fail("jotrelay.exe /RegServer", E_FAIL);
  RegisterBareServer(bare, true);

  struct Measure {
    std::vector<double> jotrelay, bare;
    Ratios ratios;
    Ratios differences;  // jotrelay - bare
    void Add(double j, double b) {
      jotrelay.push_back(j), bare.push_back(b), ratios.values.push_back(j / b), differences.values.push_back(j - b);
    }
  } cold, trip, rate;
  // Each measure alternates the two servers run by run, and which of them goes first.
  auto alternate = [&](Measure& measure, auto run, const Server& first, const Server& second, int pair) {
    double j = 0, b = 0;
    if (pair % 2 == 0) {
      j = run(first), b = run(second);
    } else {
      b = run(second), j = run(first);
    }
    measure.Add(j, b);
  };
  for (int pair = 0; pair < pairs; ++pair) alternate(cold, ColdActivation, jotrelay, bare, pair);

  // The rest runs on both servers kept running by one object each.
  IJotrelay* jotrelayObject = Activate(jotrelay);
  IJotrelay* bareObject = Activate(bare);
  {
    Strings strings;
    for (int i = 0; i < kWarmUpCalls; ++i) Submit(jotrelayObject, strings), Submit(bareObject, strings);
  }
  for (int pair = 0; pair < pairs; ++pair) {
    double j = 0, b = 0;
    if (pair % 2 == 0) {
      RoundTrips(jotrelayObject, bareObject, &j, &b);
    } else {
      RoundTrips(bareObject, jotrelayObject, &b, &j);
    }
    trip.Add(j, b);
  }
  for (int pair = 0; pair < pairs; ++pair) alternate(rate, Throughput, jotrelay, bare, pair);
  jotrelayObject->Release();
  WaitUntilGone(jotrelay);

  // The journal: each pair runs the three modes, the first two in turns, each against the bare
  // server that keeps running meanwhile; a ratio is the mode's ratio to the bare server over that
  // of the run without the journal.
  const int journalPairs = std::min(pairs, 6);
  std::vector<double> journalTrips[kJournalModes], journalRates[kJournalModes];
  Ratios journalTripRatios[kJournalModes], journalRateRatios[kJournalModes];
  for (int pair = 0; pair < journalPairs; ++pair) {
    const JournalMode order[kJournalModes] = {
        pair % 2 == 0 ? JournalMode::kOn : JournalMode::kOff, pair % 2 == 0 ? JournalMode::kOff : JournalMode::kOn,
        JournalMode::kFlushEachCall};
    JournalFigures figures[kJournalModes] = {};
    for (JournalMode mode : order) {
      const int m = static_cast<int>(mode);
      figures[m] = JournalRun(jotrelay, bare, bareObject, mode, pair % 2 == 1);
      journalTrips[m].push_back(figures[m].trip);
      journalRates[m].push_back(figures[m].rate);
    }
    const JournalFigures& off = figures[static_cast<int>(JournalMode::kOff)];
    for (int m = 0; m < kJournalModes; ++m) {
      journalTripRatios[m].values.push_back((figures[m].trip / figures[m].bareTrip) / (off.trip / off.bareTrip));
      journalRateRatios[m].values.push_back((figures[m].rate / figures[m].bareRate) / (off.rate / off.bareRate));
    }
    std::fprintf(stderr,
                 "journal pair %d: trip %.3f/%.3f/%.3f ms (bare %.3f/%.3f/%.3f), %.0f/%.0f/%.0f calls/s (bare "
                 "%.0f/%.0f/%.0f) (on/off/flush)\n",
                 pair + 1, figures[0].trip, figures[1].trip, figures[2].trip, figures[0].bareTrip, figures[1].bareTrip,
                 figures[2].bareTrip, figures[0].rate, figures[1].rate, figures[2].rate, figures[0].bareRate,
                 figures[1].bareRate, figures[2].bareRate);
  }
  ClearJournalSettings();
  bareObject->Release();
  WaitUntilGone(bare);

  for (int pair = 0; pair < pairs; ++pair) {
    std::fprintf(stderr, "pair %d: trip %.3f/%.3f ms, cold %.0f/%.0f ms, %.0f/%.0f calls/s\n", pair + 1,
                 trip.jotrelay[pair], trip.bare[pair], cold.jotrelay[pair], cold.bare[pair], rate.jotrelay[pair],
                 rate.bare[pair]);
  }

  RegisterBareServer(bare, false);
  (void)RunAndWait(L"\"" + jotrelay.path + L"\" /UnregServer");
  CoUninitialize();

  std::printf("Server, cross-process, %d alternating pairs (medians; ratio = jotrelay / bare, median of pairs [range])\n", pairs);
  std::printf("%-34s %12s %12s %10s %18s %9s\n", "measure", "jotrelay", "bare", "ratio", "range", "goal");
  std::printf("%-34s %12.3f %12.3f %9.3fx %8.3f - %-7.3f %9s\n", "SubmitLogEntry round trip, ms", Median(trip.jotrelay),
              Median(trip.bare), trip.ratios.median(), trip.ratios.low(), trip.ratios.high(), "<= 1.03x");
  std::printf("%-34s %12.1f %12.1f %9.3fx %8.3f - %-7.3f %9s\n", "throughput, 8 clients, calls/s", Median(rate.jotrelay),
              Median(rate.bare), rate.ratios.median(), rate.ratios.low(), rate.ratios.high(), ">= 0.97x");
  std::printf("%-34s %12.1f %12.1f %+8.1fms %+8.1f - %-+7.1f %9s\n", "cold activation to first call, ms",
              Median(cold.jotrelay), Median(cold.bare), cold.differences.median(), cold.differences.low(),
              cold.differences.high(), "<= +20ms");
  std::printf("\nJournal, jotrelay.exe against itself without the journal (Journal=0), %d pairs of server runs\n"
              "(medians; ratio = (mode / bare) / (no journal / bare), each run against the bare server at the\n"
              "same moments; median of pairs [range])\n", journalPairs);
  std::printf("%-34s %12s %12s %10s %18s %9s\n", "measure", "mode", "no journal", "ratio", "range", "goal");
  const int off = static_cast<int>(JournalMode::kOff);
  for (int m : {static_cast<int>(JournalMode::kOn), static_cast<int>(JournalMode::kFlushEachCall)}) {
    const bool on = m == static_cast<int>(JournalMode::kOn);
    std::printf("%-34s %12.3f %12.3f %9.3fx %8.3f - %-7.3f %9s\n",
                on ? "round trip, journal, ms" : "round trip, JournalFlushMs=0, ms", Median(journalTrips[m]),
                Median(journalTrips[off]), journalTripRatios[m].median(), journalTripRatios[m].low(),
                journalTripRatios[m].high(), on ? "<= 1.05x" : "-");
    std::printf("%-34s %12.1f %12.1f %9.3fx %8.3f - %-7.3f %9s\n",
                on ? "throughput, journal, calls/s" : "throughput, JournalFlushMs=0", Median(journalRates[m]),
                Median(journalRates[off]), journalRateRatios[m].median(), journalRateRatios[m].low(),
                journalRateRatios[m].high(), on ? ">= 0.95x" : "-");
  }
  std::printf("(%s: the default, flushed to the disk once a second; %s: before every answer.)\n",
              kJournalModeNames[0], kJournalModeNames[2]);
  std::printf("Throughput: calls completed by the 8 clients over a window of %.0f s per run (%.0f s in the\n"
              "journal's runs: %d round trips on each server by turns and one window each, jotrelay.exe\n"
              "started afresh in each mode).\n",
              kThroughputWindowMs / 1000.0, kJournalWindowMs / 1000.0, kJournalTrips);
  std::printf("Cold activation: the difference jotrelay - bare in ms (median of pairs [range]); before every\n"
              "cold start the benchmark waits until the previous server process has ended, however long\n"
              "it lingers after its last client, so that each start is a cold one.\n");
  return 0;
}
