// Sends entries to a syslog receiver over a byte stream (TCP, or TLS over TCP) with
// octet-counting frames (RFC 6587) on one persistent connection.
//
// It never touches the network on the caller's thread: Deliver formats the message and appends
// it to the sink's backlog (the spool file, or a bounded queue in memory when the sink has no
// spool), and the sink's sending thread connects, sends the oldest messages (several to a write,
// up to 64 KB) and only then removes them. So order is kept, and a kill between a send and its
// removal sends those messages again in the next process. A clean stop (RillShutdown) sends what it can in the time it is given, then
// hands what memory still holds to the spool, or counts it dropped.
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

class StreamSink final : public Sink {
 public:
  StreamSink() = default;
  ~StreamSink() override;
  // Opens the spool and starts the sending thread, which tells `host` (borrowed, lives as long
  // as the library) when the status file should show its progress. Entries left in the spool by
  // an earlier process make the first connection a reconnect.
  [[nodiscard]] HRESULT Initialize(const StreamSettings& settings, SinkHost* host);

  HRESULT Deliver(const Entry& entry, SinkCounters& counters) override;
  ULONGLONG Pending() const override;
  bool IsOpen() const override { return thread_.valid(); }
  bool Problem(char* text, size_t capacity) const override;
  bool TakeCounters(SinkCounters& counters, bool mayWait) override;
  void RequestStop(DWORD deadlineTick) override;
  bool JoinSender(DWORD timeoutMs) override;

 private:
  // Between failed connection attempts, whatever retry-interval-ms says: a thread that retried
  // at once would spin.
  static constexpr DWORD kShortestRetryMs = 50;
  // How soon a sender asks again for a status write that was put off.
  static constexpr DWORD kStatusRetryMs = 250;

  // The sending thread's state between its steps.
  struct Sender;

  // Sending thread.
  static DWORD WINAPI SenderMain(void* context);
  void SendLoop();
  enum class Step { kNext, kLeave };
  enum class Waiting { kMessages, kNone, kNotYet };
  bool ShouldLeave() const;
  Step TakeWaiting(Sender& sender, Waiting* waiting);
  Step WaitForWork(Sender& sender);
  Step Connect(Sender& sender);
  Step SendWaiting(Sender& sender);
  bool WaitForStop(DWORD timeoutMs);
  DWORD RetryMs() const;
  bool Finishing() const { return InterlockedCompareExchange(const_cast<volatile LONG*>(&finishing_), 0, 0) != 0; }
  void SetProblem(const char* text);
  void SetPendingLocked();
  // After the sender has left: what memory still holds goes to the spool, or is counted dropped.
  void KeepWhatMemoryHolds();
  // At the process's end, when nothing can be written any more: what memory holds is lost,
  // counted dropped, so that pending shows only what waits in the spool for the next run.
  void DropMemoryBacklogLocked();

  StreamSettings settings_;
  SinkHost* host_ = nullptr;  // borrowed
  char procId_[16] = "-";
  SyslogHeader header_ = {};
  ByteBuffer message_;  // frame room, then the message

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
