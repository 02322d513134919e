// The serving loop in-process: the quit message racing a late activation, the linger after the
// last lock, an activation that lands during the withdrawal, and the grace period of a server
// launched for a client that never came.
#include <windows.h>

#include <gtest/gtest.h>

#include "common/result_macros.h"
#include "include/jotrelay.h"
#include "server/class_factory.h"
#include "server/message_loop.h"
#include "server/object_forms.h"
#include "tests/server/test_support.h"
#include "tests/standin/standin_record.h"

using namespace jotrelay;


namespace {

// Client actions played by window timers on the loop's own thread, as the COM runtime would
// dispatch them.
class ClientScript {
 public:
  enum Action : UINT_PTR {
    kCreate = 1,
    kRelease = 2,
    kLockAndUnlock = 3,
    kCreateAgain = 4,
    kReleaseAgain = 5,
    kLateCreateAndSubmit = 6,
  };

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
  // The row's cookie is 0 again once the loop has withdrawn its class object.
  void ProbeWithdrawalAtRelease(const DWORD* cookie) { cookie_ = cookie; }
  bool withdrawnAtRelease() const { return withdrawnAtRelease_; }
  void At(DWORD ms, Action action) { SetTimer(window_, action, ms, nullptr); }
  // Queues the action as a message, as the runtime queues an incoming activation.
  void Queue(Action action) { PostMessageA(window_, WM_TIMER, action, 0); }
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
      case kCreateAgain:
        EXPECT_EQ(S_OK, CreateObject(nullptr, IID_IJotrelay, reinterpret_cast<void**>(&relay_)));
        break;
      case kLateCreateAndSubmit:
        EXPECT_EQ(S_OK, CreateObject(nullptr, IID_IJotrelay, reinterpret_cast<void**>(&relay_)));
        Submit(L"tag=server-loop-during-withdrawal", L"accepted during the withdrawal");
        break;
      case kRelease:
      case kReleaseAgain:
        if (cookie_ != nullptr) withdrawnAtRelease_ = *cookie_ == 0;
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
  DWORD ranAt_[7] = {};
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

