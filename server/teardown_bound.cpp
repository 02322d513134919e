#include "server/teardown_bound.h"

namespace jotrelay {

TeardownBound::TeardownBound(DWORD boundMs, UINT exitCode)
    : boundMs_(boundMs), exitCode_(exitCode), finished_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
  if (finished_) watcher_.reset(CreateThread(nullptr, 0, &TeardownBound::Watch, this, 0, nullptr));
}

TeardownBound::~TeardownBound() {
  if (!watcher_) return;
  SetEvent(finished_.get());
  // The watcher only waits on the event; once it is set the thread returns at once. A bounded
  // wait all the same: this runs on the way out, where nothing may hang.
  (void)WaitForSingleObject(watcher_.get(), boundMs_);
}

DWORD WINAPI TeardownBound::Watch(void* context) {
  auto* bound = static_cast<TeardownBound*>(context);
  if (WaitForSingleObject(bound->finished_.get(), bound->boundMs_) == WAIT_TIMEOUT) {
    ExitProcess(bound->exitCode_);
  }
  return 0;
}

}  // namespace jotrelay
