#include "rillcore/sinks/stream/stream_sink.h"

#include <stdio.h>

#include "common/memory.h"
#include "common/result_macros.h"
#include "rillcore/sinks/stream/certificate_check.h"
#include "rillcore/text/notes.h"

namespace jotrelay {

namespace {

// Room in front of a message for the octet count and its space: ten digits and one blank.
constexpr DWORD kFrameRoom = 11;
// A send waits as long as the receiver holds the connection open: giving up a slow connection
// would cut a frame and could let a newer connection overtake the older one's messages. A stop,
// a reset or a close by the receiver, or keepalive probes unanswered after send-timeout-ms end
// the wait.
constexpr DWORD kSendWaitMs = 0x7FFFFFFF;

// Writes the octet count in front of the message that starts kFrameRoom bytes into `framed`;
// returns where the frame starts.
const char* Frame(ByteBuffer& framed, DWORD* frameLength) {
  DWORD length = framed.size() - kFrameRoom;
  char* begin = framed.mutable_data() + kFrameRoom;
  *--begin = ' ';
  do {
    *--begin = static_cast<char>('0' + length % 10);
    length /= 10;
  } while (length != 0);
  *frameLength = static_cast<DWORD>(framed.data() + framed.size() - begin);
  return begin;
}

}  // namespace

struct StreamSink::Sender {
  OwnedRecord<StreamTransport> transport;
  bool failedBefore = false;
  sockaddr_storage address = {};
  int addressLength = 0;
  ByteBuffer framed;  // frame room, then the oldest message
  DWORD lastFailureTick = 0;
  DWORD lastCheckTick = 0;
  DWORD lastStatusTick = 0;
  bool statusOwed = false;
  bool sentOnConnection = false;
};

StreamSink::~StreamSink() {
  // The library deletes a sink only once JoinSender said its thread has ended.
}

HRESULT StreamSink::Initialize(const StreamSettings& settings, SinkHost* host) {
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
  wake_.reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  stop_.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!wake_.valid() || !stop_.valid()) return LastErrorOrFail();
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

ULONGLONG StreamSink::Pending() const {
  return static_cast<ULONGLONG>(InterlockedCompareExchange(const_cast<volatile LONG*>(&pending_), 0, 0));
}

void StreamSink::SetPendingLocked() { InterlockedExchange(&pending_, static_cast<LONG>(backlog_->Count())); }

bool StreamSink::Problem(char* text, size_t capacity) const {
  if (capacity == 0) return false;
  Held<SinkLock> hold(lock_);
  if (problem_[0] == '\0') return false;
  snprintf(text, capacity, "%s", problem_);
  return true;
}

bool StreamSink::TakeCounters(SinkCounters& counters, bool mayWait) {
  if (mayWait) {
    lock_.Enter();
  } else if (!lock_.TryEnter()) {
    return false;
  }
  AddCounters(counters, unreported_);
  unreported_ = SinkCounters{};
  lock_.Leave();
  return true;
}

void StreamSink::RequestStop(DWORD deadlineTick) {
  if (!thread_.valid()) return;
  InterlockedExchange(&deadlineTick_, static_cast<LONG>(deadlineTick));
  InterlockedExchange(&finishing_, 1);
  SetEvent(wake_.get());
}

bool StreamSink::JoinSender(DWORD timeoutMs) {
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

void StreamSink::KeepWhatMemoryHolds() {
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

HRESULT StreamSink::Deliver(const Entry& entry, SinkCounters& counters) {
  message_.clear();
  bool truncated = false;
  if (!message_.Reserve(kFrameRoom)) {
    ++counters.refused;
    return E_OUTOFMEMORY;
  }
  message_.CommitReserved(kFrameRoom);
  if (FAILED(AppendSyslogMessage(message_, header_, entry, &truncated))) {
    ++counters.refused;
    return E_OUTOFMEMORY;
  }
  if (truncated) ++counters.truncated;
  bool wake = false;
  HRESULT hr;
  {
    Held<SinkLock> hold(lock_);
    hr = backlog_->Append(message_.data() + kFrameRoom, message_.size() - kFrameRoom);
    if (SUCCEEDED(hr)) {
      SetPendingLocked();
      wake = senderIdle_;
      senderIdle_ = false;
    }
  }
  if (wake) SetEvent(wake_.get());
  if (FAILED(hr)) {
    ++counters.dropped;
    return hr;
  }
  return S_OK;
}

DWORD WINAPI StreamSink::SenderMain(void* context) {
  static_cast<StreamSink*>(context)->SendLoop();
  // Leaves without coming back into this library, whose last reference this may be.
  HMODULE self = nullptr;
  (void)GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(&SenderMain), &self);
  FreeLibraryAndExitThread(self, 0);
}

bool StreamSink::WaitForStop(DWORD timeoutMs) {
  if (Finishing()) {
    // A stop that is on its way: no wait passes its deadline.
    const DWORD deadline = static_cast<DWORD>(InterlockedCompareExchange(&deadlineTick_, 0, 0));
    const LONG left = static_cast<LONG>(deadline - GetTickCount());
    if (left <= 0 || static_cast<DWORD>(left) <= timeoutMs) return true;
  }
  return WaitForSingleObject(stop_.get(), timeoutMs) == WAIT_OBJECT_0;
}

DWORD StreamSink::RetryMs() const {
  return settings_.syslog.retryIntervalMs > kShortestRetryMs ? settings_.syslog.retryIntervalMs : kShortestRetryMs;
}

void StreamSink::SetProblem(const char* text) {
  Held<SinkLock> hold(lock_);
  SetNote(problem_, sizeof(problem_), "%s", text);
}

// Sends the oldest message until the backlog is empty, then waits for the next one. Each step
// says whether the sender is to leave.
void StreamSink::SendLoop() {
  Sender sender;
  sender.transport.reset(settings_.makeTransport(settings_, stop_.get()));
  if (!sender.transport) {
    SetProblem("not enough memory for the connection");
    while (!WaitForStop(kStatusRetryMs)) {
    }
    return;
  }
  {
    Held<SinkLock> hold(lock_);
    sender.failedBefore = failedBefore_;
  }
  sender.lastStatusTick = GetTickCount();
  for (;;) {
    Oldest oldest = Oldest::kMessage;
    if (TakeOldest(sender, &oldest) == Step::kLeave) return;
    if (oldest == Oldest::kNone) {
      if (WaitForWork(sender) == Step::kLeave) return;
      continue;
    }
    if (oldest == Oldest::kNotYet) continue;
    if (Connect(sender) == Step::kLeave) return;
    if (!sender.transport->IsConnected()) continue;
    if (SendOldest(sender) == Step::kLeave) return;
  }
}

// The flag, not the event, between messages: looking at an event costs a trip to the platform.
bool StreamSink::ShouldLeave() const {
  if (!Finishing()) return false;
  const DWORD deadline = static_cast<DWORD>(InterlockedCompareExchange(const_cast<volatile LONG*>(&deadlineTick_), 0, 0));
  return static_cast<LONG>(deadline - GetTickCount()) <= 0;
}

// The oldest message into sender.framed, copied out so that no network wait holds the sink's lock.
StreamSink::Step StreamSink::TakeOldest(Sender& sender, Oldest* oldest) {
  if (ShouldLeave()) return Step::kLeave;
  sender.framed.clear();
  HRESULT hr = sender.framed.Reserve(kFrameRoom) ? S_OK : E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) {
    sender.framed.CommitReserved(kFrameRoom);
    Held<SinkLock> hold(lock_);
    if (backlog_->Count() == 0) {
      *oldest = Oldest::kNone;
      senderIdle_ = true;
      return Step::kNext;
    }
    hr = backlog_->ReadOldest(sender.framed);
    // The spool passes over damaged bytes itself; what it skipped is counted here.
    const ULONGLONG skipped = backlog_->TakeSkippedBytes();
    if (skipped != 0) {
      unreported_.skippedBytes += skipped;
      sender.statusOwed = true;
    }
    if (hr == HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS)) {  // what was left was all damage
      SetPendingLocked();
      *oldest = Oldest::kNotYet;
      return Step::kNext;
    }
  }
  if (FAILED(hr)) {  // the spool could not be read (disk, memory): try again later
    *oldest = Oldest::kNotYet;
    return WaitForStop(RetryMs()) ? Step::kLeave : Step::kNext;
  }
  *oldest = Oldest::kMessage;
  return Step::kNext;
}

