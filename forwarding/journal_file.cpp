#include "forwarding/journal_file.h"

#include <cstring>

#include "common/crc32.h"
#include "common/result_macros.h"

namespace jotrelay {

namespace journal_file {

DWORD RecordCheck(DWORD length, ULONGLONG sequence, const void* body) {
  DWORD crc = Crc32Update(kCrc32Start, &length, sizeof(length));
  crc = Crc32Update(crc, &sequence, sizeof(sequence));
  return ~Crc32Update(crc, body, length);
}

DWORD SlotCheck(const ProgressSlot& slot) { return ~Crc32Update(kCrc32Start, &slot, offsetof(ProgressSlot, check)); }

namespace {

// Positioned by the file pointer, not by an OVERLAPPED offset: under Wine an I/O call with an
// OVERLAPPED goes through the wineserver and costs some 75 us, a seek and a plain call a few.
HRESULT Seek(HANDLE file, uint64_t offset) {
  LARGE_INTEGER position = {};
  position.QuadPart = static_cast<LONGLONG>(offset);
  RETURN_LAST_ERROR_IF(!SetFilePointerEx(file, position, nullptr, FILE_BEGIN));
  return S_OK;
}

}  // namespace

HRESULT WriteAt(HANDLE file, uint64_t offset, const void* bytes, DWORD length) {
  RETURN_IF_FAILED(Seek(file, offset));
  DWORD written = 0;
  RETURN_LAST_ERROR_IF(!WriteFile(file, bytes, length, &written, nullptr));
  return written == length ? S_OK : HRESULT_FROM_WIN32(ERROR_DISK_FULL);
}

HRESULT ReadAt(HANDLE file, uint64_t offset, void* bytes, DWORD length, DWORD* read) {
  *read = 0;
  RETURN_IF_FAILED(Seek(file, offset));
  RETURN_LAST_ERROR_IF(!ReadFile(file, bytes, length, read, nullptr));
  return S_OK;
}

HRESULT FileSize(HANDLE file, uint64_t* size) {
  LARGE_INTEGER value = {};
  RETURN_LAST_ERROR_IF(!GetFileSizeEx(file, &value));
  *size = static_cast<uint64_t>(value.QuadPart);
  return S_OK;
}

HRESULT CutAt(HANDLE file, uint64_t size) {
  RETURN_IF_FAILED(Seek(file, size));
  RETURN_LAST_ERROR_IF(!SetEndOfFile(file));
  return S_OK;
}

// A lock on one byte far beyond any journal's end stands for "held by a running server". The share
// mode already keeps a second writer out where one system sees every open; the lock also holds
// where it does not (two Wine prefixes, each with its own wineserver, opening one folder), and
// it goes with the handle when the process ends, however it ends.
namespace {
constexpr uint64_t kHeldLockOffset = 1ull << 40;
}  // namespace

bool HoldExclusively(HANDLE file) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(kHeldLockOffset);
  at.OffsetHigh = static_cast<DWORD>(kHeldLockOffset >> 32);
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != FALSE;
}

HANDLE OpenForWriting(const wchar_t* path, DWORD disposition) {
  return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

FileHeader FreshHeader(uint64_t takenSequence) {
  FileHeader header = {};
  std::memcpy(header.magic, kMagic, sizeof(kMagic));
  header.version = kVersion;
  header.headerSize = kHeaderSize;
  header.check = ~Crc32Update(kCrc32Start, &header, 16);
  header.slots[0].takenSequence = takenSequence;
  header.slots[0].generation = 1;
  header.slots[0].check = SlotCheck(header.slots[0]);
  return header;
}

}  // namespace journal_file

}  // namespace jotrelay
