#include "server/message_loop.h"

namespace jotrelay {

namespace {

// Dispatches what is already queued, so that an activation that arrived just behind the
// withdrawal is served instead of being cut off.
void DispatchQueuedMessages() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message != WM_QUIT) DispatchMessageA(&message);
  }
}

bool IsThreadTimer(const MSG& message, UINT_PTR timer) {
  return timer != 0 && message.message == WM_TIMER && message.hwnd == nullptr && message.wParam == timer;
}

class ThreadTimer {
 public:
  ThreadTimer() = default;
  ~ThreadTimer() { Stop(); }
  ThreadTimer(const ThreadTimer&) = delete;
  ThreadTimer& operator=(const ThreadTimer&) = delete;

  // (Re)starts the countdown. A timer that cannot be had reads as one that has run out at once,
  // so the loop still ends rather than serving forever.
  bool Start(DWORD ms) {
    id_ = SetTimer(nullptr, id_, ms, nullptr);
    return id_ != 0;
  }
  void Stop() {
    if (id_ != 0) KillTimer(nullptr, id_);
    id_ = 0;
  }
  bool running() const { return id_ != 0; }
  bool Fired(const MSG& message) const { return IsThreadTimer(message, id_); }

 private:
  UINT_PTR id_ = 0;
};

}  // namespace

HRESULT ServeUntilUnlocked(ServerModule& module, const ServingRules& rules) {
  ThreadTimer grace;
  if (rules.launchGracePeriodMs != 0 && module.lockTaken == 0 && !grace.Start(rules.launchGracePeriodMs)) {
    return module.WithdrawClassObjects();
  }
  ThreadTimer linger;
  bool withdrawn = false;
  HRESULT withdrawal = S_OK;
  for (;;) {
    bool withdrawNow = false;
    MSG message;
    const BOOL got = GetMessageA(&message, nullptr, 0, 0);
    if (got > 0) {
      if (grace.Fired(message)) {
        grace.Stop();
        withdrawNow = module.lockTaken == 0;  // no client ever came
      } else if (linger.Fired(message)) {
        linger.Stop();
        // A client that came back within the linger holds a lock; its own drop to zero posts
        // the next quit message and starts the linger again.
        withdrawNow = module.lockCount <= 0;
      } else {
        DispatchMessageA(&message);
      }
    } else if (got < 0) {
      withdrawNow = true;  // the queue is broken: nothing more could be served
    } else if (withdrawn) {
      // After the withdrawal no new client can arrive: the next drop to zero ends the loop.
      DispatchQueuedMessages();
      if (module.lockCount <= 0) break;
    } else if (rules.lingerMs == 0 || !linger.Start(rules.lingerMs)) {
      // No linger: withdrawn at the first drop to zero, whoever took a lock since.
      withdrawNow = true;
    }
    // Otherwise the linger counts from this latest drop to zero; a lock taken since (a client
    // that came back before this message was seen) is looked at when it has passed.
    if (!withdrawNow || withdrawn) continue;
    linger.Stop();
    grace.Stop();
    withdrawal = module.WithdrawClassObjects();
    withdrawn = true;
    DispatchQueuedMessages();
    // A lock taken up to now (an activation that reached the class object just before it was
    // withdrawn) keeps the loop serving until the count drops to zero once more.
    if (module.lockCount <= 0) break;
  }
  return withdrawal;
}

}  // namespace jotrelay