StreamSink::Step StreamSink::WaitForWork(Sender& sender) {
  if (Finishing()) return Step::kLeave;
  if (sender.statusOwed && host_->RequestStatusWrite()) sender.statusOwed = false;
  const HANDLE events[] = {stop_.get(), wake_.get()};
  const DWORD woken = WaitForMultipleObjects(2, events, FALSE, sender.statusOwed ? kStatusRetryMs : INFINITE);
  return woken == WAIT_OBJECT_0 ? Step::kLeave : Step::kNext;
}

// Checks an idle connection, and makes one when there is none and the retry interval allows.
StreamSink::Step StreamSink::Connect(Sender& sender) {
  StreamTransport& transport = *sender.transport.get();
  if (transport.IsConnected()) {
    const DWORD now = GetTickCount();
    if (settings_.idleCheckMs == 0 || now - sender.lastCheckTick >= settings_.idleCheckMs) {
      if (transport.PeerStillThere()) {
        sender.lastCheckTick = now;
      } else {
        transport.Disconnect();
        sender.failedBefore = true;
      }
    }
  }
  if (transport.IsConnected()) return Step::kNext;
  if (sender.lastFailureTick != 0) {
    const DWORD since = GetTickCount() - sender.lastFailureTick;
    if (since < RetryMs()) return WaitForStop(RetryMs() - since) ? Step::kLeave : Step::kNext;
  }
  char reason[200] = "";
  HRESULT hr = S_OK;
  if (sender.addressLength == 0) {
    hr = ResolveAddress(settings_.syslog.host, settings_.syslog.port, true, &sender.address, &sender.addressLength);
    if (FAILED(hr)) snprintf(reason, sizeof(reason), "the name does not resolve (0x%08lX)", static_cast<unsigned long>(hr));
  }
  if (SUCCEEDED(hr)) {
    hr = transport.Connect(reinterpret_cast<sockaddr*>(&sender.address), sender.addressLength,
                           settings_.connectTimeoutMs, reason, sizeof(reason));
  }
  if (hr == E_ABORT) return Step::kLeave;
  if (FAILED(hr)) {
    sender.failedBefore = true;
    sender.lastFailureTick = GetTickCount() | 1;
    char problem[sizeof(problem_)];
    snprintf(problem, sizeof(problem), "%s:%s: %s", settings_.syslog.host, settings_.syslog.port,
             reason[0] != '\0' ? reason : "cannot connect");
    SetProblem(problem);
    if (IsCertificateRefusal(hr)) {
      {
        Held<SinkLock> hold(lock_);
        ++unreported_.tlsFailures;
      }
      // The operator should see a refusal while it lasts, not only once entries flow again.
      sender.statusOwed = !host_->RequestStatusWrite();
    }
    return Step::kNext;
  }
  sender.lastCheckTick = GetTickCount();
  sender.sentOnConnection = false;
  Held<SinkLock> hold(lock_);
  if (sender.failedBefore) ++unreported_.reconnects;
  problem_[0] = '\0';
  sender.statusOwed = true;
  sender.failedBefore = false;
  sender.lastFailureTick = 0;
  return Step::kNext;
}

