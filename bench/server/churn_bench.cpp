// Activation under churn: what a create-submit-release cycle costs on jotrelay.exe (the copy
// beside the delivery library that does nothing) against the same cycle on the bare server,
// both lingering the same 5 s after their last client, so that every measured cycle meets a
// running server and activation is the platform's own warm cost on both sides. Each round takes
// the two servers' cycles in alternating blocks, the lead changing from round to round; the
// table gives the medians, the median of the per-round ratios and their range.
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

#include "bench/server/bare_identifiers.h"
#include "bench/server/bare_registration.h"
#include "bench/server/bench_clock.h"
#include "bench/server/bench_processes.h"
#include "include/jotrelay.h"

namespace {

constexpr int kCyclesPerRound = 50;
// jotrelay.exe's default linger (LingerMs unset); the bare server is given the same.
constexpr int kLingerMs = 5000;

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

IJotrelay* Create(const CLSID& server) {
  IJotrelay* relay = nullptr;
  const HRESULT hr =
      CoCreateInstance(server, nullptr, CLSCTX_LOCAL_SERVER, IID_IJotrelay, reinterpret_cast<void**>(&relay));
  if (FAILED(hr)) Fail("CoCreateInstance", hr);
  return relay;
}

void Submit(IJotrelay* relay, BSTR destination, BSTR payload) {
  const HRESULT hr = relay->SubmitLogEntry(destination, nullptr, payload);
  if (FAILED(hr)) Fail("SubmitLogEntry", hr);
}

// Create-submit-release cycles on the two servers, each timed, taken in blocks of kCycleBlock
// by turns (`firstIsJotrelay` says which leads each turn), so that both meet the same load of
// the machine; kCyclesPerRound of each. The medians of the two.
constexpr int kCycleBlock = 1;
void Cycles(bool firstIsJotrelay, BSTR destination, BSTR payload, double* jotrelayMedian, double* bareMedian) {
  std::vector<double> jotrelayTimes, bareTimes;
  for (int done = 0; done < kCyclesPerRound; done += kCycleBlock) {
    for (int side = 0; side < 2; ++side) {
      const bool jotrelay = (side == 0) == firstIsJotrelay;
      std::vector<double>& times = jotrelay ? jotrelayTimes : bareTimes;
      for (int i = 0; i < kCycleBlock; ++i) {
        const double start = Now();
        IJotrelay* relay = Create(jotrelay ? CLSID_Jotrelay : kBareServerClassId);
        Submit(relay, destination, payload);
        relay->Release();
        times.push_back(Now() - start);
      }
    }
  }
  *jotrelayMedian = Median(jotrelayTimes);
  *bareMedian = Median(bareTimes);
}

struct Row {
  std::vector<double> jotrelay, bare, ratios;
  void Add(double j, double b) { jotrelay.push_back(j), bare.push_back(b), ratios.push_back(j / b); }
  void Print(const char* measure, const char* goal) const {
    std::printf("%-50s %9.3f %9.3f %9.3fx %7.3f - %-7.3f %8s\n", measure, Median(jotrelay), Median(bare),
                Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), goal);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::wstring server = Folder() + L"jotrelay.exe";
  if (!WaitUntilGone(L"jotrelay.exe", 60000)) Fail("waiting for an earlier server to end", E_FAIL);
  if (RunAndWait(L"\"" + server + L"\" /RegServer") != 0) Fail("jotrelay.exe /RegServer", E_FAIL);
  if (!RegisterBareServer(L"\"" + Folder() + L"jr_bare_server.exe\" -linger " + std::to_wstring(kLingerMs), true)) {
    Fail("registering the bare server", E_ACCESSDENIED);
  }
  if (FAILED(CoInitialize(nullptr))) Fail("CoInitialize", E_FAIL);

  BSTR destination = SysAllocString(L"bench");
  BSTR payload = SysAllocString(L"a payload of a few dozen characters, as a log line has");
  // The first cycle of each pays the cold start; it is not measured. A round takes far less
  // than the linger, so the servers run from here to the end.
  for (const CLSID* classId : {&CLSID_Jotrelay, &kBareServerClassId}) {
    IJotrelay* first = Create(*classId);
    Submit(first, destination, payload);
    first->Release();
  }

  Row cycles, heldCycles;
  for (int round = 0; round < rounds; ++round) {
    double j = 0, b = 0;
    Cycles(round % 2 == 0, destination, payload, &j, &b);
    cycles.Add(j, b);
    // The same cycles while another object of each server is held: jotrelay.exe then keeps its
    // delivery thread between cycles, which shows what the thread's restart adds.
    IJotrelay* heldJotrelay = Create(CLSID_Jotrelay);
    IJotrelay* heldBare = Create(kBareServerClassId);
    double hj = 0, hb = 0;
    Cycles(round % 2 == 0, destination, payload, &hj, &hb);
    heldJotrelay->Release();
    heldBare->Release();
    heldCycles.Add(hj, hb);
    std::fprintf(stderr, "round %d: cycle %.3f/%.3f ms, with an object held %.3f/%.3f ms (jotrelay/bare)\n",
                 round + 1, j, b, hj, hb);
  }
  SysFreeString(destination);
  SysFreeString(payload);
  CoUninitialize();
  // Both linger: the next benchmark must not meet either.
  if (!WaitUntilGone(L"jotrelay.exe", 60000) || !WaitUntilGone(L"jr_bare_server.exe", 60000)) {
    Fail("waiting for the servers to end", E_FAIL);
  }
  (void)RegisterBareServer(L"", false);
  (void)RunAndWait(L"\"" + server + L"\" /UnregServer");

  std::printf("Server under churn, %d rounds of %d cycles, both servers lingering %d ms (medians; ratio =\n"
              "jotrelay / bare, median of rounds [range])\n",
              rounds, kCyclesPerRound, kLingerMs);
  std::printf("%-50s %9s %9s %10s %17s %8s\n", "measure, ms", "jotrelay", "bare", "ratio", "range", "goal");
  cycles.Print("create-submit-release cycle, after the first", "<= 1.10x");
  heldCycles.Print("the same cycle, another object held meanwhile", "");
  return 0;
}
