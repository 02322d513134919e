#include "rillcore/syslog_sink.h"

#include <stdio.h>

#include "common/memory.h"
#include "common/result_macros.h"

namespace jotrelay {

namespace {

// Room in front of a message for the octet count and its space: ten digits and one blank.
constexpr DWORD kFrameRoom = 11;
// A send waits as long as the receiver holds the connection open: giving up a slow connection
// would cut a frame and could let a newer connection overtake the older one's messages. A stop,
// a reset or a close by the receiver, or keepalive probes unanswered after send-timeout-ms end
// the wait.
constexpr DWORD kSendWaitMs = 0x7FFFFFFF;
// Between failed connection attempts, whatever retry-interval-ms says: a thread that retried at
// once would spin.
constexpr DWORD kShortestRetryMs = 50;
// How soon a sender asks again for a status write that was put off.
constexpr DWORD kStatusRetryMs = 250;
// Waiting messages go out several to a write, up to this size (one larger message goes alone):
// each write is a round trip through the platform, so a backlog costs one per 64 KB.
constexpr DWORD kCoalesceBytes = 64 * 1024;

// Appends "<length> <message>" (RFC 6587 octet counting).
bool AppendOctetFrame(ByteBuffer& out, const ByteBuffer& message) {
  char count[12];
  const int digits = snprintf(count, sizeof(count), "%lu ", static_cast<unsigned long>(message.size()));
  if (!out.Reserve(static_cast<DWORD>(digits) + message.size())) return false;
  out.AppendReserved(count, static_cast<DWORD>(digits));
  out.AppendReserved(message.data(), message.size());
  return true;
}

class SinkLock {
 public:
  explicit SinkLock(CRITICAL_SECTION* lock) : lock_(lock) { EnterCriticalSection(lock_); }
  ~SinkLock() { LeaveCriticalSection(lock_); }
  SinkLock(const SinkLock&) = delete;
  SinkLock& operator=(const SinkLock&) = delete;

