#include "rillcore/config/legacy_code_page.h"

#include <stdlib.h>

#include "common/unique_handle.h"

namespace jotrelay {

UINT SystemLegacyCodePage() {
  OwnedKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", 0, KEY_QUERY_VALUE,
                    key.put()) == ERROR_SUCCESS) {
    char value[16] = "";
    DWORD type = 0;
    DWORD size = sizeof(value) - 1;
    if (RegQueryValueExA(key.get(), "ACP", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
      value[size < sizeof(value) ? size : sizeof(value) - 1] = '\0';
      const UINT codePage = static_cast<UINT>(strtoul(value, nullptr, 10));
      if (codePage != 0 && codePage != CP_UTF8 && IsValidCodePage(codePage)) return codePage;
    }
  }
  // The system locale's own ANSI code page, which no manifest changes.
  wchar_t text[8] = L"";
  if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE, text, 8) > 0) {
    const UINT codePage = static_cast<UINT>(wcstoul(text, nullptr, 10));
    if (codePage != 0 && codePage != CP_UTF8 && IsValidCodePage(codePage)) return codePage;
  }
  return 1252;
}

bool IsUtf8(const char* bytes, DWORD count) {
  if (count == 0) return true;
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, static_cast<int>(count), nullptr, 0) > 0;
}

}  // namespace jotrelay
