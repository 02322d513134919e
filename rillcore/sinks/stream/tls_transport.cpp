#include "rillcore/sinks/stream/tls_transport.h"

#include <stdio.h>
#include <string.h>

#include "common/result_macros.h"
#include "rillcore/text/notes.h"

namespace jotrelay {

namespace {

constexpr DWORD kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                  ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION |
                                  ISC_REQ_USE_SUPPLIED_CREDS;
constexpr DWORD kTls12OrLater = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
// A close notify is a courtesy: it never waits longer than this.
constexpr DWORD kCloseNotifyMs = 500;

// What is left of timeoutMs since startTick; 0 once it has passed.
DWORD TimeLeft(DWORD startTick, DWORD timeoutMs) {
  const DWORD spent = GetTickCount() - startTick;
  return spent >= timeoutMs ? 0 : timeoutMs - spent;
}

// A context buffer Schannel allocated for us.
using OwnedContextBuffer = UniqueHandle<ClosedBy<void*, FreeContextBuffer>>;

}  // namespace

TlsTransport::TlsTransport(const TlsSettings& settings, HANDLE stopEvent, DWORD silenceMs)
    : settings_(settings), stop_(stopEvent), tcp_(stopEvent, silenceMs) {}

TlsTransport::~TlsTransport() {
  Disconnect();
  if (haveCredentials_) FreeCredentialsHandle(&credentials_);
}

// The CA file and the client certificate, then the credentials: kept once they are ready.
HRESULT TlsTransport::PrepareCredentials(char* problem, size_t problemCapacity) {
  if (haveCredentials_) return S_OK;
  if (!trustReady_ && settings_.caFile[0] != '\0') {
    RETURN_IF_FAILED(trust_.LoadCaFile(settings_.caFile, problem, problemCapacity));
  }
  trustReady_ = true;
  if (settings_.clientThumbprint[0] != '\0' && !clientCertificate_) {
    RETURN_IF_FAILED(FindClientCertificate(settings_.clientThumbprint, &clientCertificate_, problem, problemCapacity));
  }
  SCHANNEL_CRED credentials = {};
  credentials.dwVersion = SCHANNEL_CRED_VERSION;
  credentials.grbitEnabledProtocols = kTls12OrLater;
  // We check the receiver ourselves, and offer a client certificate only when one is named.
  credentials.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  PCCERT_CONTEXT client = clientCertificate_.get();
  if (client != nullptr) {
    credentials.cCreds = 1;
    credentials.paCred = &client;
  }
  TimeStamp expiry = {};
  SECURITY_STATUS status = AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND,
                                                     nullptr, &credentials, nullptr, nullptr, &credentials_, &expiry);
  if (status == SEC_E_ALGORITHM_MISMATCH || status == SEC_E_UNSUPPORTED_FUNCTION) {
    // A platform without TLS 1.3 in this credential form: TLS 1.2 alone.
    credentials.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    status = AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr,
                                       &credentials, nullptr, nullptr, &credentials_, &expiry);
  }
  if (status != SEC_E_OK) {
    SetNote(problem, problemCapacity, "TLS credentials could not be acquired (0x%08lX)", static_cast<unsigned long>(status));
    return status;
  }
  haveCredentials_ = true;
  return S_OK;
}

