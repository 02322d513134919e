#include "rillcore/sinks/datagram/datagram_sink.h"

#include <stdio.h>

#include "common/result_macros.h"

namespace jotrelay {

HRESULT DatagramSink::Initialize(const SyslogSettings& settings) {
  settings_ = settings;
  RETURN_IF_FAILED(StartSockets());
  snprintf(procId_, sizeof(procId_), "%lu", GetCurrentProcessId());
  header_ = MakeSyslogHeader(settings_, procId_);
  return S_OK;
}

HRESULT DatagramSink::Deliver(const Entry& entry, SinkCounters& counters) {
  message_.clear();
  RETURN_IF_FAILED(AppendSyslogMessage(message_, header_, entry, counters));
  // A datagram that goes out is counted delivered: UDP says nothing about arrival.
  const HRESULT hr = Send();
  if (FAILED(hr)) {
    ++counters.dropped;
    return hr;
  }
  ++counters.delivered;
  return S_OK;
}

// One that cannot go at once (no route, a full send buffer) is dropped rather than waited for.
HRESULT DatagramSink::Send() {
  HRESULT hr = S_OK;
  if (!socket_.valid()) {
    // A name that did not resolve is not looked up again for every entry.
    if (addressLength_ == 0 && lastResolveFailureTick_ != 0 &&
        GetTickCount() - lastResolveFailureTick_ < settings_.retryIntervalMs) {
      return HRESULT_FROM_WIN32(WSAHOST_NOT_FOUND);
    }
    if (addressLength_ == 0) {
      hr = ResolveAddress(settings_.host, settings_.port, false, &address_, &addressLength_);
      lastResolveFailureTick_ = FAILED(hr) ? (GetTickCount() | 1) : 0;
    }
    bool inProgress = false;
    if (SUCCEEDED(hr)) hr = OpenConnectingSocket(reinterpret_cast<sockaddr*>(&address_), addressLength_, false, &socket_, &inProgress);
    RETURN_IF_FAILED(hr);
  }
  const char* bytes = message_.data();
  const int length = static_cast<int>(message_.size());
  int sent = send(socket_.get(), bytes, length, 0);
  // A connected datagram socket reports an earlier datagram's "port unreachable" on a later
  // send, which is then not sent; the report is consumed, so send once more.
  if (sent < 0 && (WSAGetLastError() == WSAECONNRESET || WSAGetLastError() == WSAECONNREFUSED)) {
    sent = send(socket_.get(), bytes, length, 0);
  }
  if (sent == length) return S_OK;
  hr = sent < 0 ? SocketError() : HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  // A full buffer is passing; any other failure gets a fresh socket next time.
  if (hr != HRESULT_FROM_WIN32(WSAEWOULDBLOCK)) socket_.reset();
  return hr;
}

}  // namespace jotrelay
