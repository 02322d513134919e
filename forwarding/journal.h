// The journal: every entry the server answers S_OK is first written here, through to the
// operating system, and the delivery thread records here each entry the library has taken. A
// server that is killed leaves behind what was accepted and not yet taken; the next run of the
// same account hands that over first, in order.
//
// One file per account (the user SID of the process token): "<SID>.journal" in the folder
// handed down. A second server of the same account running at the same time (another logon
// session) finds that file held and takes "<SID>-2.journal", and so on up to -8. The file is
// held for writing by one process only. Opening also takes over the journals of this account
// that no running server holds: their entries are queued after the journal's own, and the files
// are removed once the journal holds them.
//
// Layout (version 1), little-endian:
// - header, 64 bytes: magic "JRJOURNL", version, header size, CRC-32 of those 16 bytes, then two
//   progress slots of 16 bytes (the sequence number of the newest entry the library has taken,
//   a generation count, CRC-32 of both). The slots take turns; the one with the higher
//   generation whose CRC holds counts, so a torn write costs at most the newest figure.
// - records: a 24-byte record header (marker, body length, sequence number, CRC-32 of length,
//   sequence and body, a zero word) and the body: three 16-bit field lengths (0xFFFF for a null
//   field) and the field bytes without terminators. Sequence numbers rise by one per entry.
// A record that fails its check (a cut file, a damaged sector) is passed over: the reader looks
// for the next marker whose record checks out, and counts the bytes it passed. A record whose
// sequence does not rise above the one before is never delivered again. Opening writes what is
// still to be taken to a new file, numbered afresh, and renames it over the journal.
//
// Shrinking never rewrites a record in place: once everything is taken the file is cut back to
// its header; otherwise what is not yet taken is written to "<name>.new" and renamed over the
// journal, so a crash at any point leaves one whole journal. A file with another version, or
// with a header that does not check out, is renamed aside ("<name>.v<version>-<time>" or
// "<name>.bad-<time>") and never read as entries.
//
// Thread rules: Open and Append on the submitting thread, under the caller's delivery lock;
// RecordHandedOver and Drained on the delivery thread outside it. The journal's own lock is taken
// inside each, always after the delivery lock; it is held for a few microseconds at a time (a
// seek and a write), except while the file is cut or rewritten. No flush to the disk holds it,
// except with JournalFlushMs 0, where every answer waits for the disk anyway.
#pragma once

#include <windows.h>

#include <cstdint>

#include "common/unique_handle.h"
#include "forwarding/delivery_settings.h"

namespace jotrelay {

struct LogEntry;
class PendingQueue;

class Journal {
 public:
  Journal();
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens (creating the folder and the file when missing) this account's journal in
  // settings.folder, and pushes every entry it holds that the library had not taken onto
  // `replay`, oldest first, adding their text to *replayedTextBytes. The file is then rewritten
  // to hold exactly those. Fails with the platform's error when the folder or the file cannot be
  // used (nothing is pushed then), or E_OUTOFMEMORY.
  [[nodiscard]] HRESULT Open(const JournalSettings& settings, PendingQueue* replay, uint32_t* replayedCount,
                             uint64_t* replayedTextBytes);
  bool IsOpen() const { return file_.valid(); }

  // Writes `count` entries as one unit: all of them, or, when they would take the file past its
  // limit (after making what room it can), none and HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA).
  // Returns once the bytes are with the operating system (JournalFlushMs 0: on the disk). On
  // success each entry carries its place in the journal; on failure nothing was recorded.
  [[nodiscard]] HRESULT Append(LogEntry* const* entries, uint32_t count);

  // The library has taken `entry` (and, delivery being in order, everything before it). An entry
  // from another journal, or one not journaled, is ignored. A failure to record it only costs a
  // duplicate after a kill.
  void RecordHandedOver(const LogEntry& entry);

  // Delivery has ended with nothing queued: the file goes back to its header and to the disk.
  // The flush runs outside the journal's lock, so an Append meanwhile does not wait for the disk;
  // call it outside the delivery lock too.
  void Drained();

  // For tests and the operator's view.
  struct Figures {
    uint64_t fileBytes;      // the journal's size on disk
    uint64_t pendingBytes;   // records written and not yet taken
    uint64_t skippedBytes;   // damaged bytes passed over when it was opened
    uint32_t setAside;       // files renamed aside when it was opened
  };
  Figures Inspect();
  const wchar_t* path() const { return path_; }

 private:
  // The journal's own lock, held for one operation.
  class Lock {
   public:
    explicit Lock(Journal& journal) : section_(&journal.section_) { EnterCriticalSection(section_); }
    ~Lock() { LeaveCriticalSection(section_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    CRITICAL_SECTION* section_;
  };
  struct Scan;
  struct Gathering;

  static HRESULT SlotPath(const wchar_t* folder, const wchar_t* account, int slot, wchar_t* path, size_t capacity);
  HRESULT OpenSlot(const wchar_t* folder, const wchar_t* account);
  // S_OK with the taken figure for a header of this version; S_FALSE and the version (0: not a
  // journal at all) otherwise.
  static HRESULT ReadHeader(HANDLE file, uint64_t* taken, DWORD* version);
  HRESULT Gather(HANDLE file, uint64_t size, uint64_t taken, Gathering* gathering);
  HRESULT ReadExisting(const wchar_t* folder, const wchar_t* account, PendingQueue* replay, uint32_t* replayedCount,
                       uint64_t* replayedTextBytes);
  HRESULT SetAside(const wchar_t* why);
  HRESULT StartFresh(uint64_t takenSequence);
  // Writes the records [from, appended_) of the file to "<path>.new" behind a header that says
  // `takenSequence`, and puts it in place of the journal.
  HRESULT Rewrite(uint64_t from, uint64_t takenSequence);
  HRESULT Reopen();
  HRESULT WriteProgress(uint64_t takenSequence);
  HRESULT ShrinkToHeader();
  // Under the lock: a handle of the caller's own on the file as it is now, for a flush outside
  // the lock (the file it names stays whole even if a rewrite renames a new one over it).
  bool DuplicateFile(OwnedFile* file);
  bool Stage(size_t bytes);
  uint64_t FilePosition(uint64_t logical) const;
  static DWORD WINAPI FlushThread(void* context);

  CRITICAL_SECTION section_;
  OwnedFile file_;
  OwnedHandle flushThread_;
  OwnedHandle stopFlushing_;
  wchar_t path_[MAX_PATH + 64] = L"";
  uint64_t limitBytes_ = 0;
  DWORD flushMs_ = 0;
  // Positions count every byte appended since the journal was opened; fileStart_ is the one that
  // lies just after the header in the file as it is now.
  uint64_t fileStart_ = 0;
  uint64_t appended_ = 0;
  uint64_t taken_ = 0;            // end of the newest record the library has taken
  uint64_t takenSequence_ = 0;
  uint64_t nextSequence_ = 1;
  DWORD progressGeneration_ = 0;
  volatile LONG dirty_ = 0;       // written since the last flush to the disk
  uint64_t skippedBytes_ = 0;
  uint32_t setAside_ = 0;
  char* staging_ = nullptr;       // records as they are written
  size_t stagingCapacity_ = 0;
};

}  // namespace jotrelay
