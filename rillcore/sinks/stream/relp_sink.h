// Sends entries to a RELP receiver (RELP version 0 as receivers speak it, over TCP or TLS), so
// that a message leaves the backlog only once the receiver has answered "200" for it.
//
// As for a tcp sink, Deliver formats the message and appends it to the backlog (the spool file,
// or a bounded queue in memory without one), and the sink's own thread does all network work.
// That thread keeps up to `window` messages in flight on one session, several frames to a write,
// and removes the oldest messages as their answers come. When a session ends (the receiver died,
// closed, or the link broke), the unanswered messages stay at the front of the backlog and go
// first, in order, on the next session. So every message arrives at least once; only messages
// sent again ("resent") can arrive twice.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "common/unique_handle.h"
#include "rillcore/byte_buffer.h"
#include "rillcore/sink.h"
#include "rillcore/sinks/stream/relp_frame.h"
#include "rillcore/sinks/stream/relp_session.h"
#include "rillcore/spool_file.h"
#include "rillcore/stream_transport.h"
#include "rillcore/syslog_message.h"
#include "rillcore/syslog_sink.h"

namespace jotrelay {

class RelpSink final : public Sink {
 public:
  RelpSink();
  ~RelpSink() override;
  // Opens the spool and starts the sending thread, which tells `host` (borrowed, lives as long
  // as the library) when the status file should show its progress. settings.tls selects TLS with
  // settings.tlsSettings; window: 1 to 1024 messages unanswered at once.
  [[nodiscard]] HRESULT Initialize(const SyslogSettings& settings, DWORD window, SinkHost* host);

  HRESULT Deliver(const Entry& entry, SinkCounters& counters) override;
  ULONGLONG Pending() const override;
  bool IsOpen() const override { return senderStarted_; }
  bool Problem(char* text, size_t capacity) const override;
  bool TakeCounters(SinkCounters& counters, bool mayWait) override;
  void RequestStop() override;
  bool WaitStopped(DWORD timeoutMs) override;

 private:
  // Sending thread.
  class Sender;  // the thread's own state: connection, session, parser
  static DWORD WINAPI SenderMain(void* context);
  void SendLoop();
  void NoteProblem(const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
  void SetPendingLocked();
  // As for the tcp sink: a backlog in memory ends with the sink or the process, counted dropped.
  void DropMemoryBacklogLocked();
  ULONGLONG BacklogLocked() const { return spool_.IsOpen() ? spool_.Count() : memory_.Count(); }

  SyslogSettings settings_;
  DWORD window_ = relp::Session::kDefaultWindow;
  SinkHost* host_ = nullptr;  // borrowed
  char procId_[16] = "-";
  SyslogHeader header_ = {};
  ByteBuffer message_;  // delivery thread: the message being appended

  // Shared by the delivery thread and the sending thread, under lock_.
  mutable CRITICAL_SECTION lock_;
  SpoolFile spool_;
  MessageQueue memory_;  // used when the spool is not open
  SinkCounters unreported_ = {};
  char problem_[256] = "";
  bool senderIdle_ = false;  // asleep on wake_: a new message must wake it
  bool failedBefore_ = false;
  volatile LONG pending_ = 0;  // the backlog's count, readable without the lock
  CONDITION_VARIABLE wake_;  // with lock_
  OwnedHandle stop_;  // manual-reset
  volatile LONG stopping_ = 0;  // set with stop_
  OwnedHandle left_;  // manual-reset, set by the sending thread as it ends
  OwnedHandle started_;  // manual-reset, set by the sending thread as it begins
  bool senderStarted_ = false;
};

}  // namespace jotrelay
