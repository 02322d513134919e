// Sends entries to a syslog receiver over UDP, one message per datagram (RFC 5426), on the
// caller's thread. It never waits: a datagram that cannot go at once is dropped and counted.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "rillcore/net/sockets.h"
#include "rillcore/sinks/sink.h"
#include "rillcore/sinks/syslog/syslog_settings.h"
#include "rillcore/text/byte_buffer.h"

namespace jotrelay {

class DatagramSink final : public Sink {
 public:
  // Prepares the header; the socket is made on first delivery.
  [[nodiscard]] HRESULT Initialize(const SyslogSettings& settings);

  HRESULT Deliver(const Entry& entry, SinkCounters& counters) override;
  void Close() override { socket_.reset(); }
  bool IsOpen() const override { return socket_.valid(); }

 private:
  HRESULT Send();

  SyslogSettings settings_;
  char procId_[16] = "-";
  SyslogHeader header_ = {};
  ByteBuffer message_;
  OwnedSocket socket_;
  sockaddr_storage address_ = {};
  int addressLength_ = 0;
  DWORD lastResolveFailureTick_ = 0;
};

}  // namespace jotrelay
