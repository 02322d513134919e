// The journal's file as it lies on the disk (journal.h describes the layout) and the few file
// operations the journal's two sources share.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "forwarding/log_entry.h"

namespace jotrelay {

namespace journal_file {

inline constexpr char kMagic[8] = {'J', 'R', 'J', 'O', 'U', 'R', 'N', 'L'};
inline constexpr DWORD kVersion = 1;
inline constexpr DWORD kHeaderSize = 64;
// Stored as F5 4A 52 4E: 0xF5 begins no UTF-8 character, so the marker seldom occurs inside an
// entry, and where it does the record's CRC still tells.
inline constexpr DWORD kRecordMarker = 0x4E524AF5;
inline constexpr WORD kNullField = 0xFFFF;
inline constexpr DWORD kBodyPrefix = 3 * sizeof(WORD);
inline constexpr DWORD kLargestBody = kBodyPrefix + 3 * kFieldLimit;

struct ProgressSlot {
  ULONGLONG takenSequence;
  DWORD generation;
  DWORD check;  // CRC-32 of the two fields before
};
static_assert(sizeof(ProgressSlot) == 16, "journal progress slot layout");

struct FileHeader {
  char magic[8];
  DWORD version;
  DWORD headerSize;
  DWORD check;  // CRC-32 of the 16 bytes before
  DWORD reserved;
  ProgressSlot slots[2];
  ULONGLONG reserved2;
};
static_assert(sizeof(FileHeader) == kHeaderSize, "journal header layout");
static_assert(offsetof(FileHeader, slots) == 24, "journal progress slots");

struct RecordHeader {
  DWORD marker;
  DWORD length;  // of the body
  ULONGLONG sequence;
  DWORD check;  // CRC-32 of length, sequence and body
  DWORD reserved;
};
static_assert(sizeof(RecordHeader) == 24 && offsetof(RecordHeader, sequence) == 8, "journal record layout");

DWORD RecordCheck(DWORD length, ULONGLONG sequence, const void* body);
DWORD SlotCheck(const ProgressSlot& slot);
// A header with the first slot saying `takenSequence`.
FileHeader FreshHeader(uint64_t takenSequence);

// Whole writes at an offset: a short one is ERROR_DISK_FULL. Reads and writes move the file
// pointer, so the caller serialises every call on one handle.
[[nodiscard]] HRESULT WriteAt(HANDLE file, uint64_t offset, const void* bytes, DWORD length);
// Reads what there is, up to `length`; *read says how much.
[[nodiscard]] HRESULT ReadAt(HANDLE file, uint64_t offset, void* bytes, DWORD length, DWORD* read);
[[nodiscard]] HRESULT FileSize(HANDLE file, uint64_t* size);
[[nodiscard]] HRESULT CutAt(HANDLE file, uint64_t size);
// For reading and writing, by this process alone; others may read (an administrator's copy).
HANDLE OpenForWriting(const wchar_t* path, DWORD disposition);
// Takes the lock that says "held by a running server"; false when another holds it.
bool HoldExclusively(HANDLE file);

}  // namespace journal_file

}  // namespace jotrelay
