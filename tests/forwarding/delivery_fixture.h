// In-process pipeline tests against the recording stand-in: a bare object form around
// CJotrelay, the server module set up so the last server lock posts WM_QUIT to this thread,
// and a tag of the test's own for the record.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "forwarding/cjotrelay.h"
#include "forwarding/delivery_settings.h"
#include "server/server_module.h"
#include "tests/standin/standin_record.h"

using namespace jotrelay;


class TestRelay : public CJotrelay {
 public:
  TestRelay() = default;
  ~TestRelay() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&referenceCount_); }
  ULONG STDMETHODCALLTYPE Release() override { return InterlockedDecrement(&referenceCount_); }

  // Any argument may be null.
  HRESULT Submit(const wchar_t* destination, const wchar_t* detail, const wchar_t* payload) {
    return SubmitLogEntry(const_cast<BSTR>(destination), const_cast<BSTR>(detail), const_cast<BSTR>(payload));
  }
  HRESULT Submit(const std::wstring& destination, const std::wstring& detail, const std::wstring& payload) {
    return Submit(destination.c_str(), detail.c_str(), payload.c_str());
  }
};

inline std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

inline std::vector<std::string> Operations(const std::vector<RecordedCall>& calls) {
  std::vector<std::string> operations;
  for (const RecordedCall& call : calls) operations.push_back(call.operation);
  return operations;
}

inline size_t CountOperation(const std::vector<RecordedCall>& calls, const std::string& operation) {
  size_t count = 0;
  for (const RecordedCall& call : calls) count += call.operation == operation ? 1 : 0;
  return count;
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_serverModule.recordSize = kServerModuleRecordSize;
    ASSERT_EQ(S_OK, g_serverModule.Initialize(nullptr, GetModuleHandleA(nullptr)));
    g_serverModule.mainThreadId = GetCurrentThreadId();
    ConfigureDelivery(DeliverySettings{&g_serverModule});
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);  // gives this thread its message queue
    tag_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           std::to_string(GetCurrentProcessId());
    ClearRecord(tag_);
  }

  // Every test ends its worker before the process exits, so exit routines never race it.
  void TearDown() override {
    EXPECT_EQ(0, g_serverModule.lockCount) << "a worker is still running";
    if (!HasFailure()) ClearRecord(tag_);  // a failed test keeps its record to look at
  }

  std::wstring Destination(const std::string& orders = "") const {
    return Widen("tag=" + tag_ + (orders.empty() ? "" : " " + orders));
  }

  // True once WM_QUIT has arrived for this thread.
  static bool WaitForQuit(DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    MSG message;
    for (;;) {
      if (PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) return true;
      if (GetTickCount64() >= deadline) return false;
      Sleep(5);
    }
  }

  bool WaitForCalls(const std::string& operation, size_t count, DWORD timeoutMs = 20000) const {
    return WaitForRecord(tag_, [&](const std::vector<RecordedCall>& calls) {
      return CountOperation(calls, operation) >= count;
    }, timeoutMs);
  }

  std::string tag_;
};
