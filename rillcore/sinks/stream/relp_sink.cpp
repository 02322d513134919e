#include "rillcore/sinks/stream/relp_sink.h"

#include <stdio.h>

#include "common/memory.h"
#include "common/result_macros.h"
#include "rillcore/net/sockets.h"

namespace jotrelay {

namespace {

// One write carries the frames of waiting messages up to this size, so a backlog costs a write
// per 64 KB rather than one per message.
constexpr DWORD kCoalesceBytes = 64 * 1024;
// A send waits as long as the receiver holds the connection open (see the tcp sink); keepalive
// probes unanswered after send-timeout-ms end it.
constexpr DWORD kSendWaitMs = 0x7FFFFFFF;
// One wait for answers before new messages and the stop are looked at again.
constexpr DWORD kAnswerSliceMs = 50;
// At a stop, how long the receiver gets to answer our "close".
constexpr DWORD kCloseWaitMs = 200;

// The first line of a receiver's answer, printable, for the status file.
void FirstLine(const char* data, DWORD length, char* text, size_t capacity) {
  size_t n = 0;
  for (DWORD i = 0; i < length && data[i] != '\n' && n + 1 < capacity && n < 80; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    text[n++] = c >= 32 && c < 127 ? static_cast<char>(c) : '?';
  }
  text[n] = '\0';
}

}  // namespace

// The sending thread's state. Only that thread touches it; what it shares with the delivery
// thread (backlog, counters, problem) it takes under the sink's lock.
class RelpSink::Sender {
 public:
  explicit Sender(RelpSink* sink) : sink_(*sink), settings_(sink->settings_), session_(sink->window_) {}
  void Run();

 private:
  enum class Step { kGoOn, kStop };
  // Connects and opens a session; false when that failed (and is noted), or at a stop.
  bool Connect();
  // Sends what fits into the window; false when the connection was lost.
  bool SendWaiting(bool* sentSomething);
  // Reads the answers there are, waiting up to waitMs for the first; false when the session
  // ended (lost, closed by the receiver, or its answers broke the protocol).
  bool ReadAnswers(DWORD waitMs);
  // Handles the frame the parser holds; false when it ends the session.
  bool HandleFrame();
  void EndSession(bool failed);
  void CloseSession();
  void TakeAccepted();
  // The next connection attempt waits the retry interval from now.
  void NoteFailedAttempt() {
    failedBefore_ = true;
    failedLast_ = true;
    lastFailureTick_ = GetTickCount();
  }
  bool WaitForStop(DWORD timeoutMs) { return sink_.WaitForStop(timeoutMs); }

