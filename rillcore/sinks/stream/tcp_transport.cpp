#include "rillcore/sinks/stream/tcp_transport.h"

#include <mstcpip.h>
#include <stdio.h>

#include "common/result_macros.h"
#include "rillcore/net/sockets.h"

namespace jotrelay {

HRESULT TcpTransport::Connect(const sockaddr* address, int addressLength, DWORD timeoutMs, char* problem,
                              size_t problemCapacity) {
  if (problemCapacity != 0) problem[0] = '\0';
  Disconnect();
  const DWORD startTick = GetTickCount();
  OwnedSocket s;
  bool inProgress = false;
  HRESULT hr = OpenConnectingSocket(address, addressLength, true, &s, &inProgress);
  if (SUCCEEDED(hr) && inProgress) {
    hr = WaitForSocket(s.get(), true, stop_, startTick, timeoutMs);
    if (SUCCEEDED(hr)) {
      int error = 0;
      int length = sizeof(error);
      getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
      if (error != 0) hr = HRESULT_FROM_WIN32(error);
    }
  }
  if (FAILED(hr)) {
    if (problemCapacity != 0 && hr != E_ABORT) {
      if (hr == HRESULT_FROM_WIN32(WSAETIMEDOUT)) {
        snprintf(problem, problemCapacity, "no answer within %lu ms", static_cast<unsigned long>(timeoutMs));
      } else if (hr == HRESULT_FROM_WIN32(WSAECONNREFUSED)) {
        snprintf(problem, problemCapacity, "connection refused");
      } else {
        snprintf(problem, problemCapacity, "cannot connect (0x%08lX)", static_cast<unsigned long>(hr));
      }
    }
    return hr;
  }
  // A receiver that vanished without closing (its host went down) is noticed by keepalive probes,
  // one a second after silenceMs, rather than never; a hung receiver's host still answers them.
  // A refusal by the platform changes nothing else.
  tcp_keepalive keepalive = {1, silenceMs_, 1000};
  DWORD returned = 0;
  (void)WSAIoctl(s.get(), SIO_KEEPALIVE_VALS, &keepalive, sizeof(keepalive), nullptr, 0, &returned, nullptr, nullptr);
  socket_ = static_cast<OwnedSocket&&>(s);
  return S_OK;
}

HRESULT TcpTransport::SendAll(const char* bytes, DWORD length, DWORD timeoutMs) {
  taken_ = 0;
  if (!socket_.valid()) return HRESULT_FROM_WIN32(WSAENOTCONN);
  const DWORD startTick = GetTickCount();
  while (length != 0) {
    const int sent = send(socket_.get(), bytes, static_cast<int>(length), 0);
    if (sent > 0) {
      bytes += sent;
      length -= static_cast<DWORD>(sent);
      taken_ += static_cast<DWORD>(sent);
      continue;
    }
    if (sent == 0 || WSAGetLastError() != WSAEWOULDBLOCK) return SocketError();
    RETURN_IF_FAILED(WaitForSocket(socket_.get(), true, stop_, startTick, timeoutMs));
  }
  return S_OK;
}

// A receiver that restarted has closed our old connection; a send on it could still succeed
// locally and the message would vanish. So before writing, look for the peer's close.
bool TcpTransport::PeerStillThere() {
  if (!socket_.valid()) return false;
  char scratch[512];
  for (;;) {
    const int got = recv(socket_.get(), scratch, sizeof(scratch), MSG_PEEK);
    if (got == 0) return false;
    if (got < 0) return WSAGetLastError() == WSAEWOULDBLOCK;
    // A receiver has nothing to say to us; read what it sent and look again.
    if (recv(socket_.get(), scratch, got, 0) <= 0) return false;
  }
}

HRESULT TcpTransport::Receive(char* buffer, DWORD capacity, DWORD* got, DWORD timeoutMs) {
  *got = 0;
  if (!socket_.valid()) return HRESULT_FROM_WIN32(WSAENOTCONN);
  const DWORD startTick = GetTickCount();
  for (;;) {
    const int received = recv(socket_.get(), buffer, static_cast<int>(capacity), 0);
    if (received > 0) {
      *got = static_cast<DWORD>(received);
      return S_OK;
    }
    if (received == 0) return HRESULT_FROM_WIN32(WSAECONNRESET);  // closed by the receiver
    if (WSAGetLastError() != WSAEWOULDBLOCK) return SocketError();
    if (timeoutMs == 0) return S_FALSE;
    const HRESULT hr = WaitForSocket(socket_.get(), false, stop_, startTick, timeoutMs);
    if (hr == HRESULT_FROM_WIN32(WSAETIMEDOUT)) return S_FALSE;
    RETURN_IF_FAILED(hr);
  }
}

}  // namespace jotrelay
