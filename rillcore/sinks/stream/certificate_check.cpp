#include "rillcore/sinks/stream/certificate_check.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "common/result_macros.h"
#include "rillcore/text/notes.h"

namespace jotrelay {

namespace {

// The SSL policy's "unknown CA" allowance (the value the platform's HTTP headers give it).
constexpr DWORD kPolicyIgnoreUnknownCa = 0x00000100;
// And its name allowance: Wine's SSL policy matches no IP address entries, which our own name
// check above it has matched already.
constexpr DWORD kPolicyIgnoreName = 0x00001000;
constexpr DWORD kMaxCaFileBytes = 1024 * 1024;
// Revocation is not asked for, so these say nothing about the certificate itself.
constexpr DWORD kRevocationUnknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

bool SameTextIgnoringCase(const char* a, size_t aLength, const char* b, size_t bLength) {
  if (aLength != bLength) return false;
  for (size_t i = 0; i < aLength; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// RFC 6125: "*" only as the whole leftmost label, standing for exactly one label, and never
// directly under a top-level name ("*.com").
bool DnsNameMatches(const char* pattern, const char* name) {
  size_t nameLength = strlen(name);
  if (nameLength != 0 && name[nameLength - 1] == '.') --nameLength;  // a fully qualified name
  size_t patternLength = strlen(pattern);
  if (patternLength != 0 && pattern[patternLength - 1] == '.') --patternLength;
  if (patternLength >= 2 && pattern[0] == '*' && pattern[1] == '.') {
    const char* rest = pattern + 1;  // ".example.com"
    const size_t restLength = patternLength - 1;
    if (memchr(rest + 1, '.', restLength - 1) == nullptr) return false;
    const char* firstDot = static_cast<const char*>(memchr(name, '.', nameLength));
    if (firstDot == nullptr || firstDot == name) return false;
    return SameTextIgnoringCase(rest, restLength, firstDot, nameLength - (firstDot - name));
  }
  return SameTextIgnoringCase(pattern, patternLength, name, nameLength);
}

// The server name as an IP address, when it is one: 4 or 16 bytes, else 0.
size_t ParseAddress(const char* name, BYTE (&bytes)[16]) {
  if (inet_pton(AF_INET, name, bytes) == 1) return 4;
  if (inet_pton(AF_INET6, name, bytes) == 1) return 16;
  return 0;
}

void FormatAddress(const CRYPT_DATA_BLOB& address, char* text, size_t capacity) {
  if (address.cbData == 4) {
    inet_ntop(AF_INET, address.pbData, text, capacity);
  } else if (address.cbData == 16) {
    inet_ntop(AF_INET6, address.pbData, text, capacity);
  } else {
    snprintf(text, capacity, "(address of %lu bytes)", address.cbData);
  }
}

using OwnedLocalMemory = UniqueHandle<ClosedBy<void*, LocalFree>>;

// Whether the certificate is issued to `serverName`. Subject alternative names decide; the
// common name counts only when there is no DNS name among them. `shown` receives the first name
// the certificate carries, for the operator.
bool NameMatches(PCCERT_CONTEXT certificate, const char* serverName, char* shown, size_t shownCapacity) {
  shown[0] = '\0';
  BYTE address[16];
  const size_t addressLength = ParseAddress(serverName, address);
  bool hasDnsName = false;
  const CERT_INFO* info = certificate->pCertInfo;
  PCERT_EXTENSION extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (extension != nullptr) {
    OwnedLocalMemory decoded;
    DWORD size = 0;
    if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                            extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, decoded.put(), &size)) {
      const auto* names = static_cast<const CERT_ALT_NAME_INFO*>(decoded.get());
      for (DWORD i = 0; i < names->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
          hasDnsName = true;
          char name[256] = "";
          if (WideCharToMultiByte(CP_UTF8, 0, entry.pwszDNSName, -1, name, sizeof(name), nullptr, nullptr) == 0) continue;
          if (shown[0] == '\0') snprintf(shown, shownCapacity, "%s", name);
          if (addressLength == 0 && DnsNameMatches(name, serverName)) return true;
        } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
          if (shown[0] == '\0') FormatAddress(entry.IPAddress, shown, shownCapacity);
          if (addressLength != 0 && entry.IPAddress.cbData == addressLength &&
              memcmp(entry.IPAddress.pbData, address, addressLength) == 0) {
            return true;
          }
        }
      }
    }
  }
  if (hasDnsName) return false;
  char commonName[256] = "";
  if (CertGetNameStringA(certificate, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), commonName,
                         sizeof(commonName)) <= 1) {
    return false;
  }
  if (shown[0] == '\0') snprintf(shown, shownCapacity, "%s", commonName);
  return addressLength == 0 && DnsNameMatches(commonName, serverName);
}