  RelpSink& sink_;
  const StreamSettings& settings_;
  OwnedRecord<StreamTransport> transport_;
  relp::Session session_;
  relp::ResponseParser parser_;
  sockaddr_storage address_ = {};
  int addressLength_ = 0;
  ByteBuffer out_;      // frames for one write
  ByteBuffer message_;  // one message read from the backlog
  char incoming_[16384];
  DWORD incomingStart_ = 0;
  DWORD incomingLength_ = 0;
  bool failedLast_ = false;  // the last attempt or session failed: wait before the next
  DWORD lastFailureTick_ = 0;
  DWORD lastStatusTick_ = 0;
  bool statusOwed_ = false;
  bool failedBefore_ = false;
  bool acceptedOnConnection_ = false;
  bool aborted_ = false;  // the stop was seen inside a wait
};

HRESULT RelpSink::Initialize(const StreamSettings& settings, DWORD window, SinkHost* host) {
  window_ = window;
  return Start(settings, host);
}

HRESULT RelpSink::Deliver(const Entry& entry, SinkCounters& counters) {
  message_.clear();
  RETURN_IF_FAILED(AppendSyslogMessage(message_, header_, entry, counters));
  const HRESULT hr = AppendToBacklog(message_.data(), message_.size());
  if (FAILED(hr)) {
    ++counters.dropped;
    return hr;
  }
  return S_OK;
}

void RelpSink::SendLoop() {
  Sender sender(this);
  sender.Run();
}

void RelpSink::Sender::Run() {
  transport_.reset(settings_.makeTransport(settings_, sink_.stop_.get()));
  if (!transport_) {
    sink_.NoteProblem("not enough memory for the connection");
    while (!WaitForStop(kStatusRetryMs)) {
    }
    return;
  }
  {
    Held<SinkLock> hold(sink_.lock_);
    failedBefore_ = sink_.failedBefore_;
  }
  lastStatusTick_ = GetTickCount();
  for (;;) {
    // The flag, not the event, between rounds: looking at an event costs a trip to the platform.
    if (sink_.ShouldLeave() || aborted_) {
      CloseSession();
      return;
    }
    ULONGLONG backlog;
    {
      Held<SinkLock> hold(sink_.lock_);
      backlog = sink_.backlog_->Count();
      if (backlog == 0) sink_.senderIdle_ = true;
    }
    if (backlog == 0) {
      // A stop with nothing left to send: the session ends now.
      if (sink_.Finishing()) {
        CloseSession();
        return;
      }
      if (statusOwed_ && sink_.host_->RequestStatusWrite()) statusOwed_ = false;
      // A condition variable, as for the tcp sink: waking it costs the delivery thread no trip
      // to the platform.
      Held<SinkLock> hold(sink_.lock_);
      if (sink_.senderIdle_ && !sink_.Finishing()) {
        (void)sink_.lock_.SleepOn(&sink_.wake_, statusOwed_ ? kStatusRetryMs : INFINITE);
      }
      continue;
    }
    if (!transport_->IsConnected()) {
      if (!Connect()) continue;
    }
    bool sent = false;
    if (!SendWaiting(&sent)) continue;
    if (session_.InFlight() != 0 && (!sent || session_.InFlight() >= session_.window() - session_.window() / 4)) {
      // Nothing more could go (the window is full, or every waiting message is in flight): wait
      // for answers. Otherwise, once three quarters of the window are in flight, take the answers
      // already there and send on: each look at the socket is a trip through the platform, so
      // answers are read many at a time.
      if (!ReadAnswers(sent ? 0 : kAnswerSliceMs)) continue;
      TakeAccepted();
    } else if (!sent && session_.InFlight() == 0) {
      // Waiting messages that could not be read (disk, memory): try again later.
      if (WaitForStop(sink_.RetryMs())) aborted_ = true;
    }
    if (statusOwed_ && GetTickCount() - lastStatusTick_ >= 1000) {
      lastStatusTick_ = GetTickCount();
      if (sink_.host_->RequestStatusWrite()) statusOwed_ = false;
    }
  }
}

bool RelpSink::Sender::Connect() {
  if (failedLast_) {
    const DWORD retry = sink_.RetryMs();
    const DWORD since = GetTickCount() - lastFailureTick_;
    if (since < retry) {
      if (WaitForStop(retry - since)) aborted_ = true;
      return false;
    }
  }
  char reason[200] = "";
  HRESULT hr = S_OK;
  if (addressLength_ == 0) {
    hr = ResolveAddress(settings_.syslog.host, settings_.syslog.port, true, &address_, &addressLength_);
    if (FAILED(hr)) snprintf(reason, sizeof(reason), "the name does not resolve (0x%08lX)", static_cast<unsigned long>(hr));
  }
  if (SUCCEEDED(hr)) {
    hr = transport_->Connect(reinterpret_cast<sockaddr*>(&address_), addressLength_, settings_.connectTimeoutMs, reason,
                             sizeof(reason));
  }
  if (hr == E_ABORT) {
    aborted_ = true;
    return false;
  }
  if (FAILED(hr)) {
    NoteFailedAttempt();
    sink_.NoteProblem("%s", reason[0] != '\0' ? reason : "cannot connect");
    if (IsCertificateRefusal(hr)) {
      {
        Held<SinkLock> hold(sink_.lock_);
        ++sink_.unreported_.tlsFailures;
      }
      // The operator should see a refusal while it lasts, not only once entries flow again.
      statusOwed_ = !sink_.host_->RequestStatusWrite();
    }
    return false;
  }

  // The session: "open" with our offer, and nothing else until its answer.
  parser_.Reset();
  incomingStart_ = incomingLength_ = 0;
  out_.clear();
  const DWORD openTxnr = session_.Restart();
  hr = relp::AppendOpenFrame(out_, openTxnr);
  if (SUCCEEDED(hr)) hr = transport_->SendAll(out_.data(), out_.size(), settings_.connectTimeoutMs);
  const DWORD startTick = GetTickCount();
  bool answered = false;
  while (SUCCEEDED(hr) && !answered) {
    const DWORD spent = GetTickCount() - startTick;
    if (spent >= settings_.connectTimeoutMs) {
      hr = HRESULT_FROM_WIN32(WSAETIMEDOUT);
      snprintf(reason, sizeof(reason), "no answer to the session's open within %lu ms",
               static_cast<unsigned long>(settings_.connectTimeoutMs));
      break;
    }
    if (incomingLength_ == 0) {
      DWORD got = 0;
      hr = transport_->Receive(incoming_, sizeof(incoming_), &got, settings_.connectTimeoutMs - spent);
      if (hr == S_FALSE) continue;
      if (FAILED(hr)) break;
      incomingStart_ = 0;
      incomingLength_ = got;
    }
    DWORD used = 0;
    const relp::ResponseParser::Result result = parser_.Feed(incoming_ + incomingStart_, incomingLength_, &used);
    incomingStart_ += used;
    incomingLength_ -= used;
    if (result == relp::ResponseParser::Result::kNeedMore) continue;
    if (result == relp::ResponseParser::Result::kFrame && strcmp(parser_.command(), "rsp") == 0) {
      const relp::Session::Answer answer =
          session_.Answered(parser_.txnr(), parser_.ResponseCode(), parser_.OffersCommand("syslog"));
      if (answer == relp::Session::Answer::kAccepted) {
        answered = true;
        break;
      }
      char line[96];
      FirstLine(parser_.data(), parser_.dataLength(), line, sizeof(line));
      snprintf(reason, sizeof(reason), "the receiver refused the session (\"%s\")", line);
    } else {
      snprintf(reason, sizeof(reason), "the receiver's answer to the session's open is not RELP");
    }
    hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  }
  if (hr == E_ABORT) {
    aborted_ = true;
    return false;
  }
  if (FAILED(hr)) {
    if (reason[0] == '\0') {
      snprintf(reason, sizeof(reason), "the session could not be opened (0x%08lX)", static_cast<unsigned long>(hr));
    }
    transport_->Disconnect();
    NoteFailedAttempt();
    sink_.NoteProblem("%s", reason);
    return false;
  }
  acceptedOnConnection_ = false;
  Held<SinkLock> hold(sink_.lock_);
  if (failedBefore_) ++sink_.unreported_.reconnects;
  sink_.problem_[0] = '\0';
  statusOwed_ = true;
  failedBefore_ = false;
  failedLast_ = false;
  return true;
}

bool RelpSink::Sender::SendWaiting(bool* sentSomething) {
  *sentSomething = false;
  out_.clear();
  ULONGLONG resent = 0;
  {
    Held<SinkLock> hold(sink_.lock_);
    const ULONGLONG backlog = sink_.backlog_->Count();
    while (session_.CanSend() && session_.NextPosition() < backlog && out_.size() < kCoalesceBytes) {
      message_.clear();
      const DWORD position = session_.NextPosition();
      // The oldest through ReadOldest, which passes over damage at the head and counts it.
      const HRESULT hr = position == 0 ? sink_.backlog_->ReadOldest(message_)
                                       : sink_.backlog_->ReadPosition(position, message_);
      if (FAILED(hr)) {
        // Damage found behind the head: the spool counts again, the head passes it later.
        if (hr == HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS)) sink_.SetPendingLocked();
        break;
      }
      if (FAILED(relp::AppendSyslogFrame(out_, session_.UpcomingTxnr(), message_.data(), message_.size()))) break;
      bool resend = false;
      (void)session_.TakeTxnr(&resend);  // the number the frame was built with
      if (resend) ++resent;
    }
    const ULONGLONG skipped = sink_.backlog_->TakeSkippedBytes();
    if (skipped != 0) {
      sink_.unreported_.skippedBytes += skipped;
      statusOwed_ = true;
    }
  }
  if (out_.empty()) return true;
  const HRESULT hr = transport_->SendAll(out_.data(), out_.size(), kSendWaitMs);
  if (hr == E_ABORT) {
    aborted_ = true;
    return false;
  }
  if (FAILED(hr)) {
    EndSession(false);
    return false;
  }
  *sentSomething = true;
  if (resent != 0) {
    Held<SinkLock> hold(sink_.lock_);
    sink_.unreported_.resent += resent;
  }
  return true;
}

