// Sends entries to a syslog receiver: over UDP one message per datagram (RFC 5426), over TCP
// with octet-counting frames (RFC 6587) on one persistent connection. A TCP message that cannot
// be sent waits in the sink's spool, and the spool is always emptied, in order, before a newer
// message goes out. No connect or send holds the caller longer than its timeout.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "byte_buffer.h"
#include "sink.h"
#include "spool_file.h"
#include "syslog_message.h"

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
};

class SyslogSink final : public Sink {
 public:
  ~SyslogSink() override { Close(); }
  // Opens the spool (TCP) and prepares the header; the connection is made on first delivery.
  // Entries left in the spool by an earlier process make the first connection a reconnect.
  [[nodiscard]] HRESULT Initialize(const SyslogSettings& settings);

  HRESULT Deliver(const Entry& entry, SinkCounters& counters) override;
  ULONGLONG Pending() const override { return spool_.Count(); }
  void Close() override;
  bool IsOpen() const override { return socket_ != INVALID_SOCKET; }

 private:
  HRESULT DeliverDatagram(SinkCounters& counters);
  HRESULT DeliverStream(SinkCounters& counters);
  HRESULT Resolve();
  HRESULT EnsureConnected(SinkCounters& counters, bool ignoreRetryInterval);
  HRESULT Connect();
  bool PeerStillThere();
  HRESULT SendAll(const char* bytes, DWORD length);
  HRESULT SendFramed(ByteBuffer& framed);
  HRESULT DrainSpool(SinkCounters& counters);
  void Disconnect();

  SyslogSettings settings_;
  char procId[16] = "-";
  SyslogHeader header_ = {};
  SOCKET socket_ = INVALID_SOCKET;
  sockaddr_storage address_ = {};
  int addressLength_ = 0;
  ByteBuffer message_;  // frame room, then the message
  ByteBuffer spooled_;  // frame room, then a message read back from the spool
  SpoolFile spool_;
  DWORD lastFailureTick_ = 0;
  DWORD lastCheckTick_ = 0;  // when the connection was last known to be open
  bool failedBefore_ = false;  // a connection failed or was lost: the next one is a reconnect
};

// Starts Winsock once for the process; S_OK when it is ready.
[[nodiscard]] HRESULT StartSockets();
