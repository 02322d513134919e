// Fixture of the out-of-process tests: the copy of jotrelay.exe beside the recording
// rillcore.dll registers itself for the test and unregisters afterwards, so that the COM runtime
// launches that copy for CoCreateInstance(CLSCTX_LOCAL_SERVER).
#pragma once

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/server/process_runner.h"
#include "tests/standin/standin_record.h"

class RegisteredServer : public ::testing::Test {
 protected:
  static std::wstring ServerPath() { return StandinFolder() + L"jotrelay.exe"; }

  static ProcessResult RunServer(const wchar_t* switches) {
    return RunProcess(L"\"" + ServerPath() + L"\" " + switches, "", 30000);
  }

  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    const ProcessResult registration = RunServer(L"/RegServer");
    ASSERT_TRUE(registration.finished);
    ASSERT_EQ(0u, registration.exitCode) << std::hex << registration.exitCode;
  }

  void TearDown() override {
    const ProcessResult unregistration = RunServer(L"/UnregServer");
    EXPECT_TRUE(unregistration.finished);
    EXPECT_EQ(0u, unregistration.exitCode);
    CoUninitialize();
  }

  // The server processes that delivered anything under tag, by their identifiers.
  static std::set<DWORD> ServersOf(const std::string& tag) {
    std::set<DWORD> pids;
    for (const RecordedCall& call : ReadRecord(tag)) pids.insert(call.pid);
    return pids;
  }

  // Waits, with one bound for all, until each of these processes has ended; the ones still
  // running then. A process already gone (it cannot be opened) counts as ended.
  static std::vector<DWORD> StillRunningAfter(const std::set<DWORD>& pids, DWORD timeoutMs) {
    std::vector<DWORD> running;
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (DWORD pid : pids) {
      HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
      if (process == nullptr) continue;
      const ULONGLONG now = GetTickCount64();
      const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
      if (WaitForSingleObject(process, left) != WAIT_OBJECT_0) running.push_back(pid);
      CloseHandle(process);
    }
    return running;
  }

  // Every server that delivered under tag has ended within the bound.
  static void ExpectServersOfTagEnd(const std::string& tag, DWORD timeoutMs) {
    const std::vector<DWORD> running = StillRunningAfter(ServersOf(tag), timeoutMs);
    EXPECT_TRUE(running.empty()) << running.size() << " server(s) of " << tag << " outlived their clients, first "
                                 << (running.empty() ? 0 : running.front());
  }

  // Waits, with a bound, until the process has ended; its exit code, or ~0u when it still runs.
  static DWORD WaitForExit(HANDLE process, DWORD timeoutMs) {
    DWORD exitCode = ~0u;
    if (WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0) GetExitCodeProcess(process, &exitCode);
    return exitCode;
  }
};
