#include "registration/reg_key.h"

namespace jotrelay {

volatile LONG RegKey::opened_ = 0;
volatile LONG RegKey::closed_ = 0;

LONG RegKey::KeysOpened() { return opened_; }
LONG RegKey::KeysClosed() { return closed_; }

LONG RegKey::Close() {
  if (handle_ == nullptr) return ERROR_SUCCESS;
  const LONG status = RegCloseKey(handle_);
  handle_ = nullptr;
  InterlockedIncrement(&closed_);
  return status;
}

void RegKey::Adopt(HKEY owned) {
  InterlockedIncrement(&opened_);
  // The old handle is replaced whatever its close says; the new one is what the caller asked for.
  (void)Close();
  handle_ = owned;
}

LONG RegKey::Open(HKEY parent, const char* name, REGSAM access) {
  HKEY opened = nullptr;
  const LONG status = RegOpenKeyExA(parent, name, 0, access, &opened);
  if (status == ERROR_SUCCESS) Adopt(opened);
  return status;
}

LONG RegKey::Create(HKEY parent, const char* name, char* className, DWORD options, REGSAM access,
                    SECURITY_ATTRIBUTES* security, DWORD* disposition) {
  HKEY created = nullptr;
  DWORD createdDisposition = 0;
  const LONG status = RegCreateKeyExA(parent, name, 0, className, options, access, security, &created,
                                      &createdDisposition);
  if (status == ERROR_SUCCESS) {
    Adopt(created);
    if (disposition != nullptr) *disposition = createdDisposition;
  }
  return status;
}

LONG BorrowedKey::SetDwordValue(DWORD value, const char* valueName) const {
  return RegSetValueExA(handle_, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

LONG BorrowedKey::SetStringValue(const char* text, const char* valueName) const {
  return RegSetValueExA(handle_, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                        static_cast<DWORD>(lstrlenA(text) + 1));
}

LONG BorrowedKey::DeleteTree(const char* name) const {
  RegKey key;
  const LONG opened = key.Open(handle_, name, KEY_ALL_ACCESS);
  if (opened != ERROR_SUCCESS) return opened;

  // Index 0 every time: each subkey found is gone before the next question.
  char subkey[kKeyNameBufferBytes];
  for (;;) {
    DWORD size = sizeof(subkey);
    FILETIME written;
    if (RegEnumKeyExA(key.handle(), 0, subkey, &size, nullptr, nullptr, nullptr, &written) != ERROR_SUCCESS) break;
    const LONG status = key.DeleteTree(subkey);
    if (status != ERROR_SUCCESS) return status;
  }
  // The key must be closed before it can go; the delete below reports what went wrong.
  (void)key.Close();
  return RegDeleteKeyA(handle_, name);
}

bool KeyHasSubkeys(HKEY key) {
  DWORD subkeys = 0;
  // A failed query leaves the count at 0: the probe answers false, as it should for a key it
  // cannot read.
  (void)RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr);
  return subkeys != 0;
}

bool KeyHasExtraValues(HKEY key) {
  DWORD values = 0;
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  if (values == 1) {
    DWORD size = 0;
    // The one value is a named one when the key has no default value.
    if (RegQueryValueExA(key, nullptr, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return true;
    return size == 0;
  }
  return values != 0;
}

}  // namespace jotrelay
