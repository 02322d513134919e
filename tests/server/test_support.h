// Shared pieces of the in-process server tests: a COM apartment per test, the server module
// pointed at the calling thread, and counting of the quit messages it posts.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include "common/memory.h"
#include "forwarding/delivery_settings.h"
#include "server/server_module.h"

using namespace jotrelay;


// A class identifier of the tests' own, so that in-process publication never answers a client of
// the real class elsewhere in the shared prefix.
// {0B7E5D21-6C3A-4F89-9E14-2A6D8C3B5F70}
inline constexpr CLSID kTestClassId = {0x0B7E5D21, 0x6C3A, 0x4F89, {0x9E, 0x14, 0x2A, 0x6D, 0x8C, 0x3B, 0x5F, 0x70}};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);  // makes the thread's queue
    g_serverModule.recordSize = kServerModuleRecordSize;
    ASSERT_EQ(S_OK, g_serverModule.Initialize(nullptr, GetModuleHandleA(nullptr)));
    g_serverModule.mainThreadId = GetCurrentThreadId();
    ConfigureDelivery(DeliverySettings{&g_serverModule});
  }
  void TearDown() override {
    allocation_seam::Clear();
    CoUninitialize();
  }

  // Pumps until a quit message arrives (the delivery thread's last Unlock may post it a little
  // later than the call that let it end); false when none came within the bound.
  static bool WaitForQuitMessage(DWORD timeoutMs = 10000) {
    const DWORD start = GetTickCount();
    for (;;) {
      MSG message;
      while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) return true;
        DispatchMessageA(&message);
      }
      const DWORD elapsed = GetTickCount() - start;
      if (elapsed >= timeoutMs) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs - elapsed, QS_ALLINPUT);
    }
  }

  // Removes and counts the quit messages waiting in this thread's queue.
  static int TakeQuitMessages() {
    int count = 0;
    MSG message;
    while (PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) ++count;
    return count;
  }
};

// Runs routine on a thread of its own and waits for it, with a bound.
template <typename Routine>
void RunOnOtherThread(Routine routine) {
  struct Context {
    Routine* routine;
    static DWORD WINAPI Main(void* context) {
      (*static_cast<Context*>(context)->routine)();
      return 0;
    }
  } context{&routine};
  HANDLE thread = CreateThread(nullptr, 0, &Context::Main, &context, 0, nullptr);
  ASSERT_NE(nullptr, thread) << "CreateThread " << GetLastError();
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
  CloseHandle(thread);
}
