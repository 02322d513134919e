// CRC-32 (the common reflected 0xEDB88320 form), carried across pieces: start with kCrc32Start,
// feed the pieces, finish with ~.
#pragma once

#include <windows.h>

namespace jotrelay {

inline constexpr DWORD kCrc32Start = ~0u;

DWORD Crc32Update(DWORD crc, const void* bytes, DWORD length);

}  // namespace jotrelay