bool RelpSink::Sender::ReadAnswers(DWORD waitMs) {
  for (;;) {
    if (incomingLength_ == 0) {
      DWORD got = 0;
      const HRESULT hr = transport_->Receive(incoming_, sizeof(incoming_), &got, waitMs);
      if (hr == S_FALSE) return true;  // nothing (more) there
      if (hr == E_ABORT) {
        aborted_ = true;
        return false;
      }
      if (FAILED(hr)) {
        EndSession(false);
        return false;
      }
      incomingStart_ = 0;
      incomingLength_ = got;
      waitMs = 0;  // what follows is taken only when it is already there
    }
    DWORD used = 0;
    const relp::ResponseParser::Result result = parser_.Feed(incoming_ + incomingStart_, incomingLength_, &used);
    incomingStart_ += used;
    incomingLength_ -= used;
    if (result == relp::ResponseParser::Result::kMalformed) {
      sink_.NoteProblem("the receiver's answers are not RELP");
      EndSession(true);
      return false;
    }
    if (result == relp::ResponseParser::Result::kFrame && !HandleFrame()) return false;
  }
}

bool RelpSink::Sender::HandleFrame() {
  if (strcmp(parser_.command(), "serverclose") == 0) {
    // The receiver is going away; what it has not answered goes again on the next session.
    EndSession(false);
    return false;
  }
  if (strcmp(parser_.command(), "rsp") != 0) {
    sink_.NoteProblem("the receiver sent \"%s\", which a client is never sent", parser_.command());
    EndSession(true);
    return false;
  }
  switch (session_.Answered(parser_.txnr(), parser_.ResponseCode())) {
    case relp::Session::Answer::kAccepted:
      acceptedOnConnection_ = true;
      return true;
    case relp::Session::Answer::kRefused: {
      char line[96];
      FirstLine(parser_.data(), parser_.dataLength(), line, sizeof(line));
      sink_.NoteProblem("the receiver refused a message (\"%s\")", line);
      EndSession(true);
      return false;
    }
    case relp::Session::Answer::kUnknown:
      break;
  }
  sink_.NoteProblem("the receiver answered transaction %lu, which was not waiting for an answer",
                    static_cast<unsigned long>(parser_.txnr()));
  EndSession(true);
  return false;
}

