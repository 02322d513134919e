// Helpers of the registration driver (the ServerModule members live in registration_driver.cpp).
#pragma once

#include <windows.h>

// Wide characters from the start of path up to and including its last "\", "/" or ":"; 0 when
// there is none.
int DirectoryPartLength(const wchar_t* path);

// The "Module" replacement for a module path: every apostrophe doubled, because the class script
// quotes it as '%MODULE%'. destination holds at least 2 * lstrlenW(path) + 1 characters.
void QuoteModulePath(wchar_t* destination, const wchar_t* path);

// The module's full path into path (at least MAX_PATH + 1 bytes), always terminated. A return of
// 0, or a path that fills all MAX_PATH characters (cut short, and unterminated on older systems),
// is a failure: the last error, or E_FAIL when there is none.
[[nodiscard]] HRESULT GetModulePath(HMODULE module, char* path);
