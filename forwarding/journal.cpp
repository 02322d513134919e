#include "forwarding/journal.h"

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

constexpr HRESULT kJournalFull = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);
// A drained journal is cut back to its header once it has grown past this, and always when
// delivery ends: a cut costs a call into the file system, so not after every entry.
constexpr uint64_t kShrinkWhenDrainedPast = 1024 * 1024;
constexpr DWORD kCopyChunk = 256 * 1024;
constexpr DWORD kFlushThreadEndsWithinMs = 5000;

}  // namespace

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

bool Journal::DuplicateFile(OwnedFile* file) {
  return file_ && DuplicateHandle(GetCurrentProcess(), file_.get(), GetCurrentProcess(), file->put(), 0, FALSE,
                                  DUPLICATE_SAME_ACCESS);
}

void Journal::Drained() {
  OwnedFile file;
  {
    Lock held(*this);
    if (!file_) return;
    if (taken_ == appended_ && appended_ != fileStart_) (void)ShrinkToHeader();  // as above
    InterlockedExchange(&dirty_, 0);
    if (!DuplicateFile(&file)) {
      (void)FlushFileBuffers(file_.get());  // slower for whoever waits on the lock, as safe
      return;
    }
  }
  // Once more before the process may end, on a handle of its own as the flush thread's is; what
  // is in the file is safe from a kill already.
  (void)FlushFileBuffers(file.get());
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
    // A handle of its own, so that the flush, which may take the disk's time, holds up no
    // submission; the file it names stays whole even if the journal renames a new one over it.
    OwnedFile file;
    {
      Lock held(*journal);
      if (!journal->DuplicateFile(&file)) continue;
    }
    // For power loss only: a kill cannot take what WriteFile has handed over already.
    (void)FlushFileBuffers(file.get());
  }
  return 0;
}

}  // namespace jotrelay
