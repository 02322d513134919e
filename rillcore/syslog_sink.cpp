#include "syslog_sink.h"

#include <stdio.h>

#include "result_macros.h"

namespace {

// Room in front of a message for the octet count and its space: ten digits and one blank.
constexpr DWORD kFrameRoom = 11;

HRESULT SocketError() {
  const int error = WSAGetLastError();
  return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

bool TimeLeft(DWORD startTick, DWORD timeoutMs, timeval* left) {
  const DWORD spent = GetTickCount() - startTick;
  if (spent >= timeoutMs) return false;
  const DWORD remaining = timeoutMs - spent;
  left->tv_sec = static_cast<long>(remaining / 1000);
  left->tv_usec = static_cast<long>((remaining % 1000) * 1000);
  return true;
}

volatile LONG g_socketsStarted = 0;

}  // namespace

HRESULT StartSockets() {
  if (g_socketsStarted != 0) return S_OK;
  WSADATA data = {};
  const int error = WSAStartup(MAKEWORD(2, 2), &data);
  if (error != 0) return HRESULT_FROM_WIN32(error);
  InterlockedExchange(&g_socketsStarted, 1);
  return S_OK;
}

HRESULT SyslogSink::Initialize(const SyslogSettings& settings) {
  settings_ = settings;
  RETURN_IF_FAILED(StartSockets());
  snprintf(procId, sizeof(procId), "%lu", GetCurrentProcessId());
  header_.priority = settings_.facility * 8 + settings_.severity;
  header_.hostname = settings_.hostname;
  header_.appName = settings_.appName;
  header_.procId = procId;
  header_.sdId = settings_.sdId;
  header_.maxMessage = settings_.maxMessage;
  if (settings_.tcp && settings_.spoolPath[0] != '\0') {
    // Without a spool (another process holds it, say) the sink still sends; what cannot go is
    // dropped and counted.
    if (SUCCEEDED(spool_.Open(settings_.spoolPath, settings_.spoolLimit)) && spool_.Count() != 0) failedBefore_ = true;
  }
  return S_OK;
}

void SyslogSink::Disconnect() {
  if (socket_ != INVALID_SOCKET) {
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
}

void SyslogSink::Close() {
  Disconnect();
  spool_.Close();
}

HRESULT SyslogSink::Resolve() {
  if (addressLength_ != 0) return S_OK;
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = settings_.tcp ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_protocol = settings_.tcp ? IPPROTO_TCP : IPPROTO_UDP;
  addrinfo* found = nullptr;
  const int error = getaddrinfo(settings_.host, settings_.port, &hints, &found);
  if (error != 0 || found == nullptr) return HRESULT_FROM_WIN32(error != 0 ? error : WSAHOST_NOT_FOUND);
  if (found->ai_addrlen <= sizeof(address_)) {
    memcpy(&address_, found->ai_addr, found->ai_addrlen);
    addressLength_ = static_cast<int>(found->ai_addrlen);
  }
  freeaddrinfo(found);
  return addressLength_ != 0 ? S_OK : E_FAIL;
}

HRESULT SyslogSink::Connect() {
  RETURN_IF_FAILED(Resolve());
  SOCKET s = socket(address_.ss_family, settings_.tcp ? SOCK_STREAM : SOCK_DGRAM, settings_.tcp ? IPPROTO_TCP : IPPROTO_UDP);
  if (s == INVALID_SOCKET) return SocketError();
  // Non-blocking throughout: every wait is a select with what is left of the timeout.
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    const HRESULT hr = SocketError();
    closesocket(s);
    return hr;
  }
  // A datagram socket is connected too: it then sends to its one receiver without naming it
  // each time, and the connect itself returns at once.
  const DWORD startTick = GetTickCount();
  if (connect(s, reinterpret_cast<const sockaddr*>(&address_), addressLength_) != 0) {
    HRESULT hr = SocketError();
    if (WSAGetLastError() == WSAEWOULDBLOCK) {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval left = {};
      hr = HRESULT_FROM_WIN32(WSAETIMEDOUT);
      if (TimeLeft(startTick, settings_.connectTimeoutMs, &left) && select(0, nullptr, &writable, &failed, &left) > 0) {
        int error = 0;
        int length = sizeof(error);
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
        hr = FD_ISSET(s, &failed) || error != 0 ? HRESULT_FROM_WIN32(error != 0 ? error : WSAECONNREFUSED) : S_OK;
      }
    }
    if (FAILED(hr)) {
      closesocket(s);
      return hr;
    }
  }
  socket_ = s;
  return S_OK;
}

// A receiver that restarted has closed our old connection; a send on it could still succeed
// locally and the message would vanish. So before writing, look for the peer's close.
bool SyslogSink::PeerStillThere() {
  char scratch[512];
  for (;;) {
    const int got = recv(socket_, scratch, sizeof(scratch), MSG_PEEK);
    if (got == 0) return false;
    if (got < 0) return WSAGetLastError() == WSAEWOULDBLOCK;
    // A receiver has nothing to say to us; read what it sent and look again.
    if (recv(socket_, scratch, got, 0) <= 0) return false;
  }
}

HRESULT SyslogSink::EnsureConnected(SinkCounters& counters, bool ignoreRetryInterval) {
  if (socket_ != INVALID_SOCKET) {
    if (!settings_.tcp) return S_OK;
    const DWORD now = GetTickCount();
    if (settings_.idleCheckMs != 0 && now - lastCheckTick_ < settings_.idleCheckMs) return S_OK;
    if (PeerStillThere()) {
      lastCheckTick_ = now;
      return S_OK;
    }
    Disconnect();
    failedBefore_ = true;
  }
  if (failedBefore_ && !ignoreRetryInterval && lastFailureTick_ != 0 &&
      GetTickCount() - lastFailureTick_ < settings_.retryIntervalMs) {
    return HRESULT_FROM_WIN32(WSAECONNREFUSED);
  }
  const HRESULT hr = Connect();
  if (FAILED(hr)) {
    failedBefore_ = true;
    lastFailureTick_ = GetTickCount();
    if (lastFailureTick_ == 0) lastFailureTick_ = 1;
    return hr;
  }
  if (failedBefore_ && settings_.tcp) ++counters.reconnects;
  failedBefore_ = false;
  lastFailureTick_ = 0;
  lastCheckTick_ = GetTickCount();
  return S_OK;
}

HRESULT SyslogSink::SendAll(const char* bytes, DWORD length) {
  const DWORD startTick = GetTickCount();
  bool retriedDatagram = false;
  while (length != 0) {
    const int sent = send(socket_, bytes, static_cast<int>(length), 0);
    if (sent > 0) {
      bytes += sent;
      length -= static_cast<DWORD>(sent);
      continue;
    }
    const int error = WSAGetLastError();
    // A connected datagram socket reports an earlier datagram's "port unreachable" on a later
    // send, which is then not sent; the report is consumed, so send once more.
    if (!settings_.tcp && !retriedDatagram && (error == WSAECONNRESET || error == WSAECONNREFUSED)) {
      retriedDatagram = true;
      continue;
    }
    if (sent == 0 || error != WSAEWOULDBLOCK) return SocketError();
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(socket_, &writable);
    timeval left = {};
    if (!TimeLeft(startTick, settings_.sendTimeoutMs, &left) || select(0, nullptr, &writable, nullptr, &left) <= 0) {
      return HRESULT_FROM_WIN32(WSAETIMEDOUT);
    }
  }
  return S_OK;
}

HRESULT SyslogSink::SendFramed(ByteBuffer& framed) {
  DWORD length = framed.size() - kFrameRoom;
  char* begin = framed.mutable_data() + kFrameRoom;
  *--begin = ' ';
  do {
    *--begin = static_cast<char>('0' + length % 10);
    length /= 10;
  } while (length != 0);
  return SendAll(begin, static_cast<DWORD>(framed.data() + framed.size() - begin));
}

HRESULT SyslogSink::DrainSpool(SinkCounters& counters) {
  while (spool_.Count() != 0) {
    spooled_.clear();
    if (!spooled_.Reserve(kFrameRoom)) return E_OUTOFMEMORY;
    spooled_.CommitReserved(kFrameRoom);
    HRESULT hr = spool_.ReadOldest(spooled_);
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT)) {
      // A record that cannot be read back would block the spool for ever.
      RETURN_IF_FAILED(spool_.RemoveOldest());
      ++counters.dropped;
      continue;
    }
    RETURN_IF_FAILED(hr);
    hr = SendFramed(spooled_);
    if (FAILED(hr)) {
      Disconnect();
      failedBefore_ = true;
      return hr;
    }
    ++counters.delivered;
    RETURN_IF_FAILED(spool_.RemoveOldest());
  }
  return S_OK;
}

