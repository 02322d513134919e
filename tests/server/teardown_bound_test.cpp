// The bound on the end of the process: a teardown that hangs ends the process at the bound with
// the run's exit code, through the normal process end (the delivery library sees its detach).
// The hanging teardown runs in a child: this executable again, told by an environment variable.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "server/teardown_bound.h"
#include "tests/server/process_runner.h"
#include "tests/standin/standin_record.h"

using namespace jotrelay;


namespace {

constexpr char kChildVariable[] = "JOTRELAY_TEARDOWN_CHILD";
constexpr UINT kChildExitCode = 0x8001ABCD;

// Ticks the child waits: far past its bound, short of the parent's own bound.
constexpr DWORD kHangMs = 20000;

// Run by the parent below; skipped in an ordinary run.
TEST(TeardownBoundChild, Teardown) {
  char mode[16] = {};
  if (GetEnvironmentVariableA(kChildVariable, mode, sizeof(mode)) == 0) GTEST_SKIP() << "runs as a child only";
  {
    const TeardownBound bound(500, kChildExitCode);
    if (lstrcmpA(mode, "hang") == 0) Sleep(kHangMs);  // a teardown that never finishes
  }
  Sleep(1000);  // past the bound, with the bound gone: the process must not be ended by it
}

struct ChildRun {
  ProcessResult result;
  DWORD elapsedMs;
};

ChildRun RunChild(const char* mode) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  SetEnvironmentVariableA(kChildVariable, mode);
  const DWORD start = GetTickCount();
  ChildRun run{RunProcess(L"\"" + std::wstring(self) + L"\" --gtest_filter=TeardownBoundChild.Teardown", "", 30000),
               0};
  run.elapsedMs = GetTickCount() - start;
  SetEnvironmentVariableA(kChildVariable, nullptr);
  return run;
}

TEST(TeardownBound, AHangingTeardownEndsAtTheBoundWithTheExitCode) {
  const ChildRun run = RunChild("hang");
  ASSERT_TRUE(run.result.finished) << "the child outlived its bound";
  EXPECT_EQ(kChildExitCode, run.result.exitCode) << std::hex << run.result.exitCode;
  EXPECT_LT(run.elapsedMs, kHangMs / 2);
}

TEST(TeardownBound, ATeardownThatFinishesIsLeftAlone) {
  const ChildRun run = RunChild("finish");
  ASSERT_TRUE(run.result.finished);
  EXPECT_EQ(0u, run.result.exitCode) << run.result.output;
  EXPECT_NE(std::string::npos, run.result.output.find("[  PASSED  ] 1 test")) << run.result.output;
}

}  // namespace
