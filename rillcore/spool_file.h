// Messages that a sink could not send yet, in order, in a file beside the library, so that they
// outlive the process. The file is held exclusively while open, so two processes never
// interleave one spool.
//
// Layout: a 32-byte header (magic, version, offset of the oldest record, end of the last whole
// record, record count), then records of a 32-bit length and the message bytes. The header is
// rewritten after each record, so a record torn by a crash is never read.
#pragma once

#include "byte_buffer.h"
#include "unique_handle.h"

class SpoolFile {
 public:
  // Opens or creates the spool at `path`, holding at most `limit` bytes of messages. A file that
  // is not a spool is renamed aside with ".bad" appended, never overwritten.
  [[nodiscard]] HRESULT Open(const char* path, ULONGLONG limit);
  bool IsOpen() const { return file_.valid(); }
  void Close() { file_.reset(); }

  ULONGLONG Count() const { return header_.count; }
  // Appends one message; HRESULT_FROM_WIN32(ERROR_DISK_FULL) when it would pass the limit.
  [[nodiscard]] HRESULT Append(const char* bytes, DWORD length);
  // Appends the oldest message to `out`.
  [[nodiscard]] HRESULT ReadOldest(ByteBuffer& out);
  // Forgets the oldest message; the file shrinks back to its header once it is empty.
  [[nodiscard]] HRESULT RemoveOldest();

 private:
  struct Header {
    DWORD magic;
    DWORD version;
    ULONGLONG head;
    ULONGLONG tail;
    ULONGLONG count;
  };
  static_assert(sizeof(Header) == 32, "spool header layout");

  HRESULT WriteHeader();
  HRESULT ReadAt(ULONGLONG offset, void* bytes, DWORD length);
  HRESULT WriteAt(ULONGLONG offset, const void* bytes, DWORD length);
  HRESULT Compact();

  OwnedFile file_;
  Header header_ = {};
  ULONGLONG limit_ = 0;
};
