#include "rillcore/sinks/stream/stream_sink.h"

#include <stdio.h>
#include <string.h>

#include "common/memory.h"
#include "common/result_macros.h"
#include "rillcore/sinks/stream/certificate_check.h"
#include "rillcore/text/notes.h"

namespace jotrelay {

namespace {

// Room in front of a message for the octet count and its space: ten digits and one blank.
constexpr DWORD kFrameRoom = 11;
// Waiting messages go out several to a write, up to this size (one larger message goes alone):
// each write is a round trip through the platform, so a backlog costs one per 64 KB.
constexpr DWORD kCoalesceBytes = 64 * 1024;
// A send waits as long as the receiver holds the connection open: giving up a slow connection
// would cut a frame and could let a newer connection overtake the older one's messages. A stop,
// a reset or a close by the receiver, or keepalive probes unanswered after send-timeout-ms end
// the wait.
constexpr DWORD kSendWaitMs = 0x7FFFFFFF;

// Appends "<length> <message>" (RFC 6587 octet counting).
bool AppendOctetFrame(ByteBuffer& out, const ByteBuffer& message) {
  char count[12];
  const int digits = snprintf(count, sizeof(count), "%lu ", static_cast<unsigned long>(message.size()));
  if (!out.Reserve(static_cast<DWORD>(digits) + message.size())) return false;
  out.AppendReserved(count, static_cast<DWORD>(digits));
  out.AppendReserved(message.data(), message.size());
  return true;
}

}  // namespace

struct StreamSink::Sender {
  OwnedRecord<StreamTransport> transport;
  bool failedBefore = false;
  sockaddr_storage address = {};
  int addressLength = 0;
  ByteBuffer batch;    // the frames of the oldest messages, for one write
  ByteBuffer message;  // one message read from the backlog
  DWORD batched = 0;   // messages in batch
  ByteBuffer frameEnds;  // DWORD per message in batch: where its frame ends
  // Set by a failed attempt (or a connection that ended before it carried anything): the next
  // attempt waits the retry interval from lastFailureTick.
  bool failedLast = false;
  DWORD lastFailureTick = 0;
  DWORD lastCheckTick = 0;
  DWORD lastStatusTick = 0;
  bool statusOwed = false;
  bool sentOnConnection = false;
};

HRESULT StreamSink::Deliver(const Entry& entry, SinkCounters& counters) {
  message_.clear();
  if (!message_.Reserve(kFrameRoom)) {
    ++counters.refused;
    return E_OUTOFMEMORY;
  }
  message_.CommitReserved(kFrameRoom);
  RETURN_IF_FAILED(AppendSyslogMessage(message_, header_, entry, counters));
  const HRESULT hr = AppendToBacklog(message_.data() + kFrameRoom, message_.size() - kFrameRoom);
  if (FAILED(hr)) {
    ++counters.dropped;
    return hr;
  }
  return S_OK;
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
    Waiting waiting = Waiting::kMessages;
    if (TakeWaiting(sender, &waiting) == Step::kLeave) return;
    if (waiting == Waiting::kNone) {
      if (WaitForWork(sender) == Step::kLeave) return;
      continue;
    }
    if (waiting == Waiting::kNotYet) continue;
    if (Connect(sender) == Step::kLeave) return;
    if (!sender.transport->IsConnected()) continue;
    if (SendWaiting(sender) == Step::kLeave) return;
  }
}

