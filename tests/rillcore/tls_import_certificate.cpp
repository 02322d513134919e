// tls_import_certificate PFX PASSWORD   imports a certificate and its private key into the
//                                       CurrentUser "MY" store
// tls_import_certificate --root DER     adds a CA certificate to the LocalMachine "Root" store
// Run only in a prefix of the test's own. The stores are closed before exit, since Wine saves
// what was added to a store only then.
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>

#include <string>
#include <vector>

namespace {

bool ReadFile(const char* path, std::vector<BYTE>* bytes) {
  FILE* file = fopen(path, "rb");
  if (file == nullptr) return false;
  BYTE buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), file)) != 0) bytes->insert(bytes->end(), buffer, buffer + got);
  fclose(file);
  return !bytes->empty();
}

int ImportPfx(const char* path, const char* password) {
  std::vector<BYTE> bytes;
  if (!ReadFile(path, &bytes)) {
    fprintf(stderr, "cannot read %s\n", path);
    return 2;
  }
  CRYPT_DATA_BLOB blob = {static_cast<DWORD>(bytes.size()), bytes.data()};
  std::wstring widePassword(password, password + strlen(password));
  HCERTSTORE imported = PFXImportCertStore(&blob, widePassword.c_str(), CRYPT_USER_KEYSET | CRYPT_EXPORTABLE);
  if (imported == nullptr) {
    fprintf(stderr, "PFXImportCertStore: %lu\n", GetLastError());
    return 1;
  }
  HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY");
  if (my == nullptr) {
    fprintf(stderr, "CertOpenStore MY: %lu\n", GetLastError());
    CertCloseStore(imported, 0);
    return 1;
  }
  int added = 0;
  PCCERT_CONTEXT certificate = nullptr;
  while ((certificate = CertEnumCertificatesInStore(imported, certificate)) != nullptr) {
    if (CertAddCertificateContextToStore(my, certificate, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) ++added;
  }
  CertCloseStore(my, 0);
  CertCloseStore(imported, 0);
  printf("imported %d certificate(s)\n", added);
  return added != 0 ? 0 : 1;
}

int AddRoot(const char* path) {
  std::vector<BYTE> bytes;
  if (!ReadFile(path, &bytes)) {
    fprintf(stderr, "cannot read %s\n", path);
    return 2;
  }
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
  if (root == nullptr) {
    fprintf(stderr, "CertOpenStore Root: %lu\n", GetLastError());
    return 1;
  }
  const BOOL added = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, bytes.data(),
                                                      static_cast<DWORD>(bytes.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                      nullptr);
  if (!added) fprintf(stderr, "CertAddEncodedCertificateToStore: %lu\n", GetLastError());
  CertCloseStore(root, 0);
  return added ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--root") == 0) return AddRoot(argv[2]);
  if (argc == 3) return ImportPfx(argv[1], argv[2]);
  fprintf(stderr, "usage: tls_import_certificate PFX PASSWORD | --root DER\n");
  return 2;
}
