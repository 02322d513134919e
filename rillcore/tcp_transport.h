// Plain TCP for a network sink's sending thread, and the socket helpers the datagram path shares.
// Every wait is a select in short slices, so a stop of the sending thread is seen within one
// slice whatever the receiver does.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "stream_transport.h"
#include "unique_handle.h"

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

class TcpTransport final : public StreamTransport {
 public:
  // stopEvent: borrowed, never closed; once it is set, a wait in progress fails with E_ABORT.
  explicit TcpTransport(HANDLE stopEvent) : stop_(stopEvent) {}

  HRESULT Connect(const sockaddr* address, int addressLength, DWORD timeoutMs, char* problem,
                  size_t problemCapacity) override;
  // A receiver that holds the connection open but reads nothing is waited for (up to timeoutMs);
  // one that closes or resets it ends the send at once.
  HRESULT SendAll(const char* bytes, DWORD length, DWORD timeoutMs) override;
  bool PeerStillThere() override;
  void Disconnect() override { socket_.reset(); }
  bool IsConnected() const override { return socket_.valid(); }

 private:
  // S_OK once the socket is writable; WSAETIMEDOUT, E_ABORT (stop), or the socket's own error.
  HRESULT WaitWritable(DWORD startTick, DWORD timeoutMs);

  OwnedSocket socket_;
  HANDLE stop_;  // borrowed, never closed
};
