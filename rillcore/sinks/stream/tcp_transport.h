// Plain TCP for a stream sink's sending thread.
// Every wait is a select in short slices, so a stop of the sending thread is seen within one
// slice whatever the receiver does.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "rillcore/net/sockets.h"
#include "rillcore/sinks/stream/stream_transport.h"

namespace jotrelay {

class TcpTransport final : public StreamTransport {
 public:
  // stopEvent: borrowed, never closed; once it is set, a wait in progress fails with E_ABORT.
  // silenceMs: a connection whose receiver's host has not answered for this long is probed
  // (keepalive), and given up when the probes go unanswered.
  TcpTransport(HANDLE stopEvent, DWORD silenceMs) : stop_(stopEvent), silenceMs_(silenceMs) {}

  HRESULT Connect(const sockaddr* address, int addressLength, DWORD timeoutMs, char* problem,
                  size_t problemCapacity) override;
  // A receiver that holds the connection open but reads nothing is waited for (up to timeoutMs);
  // one that closes or resets it ends the send at once.
  HRESULT SendAll(const char* bytes, DWORD length, DWORD timeoutMs) override;
  DWORD BytesTaken() const override { return taken_; }
  bool PeerStillThere() override;
  HRESULT Receive(char* buffer, DWORD capacity, DWORD* got, DWORD timeoutMs) override;
  void Disconnect() override { socket_.reset(); }
  bool IsConnected() const override { return socket_.valid(); }
  // The connected socket, for a layer on top (TLS) that reads and writes it too; borrowed.
  SOCKET socket() const { return socket_.get(); }

 private:
  OwnedSocket socket_;
  DWORD taken_ = 0;  // by the last SendAll
  HANDLE stop_;  // borrowed, never closed
  DWORD silenceMs_;
};

}  // namespace jotrelay