// The oldest messages, framed, into sender.batch: copied out so that no network wait holds the
// sink's lock. The lock is taken per message, so that the delivery thread's appends never wait
// for a whole batch to be read.
StreamSink::Step StreamSink::TakeWaiting(Sender& sender, Waiting* waiting) {
  if (ShouldLeave()) return Step::kLeave;
  sender.batch.clear();
  sender.frameEnds.clear();
  sender.batched = 0;
  HRESULT hr = S_OK;
  while (sender.batch.size() < kCoalesceBytes) {
    Held<SinkLock> hold(lock_);
    const ULONGLONG count = backlog_->Count();
    if (count == 0) {
      *waiting = Waiting::kNone;
      senderIdle_ = true;
      return Step::kNext;
    }
    if (sender.batched >= count) break;
    sender.message.clear();
    // The oldest through ReadOldest, which passes over damage at the head and counts it.
    hr = sender.batched == 0 ? backlog_->ReadOldest(sender.message)
                             : backlog_->ReadPosition(sender.batched, sender.message);
    // The spool passes over damaged bytes itself; what it skipped is counted here.
    const ULONGLONG skipped = backlog_->TakeSkippedBytes();
    if (skipped != 0) {
      unreported_.skippedBytes += skipped;
      sender.statusOwed = true;
    }
    if (FAILED(hr)) {
      if (hr == HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS)) {  // what was left was all damage
        SetPendingLocked();
        if (sender.batched == 0) {
          *waiting = Waiting::kNotYet;
          return Step::kNext;
        }
      }
      break;
    }
    const DWORD end = sender.batch.size();
    if (!AppendOctetFrame(sender.batch, sender.message) || !sender.frameEnds.Append(&end, sizeof(end))) {
      sender.batch.resize_down(end);
      hr = E_OUTOFMEMORY;
      break;
    }
    const DWORD frameEnd = sender.batch.size();
    memcpy(sender.frameEnds.mutable_data() + sender.batched * sizeof(DWORD), &frameEnd, sizeof(frameEnd));
    ++sender.batched;
  }
  if (sender.batched == 0) {  // the spool could not be read (disk, memory): try again later
    *waiting = Waiting::kNotYet;
    return WaitForStop(RetryMs()) ? Step::kLeave : Step::kNext;
  }
  *waiting = Waiting::kMessages;
  return Step::kNext;
}

StreamSink::Step StreamSink::WaitForWork(Sender& sender) {
  if (Finishing()) return Step::kLeave;
  if (sender.statusOwed && host_->RequestStatusWrite()) sender.statusOwed = false;
  Held<SinkLock> hold(lock_);
  if (senderIdle_ && !Finishing()) (void)lock_.SleepOn(&wake_, sender.statusOwed ? kStatusRetryMs : INFINITE);
  return Finishing() ? Step::kLeave : Step::kNext;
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
        // A receiver that closes every connection before it carries a message is a failure.
        if (!sender.sentOnConnection) {
          sender.failedLast = true;
          sender.lastFailureTick = GetTickCount();
        }
      }
    }
  }
  if (transport.IsConnected()) return Step::kNext;
  if (sender.failedLast) {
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
    sender.failedLast = true;
    sender.lastFailureTick = GetTickCount();
    NoteProblem("%s", reason[0] != '\0' ? reason : "cannot connect");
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
  sender.failedLast = false;
  return Step::kNext;
}

StreamSink::Step StreamSink::SendWaiting(Sender& sender) {
  const HRESULT hr = sender.transport->SendAll(sender.batch.data(), sender.batch.size(), kSendWaitMs);
  if (FAILED(hr)) {
    // The receiver went away, or the stop ended the wait. The frames the platform had taken
    // whole count as sent, like a write that succeeded; the rest stay the oldest and go out on
    // the next connection (one cut in the middle arrives twice, once cut), at once when this
    // one had carried messages, else after the retry interval.
    const DWORD taken = sender.transport->BytesTaken();
    DWORD whole = 0;
    while (whole < sender.batched) {
      DWORD end = 0;
      memcpy(&end, sender.frameEnds.data() + whole * sizeof(DWORD), sizeof(end));
      if (end > taken) break;
      ++whole;
    }
    if (whole != 0) {
      Held<SinkLock> hold(lock_);
      for (DWORD i = 0; i < whole; ++i) {
        if (FAILED(backlog_->RemoveOldest())) break;
        ++unreported_.delivered;
      }
      SetPendingLocked();
      sender.statusOwed = true;
      sender.sentOnConnection = true;
    }
    if (hr == E_ABORT) return Step::kLeave;
    sender.transport->Disconnect();
    sender.failedBefore = true;
    sender.failedLast = !sender.sentOnConnection;
    sender.lastFailureTick = GetTickCount();
    return Step::kNext;
  }
  sender.sentOnConnection = true;
  sender.lastCheckTick = GetTickCount();
  {
    Held<SinkLock> hold(lock_);
    for (DWORD i = 0; i < sender.batched; ++i) {
      // A removal that fails sends the message again later: at least once, never lost.
      if (FAILED(backlog_->RemoveOldest())) break;
      ++unreported_.delivered;
    }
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