void DisplayName(PCCERT_CONTEXT certificate, DWORD flags, char* text, size_t capacity) {
  if (CertGetNameStringA(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, text,
                         static_cast<DWORD>(capacity)) <= 1) {
    snprintf(text, capacity, "(unnamed)");
  }
}

void FormatDate(const FILETIME& time, char (&text)[32]) {
  SYSTEMTIME parts = {};
  FileTimeToSystemTime(&time, &parts);
  snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u UTC", parts.wYear, parts.wMonth, parts.wDay, parts.wHour,
           parts.wMinute);
}

// Names the first of an element's errors that a refusal is about.
HRESULT ExplainElement(const CERT_CHAIN_ELEMENT& element, bool leaf, char* problem, size_t capacity) {
  const DWORD errors = element.TrustStatus.dwErrorStatus;
  char name[256];
  DisplayName(element.pCertContext, 0, name, sizeof(name));
  const char* whose = leaf ? "certificate" : "issuing certificate";
  if (errors & CERT_TRUST_IS_NOT_TIME_VALID) {
    const CERT_INFO* info = element.pCertContext->pCertInfo;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    char date[32];
    if (CompareFileTime(&now, &info->NotBefore) < 0) {
      FormatDate(info->NotBefore, date);
      SetNote(problem, capacity, "%s \"%s\" is not valid before %s", whose, name, date);
    } else {
      FormatDate(info->NotAfter, date);
      SetNote(problem, capacity, "%s \"%s\" expired on %s", whose, name, date);
    }
    return CERT_E_EXPIRED;
  }
  if (errors & CERT_TRUST_IS_REVOKED) {
    SetNote(problem, capacity, "%s \"%s\" is revoked", whose, name);
    return CERT_E_REVOKED;
  }
  if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) {
    SetNote(problem, capacity, "%s \"%s\" has a signature that does not verify", whose, name);
    return CERT_E_UNTRUSTEDROOT;
  }
  if (errors & (CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_INVALID_EXTENSION |
                CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_INVALID_NAME_CONSTRAINTS |
                CERT_TRUST_INVALID_POLICY_CONSTRAINTS | CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT)) {
    SetNote(problem, capacity, "%s \"%s\" is not allowed for this use (chain status 0x%lX)", whose, name, errors);
    return CERT_E_WRONG_USAGE;
  }
  return S_OK;
}

}  // namespace