// failed: the receiver refused or broke the protocol, so the next attempt waits the retry
// interval. Otherwise a session that carried messages is opened again at once.
void RelpSink::Sender::EndSession(bool failed) {
  TakeAccepted();
  transport_->Disconnect();
  failedBefore_ = true;
  if (failed || !acceptedOnConnection_) NoteFailedAttempt();
}

void RelpSink::Sender::TakeAccepted() {
  const DWORD accepted = session_.TakeAccepted();
  if (accepted == 0) return;
  Held<SinkLock> hold(sink_.lock_);
  for (DWORD i = 0; i < accepted; ++i) {
    // A removal that fails leaves the message to go again later: at least once, never lost.
    if (FAILED(sink_.backlog_->RemoveOldest())) break;
    ++sink_.unreported_.delivered;
  }
  sink_.unreported_.skippedBytes += sink_.backlog_->TakeSkippedBytes();
  sink_.SetPendingLocked();
  statusOwed_ = true;
}

// At a stop: a session with nothing unanswered says "close" and gives the receiver a moment to
// answer; otherwise the connection just ends, and the unanswered messages stay in the backlog.
void RelpSink::Sender::CloseSession() {
  if (!transport_ || !transport_->IsConnected()) return;
  if (session_.InFlight() == 0 && session_.OpenAccepted()) {
    out_.clear();
    if (SUCCEEDED(relp::AppendCloseFrame(out_, session_.UpcomingTxnr()))) {
      // A few bytes: the send does not wait unless the receiver has stopped reading.
      (void)transport_->SendAll(out_.data(), out_.size(), kCloseWaitMs);
    }
  }
  transport_->Disconnect();
}

}  // namespace jotrelay
