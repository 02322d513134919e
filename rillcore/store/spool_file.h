// Messages that a sink could not send yet, in order, in a file beside the library, so that they
// outlive the process. The file is held exclusively while open, so two processes never
// interleave one spool. A single-threaded object: the caller serialises every call.
//
// Layout (version 2): a 32-byte header (magic, version, offset of the oldest record, end of the
// last whole record, record count), then records of a 12-byte record header (marker, length,
// CRC-32 of the length and the message) and the message bytes. The header is rewritten after
// each record, so a record torn by a crash is never read. A record that fails its check (a
// damaged sector, a cut file) is passed over: the reader looks for the next marker whose record
// checks out, and counts the bytes it passed. A length is trusted only once its record's CRC
// holds, so a damaged length never moves the head past good records.
//
// Version 1 (records of a 32-bit length and the message, no check) is still read: on open, its
// records are rewritten as version 2.
//
// Compaction and the version 1 upgrade write the surviving records to "<path>.new" and put it in
// place with one rename: a crash at any point leaves either the old spool or the new one whole.
#pragma once

#include "common/unique_handle.h"
#include "rillcore/store/backlog.h"
#include "rillcore/text/byte_buffer.h"

namespace jotrelay {

class SpoolFile final : public Backlog {
 public:
  // Opens or creates the spool at `path`, holding at most `limit` bytes of messages. A file that
  // is not a spool is renamed aside with ".bad" appended, never overwritten.
  [[nodiscard]] HRESULT Open(const char* path, ULONGLONG limit);
  bool IsOpen() const { return file_.valid(); }
  void Close() {
    file_.reset();
    windowSize_ = 0;
    cursorValid_ = false;
  }

  // Whole records waiting.
  ULONGLONG Count() const override { return header_.count; }
  // Appends one message; HRESULT_FROM_WIN32(ERROR_DISK_FULL) when it would pass the limit. May
  // compact the file, which reopens its handle.
  [[nodiscard]] HRESULT Append(const char* bytes, DWORD length) override;
  // Appends the oldest message to `out`.
  [[nodiscard]] HRESULT ReadOldest(ByteBuffer& out) override;
  // Appends the message `position` places behind the oldest (0: the oldest) to `out`, for a
  // sender with several messages in flight. Positions read in turn cost one read each: the spool
  // remembers where the last one ended. HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS) when damage found
  // on the way leaves fewer whole messages than Count() said; passing it is not counted here
  // (the head counts it when it gets there).
  [[nodiscard]] HRESULT ReadPosition(ULONGLONG position, ByteBuffer& out) override;
  // Forgets the oldest message; the file shrinks back to its header once it is empty.
  [[nodiscard]] HRESULT RemoveOldest() override;
  // Damaged bytes passed over since the last call (then starts again from 0).
  ULONGLONG TakeSkippedBytes() override {
    const ULONGLONG skipped = skippedBytes_;
    skippedBytes_ = 0;
    return skipped;
  }

 private:
  struct Header {
    DWORD magic;
    DWORD version;
    ULONGLONG head;
    ULONGLONG tail;
    ULONGLONG count;
  };
  static_assert(sizeof(Header) == 32, "spool header layout");
  struct RecordHeader {
    DWORD marker;
    DWORD length;
    DWORD checksum;  // CRC-32 of `length` and the message bytes
  };
  static_assert(sizeof(RecordHeader) == 12, "spool record header layout");

  HRESULT WriteHeader();
  HRESULT ReadAt(ULONGLONG offset, void* bytes, DWORD length);
  HRESULT WriteAt(ULONGLONG offset, const void* bytes, DWORD length);
  void Wrote(ULONGLONG offset, ULONGLONG length);  // drops the read window where it overlaps
  HRESULT OpenExisting(ULONGLONG size);
  // S_OK with the message length when a whole version 2 record that checks out starts at
  // `offset` and ends by `end`; S_FALSE when not. `out`, when given, receives the message (and
  // is left as it was on S_FALSE).
  HRESULT CheckRecord(ULONGLONG offset, ULONGLONG end, DWORD* length, ByteBuffer* out);
  // The first offset after `offset`, before `end`, where a record checks out; `end` when none.
  HRESULT FindNextRecord(ULONGLONG offset, ULONGLONG end, ULONGLONG* found);
  // Moves the head onto the next whole record (or the tail), counting what it passes.
  HRESULT SkipDamage();
  HRESULT CountRecords();
  // Head and tail back at the header, the file cut there.
  HRESULT BecomeEmpty();
  // Writes the records from the head (version 1 or 2) to a new file and puts it in place.
  HRESULT Rewrite(DWORD fromVersion);
  HRESULT Reopen();

  ByteBuffer path_;
  OwnedFile file_;
  Header header_ = {};
  ULONGLONG limit_ = 0;
  DWORD headLength_ = 0;  // message length of the record at the head, when Count() != 0
  ULONGLONG skippedBytes_ = 0;
  ByteBuffer scratch_;  // a record read back while rewriting
  ByteBuffer staging_;  // a record as it is written
  ByteBuffer window_;   // file bytes from windowStart_, windowSize_ of them valid
  ULONGLONG windowStart_ = 0;
  DWORD windowSize_ = 0;
  // Where ReadPosition's next position starts: valid until the head's record or the file's
  // layout changes (compaction, damage found at the head, emptying).
  bool cursorValid_ = false;
  ULONGLONG cursorPosition_ = 0;
  ULONGLONG cursorOffset_ = 0;
};

}  // namespace jotrelay