bool IsThumbprint(const char* text) {
  for (int i = 0; i < 40; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return text[40] == '\0';
}

HRESULT CertificateTrust::LoadCaFile(const char* path, char* problem, size_t problemCapacity) {
  OwnedFile file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const HRESULT hr = LastErrorOrFail();
    SetNote(problem, problemCapacity, "ca-file %s cannot be read (error %lu)", path, GetLastError());
    return hr;
  }
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 || size.QuadPart > kMaxCaFileBytes) {
    SetNote(problem, problemCapacity, "ca-file %s is empty or larger than 1 MB", path);
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  }
  const DWORD length = static_cast<DWORD>(size.QuadPart);
  OwnedLocalMemory bytes(LocalAlloc(LMEM_FIXED, length + 1));
  RETURN_IF_NULL_ALLOC(bytes.get());
  char* text = static_cast<char*>(bytes.get());
  DWORD read = 0;
  if (!ReadFile(file.get(), text, length, &read, nullptr) || read != length) {
    const HRESULT hr = LastErrorOrFail();
    SetNote(problem, problemCapacity, "ca-file %s cannot be read (error %lu)", path, GetLastError());
    return hr;
  }
  text[length] = '\0';
  // PEM: the first certificate between its markers; anything else is taken as DER.
  const BYTE* der = reinterpret_cast<const BYTE*>(text);
  DWORD derLength = length;
  OwnedLocalMemory decoded;
  const char* begin = strstr(text, "-----BEGIN CERTIFICATE-----");
  if (begin != nullptr) {
    DWORD needed = 0;
    const DWORD pemLength = length - static_cast<DWORD>(begin - text);
    if (!CryptStringToBinaryA(begin, pemLength, CRYPT_STRING_BASE64HEADER, nullptr, &needed, nullptr, nullptr) ||
        needed == 0) {
      SetNote(problem, problemCapacity, "ca-file %s holds no readable PEM certificate", path);
      return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    decoded.reset(LocalAlloc(LMEM_FIXED, needed));
    RETURN_IF_NULL_ALLOC(decoded.get());
    if (!CryptStringToBinaryA(begin, pemLength, CRYPT_STRING_BASE64HEADER, static_cast<BYTE*>(decoded.get()),
                              &needed, nullptr, nullptr)) {
      SetNote(problem, problemCapacity, "ca-file %s holds no readable PEM certificate", path);
      return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    der = static_cast<const BYTE*>(decoded.get());
    derLength = needed;
  }
  OwnedCertificate ca(CertCreateCertificateContext(X509_ASN_ENCODING, der, derLength));
  if (!ca) {
    SetNote(problem, problemCapacity, "ca-file %s is not a PEM or DER certificate", path);
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  }
  ca_ = static_cast<OwnedCertificate&&>(ca);
  return S_OK;
}

// With the Windows root store, the chain must be free of every error. With a CA file, the CA
// must be in the chain, and the certificates from the receiver's up to it free of every error
// but that the chain goes no further to a Windows root.
HRESULT CertificateTrust::CheckChain(PCCERT_CHAIN_CONTEXT chain, PCCERT_CONTEXT certificate, char* problem,
                                     size_t problemCapacity) const {
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
    SetNote(problem, problemCapacity, "certificate chain could not be built");
    return CERT_E_CHAINING;
  }
  const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
  DWORD last = simple.cElement - 1;
  if (ca_) {
    DWORD found = simple.cElement;
    for (DWORD i = 0; i < simple.cElement && found == simple.cElement; ++i) {
      if (CertCompareCertificate(X509_ASN_ENCODING, simple.rgpElement[i]->pCertContext->pCertInfo, ca_.get()->pCertInfo)) {
        found = i;
      }
    }
    if (found == simple.cElement) {
      char issuer[256];
      DisplayName(certificate, CERT_NAME_ISSUER_FLAG, issuer, sizeof(issuer));
      SetNote(problem, problemCapacity, "certificate is not issued by the CA in ca-file (issuer \"%s\")", issuer);
      return CERT_E_UNTRUSTEDROOT;
    }
    last = found;
  }
  for (DWORD i = 0; i <= last; ++i) {
    RETURN_IF_FAILED(ExplainElement(*simple.rgpElement[i], i == 0, problem, problemCapacity));
  }
  const DWORD allowed = kRevocationUnknown | (ca_ ? CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN : 0);
  DWORD errors = 0;
  for (DWORD i = 0; i <= last; ++i) errors |= simple.rgpElement[i]->TrustStatus.dwErrorStatus;
  if (!ca_) errors |= chain->TrustStatus.dwErrorStatus;
  errors &= ~allowed;
  if (errors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC)) {
    char issuer[256];
    DisplayName(simple.rgpElement[simple.cElement - 1]->pCertContext, CERT_NAME_ISSUER_FLAG, issuer, sizeof(issuer));
    SetNote(problem, problemCapacity, "certificate is not issued by a trusted root (issuer \"%s\")", issuer);
    return CERT_E_UNTRUSTEDROOT;
  }
  if (errors != 0) {
    SetNote(problem, problemCapacity, "certificate refused (chain status 0x%lX)", errors);
    return CERT_E_CHAINING;
  }
  return S_OK;
}

