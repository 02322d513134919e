#include "forwarding/journal.h"

#include <sddl.h>

#include <cstring>
#include <cwchar>

#include "common/crc32.h"
#include "common/memory.h"
#include "common/result_macros.h"
#include "forwarding/log_entry.h"
#include "forwarding/pending_queue.h"

namespace jotrelay {

namespace {

constexpr char kMagic[8] = {'J', 'R', 'J', 'O', 'U', 'R', 'N', 'L'};
constexpr DWORD kVersion = 1;
constexpr DWORD kHeaderSize = 64;
// Stored as F5 4A 52 4E: 0xF5 begins no UTF-8 character, so the marker seldom occurs inside an
// entry, and where it does the record's CRC still tells.
constexpr DWORD kRecordMarker = 0x4E524AF5;
constexpr WORD kNullField = 0xFFFF;
constexpr DWORD kBodyPrefix = 3 * sizeof(WORD);
constexpr DWORD kLargestBody = kBodyPrefix + 3 * kFieldLimit;
constexpr int kSlots = 8;
constexpr HRESULT kJournalFull = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);
// A drained journal is cut back to its header once it has grown past this, and always when
// delivery ends: a cut costs a call into the file system, so not after every entry.
constexpr uint64_t kShrinkWhenDrainedPast = 1024 * 1024;
constexpr DWORD kScanWindow = 1024 * 1024;
constexpr DWORD kCopyChunk = 256 * 1024;
constexpr DWORD kFlushThreadEndsWithinMs = 5000;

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

DWORD RecordCheck(DWORD length, ULONGLONG sequence, const void* body) {
  DWORD crc = Crc32Update(kCrc32Start, &length, sizeof(length));
  crc = Crc32Update(crc, &sequence, sizeof(sequence));
  return ~Crc32Update(crc, body, length);
}

DWORD SlotCheck(const ProgressSlot& slot) { return ~Crc32Update(kCrc32Start, &slot, offsetof(ProgressSlot, check)); }

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

HRESULT WriteAt(HANDLE file, uint64_t offset, const void* bytes, DWORD length) {
  OVERLAPPED at = At(offset);
  DWORD written = 0;
  if (!WriteFile(file, bytes, length, &written, &at)) return LastErrorOrFail();
  return written == length ? S_OK : HRESULT_FROM_WIN32(ERROR_DISK_FULL);
}

HRESULT ReadAt(HANDLE file, uint64_t offset, void* bytes, DWORD length, DWORD* read) {
  OVERLAPPED at = At(offset);
  *read = 0;
  if (!ReadFile(file, bytes, length, read, &at) && GetLastError() != ERROR_HANDLE_EOF) return LastErrorOrFail();
  return S_OK;
}

HRESULT FileSize(HANDLE file, uint64_t* size) {
  LARGE_INTEGER value = {};
  RETURN_LAST_ERROR_IF(!GetFileSizeEx(file, &value));
  *size = static_cast<uint64_t>(value.QuadPart);
  return S_OK;
}

HRESULT CutAt(HANDLE file, uint64_t size) {
  LARGE_INTEGER position = {};
  position.QuadPart = static_cast<LONGLONG>(size);
  RETURN_LAST_ERROR_IF(!SetFilePointerEx(file, position, nullptr, FILE_BEGIN));
  RETURN_LAST_ERROR_IF(!SetEndOfFile(file));
  return S_OK;
}

// A lock on one byte far beyond any journal's end stands for "held by a running server". The share
// mode already keeps a second writer out where one system sees every open; the lock also holds
// where it does not (two Wine prefixes, each with its own wineserver, opening one folder), and
// it goes with the handle when the process ends, however it ends.
constexpr uint64_t kHeldLockOffset = 1ull << 40;

bool HoldExclusively(HANDLE file) {
  OVERLAPPED at = At(kHeldLockOffset);
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != FALSE;
}

HANDLE OpenForWriting(const wchar_t* path, DWORD disposition) {
  // Others may read it (an administrator's copy), never write it.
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

// The account's SID as text, the journal's name.
HRESULT AccountName(wchar_t* name, size_t capacity) {
  OwnedHandle token;
  RETURN_LAST_ERROR_IF(!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
  DWORD size = 0;
  (void)GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);  // asks for the size only
  if (size == 0) return LastErrorOrFail();
  OwnedRecord<char> buffer(static_cast<char*>(AllocateRecord(size)));
  RETURN_IF_NULL_ALLOC(buffer.get());
  RETURN_LAST_ERROR_IF(!GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size));
  wchar_t* text = nullptr;
  RETURN_LAST_ERROR_IF(!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text));
  const bool fits = std::wcslen(text) < capacity;
  if (fits) std::wcscpy(name, text);
  LocalFree(text);
  return fits ? S_OK : HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
}