  bool Withdrawn() { return map_[0].registrationCookie == 0; }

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
    EXPECT_EQ(S_OK, ServeUntilUnlocked(g_serverModule, ServingRules{}));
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

struct ServingCase {
  const char* name;
  ServingRules rules;
  DWORD createAt, releaseAt, createAgainAt, releaseAgainAt, lockAndUnlockAt;  // 0: never
  DWORD endsNoSoonerThan;
  bool withdrawnAtFirstRelease;
};

TEST_F(MessageLoopTest, EndsAfterTheGracePeriodOrTheLingerAsTheRulesSay) {
  const ServingCase cases[] = {
      {"launched, nobody comes: ends at the grace period", {300, 0}, 0, 0, 0, 0, 0, 250, false},
      {"launched, a client within the grace period: serves it to its end", {300, 0}, 50, 800, 0, 0, 0, 800, false},
      {"no grace period, nobody comes: keeps serving", {0, 0}, 0, 0, 0, 0, 900, 900, false},
      {"lingers after the last release, still published", {0, 400}, 50, 200, 0, 0, 0, 600, false},
      {"a client within the linger is served, and the linger starts again",
       {0, 400}, 50, 200, 450, 700, 0, 1100, false},
      {"a client after the grace period and a linger", {300, 400}, 50, 500, 0, 0, 0, 900, false},
  };
  for (const ServingCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_serverModule.lockCount = 0;
    g_serverModule.lockTaken = 0;
    TakeQuitMessages();
    Publish();
    ClientScript script;
    script.ProbeWithdrawalAtRelease(&map_[0].registrationCookie);
    if (c.createAt != 0) script.At(c.createAt, ClientScript::kCreate);
    if (c.releaseAt != 0) script.At(c.releaseAt, ClientScript::kRelease);
    if (c.createAgainAt != 0) script.At(c.createAgainAt, ClientScript::kCreateAgain);
    if (c.releaseAgainAt != 0) script.At(c.releaseAgainAt, ClientScript::kReleaseAgain);
    if (c.lockAndUnlockAt != 0) script.At(c.lockAndUnlockAt, ClientScript::kLockAndUnlock);
    {
      LoopWatchdog watchdog(15000);
      EXPECT_EQ(S_OK, ServeUntilUnlocked(g_serverModule, c.rules));
      EXPECT_FALSE(watchdog.fired()) << "the loop did not end by itself";
    }
    EXPECT_GE(script.Elapsed(), c.endsNoSoonerThan);
    if (c.releaseAt != 0) {
      EXPECT_NE(0u, script.RanAt(ClientScript::kRelease));
      EXPECT_EQ(c.withdrawnAtFirstRelease, script.withdrawnAtRelease());
    }
    if (c.releaseAgainAt != 0) EXPECT_NE(0u, script.RanAt(ClientScript::kReleaseAgain));
    if (c.lockAndUnlockAt != 0) EXPECT_NE(0u, script.RanAt(ClientScript::kLockAndUnlock));
    EXPECT_TRUE(Withdrawn());
    // A late object's delivery thread may still be on its way out.
    WaitForQuitMessage(c.createAt != 0 ? 2000 : 0);
  }
}

// The class object of the test class with a probe on its last Release, which comes from the
// runtime as the loop withdraws it: the probe queues an activation at that very moment.
class ProbedClassObject final : public IClassFactory {
 public:
  ProbedClassObject(IClassFactory* inner, ClientScript* script) : inner_(inner), script_(script) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&count_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&count_);
    if (left == 0) {
      script_->Queue(ClientScript::kLateCreateAndSubmit);
      inner_->Release();
      delete this;
    }
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    return inner_->CreateInstance(outer, iid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override { return inner_->LockServer(lock); }

  static ClientScript* s_script;
  static HRESULT Create(void* creator, REFIID iid, void** out) {
    IClassFactory* inner = nullptr;
    RETURN_IF_FAILED(CreateClassObject(creator, IID_IClassFactory, reinterpret_cast<void**>(&inner)));
    auto* probed = new ProbedClassObject(inner, s_script);
    return probed->QueryInterface(iid, out);
  }

 private:
  volatile LONG count_ = 0;
  IClassFactory* inner_;
  ClientScript* script_;
};
ClientScript* ProbedClassObject::s_script = nullptr;

TEST_F(MessageLoopTest, AnActivationDuringTheWithdrawalGetsAWorkingObject) {
  const std::string tag = "server-loop-during-withdrawal";
  ClearRecord(tag);
  ClientScript script;
  ProbedClassObject::s_script = &script;
  map_[0].createClassObject = ProbedClassObject::Create;
  Publish();
  // One client comes and goes; after the linger the loop withdraws, and the probe queues a new
  // client's activation right then. That client releases later.
  script.At(50, ClientScript::kCreate);
  script.At(100, ClientScript::kRelease);
  script.At(900, ClientScript::kReleaseAgain);
  {
    LoopWatchdog watchdog(20000);
    EXPECT_EQ(S_OK, ServeUntilUnlocked(g_serverModule, ServingRules{0, 200}));
    EXPECT_FALSE(watchdog.fired()) << "the loop did not end after the last release";
  }
  EXPECT_NE(0u, script.RanAt(ClientScript::kLateCreateAndSubmit)) << "the probe never ran: no withdrawal";
  EXPECT_GT(script.RanAt(ClientScript::kLateCreateAndSubmit), 250u) << "withdrawn before the linger ended";
  EXPECT_NE(0u, script.RanAt(ClientScript::kReleaseAgain)) << "the loop ended with a live object";
  EXPECT_EQ(0, g_serverModule.lockCount);
  // The late object worked: its entry was delivered before the loop let the process go.
  const std::vector<RecordedCall> calls = ReadRecord(tag);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ("Release", calls.back().operation);
  WaitForQuitMessage(5000);
}

}  // namespace
