// Fixture of the out-of-process tests: the copy of jotrelay.exe beside the recording
// rillcore.dll registers itself for the test and unregisters afterwards, so that the COM runtime
// launches that copy for CoCreateInstance(CLSCTX_LOCAL_SERVER).
#pragma once

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <string>

#include "process_runner.h"
#include "standin_record.h"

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

  // Waits, with a bound, until the process has ended; its exit code, or ~0u when it still runs.
  static DWORD WaitForExit(HANDLE process, DWORD timeoutMs) {
    DWORD exitCode = ~0u;
    if (WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0) GetExitCodeProcess(process, &exitCode);
    return exitCode;
  }
};