HRESULT TlsTransport::Connect(const sockaddr* address, int addressLength, DWORD timeoutMs, char* problem,
                              size_t problemCapacity) {
  if (problem != nullptr && problemCapacity != 0) problem[0] = '\0';
  Disconnect();
  timeoutMs_ = timeoutMs;
  const DWORD startTick = GetTickCount();
  RETURN_IF_FAILED(PrepareCredentials(problem, problemCapacity));

  RETURN_IF_FAILED(tcp_.Connect(address, addressLength, timeoutMs, problem, problemCapacity));
  incomingLength_ = 0;

  HRESULT hr = Handshake(startTick, timeoutMs, false);
  if (FAILED(hr)) {
    if (hr != E_ABORT) {
      SetNote(problem, problemCapacity,
          hr == HRESULT_FROM_WIN32(WSAETIMEDOUT) ? "TLS handshake timed out (0x%08lX)" : "TLS handshake failed (0x%08lX)",
          static_cast<unsigned long>(hr));
    }
    Drop();
    return hr;
  }
  SecPkgContext_ConnectionInfo connection = {};
  if (QueryContextAttributesA(&context_, SECPKG_ATTR_CONNECTION_INFO, &connection) == SEC_E_OK) {
    protocol_ = connection.dwProtocol;
    if ((protocol_ & kTls12OrLater) == 0) {
      SetNote(problem, problemCapacity, "the receiver negotiated a protocol older than TLS 1.2 (0x%lX)", protocol_);
      Drop();
      return SEC_E_UNSUPPORTED_FUNCTION;
    }
  }
  PCCERT_CONTEXT remote = nullptr;
  const SECURITY_STATUS status = QueryContextAttributesA(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote);
  OwnedCertificate receiverCertificate(status == SEC_E_OK ? remote : nullptr);
  hr = trust_.Check(receiverCertificate.get(), settings_.serverName, problem, problemCapacity);
  if (FAILED(hr)) {
    Drop();
    return hr;
  }
  if (QueryContextAttributesA(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK ||
      sizes_.cbHeader + sizes_.cbTrailer + 1 >= kOutgoingCapacity) {
    SetNote(problem, problemCapacity, "TLS record sizes could not be read (0x%08lX)", 0ul);
    Drop();
    return E_UNEXPECTED;
  }
  return S_OK;
}

// The initial handshake (no context yet), or the answer to a post-handshake message already in
// incoming_. Tokens Schannel produces go out at once; what it does not consume stays in
// incoming_ as the start of the next record.
HRESULT TlsTransport::Handshake(DWORD startTick, DWORD timeoutMs, bool renegotiating) {
  bool needInput = false;
  bool firstStep = true;
  if (!renegotiating) {
    SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
    DWORD attributes = 0;
    const SECURITY_STATUS status = InitializeSecurityContextA(
        &credentials_, nullptr, settings_.serverName, kContextRequest, 0, 0, nullptr, 0, &context_, &outDesc,
        &attributes, nullptr);
    OwnedContextBuffer token(out.pvBuffer);
    if (status != SEC_I_CONTINUE_NEEDED) return FAILED(status) ? status : E_UNEXPECTED;
    haveContext_ = true;
    if (out.cbBuffer != 0) RETURN_IF_FAILED(SendRaw(static_cast<char*>(out.pvBuffer), out.cbBuffer, startTick, timeoutMs));
    needInput = true;
  }
  for (;;) {
    if (needInput) RETURN_IF_FAILED(Receive(startTick, timeoutMs));
    SecBuffer in[2] = {{incomingLength_, SECBUFFER_TOKEN, incoming_}, {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, in};
    SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
    DWORD attributes = 0;
    const SECURITY_STATUS status = InitializeSecurityContextA(
        &credentials_, &context_, settings_.serverName, kContextRequest, 0, 0, &inDesc, 0,
        nullptr, &outDesc, &attributes, nullptr);
    OwnedContextBuffer token(out.pvBuffer);
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      // A TLS 1.2 hello request leaves nothing to read: the platform should answer it with our
      // new hello. Wine's Schannel asks for input instead, and the receiver waits for us; give
      // the connection up at once (the sink sends again on a new one) rather than wait.
      if (renegotiating && firstStep && incomingLength_ == 0 && out.cbBuffer == 0) return SEC_E_UNSUPPORTED_FUNCTION;
      needInput = true;
      firstStep = false;
      continue;
    }
    firstStep = false;
    if (out.cbBuffer != 0 && out.pvBuffer != nullptr) {
      RETURN_IF_FAILED(SendRaw(static_cast<char*>(out.pvBuffer), out.cbBuffer, startTick, timeoutMs));
    }
    if (FAILED(status)) return status;
    // The receiver asked for a client certificate and none was named: go on without one, with
    // the same input, and let the receiver decide.
    if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
      needInput = false;
      continue;
    }
    if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer != 0 && in[1].cbBuffer <= incomingLength_) {
      memmove(incoming_, incoming_ + incomingLength_ - in[1].cbBuffer, in[1].cbBuffer);
      incomingLength_ = in[1].cbBuffer;
    } else {
      incomingLength_ = 0;
    }
    if (status == SEC_E_OK) return S_OK;
    if (status != SEC_I_CONTINUE_NEEDED) return E_UNEXPECTED;
    needInput = incomingLength_ == 0;
  }
}

