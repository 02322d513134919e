// What every sink on a byte stream shares: the backlog (the spool file, or a bounded queue in
// memory when the sink has no spool), the counters and problem the sending thread leaves for the
// library, and the thread's life: start, a clean stop by a deadline, and the join that hands
// what memory still holds to the spool. Each protocol's sink brings only its own sending steps
// (SendLoop) and the framing its Deliver does before AppendToBacklog.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "common/unique_handle.h"
#include "rillcore/sinks/lock_order.h"
#include "rillcore/sinks/sink.h"
#include "rillcore/sinks/stream/stream_settings.h"
#include "rillcore/sinks/stream/stream_transport.h"
#include "rillcore/store/memory_backlog.h"
#include "rillcore/store/spool_file.h"
#include "rillcore/text/byte_buffer.h"

namespace jotrelay {

class QueuedStreamSink : public Sink {
 public:
  ~QueuedStreamSink() override;

  ULONGLONG Pending() const final;
  bool IsOpen() const final { return thread_.valid(); }
  bool Problem(char* text, size_t capacity) const final;
  bool TakeCounters(SinkCounters& counters, bool mayWait) final;
  // The sender sends what it can by deadlineTick, then leaves.
  void RequestStop(DWORD deadlineTick) final;
  bool JoinSender(DWORD timeoutMs) final;

 protected:
  // Between failed connection attempts, whatever retry-interval-ms says: a thread that retried
  // at once would spin.
  static constexpr DWORD kShortestRetryMs = 50;
  // How soon a sender asks again for a status write that was put off.
  static constexpr DWORD kStatusRetryMs = 250;

  QueuedStreamSink() = default;
  // Opens the spool and starts the sending thread, which tells `host` (borrowed, lives as long
  // as the library) when the status file should show its progress. Entries left in the spool by
  // an earlier process make the first connection a reconnect.
  [[nodiscard]] HRESULT Start(const StreamSettings& settings, SinkHost* host);
  // Delivery thread: one message to the end of the backlog, waking an idle sender.
  [[nodiscard]] HRESULT AppendToBacklog(const char* data, DWORD size);

  // The sending thread's work, until it is to leave.
  virtual void SendLoop() = 0;

  bool Finishing() const { return InterlockedCompareExchange(const_cast<volatile LONG*>(&finishing_), 0, 0) != 0; }
  // Finishing, and its deadline has passed.
  bool ShouldLeave() const;
  // Waits for the stop (or, once finishing, the deadline); true when the sender is to leave.
  bool WaitForStop(DWORD timeoutMs);
  DWORD RetryMs() const;
  // "host:port: " and the text, as the status file's problem.
  void NoteProblem(const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
  void SetPendingLocked();

  StreamSettings settings_;
  SinkHost* host_ = nullptr;  // borrowed
  char procId_[16] = "-";
  SyslogHeader header_ = {};

  // Shared by the delivery thread and the sending thread, under lock_.
  mutable SinkLock lock_;
  SpoolFile spool_;
  MemoryBacklog memory_;
  Backlog* backlog_ = &memory_;  // the spool when it opened: chosen once, in Start
  SinkCounters unreported_ = {};
  char problem_[256] = "";
  bool senderIdle_ = false;  // asleep on wake_: a new message must wake it
  bool failedBefore_ = false;
  CONDITION_VARIABLE wake_ = CONDITION_VARIABLE_INIT;  // with lock_
  OwnedHandle stop_;  // manual-reset: every wait of the sender ends at once

 private:
  static DWORD WINAPI SenderMain(void* context);
  // After the sender has left: what memory still holds goes to the spool, or is counted dropped.
  void KeepWhatMemoryHolds();
  // At the process's end, when nothing can be written any more: what memory holds is lost,
  // counted dropped, so that pending shows only what waits in the spool for the next run.
  void DropMemoryBacklogLocked();

  volatile LONG pending_ = 0;  // the backlog's count, readable without the lock
  volatile LONG finishing_ = 0;  // set by RequestStop: send what can go by deadlineTick_, then leave
  volatile LONG deadlineTick_ = 0;
  OwnedHandle thread_;  // the sending thread; it holds a reference on this library while it runs
  bool joined_ = false;
};

}  // namespace jotrelay
