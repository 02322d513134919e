#include "rillcore/sinks/stream/queued_stream_sink.h"

#include <stdarg.h>
#include <stdio.h>

#include "common/result_macros.h"

namespace jotrelay {

QueuedStreamSink::~QueuedStreamSink() {
  // The library deletes a sink only once JoinSender said its thread has ended.
}

HRESULT QueuedStreamSink::Start(const StreamSettings& settings, SinkHost* host) {
  settings_ = settings;
  host_ = host;
  RETURN_IF_FAILED(StartSockets());
  snprintf(procId_, sizeof(procId_), "%lu", GetCurrentProcessId());
  header_ = MakeSyslogHeader(settings_.syslog, procId_);
  // Without a spool (another process holds it, say) the sink keeps its backlog in memory.
  if (settings_.spoolPath[0] != '\0' && SUCCEEDED(spool_.Open(settings_.spoolPath, settings_.spoolLimit))) {
    backlog_ = &spool_;
    failedBefore_ = spool_.Count() != 0;
  }
  SetPendingLocked();
  stop_.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!stop_.valid()) return LastErrorOrFail();
  // The thread keeps this library loaded until it leaves (FreeLibraryAndExitThread), so an
  // unload can never free code it still runs.
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&SenderMain), &self)) {
    return LastErrorOrFail();
  }
  thread_.reset(CreateThread(nullptr, 256 * 1024, SenderMain, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread_.valid()) {
    const HRESULT hr = LastErrorOrFail();
    FreeLibrary(self);
    return hr;
  }
  return S_OK;
}

ULONGLONG QueuedStreamSink::Pending() const {
  return static_cast<ULONGLONG>(InterlockedCompareExchange(const_cast<volatile LONG*>(&pending_), 0, 0));
}

void QueuedStreamSink::SetPendingLocked() { InterlockedExchange(&pending_, static_cast<LONG>(backlog_->Count())); }

bool QueuedStreamSink::Problem(char* text, size_t capacity) const {
  if (capacity == 0) return false;
  Held<SinkLock> hold(lock_);
  if (problem_[0] == '\0') return false;
  snprintf(text, capacity, "%s", problem_);
  return true;
}

bool QueuedStreamSink::TakeCounters(SinkCounters& counters, bool mayWait) {
  if (mayWait) {
    lock_.Enter();
  } else if (!lock_.TryEnter()) {
    return false;
  } else {
    DropMemoryBacklogLocked();  // the process is ending
  }
  AddCounters(counters, unreported_);
  unreported_ = SinkCounters{};
  lock_.Leave();
  return true;
}

void QueuedStreamSink::RequestStop(DWORD deadlineTick) {
  if (!thread_.valid()) return;
  {
    // Under the lock, so that a sender about to sleep either sees the flag or gets the wake.
    Held<SinkLock> hold(lock_);
    InterlockedExchange(&deadlineTick_, static_cast<LONG>(deadlineTick));
    InterlockedExchange(&finishing_, 1);
  }
  WakeConditionVariable(&wake_);
}

bool QueuedStreamSink::JoinSender(DWORD timeoutMs) {
  if (!thread_.valid()) return true;
  if (joined_) {
    KeepWhatMemoryHolds();  // what came in after the sender had left
    return true;
  }
  const DWORD deadline = static_cast<DWORD>(InterlockedCompareExchange(&deadlineTick_, 0, 0));
  const DWORD untilDeadline = static_cast<LONG>(deadline - GetTickCount()) > 0 ? deadline - GetTickCount() : 0;
  // Until the deadline the sender may still be sending; then every wait of its is ended.
  if (WaitForSingleObject(thread_.get(), untilDeadline < timeoutMs ? untilDeadline : timeoutMs) != WAIT_OBJECT_0) {
    SetEvent(stop_.get());
    const DWORD spent = untilDeadline < timeoutMs ? untilDeadline : timeoutMs;
    if (WaitForSingleObject(thread_.get(), timeoutMs - spent) != WAIT_OBJECT_0) return false;
  }
  joined_ = true;
  KeepWhatMemoryHolds();
  return true;
}

void QueuedStreamSink::DropMemoryBacklogLocked() {
  if (backlog_ != &memory_ || memory_.Count() == 0) return;
  unreported_.dropped += memory_.Count();
  while (memory_.Count() != 0) (void)memory_.RemoveOldest();
  SetPendingLocked();
}

void QueuedStreamSink::KeepWhatMemoryHolds() {
  Held<SinkLock> hold(lock_);
  if (backlog_ != &memory_ || memory_.Count() == 0) return;
  if (settings_.spoolPath[0] != '\0' && !spool_.IsOpen()) (void)spool_.Open(settings_.spoolPath, settings_.spoolLimit);
  ByteBuffer message;
  while (memory_.Count() != 0) {
    message.clear();
    if (!spool_.IsOpen() || FAILED(memory_.ReadOldest(message)) ||
        FAILED(spool_.Append(message.data(), message.size()))) {
      ++unreported_.dropped;
    }
    (void)memory_.RemoveOldest();
  }
  if (spool_.IsOpen()) backlog_ = &spool_;
  SetPendingLocked();
}

HRESULT QueuedStreamSink::AppendToBacklog(const char* data, DWORD size) {
  bool wake = false;
  HRESULT hr;
  {
    Held<SinkLock> hold(lock_);
    hr = backlog_->Append(data, size);
    if (SUCCEEDED(hr)) {
      SetPendingLocked();
      wake = senderIdle_;
      senderIdle_ = false;
    }
  }
  if (wake) WakeConditionVariable(&wake_);
  return hr;
}

DWORD WINAPI QueuedStreamSink::SenderMain(void* context) {
  static_cast<QueuedStreamSink*>(context)->SendLoop();
  // Leaves without coming back into this library, whose last reference this may be.
  HMODULE self = nullptr;
  (void)GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(&SenderMain), &self);
  FreeLibraryAndExitThread(self, 0);
}

// The flag, not the event, between messages: looking at an event costs a trip to the platform.
bool QueuedStreamSink::ShouldLeave() const {
  if (!Finishing()) return false;
  const DWORD deadline = static_cast<DWORD>(InterlockedCompareExchange(const_cast<volatile LONG*>(&deadlineTick_), 0, 0));
  return static_cast<LONG>(deadline - GetTickCount()) <= 0;
}

bool QueuedStreamSink::WaitForStop(DWORD timeoutMs) {
  if (Finishing()) {
    // A stop that is on its way: no wait passes its deadline.
    const DWORD deadline = static_cast<DWORD>(InterlockedCompareExchange(&deadlineTick_, 0, 0));
    const LONG left = static_cast<LONG>(deadline - GetTickCount());
    if (left <= 0 || static_cast<DWORD>(left) <= timeoutMs) return true;
  }
  return WaitForSingleObject(stop_.get(), timeoutMs) == WAIT_OBJECT_0;
}

DWORD QueuedStreamSink::RetryMs() const {
  return settings_.syslog.retryIntervalMs > kShortestRetryMs ? settings_.syslog.retryIntervalMs : kShortestRetryMs;
}

void QueuedStreamSink::NoteProblem(const char* format, ...) {
  char text[sizeof(problem_)];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  Held<SinkLock> hold(lock_);
  snprintf(problem_, sizeof(problem_), "%s:%s: %s", settings_.syslog.host, settings_.syslog.port, text);
}

}  // namespace jotrelay
