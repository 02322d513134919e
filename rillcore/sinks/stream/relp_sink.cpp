#include "rillcore/sinks/stream/relp_sink.h"

#include <stdarg.h>
#include <stdio.h>

#include "common/memory.h"
#include "common/result_macros.h"

namespace jotrelay {

// Defined with the tcp sink: sets the event and ends the thread without returning into this
// module, which the library may unload as soon as the event is set.
extern "C" __attribute__((noreturn)) void WINAPI SignalAndExitThread(HANDLE event);

namespace {

// Between failed connection attempts, whatever retry-interval-ms says: a thread that retried at
// once would spin.
constexpr DWORD kShortestRetryMs = 50;
constexpr DWORD kStatusRetryMs = 250;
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

class SinkLock {
 public:
  explicit SinkLock(CRITICAL_SECTION* lock) : lock_(lock) { EnterCriticalSection(lock_); }
  ~SinkLock() { LeaveCriticalSection(lock_); }
  SinkLock(const SinkLock&) = delete;
  SinkLock& operator=(const SinkLock&) = delete;

 private:
  CRITICAL_SECTION* lock_;
};

DWORD RetryInterval(const SyslogSettings& settings) {
  return settings.retryIntervalMs > kShortestRetryMs ? settings.retryIntervalMs : kShortestRetryMs;
}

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
  bool WaitForStop(DWORD timeoutMs) { return WaitForSingleObject(sink_.stop_.get(), timeoutMs) == WAIT_OBJECT_0; }
  bool Stopping() const { return InterlockedCompareExchange(&sink_.stopping_, 0, 0) != 0; }

