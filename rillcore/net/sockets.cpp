#include "rillcore/net/sockets.h"

#include "common/result_macros.h"

namespace jotrelay {

namespace {

// How long one select may wait before the stop event is looked at again.
constexpr DWORD kSliceMs = 50;

volatile LONG g_socketsStarted = 0;

bool StopIsSet(HANDLE stop) { return stop != nullptr && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0; }

}  // namespace

HRESULT WaitForSocket(SOCKET s, bool write, HANDLE stop, DWORD startTick, DWORD timeoutMs) {
  for (;;) {
    if (StopIsSet(stop)) return E_ABORT;
    const DWORD spent = GetTickCount() - startTick;
    if (spent >= timeoutMs) return HRESULT_FROM_WIN32(WSAETIMEDOUT);
    const DWORD wait = timeoutMs - spent < kSliceMs ? timeoutMs - spent : kSliceMs;
    fd_set usable, failed;
    FD_ZERO(&usable);
    FD_ZERO(&failed);
    FD_SET(s, &usable);
    FD_SET(s, &failed);
    timeval left = {0, static_cast<long>(wait * 1000)};
    const int ready = select(0, write ? nullptr : &usable, write ? &usable : nullptr, &failed, &left);
    if (ready < 0) return SocketError();
    if (ready > 0) {
      if (FD_ISSET(s, &failed)) {
        int error = 0;
        int length = sizeof(error);
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
        return HRESULT_FROM_WIN32(error != 0 ? error : WSAECONNREFUSED);
      }
      return S_OK;
    }
  }
}

HRESULT StartSockets() {
  if (g_socketsStarted != 0) return S_OK;
  WSADATA data = {};
  const int error = WSAStartup(MAKEWORD(2, 2), &data);
  if (error != 0) return HRESULT_FROM_WIN32(error);
  InterlockedExchange(&g_socketsStarted, 1);
  return S_OK;
}

HRESULT SocketError() {
  const int error = WSAGetLastError();
  return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

HRESULT ResolveAddress(const char* host, const char* port, bool stream, sockaddr_storage* address, int* length) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_protocol = stream ? IPPROTO_TCP : IPPROTO_UDP;
  addrinfo* found = nullptr;
  const int error = getaddrinfo(host, port, &hints, &found);
  if (error != 0 || found == nullptr) return HRESULT_FROM_WIN32(error != 0 ? error : WSAHOST_NOT_FOUND);
  HRESULT hr = E_FAIL;
  if (found->ai_addrlen <= sizeof(*address)) {
    memcpy(address, found->ai_addr, found->ai_addrlen);
    *length = static_cast<int>(found->ai_addrlen);
    hr = S_OK;
  }
  freeaddrinfo(found);
  return hr;
}

HRESULT OpenConnectingSocket(const sockaddr* address, int length, bool stream, OwnedSocket* out, bool* inProgress) {
  *inProgress = false;
  OwnedSocket s(socket(address->sa_family, stream ? SOCK_STREAM : SOCK_DGRAM, stream ? IPPROTO_TCP : IPPROTO_UDP));
  if (!s.valid()) return SocketError();
  // Non-blocking throughout: every wait is a select with what is left of its time.
  u_long nonBlocking = 1;
  if (ioctlsocket(s.get(), FIONBIO, &nonBlocking) != 0) return SocketError();
  if (connect(s.get(), address, length) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return SocketError();
    *inProgress = true;
  }
  *out = static_cast<OwnedSocket&&>(s);
  return S_OK;
}

}  // namespace jotrelay
