// The fields of a syslog header, and the names that stand in them, are printable ASCII.
#pragma once

#include <windows.h>

namespace jotrelay {

// Whether `text` (length bytes) may stand as a header field of at most `limit` characters:
// printable ASCII 33 to 126, at least one character.
bool IsHeaderToken(const char* text, DWORD length, DWORD limit);

}  // namespace jotrelay
