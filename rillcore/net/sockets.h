// The socket helpers of the syslog sinks, datagram and stream alike. Every wait is a select in
// short slices, so a stop of a sending thread is seen within one slice whatever the receiver does.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "common/unique_handle.h"

namespace jotrelay {

using OwnedSocket = UniqueHandle<ClosedBy<SOCKET, closesocket, -1>>;  // -1: INVALID_SOCKET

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

}  // namespace jotrelay