StreamSink::Step StreamSink::SendOldest(Sender& sender) {
  DWORD frameLength = 0;
  const char* frame = Frame(sender.framed, &frameLength);
  const HRESULT hr = sender.transport->SendAll(frame, frameLength, kSendWaitMs);
  if (hr == E_ABORT) return Step::kLeave;
  if (FAILED(hr)) {
    // The receiver went away: the message stays the oldest and goes out on the next connection,
    // at once when this one had carried messages, else after the retry interval.
    sender.transport->Disconnect();
    sender.failedBefore = true;
    sender.lastFailureTick = sender.sentOnConnection ? 0 : (GetTickCount() | 1);
    return Step::kNext;
  }
  sender.sentOnConnection = true;
  sender.lastCheckTick = GetTickCount();
  {
    Held<SinkLock> hold(lock_);
    // A removal that fails sends the message again later: at least once, never lost.
    if (SUCCEEDED(backlog_->RemoveOldest())) ++unreported_.delivered;
    unreported_.skippedBytes += backlog_->TakeSkippedBytes();
    SetPendingLocked();
  }
  sender.statusOwed = true;
  if (GetTickCount() - sender.lastStatusTick >= 1000) {
    sender.lastStatusTick = GetTickCount();
    if (host_->RequestStatusWrite()) sender.statusOwed = false;
  }
  return Step::kNext;
}

}  // namespace jotrelay