// One field of a body; false when the lengths do not add up.
bool TakeField(const char* body, DWORD bodyLength, DWORD* offset, WORD length, char* out) {
  if (length == kNullField) return true;
  if (length >= static_cast<WORD>(kFieldLimit) || *offset + length > bodyLength) return false;
  std::memcpy(out, body + *offset, length);
  out[length] = '\0';
  *offset += length;
  return true;
}

}  // namespace

// The journal's own lock, held for one operation.
class Journal::Lock {
 public:
  explicit Lock(Journal& journal) : section_(&journal.section_) { EnterCriticalSection(section_); }
  ~Lock() { LeaveCriticalSection(section_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  CRITICAL_SECTION* section_;
};

// A forward reader over the file as it was opened, one window at a time.
struct Journal::Scan {
  HANDLE file;
  uint64_t size;
  char* window;
  uint64_t windowStart = 0;
  DWORD windowLength = 0;

  // The `length` bytes at `offset`, or null when they are not all in the file (or cannot be
  // read: the scan then treats the rest as damage).
  const char* Bytes(uint64_t offset, DWORD length) {
    if (offset + length > size) return nullptr;
    if (offset < windowStart || offset + length > windowStart + windowLength) {
      windowStart = offset;
      if (FAILED(ReadAt(file, offset, window, kScanWindow, &windowLength)) || windowLength < length) {
        windowLength = 0;
        return nullptr;
      }
    }
    return window + (offset - windowStart);
  }

  // The record at `offset` when one that checks out starts there.
  bool RecordAt(uint64_t offset, RecordHeader* header, const char** body) {
    const char* bytes = Bytes(offset, sizeof(RecordHeader));
    if (bytes == nullptr) return false;
    std::memcpy(header, bytes, sizeof(RecordHeader));
    if (header->marker != kRecordMarker || header->reserved != 0 || header->length < kBodyPrefix ||
        header->length > kLargestBody) {
      return false;
    }
    const char* whole = Bytes(offset, sizeof(RecordHeader) + header->length);
    if (whole == nullptr) return false;
    *body = whole + sizeof(RecordHeader);
    return RecordCheck(header->length, header->sequence, *body) == header->check;
  }
};

Journal::Journal() { InitializeCriticalSection(&section_); }

Journal::~Journal() {
  if (stopFlushing_) {
    (void)SetEvent(stopFlushing_.get());  // a thread that is gone needs no signal
    // Bounded: a flush stuck in the file system must not hold up the process's exit.
    (void)WaitForSingleObject(flushThread_.get(), kFlushThreadEndsWithinMs);
  }
  FreeRecord(staging_);
  DeleteCriticalSection(&section_);
}

HRESULT Journal::Open(const JournalSettings& settings, PendingQueue* replay, uint32_t* replayedCount,
                      uint64_t* replayedTextBytes) {
  Lock held(*this);
  if (file_) return S_OK;
  limitBytes_ = settings.limitBytes;
  flushMs_ = settings.flushMs;
  wchar_t account[192];
  RETURN_IF_FAILED(AccountName(account, sizeof(account) / sizeof(account[0])));
  if (!CreateDirectoryW(settings.folder, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return LastErrorOrFail();
  }
  RETURN_IF_FAILED(OpenSlot(settings.folder, account));
  const HRESULT hr = ReadExisting(settings.folder, account, replay, replayedCount, replayedTextBytes);
  if (FAILED(hr)) {
    file_.reset();
    return hr;
  }
  if (flushMs_ != 0 && !flushThread_) {
    stopFlushing_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (stopFlushing_) flushThread_.reset(CreateThread(nullptr, 0, FlushThread, this, 0, nullptr));
    // Without the thread every answer waits for the disk instead: slower, never less safe.
    if (!flushThread_) flushMs_ = 0;
  }
  return S_OK;
}

HRESULT Journal::SlotPath(const wchar_t* folder, const wchar_t* account, int slot, wchar_t* path, size_t capacity) {
  wchar_t suffix[16] = L"";
  if (slot > 1) (void)swprintf(suffix, 16, L"-%d", slot);
  if (swprintf(path, capacity, L"%ls%ls%ls.journal", folder, account, suffix) < 0) {
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }
  return S_OK;
}

HRESULT Journal::OpenSlot(const wchar_t* folder, const wchar_t* account) {
  for (int slot = 1; slot <= kSlots; ++slot) {
    RETURN_IF_FAILED(SlotPath(folder, account, slot, path_, sizeof(path_) / sizeof(path_[0])));
    file_.reset(OpenForWriting(path_, OPEN_ALWAYS));
    if (file_ && HoldExclusively(file_.get())) return S_OK;
    // Held by another server of this account: the next name.
    if (file_) {
      file_.reset();
      continue;
    }
    if (GetLastError() != ERROR_SHARING_VIOLATION) return LastErrorOrFail();
  }
  return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
}

// What an open gathers from the journals it reads: the entries still to be taken, queued and
// written to "<path>.new" as they are found, numbered afresh from the journal's taken figure.
struct Journal::Gathering {
  Gathering(PendingQueue* queue, uint32_t* countOut, uint64_t* textBytesOut)
      : replay(queue), count(countOut), textBytes(textBytesOut) {}
  PendingQueue* replay;
  uint32_t* count;
  uint64_t* textBytes;
  OwnedRecord<char> window;
  OwnedRecord<char> fields;
  wchar_t fresh[MAX_PATH + 80] = L"";
  OwnedFile target;
  uint64_t written = kHeaderSize;
  uint64_t takenSequence = 0;  // what the new journal's header says
  uint64_t sequence = 0;       // the newest given in the new journal
};

HRESULT Journal::ReadHeader(HANDLE file, uint64_t* taken, DWORD* version) {
  FileHeader header = {};
  DWORD read = 0;
  RETURN_IF_FAILED(ReadAt(file, 0, &header, kHeaderSize, &read));
  const bool ours = read == kHeaderSize && std::memcmp(header.magic, kMagic, sizeof(kMagic)) == 0 &&
                    header.check == ~Crc32Update(kCrc32Start, &header, 16);
  *version = ours ? header.version : 0;
  if (!ours || header.version != kVersion || header.headerSize != kHeaderSize) return S_FALSE;
  DWORD generation = 0;
  *taken = 0;
  for (const ProgressSlot& slot : header.slots) {
    if (slot.check == SlotCheck(slot) && slot.generation >= generation && slot.generation != 0) {
      generation = slot.generation;
      *taken = slot.takenSequence;
    }
  }
  return S_OK;
}

HRESULT Journal::Gather(HANDLE file, uint64_t size, uint64_t taken, Gathering* gathering) {
  Scan scan{file, size, gathering->window.get()};
  char* const fields = gathering->fields.get();
  uint64_t newest = taken;  // of this file, whose numbers are its own
  uint64_t offset = kHeaderSize;
  while (offset + sizeof(RecordHeader) <= size) {
    RecordHeader record = {};
    const char* body = nullptr;
    if (!scan.RecordAt(offset, &record, &body)) {
      skippedBytes_ += 1;
      offset += 1;
      continue;
    }
    offset += sizeof(RecordHeader) + record.length;
    if (record.sequence <= newest) continue;  // taken already, or a stale copy
    newest = record.sequence;
    WORD lengths[3];
    std::memcpy(lengths, body, sizeof(lengths));
    char* text[3] = {fields, fields + kFieldLimit, fields + 2 * kFieldLimit};
    DWORD at = kBodyPrefix;
    bool whole = true;
    for (int i = 0; i < 3; ++i) whole = whole && TakeField(body, record.length, &at, lengths[i], text[i]);
    if (!whole || at != record.length) continue;  // checks out but is not an entry: never sent
    if (!gathering->target) {
      gathering->target.reset(
          CreateFileW(gathering->fresh, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      RETURN_LAST_ERROR_IF(!gathering->target);
      const FileHeader header = FreshHeader(gathering->takenSequence);
      RETURN_IF_FAILED(WriteAt(gathering->target.get(), 0, &header, kHeaderSize));
    }
    RecordHeader renumbered = record;
    renumbered.sequence = ++gathering->sequence;
    renumbered.check = RecordCheck(record.length, renumbered.sequence, body);
    RETURN_IF_FAILED(WriteAt(gathering->target.get(), gathering->written, &renumbered, sizeof(renumbered)));
    RETURN_IF_FAILED(WriteAt(gathering->target.get(), gathering->written + sizeof(renumbered), body, record.length));
    gathering->written += sizeof(RecordHeader) + record.length;
    LogEntry* entry = nullptr;
    RETURN_IF_FAILED(LogEntry::Create(lengths[0] == kNullField ? nullptr : text[0],
                                      lengths[1] == kNullField ? nullptr : text[1],
                                      lengths[2] == kNullField ? nullptr : text[2], &entry));
    entry->journal = this;
    entry->journalSequence = renumbered.sequence;
    entry->journalEnd = gathering->written - kHeaderSize;
    if (FAILED(gathering->replay->Push(entry))) {
      LogEntry::Destroy(entry);
      return E_OUTOFMEMORY;
    }
    *gathering->count += 1;
    *gathering->textBytes += entry->textBytes;
  }
  // Bytes after the last place a record header could start were never a record of their own.
  if (offset < size) skippedBytes_ += size - offset;
  return S_OK;
}

HRESULT Journal::ReadExisting(const wchar_t* folder, const wchar_t* account, PendingQueue* replay,
                              uint32_t* replayedCount, uint64_t* replayedTextBytes) {
  Gathering gathering(replay, replayedCount, replayedTextBytes);
  gathering.window.reset(static_cast<char*>(AllocateRecord(kScanWindow)));
  gathering.fields.reset(static_cast<char*>(AllocateRecord(3 * kFieldLimit)));
  RETURN_IF_NULL_ALLOC(gathering.window.get());
  RETURN_IF_NULL_ALLOC(gathering.fields.get());
  if (swprintf(gathering.fresh, sizeof(gathering.fresh) / sizeof(gathering.fresh[0]), L"%ls.new", path_) < 0) {
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }

  uint64_t size = 0;
  RETURN_IF_FAILED(FileSize(file_.get(), &size));
  uint64_t taken = 0;
  // A file cut before its header was whole cannot hold a record.
  if (size >= kHeaderSize) {
    DWORD version = 0;
    const HRESULT hr = ReadHeader(file_.get(), &taken, &version);
    RETURN_IF_FAILED(hr);
    if (hr == S_FALSE) {
      wchar_t why[32];
      if (version != 0) {
        (void)swprintf(why, 32, L"v%lu", version);
      } else {
        std::wcscpy(why, L"bad");
      }
      RETURN_IF_FAILED(SetAside(why));
      size = 0;
      taken = 0;
    }
  }
  gathering.takenSequence = gathering.sequence = taken;
  if (size > kHeaderSize) RETURN_IF_FAILED(Gather(file_.get(), size, taken, &gathering));

  // The journals of this account's other servers that are no longer running: their entries join
  // the queue after this journal's own, and the files go once this journal holds them.
  OwnedFile adopted[kSlots];
  wchar_t adoptedPaths[kSlots][MAX_PATH + 64];
  for (int slot = 1; slot <= kSlots; ++slot) {
    wchar_t* other = adoptedPaths[slot - 1];
    if (FAILED(SlotPath(folder, account, slot, other, MAX_PATH + 64)) || lstrcmpiW(other, path_) == 0) continue;
    OwnedFile file(OpenForWriting(other, OPEN_EXISTING));
    if (!file || !HoldExclusively(file.get())) continue;  // none, or held by a server that runs
    uint64_t otherSize = 0;
    uint64_t otherTaken = 0;
    DWORD version = 0;
    if (FAILED(FileSize(file.get(), &otherSize)) || otherSize < kHeaderSize ||
        ReadHeader(file.get(), &otherTaken, &version) != S_OK) {
      continue;  // not one this version can read: left as it is
    }
    RETURN_IF_FAILED(Gather(file.get(), otherSize, otherTaken, &gathering));
    adopted[slot - 1] = std::move(file);
  }

  takenSequence_ = taken;
  nextSequence_ = gathering.sequence + 1;
  if (gathering.target) {
    // On the disk before the rename makes it the journal: a power cut never leaves an empty one.
    RETURN_LAST_ERROR_IF(!FlushFileBuffers(gathering.target.get()));
    gathering.target.reset();
    file_.reset();
    RETURN_LAST_ERROR_IF(!MoveFileExW(gathering.fresh, path_, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    progressGeneration_ = 1;
    fileStart_ = taken_ = 0;
    appended_ = gathering.written - kHeaderSize;
    RETURN_IF_FAILED(Reopen());
  } else {
    RETURN_IF_FAILED(StartFresh(taken));
  }
  for (int slot = 0; slot < kSlots; ++slot) {
    if (!adopted[slot]) continue;
    adopted[slot].reset();
    // A file that stays is read again by the next server: its entries would come twice.
    (void)DeleteFileW(adoptedPaths[slot]);
  }
  return S_OK;
}

HRESULT Journal::SetAside(const wchar_t* why) {
  wchar_t aside[MAX_PATH + 96];
  if (swprintf(aside, sizeof(aside) / sizeof(aside[0]), L"%ls.%ls-%llu", path_, why,
               static_cast<unsigned long long>(GetTickCount64())) < 0) {
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }
  file_.reset();
  RETURN_LAST_ERROR_IF(!MoveFileExW(path_, aside, MOVEFILE_WRITE_THROUGH));
  setAside_ += 1;
  return Reopen();
}

HRESULT Journal::StartFresh(uint64_t takenSequence) {
  const FileHeader header = FreshHeader(takenSequence);
  RETURN_IF_FAILED(CutAt(file_.get(), 0));
  RETURN_IF_FAILED(WriteAt(file_.get(), 0, &header, kHeaderSize));
  progressGeneration_ = 1;
  fileStart_ = appended_ = taken_ = 0;
  takenSequence_ = takenSequence;
  if (nextSequence_ <= takenSequence) nextSequence_ = takenSequence + 1;
  return S_OK;
}

HRESULT Journal::Rewrite(uint64_t from, uint64_t takenSequence) {
  wchar_t fresh[MAX_PATH + 80];
  if (swprintf(fresh, sizeof(fresh) / sizeof(fresh[0]), L"%ls.new", path_) < 0) {
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }
  {
    OwnedFile target(CreateFileW(fresh, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    RETURN_LAST_ERROR_IF(!target);
    const FileHeader header = FreshHeader(takenSequence);
    RETURN_IF_FAILED(WriteAt(target.get(), 0, &header, kHeaderSize));
    uint64_t written = kHeaderSize;
    OwnedRecord<char> chunk(static_cast<char*>(AllocateRecord(kCopyChunk)));
    RETURN_IF_NULL_ALLOC(chunk.get());
    for (uint64_t at = FilePosition(from); at < FilePosition(appended_);) {
      const uint64_t left = FilePosition(appended_) - at;
      const DWORD piece = left < kCopyChunk ? static_cast<DWORD>(left) : kCopyChunk;
      DWORD read = 0;
      RETURN_IF_FAILED(ReadAt(file_.get(), at, chunk.get(), piece, &read));
      if (read != piece) return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
      RETURN_IF_FAILED(WriteAt(target.get(), written, chunk.get(), piece));
      at += piece;
      written += piece;
    }
    // On the disk before the rename makes it the journal: a power cut never leaves an empty one.
    RETURN_LAST_ERROR_IF(!FlushFileBuffers(target.get()));
  }
  file_.reset();
  RETURN_LAST_ERROR_IF(!MoveFileExW(fresh, path_, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  fileStart_ = from;
  progressGeneration_ = 1;
  return Reopen();
}

HRESULT Journal::Reopen() {
  file_.reset(OpenForWriting(path_, OPEN_ALWAYS));
  RETURN_LAST_ERROR_IF(!file_);
  if (!HoldExclusively(file_.get())) {
    // Taken by another server in the moment the file was renamed: that server has it now.
    file_.reset();
    return HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION);
  }
  return S_OK;
}

uint64_t Journal::FilePosition(uint64_t logical) const { return kHeaderSize + (logical - fileStart_); }

bool Journal::Stage(size_t bytes) {
  if (bytes <= stagingCapacity_) return true;
  size_t capacity = stagingCapacity_ + stagingCapacity_ / 2;
  if (capacity < bytes) capacity = bytes;
  char* grown = static_cast<char*>(AllocateRecord(capacity));
  if (grown == nullptr) return false;
  FreeRecord(staging_);
  staging_ = grown;
  stagingCapacity_ = capacity;
  return true;
}

HRESULT Journal::Append(LogEntry* const* entries, uint32_t count) {
  Lock held(*this);
  if (!file_) return E_UNEXPECTED;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const LogEntry& entry = *entries[i];
    const char* fields[3] = {entry.destination, entry.detail, entry.payload};
    total += sizeof(RecordHeader) + kBodyPrefix;
    for (const char* field : fields) total += field != nullptr ? std::strlen(field) : 0;
  }
  if (FilePosition(appended_) + total > limitBytes_) {
    // Room comes from what the library has taken: worth a copy once it is a quarter of the file,
    // so that each copy is paid for by as many new bytes as it moves at most three times over.
    const uint64_t takenBytes = taken_ - fileStart_;
    if (takenBytes >= total && takenBytes * 4 >= appended_ - fileStart_) {
      const uint64_t from = taken_;
      if (taken_ == appended_) {
        RETURN_IF_FAILED(ShrinkToHeader());
      } else {
        RETURN_IF_FAILED(Rewrite(from, takenSequence_));
      }
    }
    if (FilePosition(appended_) + total > limitBytes_) return kJournalFull;
  }
  if (total > 0xFFFFFFFFu - kHeaderSize || !Stage(static_cast<size_t>(total))) return E_OUTOFMEMORY;
  char* at = staging_;
  for (uint32_t i = 0; i < count; ++i) {
    const LogEntry& entry = *entries[i];
    const char* fields[3] = {entry.destination, entry.detail, entry.payload};
    RecordHeader record = {kRecordMarker, kBodyPrefix, nextSequence_ + i, 0, 0};
    char* body = at + sizeof(RecordHeader);
    char* text = body + kBodyPrefix;
    for (int f = 0; f < 3; ++f) {
      const WORD length = fields[f] != nullptr ? static_cast<WORD>(std::strlen(fields[f])) : kNullField;
      std::memcpy(body + f * sizeof(WORD), &length, sizeof(length));
      if (length == kNullField) continue;
      std::memcpy(text, fields[f], length);
      text += length;
      record.length += length;
    }
    record.check = RecordCheck(record.length, record.sequence, body);
    std::memcpy(at, &record, sizeof(record));
    at = text;
  }
  RETURN_IF_FAILED(WriteAt(file_.get(), FilePosition(appended_), staging_, static_cast<DWORD>(total)));
  uint64_t end = appended_;
  at = staging_;
  for (uint32_t i = 0; i < count; ++i) {
    RecordHeader record;
    std::memcpy(&record, at, sizeof(record));
    at += sizeof(record) + record.length;
    end += sizeof(record) + record.length;
    entries[i]->journal = this;
    entries[i]->journalSequence = record.sequence;
    entries[i]->journalEnd = end;
  }
  appended_ = end;
  nextSequence_ += count;
  if (flushMs_ == 0) {
    // The entries are with the operating system already; a flush that fails leaves them as safe
    // as the default setting would.
    (void)FlushFileBuffers(file_.get());
  } else {
    InterlockedExchange(&dirty_, 1);
  }
  return S_OK;
}

HRESULT Journal::WriteProgress(uint64_t takenSequence) {
  ProgressSlot slot = {takenSequence, progressGeneration_ + 1, 0};
  slot.check = SlotCheck(slot);
  const uint64_t offset = offsetof(FileHeader, slots) + (slot.generation % 2) * sizeof(ProgressSlot);
  RETURN_IF_FAILED(WriteAt(file_.get(), offset, &slot, sizeof(slot)));
  progressGeneration_ = slot.generation;
  return S_OK;
}

void Journal::RecordHandedOver(const LogEntry& entry) {
  if (entry.journal != this) return;
  Lock held(*this);
  if (!file_ || entry.journalSequence <= takenSequence_) return;
  // A figure that cannot be written costs one duplicate per entry after a kill, nothing more.
  if (FAILED(WriteProgress(entry.journalSequence))) return;
  takenSequence_ = entry.journalSequence;
  taken_ = entry.journalEnd;
  if (taken_ == appended_ && appended_ - fileStart_ > kShrinkWhenDrainedPast) {
    // Shrinking is housekeeping: a journal that keeps its records is still a whole journal.
    (void)ShrinkToHeader();
  }
  InterlockedExchange(&dirty_, 1);
}

HRESULT Journal::ShrinkToHeader() {
  // Every record in the file is taken and the progress slot says so: cutting them off loses
  // nothing, whenever a crash comes.
  RETURN_IF_FAILED(CutAt(file_.get(), kHeaderSize));
  fileStart_ = appended_;
  return S_OK;
}

void Journal::Drained() {
  Lock held(*this);
  if (!file_) return;
  if (taken_ == appended_ && appended_ != fileStart_) (void)ShrinkToHeader();  // as above
  // Once more before the process may end; what is in the file is safe from a kill already.
  (void)FlushFileBuffers(file_.get());
  InterlockedExchange(&dirty_, 0);
}

Journal::Figures Journal::Inspect() {
  Lock held(*this);
  Figures figures = {};
  if (file_) (void)FileSize(file_.get(), &figures.fileBytes);  // 0 when it cannot be had
  figures.pendingBytes = appended_ - taken_;
  figures.skippedBytes = skippedBytes_;
  figures.setAside = setAside_;
  return figures;
}

DWORD WINAPI Journal::FlushThread(void* context) {
  Journal* journal = static_cast<Journal*>(context);
  while (WaitForSingleObject(journal->stopFlushing_.get(), journal->flushMs_) == WAIT_TIMEOUT) {
    if (InterlockedExchange(&journal->dirty_, 0) == 0) continue;
    Lock held(*journal);
    // For power loss only: a kill cannot take what WriteFile has handed over already.
    if (journal->file_) (void)FlushFileBuffers(journal->file_.get());
  }
  return 0;
}

}  // namespace jotrelay