  RelpSink& sink_;
  const SyslogSettings& settings_;
  OwnedRecord<StreamTransport> transport_;
  relp::Session session_;
  relp::ResponseParser parser_;
  sockaddr_storage address_ = {};
  int addressLength_ = 0;
  ByteBuffer out_;      // frames for one write
  ByteBuffer message_;  // one message read from the backlog
  char incoming_[4096];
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

RelpSink::RelpSink() {
  InitializeCriticalSection(&lock_);
  InitializeConditionVariable(&wake_);
}

RelpSink::~RelpSink() {
  // The library deletes the sink only once its sender has left (WaitStopped said so).
  DeleteCriticalSection(&lock_);
}

HRESULT RelpSink::Initialize(const SyslogSettings& settings, DWORD window, SinkHost* host) {
  settings_ = settings;
  settings_.tcp = true;
  window_ = window;
  host_ = host;
  RETURN_IF_FAILED(StartSockets());
  snprintf(procId_, sizeof(procId_), "%lu", GetCurrentProcessId());
  header_.priority = settings_.facility * 8 + settings_.severity;
  header_.hostname = settings_.hostname;
  header_.appName = settings_.appName;
  header_.procId = procId_;
  header_.sdId = settings_.sdId;
  header_.maxMessage = settings_.maxMessage;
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
  // As for the tcp sink: the new thread must be past the loader before the library may unload.
  (void)WaitForSingleObject(started_.get(), 10000);
  return S_OK;
}

ULONGLONG RelpSink::Pending() const {
  return static_cast<ULONGLONG>(InterlockedCompareExchange(const_cast<volatile LONG*>(&pending_), 0, 0));
}

void RelpSink::SetPendingLocked() { InterlockedExchange(&pending_, static_cast<LONG>(BacklogLocked())); }

void RelpSink::DropMemoryBacklogLocked() {
  if (spool_.IsOpen() || memory_.Count() == 0) return;
  unreported_.dropped += memory_.Count();
  while (memory_.Count() != 0) memory_.RemoveOldest();
  SetPendingLocked();
}

bool RelpSink::Problem(char* text, size_t capacity) const {
  if (capacity == 0) return false;
  SinkLock hold(&lock_);
  if (problem_[0] == '\0') return false;
  snprintf(text, capacity, "%s", problem_);
  return true;
}

bool RelpSink::TakeCounters(SinkCounters& counters, bool mayWait) {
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
  counters.resent += unreported_.resent;
  unreported_ = SinkCounters{};
  LeaveCriticalSection(&lock_);
  return true;
}

void RelpSink::RequestStop() {
  if (!senderStarted_) return;
  {
    // Under the lock, so that a sender about to sleep either sees the flag or gets the wake.
    SinkLock hold(&lock_);
    InterlockedExchange(&stopping_, 1);
  }
  SetEvent(stop_.get());
  WakeConditionVariable(&wake_);
}

bool RelpSink::WaitStopped(DWORD timeoutMs) {
  return !senderStarted_ || WaitForSingleObject(left_.get(), timeoutMs) == WAIT_OBJECT_0;
}

HRESULT RelpSink::Deliver(const Entry& entry, SinkCounters& counters) {
  message_.clear();
  bool truncated = false;
  if (FAILED(AppendSyslogMessage(message_, header_, entry, &truncated))) {
    ++counters.refused;
    return E_OUTOFMEMORY;
  }
  if (truncated) ++counters.truncated;
  bool wake = false;
  HRESULT hr;
  {
    SinkLock hold(&lock_);
    hr = spool_.IsOpen() ? spool_.Append(message_.data(), message_.size()) : memory_.Append(message_.data(), message_.size());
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

DWORD WINAPI RelpSink::SenderMain(void* context) {
  RelpSink* sink = static_cast<RelpSink*>(context);
  SetEvent(sink->started_.get());
  {
    Sender sender(sink);
    sender.Run();
  }
  {
    SinkLock hold(&sink->lock_);
    sink->DropMemoryBacklogLocked();
  }
  // Nothing of the sink is touched after this: the library may free it once the event is set.
  SignalAndExitThread(sink->left_.get());
}

void RelpSink::NoteProblem(const char* format, ...) {
  char text[sizeof(problem_)];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  SinkLock hold(&lock_);
  snprintf(problem_, sizeof(problem_), "%s:%s: %s", settings_.host, settings_.port, text);
}

void RelpSink::Sender::Run() {
  transport_.reset(MakeStreamTransport(settings_, sink_.stop_.get()));
  if (!transport_) {
    sink_.NoteProblem("not enough memory for the connection");
    WaitForStop(INFINITE);
    return;
  }
  {
    SinkLock hold(&sink_.lock_);
    failedBefore_ = sink_.failedBefore_;
  }
  lastStatusTick_ = GetTickCount();
  for (;;) {
    // The flag, not the event, between rounds: looking at an event costs a trip to the platform.
    if (Stopping() || aborted_) {
      CloseSession();
      return;
    }
    ULONGLONG backlog;
    {
      SinkLock hold(&sink_.lock_);
      backlog = sink_.BacklogLocked();
      if (backlog == 0) sink_.senderIdle_ = true;
    }
    if (backlog == 0) {
      if (statusOwed_ && sink_.host_->RequestStatusWrite()) statusOwed_ = false;
      // A condition variable, as for the tcp sink: waking it costs the delivery thread no trip
      // to the platform.
      SinkLock hold(&sink_.lock_);
      if (sink_.senderIdle_ && !Stopping()) {
        (void)SleepConditionVariableCS(&sink_.wake_, &sink_.lock_, statusOwed_ ? kStatusRetryMs : INFINITE);
      }
      continue;
    }
    if (!transport_->IsConnected()) {
      if (!Connect()) continue;
    }
    bool sent = false;
    if (!SendWaiting(&sent)) continue;
    if (session_.InFlight() != 0) {
      // Nothing more could go (the window is full, or every waiting message is in flight): wait
      // for answers. Otherwise take only the answers already there and send on.
      if (!ReadAnswers(sent ? 0 : kAnswerSliceMs)) continue;
      TakeAccepted();
    } else if (!sent) {
      // Waiting messages that could not be read (disk, memory): try again later.
      if (WaitForStop(RetryInterval(settings_))) aborted_ = true;
    }
    if (statusOwed_ && GetTickCount() - lastStatusTick_ >= 1000) {
      lastStatusTick_ = GetTickCount();
      if (sink_.host_->RequestStatusWrite()) statusOwed_ = false;
    }
  }
}

bool RelpSink::Sender::Connect() {
  if (failedLast_) {
    const DWORD retry = RetryInterval(settings_);
    const DWORD since = GetTickCount() - lastFailureTick_;
    if (since < retry) {
      if (WaitForStop(retry - since)) aborted_ = true;
      return false;
    }
  }
  char reason[200] = "";
  HRESULT hr = S_OK;
  if (addressLength_ == 0) {
    hr = ResolveAddress(settings_.host, settings_.port, true, &address_, &addressLength_);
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
        SinkLock hold(&sink_.lock_);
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
  SinkLock hold(&sink_.lock_);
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
    SinkLock hold(&sink_.lock_);
    const ULONGLONG backlog = sink_.BacklogLocked();
    while (session_.CanSend() && session_.NextPosition() < backlog && out_.size() < kCoalesceBytes) {
      message_.clear();
      const DWORD position = session_.NextPosition();
      // The oldest through ReadOldest, which passes over damage at the head and counts it.
      const HRESULT hr = position == 0 ? (sink_.spool_.IsOpen() ? sink_.spool_.ReadOldest(message_)
                                                                : sink_.memory_.ReadOldest(message_))
                                       : (sink_.spool_.IsOpen() ? sink_.spool_.ReadPosition(position, message_)
                                                                : sink_.memory_.ReadPosition(position, message_));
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
    const ULONGLONG skipped = sink_.spool_.TakeSkippedBytes();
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
    SinkLock hold(&sink_.lock_);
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
  SinkLock hold(&sink_.lock_);
  for (DWORD i = 0; i < accepted; ++i) {
    // A removal that fails leaves the message to go again later: at least once, never lost.
    if (FAILED(sink_.spool_.IsOpen() ? sink_.spool_.RemoveOldest() : (sink_.memory_.RemoveOldest(), S_OK))) break;
    ++sink_.unreported_.delivered;
  }
  sink_.unreported_.skippedBytes += sink_.spool_.TakeSkippedBytes();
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
      // The stop is set, so the transport's waits end at once; a plain socket's send of a few
      // bytes does not wait.
      (void)transport_->SendAll(out_.data(), out_.size(), kCloseWaitMs);
    }
  }
  transport_->Disconnect();
}

}  // namespace jotrelay
