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
#include "rillcore/sinks/lock_order.h"
#include "rillcore/sinks/sink.h"
#include "rillcore/sinks/stream/relp_frame.h"
#include "rillcore/sinks/stream/relp_session.h"
#include "rillcore/sinks/stream/stream_settings.h"
#include "rillcore/sinks/stream/stream_transport.h"
#include "rillcore/store/memory_backlog.h"
#include "rillcore/store/spool_file.h"
#include "rillcore/text/byte_buffer.h"

namespace jotrelay {

class RelpSink final : public Sink {
 public:
  RelpSink() = default;
  ~RelpSink() override;
  // Opens the spool and starts the sending thread, which tells `host` (borrowed, lives as long
  // as the library) when the status file should show its progress. settings.makeTransport makes its
  // byte stream (TCP or TLS); window: 1 to 1024 messages unanswered at once.
  [[nodiscard]] HRESULT Initialize(const StreamSettings& settings, DWORD window, SinkHost* host);

  HRESULT Deliver(const Entry& entry, SinkCounters& counters) override;
  ULONGLONG Pending() const override;
  bool IsOpen() const override { return thread_.valid(); }
  bool Problem(char* text, size_t capacity) const override;
  bool TakeCounters(SinkCounters& counters, bool mayWait) override;
  // As for the tcp sink: sends (and has answered) what it can by deadlineTick, then leaves.
  void RequestStop(DWORD deadlineTick) override;
  bool JoinSender(DWORD timeoutMs) override;

 private:
  // Sending thread.
  class Sender;  // the thread's own state: connection, session, parser
  static DWORD WINAPI SenderMain(void* context);
  void NoteProblem(const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
  void SetPendingLocked();
  bool Finishing() const { return InterlockedCompareExchange(const_cast<volatile LONG*>(&finishing_), 0, 0) != 0; }
  // Finishing, and its deadline has passed.
  bool ShouldLeave() const;
  // Waits for the stop (or, once finishing, the deadline); true when the sender is to leave.
  bool WaitForStop(DWORD timeoutMs);
  // After the sender has left: what memory still holds goes to the spool, or is counted dropped.
  void KeepWhatMemoryHolds();
  // At the process's end: what memory holds is lost, counted dropped.
  void DropMemoryBacklogLocked();

  StreamSettings settings_;
  DWORD window_ = relp::Session::kDefaultWindow;
  SinkHost* host_ = nullptr;  // borrowed
  char procId_[16] = "-";
  SyslogHeader header_ = {};
  ByteBuffer message_;  // delivery thread: the message being appended

  // Shared by the delivery thread and the sending thread, under lock_.
  mutable SinkLock lock_;
  SpoolFile spool_;
  MemoryBacklog memory_;
  Backlog* backlog_ = &memory_;  // the spool when it opened: chosen once, in Initialize
  SinkCounters unreported_ = {};
  char problem_[256] = "";
  bool senderIdle_ = false;  // asleep on wake_: a new message must wake it
  bool failedBefore_ = false;
  volatile LONG pending_ = 0;  // the backlog's count, readable without the lock
  volatile LONG finishing_ = 0;  // set by RequestStop: send what can go by deadlineTick_, then leave
  volatile LONG deadlineTick_ = 0;
  CONDITION_VARIABLE wake_ = CONDITION_VARIABLE_INIT;  // with lock_
  OwnedHandle stop_;  // manual-reset: every wait of the sender ends at once
  OwnedHandle thread_;  // the sending thread; it holds a reference on this library while it runs
  bool joined_ = false;
};

}  // namespace jotrelay
