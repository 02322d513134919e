// The serving loop in-process: the quit message racing a late activation, the grace period of a
// server launched for a client that never came, and the launch switch.
#include <windows.h>

#include <gtest/gtest.h>

#include "class_factory.h"
#include "jotrelay.h"
#include "message_loop.h"
#include "object_creation.h"
#include "standin_record.h"
#include "test_support.h"

namespace {

// Client actions played by window timers on the loop's own thread, as the COM runtime would
// dispatch them.
class ClientScript {
 public:
  enum Action : UINT_PTR { kCreate = 1, kRelease = 2, kLockAndUnlock = 3 };

  ClientScript() {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = &ClientScript::WindowProcedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "JotrelayLoopTestClient";
    RegisterClassA(&windowClass);
    window_ = CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              windowClass.hInstance, nullptr);
    SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    start_ = GetTickCount();
  }
  ~ClientScript() {
    if (relay_ != nullptr) relay_->Release();
    DestroyWindow(window_);
  }

  HWND window() const { return window_; }
  void ProbeWithdrawalAtRelease(const DWORD* cookie) { cookie_ = cookie; }
  bool withdrawnAtRelease() const { return withdrawnAtRelease_; }
  void At(DWORD ms, Action action) { SetTimer(window_, action, ms, nullptr); }
  // Ticks since the script began at which the action ran; 0 when it never ran.
  DWORD RanAt(Action action) const { return ranAt_[action]; }
  DWORD Elapsed() const { return GetTickCount() - start_; }

  void Submit(const wchar_t* destination, const wchar_t* payload) {
    BSTR destinationText = SysAllocString(destination);
    BSTR payloadText = SysAllocString(payload);
    EXPECT_EQ(S_OK, relay_->SubmitLogEntry(destinationText, nullptr, payloadText));
    SysFreeString(destinationText);
    SysFreeString(payloadText);
  }

  void Play(Action action) {
    ranAt_[action] = Elapsed() + 1;
    switch (action) {
      case kCreate:
        EXPECT_EQ(S_OK, CreateObject(nullptr, IID_IJotrelay, reinterpret_cast<void**>(&relay_)));
        break;
      case kRelease:
        // A revoked registration no longer knows its cookie.
        if (cookie_ != nullptr) withdrawnAtRelease_ = FAILED(CoRevokeClassObject(*cookie_));
        if (relay_ != nullptr) relay_->Release();
        relay_ = nullptr;
        break;
      case kLockAndUnlock:
        g_serverModule.Lock();
        g_serverModule.Unlock();
        break;
    }
  }

 private:
  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* script = reinterpret_cast<ClientScript*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (script != nullptr && message == WM_TIMER) {
      KillTimer(window, wParam);
      script->Play(static_cast<Action>(wParam));
      return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
  }

  HWND window_ = nullptr;
  DWORD start_ = 0;
  DWORD ranAt_[4] = {};
  IJotrelay* relay_ = nullptr;
  const DWORD* cookie_ = nullptr;
  bool withdrawnAtRelease_ = false;
};

// Ends a loop that failed to end by itself, so that a fault becomes a failure, not a hang.
class LoopWatchdog {
 public:
  explicit LoopWatchdog(DWORD boundMs) : boundMs_(boundMs), mainThread_(GetCurrentThreadId()) {
    done_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, &LoopWatchdog::Main, this, 0, nullptr);
  }
  ~LoopWatchdog() {
    SetEvent(done_);
    WaitForSingleObject(thread_, 5000);
    CloseHandle(thread_);
    CloseHandle(done_);
  }
  bool fired() const { return fired_ != 0; }

 private:
  static DWORD WINAPI Main(void* context) {
    auto* self = static_cast<LoopWatchdog*>(context);
    if (WaitForSingleObject(self->done_, self->boundMs_) == WAIT_TIMEOUT) {
      InterlockedExchange(&self->fired_, 1);
      InterlockedExchange(&g_serverModule.lockCount, 0);
      InterlockedExchange(&g_serverModule.lockTaken, 1);
      PostThreadMessageA(self->mainThread_, WM_QUIT, 0, 0);
    }
    return 0;
  }

  DWORD boundMs_;
  DWORD mainThread_;
  HANDLE done_ = nullptr;
  HANDLE thread_ = nullptr;
  volatile LONG fired_ = 0;
};

class MessageLoopTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    g_serverModule.objectMap = map_;
  }
  void Publish() {
    map_[0].registrationCookie = 0;
    ASSERT_EQ(S_OK, g_serverModule.PublishClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE));
    ASSERT_NE(0u, map_[0].registrationCookie);
  }

  bool Withdrawn() { return FAILED(CoRevokeClassObject(map_[0].registrationCookie)); }

  ObjectMapEntry map_[2] = {{&kTestClassId, nullptr, CreateClassObject, CreateObject, 0, nullptr},
                            {nullptr, nullptr, nullptr, nullptr, 0, nullptr}};
};