HRESULT SyslogSink::Deliver(const Entry& entry, SinkCounters& counters) {
  message_.clear();
  bool truncated = false;
  if (!message_.Reserve(kFrameRoom)) {
    ++counters.refused;
    return E_OUTOFMEMORY;
  }
  message_.CommitReserved(kFrameRoom);
  if (FAILED(AppendSyslogMessage(message_, header_, entry, &truncated))) {
    ++counters.refused;
    return E_OUTOFMEMORY;
  }
  if (truncated) ++counters.truncated;
  return settings_.tcp ? DeliverStream(counters) : DeliverDatagram(counters);
}

// A datagram that goes out is counted delivered: UDP says nothing about arrival.
HRESULT SyslogSink::DeliverDatagram(SinkCounters& counters) {
  HRESULT hr = EnsureConnected(counters, true);
  if (SUCCEEDED(hr)) hr = SendAll(message_.data() + kFrameRoom, message_.size() - kFrameRoom);
  if (FAILED(hr)) {
    Disconnect();
    ++counters.dropped;
    return hr;
  }
  ++counters.delivered;
  return S_OK;
}

HRESULT SyslogSink::DeliverStream(SinkCounters& counters) {
  HRESULT hr = EnsureConnected(counters, false);
  if (SUCCEEDED(hr)) hr = DrainSpool(counters);
  if (SUCCEEDED(hr)) {
    hr = SendFramed(message_);
    if (FAILED(hr)) {
      // The receiver went away between our look and the send: one fresh connection, at once.
      Disconnect();
      failedBefore_ = true;
      hr = EnsureConnected(counters, true);
      if (SUCCEEDED(hr)) hr = SendFramed(message_);
      if (FAILED(hr)) Disconnect();
    }
  }
  if (SUCCEEDED(hr)) {
    counters.skippedBytes += spool_.TakeSkippedBytes();
    ++counters.delivered;
    return S_OK;
  }
  if (spool_.IsOpen() && SUCCEEDED(spool_.Append(message_.data() + kFrameRoom, message_.size() - kFrameRoom))) {
    counters.skippedBytes += spool_.TakeSkippedBytes();
    return S_OK;
  }
  counters.skippedBytes += spool_.TakeSkippedBytes();
  ++counters.dropped;
  return hr;
}
