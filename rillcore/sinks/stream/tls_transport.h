// Syslog over TLS (RFC 5425) through the platform's Schannel: the plain TCP transport's
// connection, a TLS 1.2 or later handshake on it, and the receiver's certificate checked before a byte of ours goes
// out. Post-handshake messages (renegotiation, TLS 1.3 session tickets) are answered while the
// connection is checked; a connection closed on purpose ends with a close notify.
#pragma once

#include <winsock2.h>
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include "rillcore/sinks/stream/certificate_check.h"
#include "rillcore/sinks/stream/stream_transport.h"
#include "rillcore/sinks/stream/tcp_transport.h"

namespace jotrelay {

struct TlsSettings {
  char serverName[256] = "";          // the name the receiver's certificate must carry
  char caFile[MAX_PATH * 2] = "";     // full path of the one trusted CA; empty: Windows roots
  char clientThumbprint[41] = "";     // our certificate for mutual TLS; empty: none
};

class TlsTransport final : public StreamTransport {
 public:
  // stopEvent: borrowed, never closed, may be null; once it is set, a wait in progress ends
  // with E_ABORT. silenceMs: as for the TCP transport underneath.
  TlsTransport(const TlsSettings& settings, HANDLE stopEvent, DWORD silenceMs);
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // Besides network failures: a CERT_E_* code (see IsCertificateRefusal) when the receiver's
  // certificate was refused, with the reason in `problem`. The CA file and the client
  // certificate are read at the first connection and again after one of them failed, so a
  // corrected file or store needs no restart.
  HRESULT Connect(const sockaddr* address, int addressLength, DWORD timeoutMs, char* problem,
                  size_t problemCapacity) override;
  // Encrypts and sends; on failure the connection is dropped, since the record stream is then
  // broken.
  HRESULT SendAll(const char* bytes, DWORD length, DWORD timeoutMs) override;
  // The data of the records sent whole.
  DWORD BytesTaken() const override { return taken_; }
  bool PeerStillThere() override;
  // The receiver's decrypted bytes; its close notify ends the connection as a close does.
  HRESULT Receive(char* buffer, DWORD capacity, DWORD* got, DWORD timeoutMs) override;
  // With a close notify first, unless the stop is set (the library is being unloaded): then the
  // socket just closes.
  void Disconnect() override;
  bool IsConnected() const override { return tcp_.IsConnected(); }

  // The negotiated protocol (SP_PROT_*), 0 when not connected; for tests and diagnostics.
  DWORD Protocol() const { return protocol_; }

 private:
  HRESULT PrepareCredentials(char* problem, size_t problemCapacity);
  HRESULT Handshake(DWORD startTick, DWORD timeoutMs, bool renegotiating);
  HRESULT Receive(DWORD startTick, DWORD timeoutMs);
  HRESULT SendRaw(const char* bytes, DWORD length, DWORD startTick, DWORD timeoutMs);
  // Decrypts the whole records received. keepData: the first record's data is kept in plain_
  // for Receive (and decrypting stops there, so plain_ holds one record at most); else dropped.
  HRESULT ReadIncoming(bool keepData);
  void Drop();  // closes without a close notify

  static constexpr DWORD kIncomingCapacity = 40 * 1024;  // more than one largest record
  static constexpr DWORD kOutgoingCapacity = 17 * 1024;  // one largest record with its framing
  static constexpr DWORD kPlainCapacity = 17 * 1024;     // one largest record's data

  TlsSettings settings_;
  HANDLE stop_;  // borrowed, never closed
  CertificateTrust trust_;
  bool trustReady_ = false;
  OwnedCertificate clientCertificate_;
  CredHandle credentials_ = {};
  bool haveCredentials_ = false;
  CtxtHandle context_ = {};
  bool haveContext_ = false;
  TcpTransport tcp_;
  SecPkgContext_StreamSizes sizes_ = {};
  DWORD protocol_ = 0;
  DWORD timeoutMs_ = 3000;  // bounds work that no call's timeout covers: renegotiation, close
  DWORD incomingLength_ = 0;
  char incoming_[kIncomingCapacity];
  char outgoing_[kOutgoingCapacity];
  DWORD taken_ = 0;  // by the last SendAll
  DWORD plainStart_ = 0;
  DWORD plainLength_ = 0;
  char plain_[kPlainCapacity];
};

}  // namespace jotrelay