// Appends what the socket has to incoming_, waiting for it within the time left.
HRESULT TlsTransport::Receive(DWORD startTick, DWORD timeoutMs) {
  if (incomingLength_ >= kIncomingCapacity) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  for (;;) {
    const int got = recv(tcp_.socket(), incoming_ + incomingLength_, static_cast<int>(kIncomingCapacity - incomingLength_), 0);
    if (got > 0) {
      incomingLength_ += static_cast<DWORD>(got);
      return S_OK;
    }
    if (got == 0) return HRESULT_FROM_WIN32(WSAECONNRESET);
    if (WSAGetLastError() != WSAEWOULDBLOCK) return SocketError();
    RETURN_IF_FAILED(WaitForSocket(tcp_.socket(), false, stop_, startTick, timeoutMs));
  }
}

HRESULT TlsTransport::SendRaw(const char* bytes, DWORD length, DWORD startTick, DWORD timeoutMs) {
  const DWORD left = TimeLeft(startTick, timeoutMs);
  return left == 0 ? HRESULT_FROM_WIN32(WSAETIMEDOUT) : tcp_.SendAll(bytes, length, left);
}

HRESULT TlsTransport::SendAll(const char* bytes, DWORD length, DWORD timeoutMs) {
  taken_ = 0;
  if (!IsConnected()) return HRESULT_FROM_WIN32(WSAENOTCONN);
  const DWORD startTick = GetTickCount();
  DWORD room = kOutgoingCapacity - sizes_.cbHeader - sizes_.cbTrailer;
  if (room > sizes_.cbMaximumMessage) room = sizes_.cbMaximumMessage;
  while (length != 0) {
    const DWORD piece = length < room ? length : room;
    memcpy(outgoing_ + sizes_.cbHeader, bytes, piece);
    SecBuffer buffers[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, outgoing_},
                            {piece, SECBUFFER_DATA, outgoing_ + sizes_.cbHeader},
                            {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, outgoing_ + sizes_.cbHeader + piece},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc description = {SECBUFFER_VERSION, 4, buffers};
    HRESULT hr = EncryptMessage(&context_, 0, &description, 0);
    if (SUCCEEDED(hr)) {
      // The trailer may come out shorter than its room; the record is what the buffers say.
      const DWORD header = buffers[0].cbBuffer;
      memmove(outgoing_ + header, buffers[1].pvBuffer, buffers[1].cbBuffer);
      memmove(outgoing_ + header + buffers[1].cbBuffer, buffers[2].pvBuffer, buffers[2].cbBuffer);
      hr = SendRaw(outgoing_, header + buffers[1].cbBuffer + buffers[2].cbBuffer, startTick, timeoutMs);
    }
    if (FAILED(hr)) {
      // Part of a record may be out: nothing more can follow on this connection.
      Drop();
      return hr;
    }
    bytes += piece;
    length -= piece;
    taken_ += piece;
  }
  return S_OK;
}