 private:
  CRITICAL_SECTION* lock_;
};

}  // namespace

// Sets `event` and ends the calling thread without coming back into this module: SetEvent returns
// straight into ExitThread. A waiter in DllMain may unmap the module as soon as the event is set;
// the thread's own exit then waits for the loader lock outside this module's code.
extern "C" __attribute__((noreturn)) void WINAPI SignalAndExitThread(HANDLE event);
static_assert(sizeof(void*) == 4, "SignalAndExitThread is written for 32-bit x86 and __stdcall");
asm(R"(
  .text
  .globl _SignalAndExitThread@4
_SignalAndExitThread@4:
  movl 4(%esp), %eax
  addl $8, %esp
  pushl $0
  pushl $0
  pushl %eax
  pushl __imp__ExitThread@4
  jmp *__imp__SetEvent@4
)");

StreamTransport* MakeStreamTransport(const SyslogSettings& settings, HANDLE stopEvent) {
  if (settings.tls) return NewRecord<TlsTransport>(settings.tlsSettings, stopEvent, settings.sendTimeoutMs);
  return NewRecord<TcpTransport>(stopEvent, settings.sendTimeoutMs);
}

MessageQueue::~MessageQueue() {
  while (head_ != nullptr) RemoveOldest();
}

HRESULT MessageQueue::Append(const char* bytes, DWORD length) {
  if (bytes_ + length > kLimit) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  Message* message = static_cast<Message*>(AllocateRecord(sizeof(Message) + length));
  RETURN_IF_NULL_ALLOC(message);
  message->next = nullptr;
  message->length = length;
  memcpy(message + 1, bytes, length);
  if (tail_ == nullptr) {
    head_ = message;
  } else {
    tail_->next = message;
  }
  tail_ = message;
  ++count_;
  bytes_ += length;
  return S_OK;
}

HRESULT MessageQueue::ReadOldest(ByteBuffer& out) const {
  if (head_ == nullptr) return E_UNEXPECTED;
  return out.Append(head_ + 1, head_->length) ? S_OK : E_OUTOFMEMORY;
}

HRESULT MessageQueue::ReadPosition(ULONGLONG position, ByteBuffer& out) {
  if (position >= count_) return E_UNEXPECTED;
  if (cursor_ == nullptr || cursorPosition_ > position) {
    cursor_ = head_;
    cursorPosition_ = 0;
  }
  while (cursorPosition_ < position) {
    cursor_ = cursor_->next;
    ++cursorPosition_;
  }
  return out.Append(cursor_ + 1, cursor_->length) ? S_OK : E_OUTOFMEMORY;
}

void MessageQueue::RemoveOldest() {
  Message* oldest = head_;
  if (oldest == nullptr) return;
  if (cursor_ == oldest) {
    cursor_ = nullptr;
  } else if (cursor_ != nullptr) {
    --cursorPosition_;
  }
  head_ = oldest->next;
  if (head_ == nullptr) tail_ = nullptr;
  --count_;
  bytes_ -= oldest->length;
  FreeRecord(oldest);
}

SyslogSink::SyslogSink() {
  InitializeCriticalSection(&lock_);
  InitializeConditionVariable(&wake_);
}

SyslogSink::~SyslogSink() {
  // The library deletes a TCP sink only once its sender has left (WaitStopped said so).
  DeleteCriticalSection(&lock_);
}

HRESULT SyslogSink::Initialize(const SyslogSettings& settings, SinkHost* host) {
  settings_ = settings;
  host_ = host;
  RETURN_IF_FAILED(StartSockets());
  snprintf(procId_, sizeof(procId_), "%lu", GetCurrentProcessId());
  header_.priority = settings_.facility * 8 + settings_.severity;
  header_.hostname = settings_.hostname;
  header_.appName = settings_.appName;
  header_.procId = procId_;
  header_.sdId = settings_.sdId;
  header_.maxMessage = settings_.maxMessage;
  if (!settings_.tcp) return S_OK;
  if (settings_.spoolPath[0] != '\0') {
    // Without a spool (another process holds it, say) the sink keeps its backlog in memory.
    if (SUCCEEDED(spool_.Open(settings_.spoolPath, settings_.spoolLimit)) && spool_.Count() != 0) failedBefore_ = true;
  }
  SetPendingLocked();
  stop_.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  left_.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  started_.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!stop_.valid() || !left_.valid() || !started_.valid()) return LastErrorOrFail();
  OwnedHandle thread(CreateThread(nullptr, 256 * 1024, SenderMain, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread.valid()) return LastErrorOrFail();
  senderStarted_ = true;
  // A new thread passes the loader before it runs: were the library unloaded before that, the
  // thread could never leave (the unload holds the loader) and would then run in freed code.
  // Waiting here, outside the loader, once per sink, closes that window.
  (void)WaitForSingleObject(started_.get(), 10000);
  return S_OK;
}

ULONGLONG SyslogSink::Pending() const {
  return static_cast<ULONGLONG>(InterlockedCompareExchange(const_cast<volatile LONG*>(&pending_), 0, 0));
}

void SyslogSink::SetPendingLocked() {
  const ULONGLONG count = spool_.IsOpen() ? spool_.Count() : memory_.Count();
  InterlockedExchange(&pending_, static_cast<LONG>(count));
}

void SyslogSink::DropMemoryBacklogLocked() {
  if (spool_.IsOpen() || memory_.Count() == 0) return;
  unreported_.dropped += memory_.Count();
  while (memory_.Count() != 0) memory_.RemoveOldest();
  SetPendingLocked();
}

void SyslogSink::Close() { datagram_.reset(); }

bool SyslogSink::IsOpen() const { return settings_.tcp ? senderStarted_ : datagram_.valid(); }

bool SyslogSink::Problem(char* text, size_t capacity) const {
  if (capacity == 0) return false;
  SinkLock hold(&lock_);
  if (problem_[0] == '\0') return false;
  snprintf(text, capacity, "%s", problem_);
  return true;
}

bool SyslogSink::TakeCounters(SinkCounters& counters, bool mayWait) {
  if (!settings_.tcp) return true;
  if (mayWait) {
    EnterCriticalSection(&lock_);
  } else if (!TryEnterCriticalSection(&lock_)) {
    return false;
  } else {
    DropMemoryBacklogLocked();  // the process is ending
  }
  counters.delivered += unreported_.delivered;
  counters.reconnects += unreported_.reconnects;
  counters.dropped += unreported_.dropped;
  counters.skippedBytes += unreported_.skippedBytes;
  counters.tlsFailures += unreported_.tlsFailures;
  unreported_ = SinkCounters{};
  LeaveCriticalSection(&lock_);
  return true;
}

void SyslogSink::RequestStop() {
  if (!senderStarted_) return;
  {
    // Under the lock, so that a sender about to sleep either sees the flag or gets the wake.
    SinkLock hold(&lock_);
    InterlockedExchange(&stopping_, 1);
  }
  SetEvent(stop_.get());
  WakeConditionVariable(&wake_);
}

bool SyslogSink::WaitStopped(DWORD timeoutMs) {
  return !senderStarted_ || WaitForSingleObject(left_.get(), timeoutMs) == WAIT_OBJECT_0;
}

HRESULT SyslogSink::Deliver(const Entry& entry, SinkCounters& counters) {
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
  return settings_.tcp ? Enqueue(counters) : DeliverDatagram(counters);
}

// A datagram that goes out is counted delivered: UDP says nothing about arrival. One that
// cannot go at once (no route, a full send buffer) is dropped rather than waited for.
HRESULT SyslogSink::DeliverDatagram(SinkCounters& counters) {
  HRESULT hr = S_OK;
  if (!datagram_.valid()) {
    // A name that did not resolve is not looked up again for every entry.
    if (addressLength_ == 0 && resolveFailed_ && GetTickCount() - lastResolveFailureTick_ < settings_.retryIntervalMs) {
      hr = HRESULT_FROM_WIN32(WSAHOST_NOT_FOUND);
    } else if (addressLength_ == 0) {
      hr = ResolveAddress(settings_.host, settings_.port, false, &address_, &addressLength_);
      resolveFailed_ = FAILED(hr);
      lastResolveFailureTick_ = GetTickCount();
    }
    bool inProgress = false;
    if (SUCCEEDED(hr)) hr = OpenConnectingSocket(reinterpret_cast<sockaddr*>(&address_), addressLength_, false, &datagram_, &inProgress);
  }
  if (SUCCEEDED(hr)) {
    const char* bytes = message_.data() + kFrameRoom;
    const int length = static_cast<int>(message_.size() - kFrameRoom);
    int sent = send(datagram_.get(), bytes, length, 0);
    // A connected datagram socket reports an earlier datagram's "port unreachable" on a later
    // send, which is then not sent; the report is consumed, so send once more.
    if (sent < 0 && (WSAGetLastError() == WSAECONNRESET || WSAGetLastError() == WSAECONNREFUSED)) {
      sent = send(datagram_.get(), bytes, length, 0);
    }
    if (sent != length) {
      hr = sent < 0 ? SocketError() : HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
      // A full buffer is passing; any other failure gets a fresh socket next time.
      if (hr != HRESULT_FROM_WIN32(WSAEWOULDBLOCK)) datagram_.reset();
    }
  }
  if (FAILED(hr)) {
    ++counters.dropped;
    return hr;
  }
  ++counters.delivered;
  return S_OK;
}

HRESULT SyslogSink::Enqueue(SinkCounters& counters) {
  const char* bytes = message_.data() + kFrameRoom;
  const DWORD length = message_.size() - kFrameRoom;
  bool wake = false;
  HRESULT hr;
  {
    SinkLock hold(&lock_);
    hr = spool_.IsOpen() ? spool_.Append(bytes, length) : memory_.Append(bytes, length);
    if (SUCCEEDED(hr)) {
      SetPendingLocked();
      wake = senderIdle_;
      senderIdle_ = false;
    }
  }
  if (wake) WakeConditionVariable(&wake_);
  if (FAILED(hr)) {
    ++counters.dropped;
    return hr;
  }
  return S_OK;
}

HRESULT SyslogSink::ReadMessageLocked(ULONGLONG position, ByteBuffer& out) {
  // The oldest through ReadOldest, which passes over damage at the head and counts it.
  if (position == 0) return spool_.IsOpen() ? spool_.ReadOldest(out) : memory_.ReadOldest(out);
  return spool_.IsOpen() ? spool_.ReadPosition(position, out) : memory_.ReadPosition(position, out);
}

DWORD WINAPI SyslogSink::SenderMain(void* context) {
  SyslogSink* sink = static_cast<SyslogSink*>(context);
  SetEvent(sink->started_.get());
  sink->SendLoop();
  {
    SinkLock hold(&sink->lock_);
    sink->DropMemoryBacklogLocked();
  }
  // Nothing of the sink is touched after this: the library may free it once the event is set.
  SignalAndExitThread(sink->left_.get());
}

bool SyslogSink::WaitForStop(DWORD timeoutMs) { return WaitForSingleObject(stop_.get(), timeoutMs) == WAIT_OBJECT_0; }

void SyslogSink::NoteProblem(const char* text) {
  SinkLock hold(&lock_);
  snprintf(problem_, sizeof(problem_), "%s", text);
}

void SyslogSink::SendLoop() {
  OwnedRecord<StreamTransport> transport(MakeStreamTransport(settings_, stop_.get()));
  if (!transport) {
    NoteProblem("not enough memory for the connection");
    WaitForStop(INFINITE);
    return;
  }
  bool failedBefore;
  {
    SinkLock hold(&lock_);
    failedBefore = failedBefore_;
  }
  sockaddr_storage address = {};
  int addressLength = 0;
  ByteBuffer batch;    // the frames of the oldest messages, for one write
  ByteBuffer message;  // one message read from the backlog
  // Set by a failed attempt (or a connection that ended before it carried anything): the next
  // attempt waits the retry interval from lastFailureTick.
  bool failedLast = false;
  DWORD lastFailureTick = 0;
  DWORD lastCheckTick = 0;
  DWORD lastStatusTick = GetTickCount();
  bool statusOwed = false;
  bool sentOnConnection = false;
  for (;;) {
    // The flag, not the event, between messages: looking at an event costs a trip to the platform.
    if (InterlockedCompareExchange(&stopping_, 0, 0) != 0) return;
    // The oldest messages, copied out so that no network wait holds the sink's lock.
    batch.clear();
    DWORD batched = 0;
    HRESULT hr = S_OK;
    bool empty = false;
    // The lock is taken per message, so that the delivery thread's appends never wait for a
    // whole batch to be read.
    bool allDamage = false;
    while (batch.size() < kCoalesceBytes) {
      SinkLock hold(&lock_);
      const ULONGLONG count = spool_.IsOpen() ? spool_.Count() : memory_.Count();
      if (count == 0) {
        empty = true;
        senderIdle_ = true;
      }
      if (batched >= count) break;
      message.clear();
      hr = ReadMessageLocked(batched, message);
      // The spool passes over damaged bytes itself; what it skipped is counted here.
      const ULONGLONG skipped = spool_.TakeSkippedBytes();
      if (skipped != 0) {
        unreported_.skippedBytes += skipped;
        statusOwed = true;
      }
      if (FAILED(hr)) {
        if (batched == 0 && hr == HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS)) {  // what was left was all damage
          SetPendingLocked();
          allDamage = true;
        }
        break;
      }
      if (!AppendOctetFrame(batch, message)) {
        hr = E_OUTOFMEMORY;
        break;
      }
      ++batched;
    }
    if (allDamage) continue;
    if (batched != 0) hr = S_OK;  // what was read goes now; the rest on the next round
    if (empty) {
      if (statusOwed && host_->RequestStatusWrite()) statusOwed = false;
      // A condition variable, not an event: waking it costs the delivery thread no trip to the
      // platform when the sender keeps up and sleeps between entries.
      SinkLock hold(&lock_);
      if (senderIdle_ && InterlockedCompareExchange(&stopping_, 0, 0) == 0) {
        (void)SleepConditionVariableCS(&wake_, &lock_, statusOwed ? kStatusRetryMs : INFINITE);
      }
      continue;
    }
    if (FAILED(hr)) {  // the spool could not be read (disk, memory): try again later
      if (WaitForStop(settings_.retryIntervalMs > kShortestRetryMs ? settings_.retryIntervalMs : kShortestRetryMs)) return;
      continue;
    }

    if (transport->IsConnected()) {
      const DWORD now = GetTickCount();
      if (settings_.idleCheckMs == 0 || now - lastCheckTick >= settings_.idleCheckMs) {
        if (transport->PeerStillThere()) {
          lastCheckTick = now;
        } else {
          transport->Disconnect();
          failedBefore = true;
          // A receiver that closes every connection before it carries a message is a failure.
          if (!sentOnConnection) {
            failedLast = true;
            lastFailureTick = GetTickCount();
          }
        }
      }
    }
    if (!transport->IsConnected()) {
      const DWORD retry = settings_.retryIntervalMs > kShortestRetryMs ? settings_.retryIntervalMs : kShortestRetryMs;
      if (failedLast) {
        const DWORD since = GetTickCount() - lastFailureTick;
        if (since < retry) {
          if (WaitForStop(retry - since)) return;
          continue;
        }
      }
      char reason[200] = "";
      if (addressLength == 0) {
        hr = ResolveAddress(settings_.host, settings_.port, true, &address, &addressLength);
        if (FAILED(hr)) snprintf(reason, sizeof(reason), "the name does not resolve (0x%08lX)", static_cast<unsigned long>(hr));
      }
      if (SUCCEEDED(hr)) {
        hr = transport->Connect(reinterpret_cast<sockaddr*>(&address), addressLength, settings_.connectTimeoutMs, reason,
                                sizeof(reason));
      }
      if (hr == E_ABORT) return;
      if (FAILED(hr)) {
        failedBefore = true;
        failedLast = true;
        lastFailureTick = GetTickCount();
        char problem[sizeof(problem_)];
        snprintf(problem, sizeof(problem), "%s:%s: %s", settings_.host, settings_.port,
                 reason[0] != '\0' ? reason : "cannot connect");
        NoteProblem(problem);
        if (IsCertificateRefusal(hr)) {
          {
            SinkLock hold(&lock_);
            ++unreported_.tlsFailures;
          }
          // The operator should see a refusal while it lasts, not only once entries flow again.
          statusOwed = !host_->RequestStatusWrite();
        }
        continue;
      }
      lastCheckTick = GetTickCount();
      sentOnConnection = false;
      SinkLock hold(&lock_);
      if (failedBefore) ++unreported_.reconnects;
      problem_[0] = '\0';
      statusOwed = true;
      failedBefore = false;
      failedLast = false;
    }

    hr = transport->SendAll(batch.data(), batch.size(), kSendWaitMs);
    if (hr == E_ABORT) return;
    if (FAILED(hr)) {
      // The receiver went away: the messages stay the oldest and go out on the next connection,
      // at once when this one had carried messages, else after the retry interval. Frames of
      // the write that did get out arrive twice: at least once, never lost.
      transport->Disconnect();
      failedBefore = true;
      failedLast = !sentOnConnection;
      lastFailureTick = GetTickCount();
      continue;
    }
    sentOnConnection = true;
    lastCheckTick = GetTickCount();
    {
      SinkLock hold(&lock_);
      for (DWORD i = 0; i < batched; ++i) {
        // A removal that fails sends the message again later: at least once, never lost.
        if (FAILED(spool_.IsOpen() ? spool_.RemoveOldest() : (memory_.RemoveOldest(), S_OK))) break;
        ++unreported_.delivered;
      }
      unreported_.skippedBytes += spool_.TakeSkippedBytes();
      SetPendingLocked();
    }
    statusOwed = true;
    if (GetTickCount() - lastStatusTick >= 1000) {
      lastStatusTick = GetTickCount();
      if (host_->RequestStatusWrite()) statusOwed = false;
    }
  }
}

}  // namespace jotrelay