HRESULT CertificateTrust::Check(PCCERT_CONTEXT certificate, const char* serverName, char* problem,
                                size_t problemCapacity) const {
  if (certificate == nullptr) {
    SetNote(problem, problemCapacity, "the receiver sent no certificate");
    return CERT_E_CHAINING;
  }
  // The certificates the receiver sent come with its certificate's store; a CA file adds one.
  HCERTSTORE additional = certificate->hCertStore;
  OwnedCertificateStore collection;
  OwnedCertificateStore caStore;
  if (ca_) {
    collection.reset(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    caStore.reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!collection || !caStore || !CertAddCertificateContextToStore(caStore.get(), ca_.get(), CERT_STORE_ADD_ALWAYS, nullptr) ||
        !CertAddStoreToCollection(collection.get(), caStore.get(), 0, 0) ||
        (certificate->hCertStore != nullptr && !CertAddStoreToCollection(collection.get(), certificate->hCertStore, 0, 1))) {
      SetNote(problem, problemCapacity, "certificate check could not start (error %lu)", GetLastError());
      return LastErrorOrFail();
    }
    additional = collection.get();
  }
  char* serverAuth = const_cast<char*>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA parameters = {};
  parameters.cbSize = sizeof(parameters);
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
  parameters.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
  OwnedCertificateChain chain;
  if (!CertGetCertificateChain(nullptr, certificate, nullptr, additional, &parameters, 0, nullptr, chain.put())) {
    SetNote(problem, problemCapacity, "certificate chain could not be built (error %lu)", GetLastError());
    return CERT_E_CHAINING;
  }
  RETURN_IF_FAILED(CheckChain(chain.get(), certificate, problem, problemCapacity));

  char shown[256];
  if (!NameMatches(certificate, serverName, shown, sizeof(shown))) {
    if (shown[0] == '\0') {
      SetNote(problem, problemCapacity, "certificate names no host, expected \"%s\"", serverName);
    } else {
      SetNote(problem, problemCapacity, "certificate is for \"%s\", expected \"%s\"", shown, serverName);
    }
    return CERT_E_CN_NO_MATCH;
  }

  // The platform's own judgement as well; with a CA file it cannot know that CA, which the
  // chain check above has settled, nor match an address, which the name check has.
  wchar_t wideName[256] = L"";
  MultiByteToWideChar(CP_UTF8, 0, serverName, -1, wideName, 256);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl = {};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  BYTE address[16];
  ssl.fdwChecks = (ca_ ? kPolicyIgnoreUnknownCa : 0) | (ParseAddress(serverName, address) != 0 ? kPolicyIgnoreName : 0);
  ssl.pwszServerName = wideName;
  CERT_CHAIN_POLICY_PARA policy = {};
  policy.cbSize = sizeof(policy);
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status = {};
  status.cbSize = sizeof(status);
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    SetNote(problem, problemCapacity, "certificate policy could not be checked (error %lu)", GetLastError());
    return CERT_E_CHAINING;
  }
  const HRESULT verdict = static_cast<HRESULT>(status.dwError);
  const bool settledByCa = ca_ && (verdict == CERT_E_UNTRUSTEDROOT || verdict == CERT_E_CHAINING);
  if (verdict != S_OK && !settledByCa) {
    SetNote(problem, problemCapacity, "certificate refused by the platform's TLS policy (0x%08lX)",
        static_cast<unsigned long>(verdict));
    return IsCertificateRefusal(verdict) ? verdict : CERT_E_CHAINING;
  }
  return S_OK;
}

HRESULT FindClientCertificate(const char* thumbprint, OwnedCertificate* found, char* problem, size_t problemCapacity) {
  if (!IsThumbprint(thumbprint)) {
    SetNote(problem, problemCapacity, "client-cert-thumbprint must be 40 hex digits");
    return E_INVALIDARG;
  }
  BYTE hash[20];
  for (int i = 0; i < 20; ++i) {
    char pair[3] = {thumbprint[2 * i], thumbprint[2 * i + 1], '\0'};
    hash[i] = static_cast<BYTE>(strtoul(pair, nullptr, 16));
  }
  CRYPT_HASH_BLOB blob = {sizeof(hash), hash};
  bool withoutKey = false;
  const DWORD locations[] = {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE};
  for (DWORD location : locations) {
    OwnedCertificateStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                              location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, "MY"));
    if (!store) continue;
    OwnedCertificate certificate(
        CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr));
    if (!certificate) continue;
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD keySpec = 0;
    BOOL mustFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(certificate.get(), CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &key, &keySpec, &mustFree)) {
      withoutKey = true;
      continue;
    }
    if (mustFree) CryptReleaseContext(key, 0);
    *found = static_cast<OwnedCertificate&&>(certificate);
    return S_OK;
  }
  if (withoutKey) {
    SetNote(problem, problemCapacity, "client certificate %s has no private key this account can use", thumbprint);
    return NTE_NO_KEY;
  }
  SetNote(problem, problemCapacity, "client certificate %s is in neither the CurrentUser nor the LocalMachine MY store",
      thumbprint);
  return CRYPT_E_NOT_FOUND;
}

}  // namespace jotrelay
