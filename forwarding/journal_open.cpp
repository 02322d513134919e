// Opening the journal: finding the account's file, reading what an earlier run left in it (and
// in the files of this account's servers that are gone), and writing that out as the new journal.
#include "forwarding/journal.h"

#include <sddl.h>

#include <cstring>
#include <cwchar>

#include "common/crc32.h"
#include "common/memory.h"
#include "common/result_macros.h"
#include "forwarding/journal_file.h"
#include "forwarding/log_entry.h"
#include "forwarding/pending_queue.h"

namespace jotrelay {

using namespace journal_file;

namespace {

constexpr int kSlots = 8;
constexpr DWORD kScanWindow = 1024 * 1024;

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
    fileStart_ = taken_ = 0;
    appended_ = gathering.written - kHeaderSize;
    progressGeneration_ = 1;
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

}  // namespace jotrelay