TEST_F(MessageLoopTest, ActivationBehindTheQuitMessageIsServedToItsEnd) {
  Publish();
  ClientScript script;
  // A first client came and went: its drop to zero posted the quit message.
  g_serverModule.Lock();
  g_serverModule.Unlock();
  // Before the loop saw it, another client activated and submitted...
  const std::string tag = "server-loop-late-activation";
  ClearRecord(tag);
  script.Play(ClientScript::kCreate);
  script.Submit(L"tag=server-loop-late-activation sleep=100", L"accepted after the quit");
  // ...and releases its object a while later.
  script.ProbeWithdrawalAtRelease(&map_[0].registrationCookie);
  script.At(300, ClientScript::kRelease);
  {
    LoopWatchdog watchdog(20000);
    EXPECT_EQ(S_OK, ServeUntilUnlocked(g_serverModule, 0));
    EXPECT_FALSE(watchdog.fired()) << "the loop did not end after the last release";
  }
  EXPECT_NE(0u, script.RanAt(ClientScript::kRelease)) << "the loop ended with a live object";
  EXPECT_EQ(0, g_serverModule.lockCount);
  // Withdrawn at the first quit, while the late object still lived: no further client arrives.
  EXPECT_TRUE(script.withdrawnAtRelease());
  // What the late object accepted was delivered before the loop let the process go.
  const std::vector<RecordedCall> calls = ReadRecord(tag);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ("Release", calls.back().operation);
}

struct GraceCase {
  const char* name;
  DWORD gracePeriodMs;
  DWORD createAt, releaseAt, lockAndUnlockAt;  // 0: never
  DWORD endsNoSoonerThan;
};

TEST_F(MessageLoopTest, LaunchedServerWithoutAClientEndsAfterItsGracePeriod) {
  const GraceCase cases[] = {
      {"launched, nobody comes: ends at the grace period", 300, 0, 0, 0, 250},
      {"launched, a client within the grace period: serves it to its end", 300, 50, 800, 0, 800},
      {"started by hand, nobody comes: keeps serving", 0, 0, 0, 900, 900},
  };
  for (const GraceCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_serverModule.lockCount = 0;
    g_serverModule.lockTaken = 0;
    TakeQuitMessages();
    Publish();
    ClientScript script;
    if (c.createAt != 0) script.At(c.createAt, ClientScript::kCreate);
    if (c.releaseAt != 0) script.At(c.releaseAt, ClientScript::kRelease);
    if (c.lockAndUnlockAt != 0) script.At(c.lockAndUnlockAt, ClientScript::kLockAndUnlock);
    {
      LoopWatchdog watchdog(15000);
      EXPECT_EQ(S_OK, ServeUntilUnlocked(g_serverModule, c.gracePeriodMs));
      EXPECT_FALSE(watchdog.fired()) << "the loop did not end by itself";
    }
    EXPECT_GE(script.Elapsed(), c.endsNoSoonerThan);
    if (c.releaseAt != 0) EXPECT_NE(0u, script.RanAt(ClientScript::kRelease));
    if (c.lockAndUnlockAt != 0) EXPECT_NE(0u, script.RanAt(ClientScript::kLockAndUnlock));
    EXPECT_TRUE(Withdrawn());
    // A late object's delivery thread may still be on its way out.
    WaitForQuitMessage(c.createAt != 0 ? 5000 : 0);
  }
}

TEST(StartedByComRuntime, RecognisesTheLaunchSwitchAsAWordOfItsOwn) {
  struct Case {
    const char* commandLine;
    bool expected;
  };
  const Case cases[] = {
      {"C:\\srv\\jotrelay.exe -Embedding", true},
      {"\"C:\\Program Files\\jotrelay.exe\" /embedding", true},
      {"jotrelay.exe -EMBEDDING -x", true},
      {"jotrelay.exe\t-Embedding", true},
      {"jotrelay.exe", false},
      {"jotrelay.exe -Embeddings", false},
      {"jotrelay.exe -Embed", false},
      {"C:\\a-Embedding\\jotrelay.exe", false},
      {"jotrelay.exe Embedding", false},
      {"jotrelay.exe /RegServer", false},
      {"", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commandLine == nullptr ? "(null)" : c.commandLine);
    EXPECT_EQ(c.expected, StartedByComRuntime(c.commandLine));
  }
}

}  // namespace
