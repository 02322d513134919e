// The bare server's class registration for the benchmarks that compare against it: written into
// HKEY_CLASSES_ROOT of the benchmark's prefix at the start of a run and removed at its end.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <string>

#include "bench/server/bare_identifiers.h"

// `commandLine` is LocalServer32: the server's path in quotes, and any switches for it.
inline bool RegisterBareServer(const std::wstring& commandLine, bool registering) {
  wchar_t classText[64];
  StringFromGUID2(kBareServerClassId, classText, 64);
  const std::wstring key = std::wstring(L"CLSID\\") + classText;
  if (!registering) return RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str()) == ERROR_SUCCESS;
  HKEY server = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, (key + L"\\LocalServer32").c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                      &server, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const LONG status = RegSetValueExW(server, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(commandLine.c_str()),
                                     static_cast<DWORD>((commandLine.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(server);
  return status == ERROR_SUCCESS;
}
