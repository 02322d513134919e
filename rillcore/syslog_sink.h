// Sends entries to a syslog receiver: over UDP one message per datagram (RFC 5426), over TCP
// with octet-counting frames (RFC 6587) on one persistent connection.
//
// UDP sends on the caller's thread and never waits: a datagram that cannot go at once is dropped
// and counted. TCP never touches the network on the caller's thread: Deliver formats the message
// and appends it to the sink's backlog (the spool file, or a bounded queue in memory when the sink
// has no spool), and the sink's sending thread connects, sends the oldest message and only then
// removes it. So order is kept, nothing accepted is lost at a clean exit, and a kill between a
// send and its removal sends that message again in the next process.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "common/unique_handle.h"
#include "rillcore/byte_buffer.h"
#include "rillcore/sink.h"
#include "rillcore/spool_file.h"
#include "rillcore/stream_transport.h"
#include "rillcore/syslog_message.h"
#include "rillcore/tcp_transport.h"
#include "rillcore/tls_transport.h"

namespace jotrelay {

struct SyslogSettings {
  bool tcp = false;
  char host[256] = "127.0.0.1";
  char port[16] = "514";
  unsigned facility = 1;  // user
  unsigned severity = 6;  // informational
  char appName[49] = "jotrelay";
  char hostname[256] = "-";
  char sdId[33] = "jotrelay@32473";
  DWORD maxMessage = 2048;
  DWORD connectTimeoutMs = 3000;
  DWORD sendTimeoutMs = 3000;
  DWORD retryIntervalMs = 1000;  // no new connection attempt sooner after a failed one
  // A connection idle this long is checked for a peer that closed before the next write. Each
  // check costs a round trip through the platform, as much as a send; 0 checks before every send.
  DWORD idleCheckMs = 50;
  char spoolPath[MAX_PATH * 2] = "";
  ULONGLONG spoolLimit = 64ull * 1024 * 1024;
  bool tls = false;  // a tcp sink over TLS, with these settings
  TlsSettings tlsSettings;
};

// The byte stream a network sink's sending thread uses, by the sink's kind (TCP or TLS), or
// null when memory is short. stopEvent (borrowed) is the thread's stop signal: the transport must
// end any wait once it is set, with E_ABORT. The caller deletes it with DeleteRecord.
[[nodiscard]] StreamTransport* MakeStreamTransport(const SyslogSettings& settings, HANDLE stopEvent);

// Messages in memory, oldest first, for a TCP sink without a spool file: bounded, and lost when
// the process ends. Guarded by the sink's lock.
class MessageQueue {
 public:
  static constexpr ULONGLONG kLimit = 4ull * 1024 * 1024;
  ~MessageQueue();
  ULONGLONG Count() const { return count_; }
  // HRESULT_FROM_WIN32(ERROR_DISK_FULL) past the limit, as the spool answers.
  [[nodiscard]] HRESULT Append(const char* bytes, DWORD length);
  [[nodiscard]] HRESULT ReadOldest(ByteBuffer& out) const;
  // The message `position` places behind the oldest, as SpoolFile::ReadPosition.
  [[nodiscard]] HRESULT ReadPosition(ULONGLONG position, ByteBuffer& out);
  void RemoveOldest();

 private:
  struct Message {
    Message* next;
    DWORD length;
    // the bytes follow
  };
  Message* head_ = nullptr;
  Message* tail_ = nullptr;
  Message* cursor_ = nullptr;  // the message at cursorPosition_, or null
  ULONGLONG cursorPosition_ = 0;
  ULONGLONG count_ = 0;
  ULONGLONG bytes_ = 0;
};

class SyslogSink final : public Sink {
 public:
  SyslogSink();
  ~SyslogSink() override;
  // UDP: prepares the header; the socket is made on first delivery. TCP: opens the spool and
  // starts the sending thread, which tells `host` (borrowed, lives as long as the library) when
  // the status file should show its progress. Entries left in the spool by an earlier process
  // make the first connection a reconnect.
  [[nodiscard]] HRESULT Initialize(const SyslogSettings& settings, SinkHost* host);

  HRESULT Deliver(const Entry& entry, SinkCounters& counters) override;
  ULONGLONG Pending() const override;
  // UDP: closes the socket. A TCP sink's connection belongs to its sending thread.
  void Close() override;
  bool IsOpen() const override;
  bool Problem(char* text, size_t capacity) const override;
  bool TakeCounters(SinkCounters& counters, bool mayWait) override;
  void RequestStop() override;
  bool WaitStopped(DWORD timeoutMs) override;

 private:
  // Delivery thread.
  HRESULT DeliverDatagram(SinkCounters& counters);
  HRESULT Enqueue(SinkCounters& counters);

  // Sending thread.
  static DWORD WINAPI SenderMain(void* context);
  void SendLoop();
  bool WaitForStop(DWORD timeoutMs);
  void NoteProblem(const char* text);
  void SetPendingLocked();
  // The message `position` places behind the oldest, from the spool or the memory queue.
  [[nodiscard]] HRESULT ReadMessageLocked(ULONGLONG position, ByteBuffer& out);
  // The backlog in memory (no spool) ends with the sink or the process: counted as dropped, so
  // that pending shows only what waits for the next run.
  void DropMemoryBacklogLocked();

  SyslogSettings settings_;
  SinkHost* host_ = nullptr;  // borrowed
  char procId_[16] = "-";
  SyslogHeader header_ = {};
  ByteBuffer message_;  // frame room, then the message

  // UDP, delivery thread only.
  OwnedSocket datagram_;
  sockaddr_storage address_ = {};
  int addressLength_ = 0;
  bool resolveFailed_ = false;
  DWORD lastResolveFailureTick_ = 0;

  // TCP: shared by the delivery thread and the sending thread, under lock_.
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
