// Plain TCP for a network sink's sending thread, and the socket helpers the datagram path shares.
// Every wait is a select in short slices, so a stop of the sending thread is seen within one
// slice whatever the receiver does.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "common/unique_handle.h"
#include "rillcore/stream_transport.h"

namespace jotrelay {

struct SocketTraits {
  using Handle = SOCKET;
  static Handle Invalid() { return INVALID_SOCKET; }
  static void Close(Handle socket) { closesocket(socket); }
};
using OwnedSocket = UniqueHandle<SocketTraits>;

// Starts Winsock once for the process; S_OK when it is ready.
[[nodiscard]] HRESULT StartSockets();
// The calling thread's last socket error as an HRESULT; E_FAIL when there is none.
HRESULT SocketError();
// The first address of host:port for a stream (TCP) or datagram (UDP) socket.
[[nodiscard]] HRESULT ResolveAddress(const char* host, const char* port, bool stream, sockaddr_storage* address,
                                     int* length);
// A non-blocking socket with its connect started. A datagram socket is connected at once (it then
// sends to its one receiver without naming it each time); *inProgress says a stream's connect
// is still under way. *out is written only on success.
[[nodiscard]] HRESULT OpenConnectingSocket(const sockaddr* address, int length, bool stream, OwnedSocket* out,
                                           bool* inProgress);

// Waits in short slices until `socket` can be read (or, with `write`, written) or has failed:
// S_OK; the socket's own error when it failed (for a connect in progress, its result);
// WSAETIMEDOUT once timeoutMs since startTick has passed; E_ABORT as soon as `stop` (borrowed,
// may be null) is set.
[[nodiscard]] HRESULT WaitForSocket(SOCKET socket, bool write, HANDLE stop, DWORD startTick, DWORD timeoutMs);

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
  bool PeerStillThere() override;
  HRESULT Receive(char* buffer, DWORD capacity, DWORD* got, DWORD timeoutMs) override;
  void Disconnect() override { socket_.reset(); }
  bool IsConnected() const override { return socket_.valid(); }
  // The connected socket, for a layer on top (TLS) that reads and writes it too; borrowed.
  SOCKET socket() const { return socket_.get(); }

 private:
  OwnedSocket socket_;
  HANDLE stop_;  // borrowed, never closed
  DWORD silenceMs_;
};

}  // namespace jotrelay
