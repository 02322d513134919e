// Decides whether a syslog receiver's certificate may be trusted, and finds our own client
// certificate for mutual TLS. The platform's chain engine builds and checks the chain; its
// verdict is read from the chain's trust status and from the SSL policy together, since either
// alone has passed chains it should not have.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <stddef.h>

#include "common/unique_handle.h"

namespace jotrelay {

inline BOOL CloseCertificateStore(HCERTSTORE store) { return CertCloseStore(store, 0); }
using OwnedCertificate = UniqueHandle<ClosedBy<PCCERT_CONTEXT, CertFreeCertificateContext>>;
using OwnedCertificateStore = UniqueHandle<ClosedBy<HCERTSTORE, CloseCertificateStore>>;
using OwnedCertificateChain = UniqueHandle<ClosedBy<PCCERT_CHAIN_CONTEXT, CertFreeCertificateChain>>;

// Every refusal of the receiver's certificate is a CERT_E_* code (facility FACILITY_CERT), so
// that a caller can count refusals apart from network failures.
inline bool IsCertificateRefusal(HRESULT hr) { return FAILED(hr) && HRESULT_FACILITY(hr) == FACILITY_CERT; }

// What the receiver's certificate must chain to: the Windows root store, or one CA alone.
class CertificateTrust {
 public:
  // Trusts only the CA certificate in `path` (PEM or DER) from now on. On failure the trust is
  // unchanged and `problem` names the reason.
  [[nodiscard]] HRESULT LoadCaFile(const char* path, char* problem, size_t problemCapacity);
  bool UsesCaFile() const { return ca_.valid(); }

  // S_OK when `certificate` (the receiver's, with the certificates it sent in its store) chains
  // to a trusted root or the CA, is valid now and for server authentication, and is issued to
  // `serverName` (a DNS name or an IP address). Otherwise a CERT_E_* code and the reason in
  // `problem`, for example: certificate is for "other.example", expected "logs.example".
  [[nodiscard]] HRESULT Check(PCCERT_CONTEXT certificate, const char* serverName, char* problem,
                              size_t problemCapacity) const;

 private:
  HRESULT CheckChain(PCCERT_CHAIN_CONTEXT chain, PCCERT_CONTEXT certificate, char* problem,
                     size_t problemCapacity) const;

  OwnedCertificate ca_;  // null: the Windows root store
};

// Finds the certificate whose SHA-1 thumbprint is `thumbprint` (40 hex digits) and that has a
// private key, in the CurrentUser "MY" store and then the LocalMachine one. On failure
// `problem` names the reason.
[[nodiscard]] HRESULT FindClientCertificate(const char* thumbprint, OwnedCertificate* found, char* problem,
                                            size_t problemCapacity);

// True when `text` is exactly 40 hex digits.
bool IsThumbprint(const char* text);

}  // namespace jotrelay