// Decrypts and drops what the receiver sent (a syslog receiver has nothing to tell us), and
// answers post-handshake messages. S_FALSE when the receiver closed the connection.
HRESULT TlsTransport::ReadIncoming(bool keepData) {
  while (incomingLength_ != 0 && (!keepData || plainLength_ == 0)) {
    SecBuffer buffers[4] = {{incomingLength_, SECBUFFER_DATA, incoming_},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc description = {SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = DecryptMessage(&context_, &description, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return S_OK;
    if (status == SEC_I_CONTEXT_EXPIRED) return S_FALSE;  // the receiver's close notify
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) return status;
    DWORD extra = 0;
    for (const SecBuffer& buffer : buffers) {
      if (buffer.BufferType == SECBUFFER_EXTRA) extra = buffer.cbBuffer;
      // The data is decrypted in place, inside incoming_: taken before the bytes move.
      if (keepData && buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer != 0) {
        if (buffer.cbBuffer > kPlainCapacity) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        memcpy(plain_, buffer.pvBuffer, buffer.cbBuffer);
        plainStart_ = 0;
        plainLength_ = buffer.cbBuffer;
      }
    }
    if (extra > incomingLength_) extra = 0;
    memmove(incoming_, incoming_ + incomingLength_ - extra, extra);
    incomingLength_ = extra;
    // Renegotiation, or in TLS 1.3 a session ticket or key update: Schannel wants the bytes
    // that follow handed to the handshake.
    if (status == SEC_I_RENEGOTIATE) RETURN_IF_FAILED(Handshake(GetTickCount(), timeoutMs_, true));
  }
  return S_OK;
}

HRESULT TlsTransport::Receive(char* buffer, DWORD capacity, DWORD* got, DWORD timeoutMs) {
  *got = 0;
  if (!IsConnected()) return HRESULT_FROM_WIN32(WSAENOTCONN);
  const DWORD startTick = GetTickCount();
  for (;;) {
    if (plainLength_ != 0) {
      const DWORD take = plainLength_ < capacity ? plainLength_ : capacity;
      memcpy(buffer, plain_ + plainStart_, take);
      plainStart_ += take;
      plainLength_ -= take;
      *got = take;
      return S_OK;
    }
    HRESULT hr = ReadIncoming(true);
    if (hr == S_FALSE) {
      Disconnect();  // answer the receiver's close notify with ours
      return HRESULT_FROM_WIN32(WSAECONNRESET);
    }
    if (FAILED(hr)) {
      Drop();
      return hr;
    }
    if (plainLength_ != 0) continue;
    if (incomingLength_ >= kIncomingCapacity) {
      Drop();
      return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    const int received = recv(tcp_.socket(), incoming_ + incomingLength_, static_cast<int>(kIncomingCapacity - incomingLength_), 0);
    if (received > 0) {
      incomingLength_ += static_cast<DWORD>(received);
      continue;
    }
    if (received == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
      hr = received == 0 ? HRESULT_FROM_WIN32(WSAECONNRESET) : SocketError();
      Drop();
      return hr;
    }
    if (timeoutMs == 0) return S_FALSE;
    hr = WaitForSocket(tcp_.socket(), false, stop_, startTick, timeoutMs);
    if (hr == HRESULT_FROM_WIN32(WSAETIMEDOUT)) return S_FALSE;
    if (hr == E_ABORT) return hr;
    if (FAILED(hr)) {
      Drop();
      return hr;
    }
  }
}

// A receiver that restarted has closed our old connection; a send on it could still succeed
// locally and the message would vanish. So before writing, look for the peer's close.
bool TlsTransport::PeerStillThere() {
  if (!IsConnected()) return false;
  for (;;) {
    if (incomingLength_ >= kIncomingCapacity) {
      Drop();
      return false;
    }
    const int got = recv(tcp_.socket(), incoming_ + incomingLength_, static_cast<int>(kIncomingCapacity - incomingLength_), 0);
    if (got == 0 || (got < 0 && WSAGetLastError() != WSAEWOULDBLOCK)) {
      Drop();
      return false;
    }
    if (got < 0) break;
    incomingLength_ += static_cast<DWORD>(got);
    const HRESULT hr = ReadIncoming(false);
    if (hr != S_OK) {
      if (hr == S_FALSE) Disconnect();  // answer the receiver's close notify with ours
      Drop();
      return false;
    }
  }
  return true;
}

void TlsTransport::Drop() {
  tcp_.Disconnect();
  if (haveContext_) DeleteSecurityContext(&context_);
  haveContext_ = false;
  incomingLength_ = 0;
  plainStart_ = 0;
  plainLength_ = 0;
  protocol_ = 0;
}

void TlsTransport::Disconnect() {
  if (IsConnected() && haveContext_) {
    DWORD shutdown = SCHANNEL_SHUTDOWN;
    SecBuffer control = {sizeof(shutdown), SECBUFFER_TOKEN, &shutdown};
    SecBufferDesc controlDesc = {SECBUFFER_VERSION, 1, &control};
    if (ApplyControlToken(&context_, &controlDesc) == SEC_E_OK) {
      SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
      DWORD attributes = 0;
      const SECURITY_STATUS status = InitializeSecurityContextA(
          &credentials_, &context_, settings_.serverName, kContextRequest, 0, 0, nullptr, 0, nullptr, &outDesc,
          &attributes, nullptr);
      OwnedContextBuffer token(out.pvBuffer);
      if (SUCCEEDED(status) && out.cbBuffer != 0 && out.pvBuffer != nullptr) {
        // Best effort: the connection closes whether or not the notify got out.
        (void)SendRaw(static_cast<char*>(out.pvBuffer), out.cbBuffer, GetTickCount(),
                      timeoutMs_ < kCloseNotifyMs ? timeoutMs_ : kCloseNotifyMs);
      }
    }
  }
  Drop();
}

}  // namespace jotrelay
