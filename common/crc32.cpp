#include "common/crc32.h"

namespace jotrelay {

namespace {

struct CrcTable {
  DWORD entries[256];
};

constexpr CrcTable MakeCrcTable() {
  CrcTable table = {};
  for (DWORD n = 0; n < 256; ++n) {
    DWORD c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table.entries[n] = c;
  }
  return table;
}

constexpr CrcTable kTable = MakeCrcTable();

}  // namespace

DWORD Crc32Update(DWORD crc, const void* bytes, DWORD length) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (DWORD i = 0; i < length; ++i) crc = kTable.entries[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

}  // namespace jotrelay
