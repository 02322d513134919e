// Activation under churn: what a create-submit-release cycle costs once a server is running,
// against one plain SubmitLogEntry round trip on an object held all along, both measured on the
// same jotrelay.exe (the copy beside the delivery library that does nothing) in one run. Rounds
// alternate the two measures; the table gives the medians, the median of the per-round ratios
// and their range.
//
//   jr_churn_bench [rounds]      (default 9 rounds)
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/server/bench_clock.h"
#include "include/jotrelay.h"

namespace {

constexpr int kCallsPerRound = 100;
constexpr int kCyclesPerRound = 100;
constexpr double kGoalRatio = 4.0;

[[noreturn]] void Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "jr_churn_bench: %s failed: 0x%08lX\n", what, static_cast<unsigned long>(hr));
  std::exit(1);
}

DWORD RunAndWait(const std::wstring& commandLine) {
  std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
  line.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return ~0u;
  }
  DWORD exitCode = ~0u;
  if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return exitCode;
}

IJotrelay* Create() {
  IJotrelay* relay = nullptr;
  const HRESULT hr =
      CoCreateInstance(CLSID_Jotrelay, nullptr, CLSCTX_LOCAL_SERVER, IID_IJotrelay, reinterpret_cast<void**>(&relay));
  if (FAILED(hr)) Fail("CoCreateInstance", hr);
  return relay;
}

void Submit(IJotrelay* relay, BSTR destination, BSTR payload) {
  const HRESULT hr = relay->SubmitLogEntry(destination, nullptr, payload);
  if (FAILED(hr)) Fail("SubmitLogEntry", hr);
}

// kCyclesPerRound create-submit-release cycles, each timed.
std::vector<double> Cycles(BSTR destination, BSTR payload) {
  std::vector<double> times;
  for (int i = 0; i < kCyclesPerRound; ++i) {
    const double start = Now();
    IJotrelay* relay = Create();
    Submit(relay, destination, payload);
    relay->Release();
    times.push_back(Now() - start);
  }
  return times;
}

void PrintRatioRow(const char* measure, const std::vector<double>& times, const std::vector<double>& ratios,
                   const char* goal) {
  std::printf("%-48s %10.3f %9.3fx %8.3f - %-7.3f %8s\n", measure, Median(times), Median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()), goal);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::wstring server = Folder() + L"jotrelay.exe";
  if (RunAndWait(L"\"" + server + L"\" /RegServer") != 0) Fail("jotrelay.exe /RegServer", E_FAIL);
  if (FAILED(CoInitialize(nullptr))) Fail("CoInitialize", E_FAIL);

  BSTR destination = SysAllocString(L"bench");
  BSTR payload = SysAllocString(L"a payload of a few dozen characters, as a log line has");
  // The first cycle pays the cold start; it is not measured.
  {
    IJotrelay* first = Create();
    Submit(first, destination, payload);
    first->Release();
  }

  std::vector<double> trips, cycles, heldCycles, ratios, heldRatios;
  for (int round = 0; round < rounds; ++round) {
    IJotrelay* held = Create();
    std::vector<double> roundTrips;
    for (int i = 0; i < kCallsPerRound; ++i) {
      const double start = Now();
      Submit(held, destination, payload);
      roundTrips.push_back(Now() - start);
    }
    // The same cycles while another client holds an object: the server then keeps its delivery
    // thread between cycles, which shows what the thread's restart adds to a bare cycle.
    const std::vector<double> roundHeldCycles = Cycles(destination, payload);
    held->Release();
    const std::vector<double> roundCycles = Cycles(destination, payload);
    const double trip = Median(roundTrips), cycle = Median(roundCycles), heldCycle = Median(roundHeldCycles);
    trips.push_back(trip);
    cycles.push_back(cycle);
    heldCycles.push_back(heldCycle);
    ratios.push_back(cycle / trip);
    heldRatios.push_back(heldCycle / trip);
    std::fprintf(stderr, "round %d: trip %.3f ms, cycle %.3f ms (%.3f ms with an object held), ratio %.2f\n", round + 1,
                 trip, cycle, heldCycle, cycle / trip);
  }
  SysFreeString(destination);
  SysFreeString(payload);
  CoUninitialize();
  (void)RunAndWait(L"\"" + server + L"\" /UnregServer");

  std::printf("Server under churn, %d rounds (medians; ratio = cycle / round trip, median of rounds [range])\n", rounds);
  std::printf("%-48s %10s %10s %18s %8s\n", "measure", "ms", "ratio", "range", "goal");
  std::printf("%-48s %10.3f %10s %18s %8s\n", "SubmitLogEntry round trip on a held object", Median(trips), "1.000x", "", "");
  char goal[16];
  std::snprintf(goal, sizeof(goal), "%.1fx", kGoalRatio);
  PrintRatioRow("create-submit-release cycle, after the first", cycles, ratios, goal);
  PrintRatioRow("the same cycle, another object held meanwhile", heldCycles, heldRatios, "");
  return 0;
}
