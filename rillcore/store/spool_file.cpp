#include "rillcore/store/spool_file.h"

#include "common/crc32.h"
#include "common/result_macros.h"

namespace jotrelay {

namespace {

constexpr DWORD kMagic = 0x4C505352;  // "RSPL"
constexpr DWORD kVersion1 = 1;
constexpr DWORD kVersion = 2;
constexpr ULONGLONG kHeaderSize = 32;
constexpr DWORD kLargestMessage = 16 * 1024 * 1024;
// Stored as F5 CA 5A 9E: 0xF5 begins no UTF-8 character, so the marker seldom occurs inside a
// message, and where it does the record's CRC still tells.
constexpr DWORD kRecordMarker = 0x9E5ACAF5;
constexpr DWORD kChunk = 64 * 1024;
constexpr DWORD kWindow = 256 * 1024;

// The spool is used by one thread at a time, so it moves the file pointer and reads or writes
// there: a read or write given its offset in an OVERLAPPED makes the platform signal the file
// object afterwards, which under Wine is a round trip through its server, as costly as the
// write itself.
HRESULT MoveTo(HANDLE file, ULONGLONG offset) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) ? S_OK : LastErrorOrFail();
}

HRESULT ReadFileAt(HANDLE file, ULONGLONG offset, void* bytes, DWORD length, DWORD* got) {
  RETURN_IF_FAILED(MoveTo(file, offset));
  *got = 0;
  if (!ReadFile(file, bytes, length, got, nullptr)) return LastErrorOrFail();
  return S_OK;
}

HRESULT ReadFileAt(HANDLE file, ULONGLONG offset, void* bytes, DWORD length) {
  DWORD read = 0;
  RETURN_IF_FAILED(ReadFileAt(file, offset, bytes, length, &read));
  return read == length ? S_OK : HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
}

HRESULT WriteFileAt(HANDLE file, ULONGLONG offset, const void* bytes, DWORD length) {
  RETURN_IF_FAILED(MoveTo(file, offset));
  DWORD written = 0;
  if (!WriteFile(file, bytes, length, &written, nullptr)) return LastErrorOrFail();
  return written == length ? S_OK : HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
}

// One write for the record header and the message: a platform call costs more than the copy.
HRESULT WriteRecord(HANDLE file, ULONGLONG offset, const char* bytes, DWORD length, ByteBuffer& staging) {
  DWORD crc = Crc32Update(kCrc32Start, &length, sizeof(length));
  crc = ~Crc32Update(crc, bytes, length);
  const DWORD header[3] = {kRecordMarker, length, crc};
  staging.clear();
  if (!staging.Append(header, sizeof(header)) || !staging.Append(bytes, length)) {
    RETURN_IF_FAILED(WriteFileAt(file, offset, header, sizeof(header)));
    return WriteFileAt(file, offset + sizeof(header), bytes, length);
  }
  return WriteFileAt(file, offset, staging.data(), staging.size());
}

HRESULT Truncate(HANDLE file, ULONGLONG size) {
  LARGE_INTEGER at = {};
  at.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) return LastErrorOrFail();
  return S_OK;
}

HANDLE OpenExclusive(const char* path, DWORD disposition) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// Reads go through a window of the file: checking and counting walk it record by record, and a
// platform call per record would make opening a spool of many short messages take seconds. The
// window never reaches past the tail, so appends never overlap it; other writes drop it.
HRESULT SpoolFile::ReadAt(ULONGLONG offset, void* bytes, DWORD length) {
  if (windowSize_ != 0 && offset >= windowStart_ && offset + length <= windowStart_ + windowSize_) {
    memcpy(bytes, window_.data() + (offset - windowStart_), length);
    return S_OK;
  }
  if (length > kWindow) return ReadFileAt(file_.get(), offset, bytes, length);
  windowSize_ = 0;
  ULONGLONG end = offset + kWindow;
  if (end > header_.tail) end = header_.tail;
  if (end < offset + length) end = offset + length;
  const DWORD wanted = static_cast<DWORD>(end - offset);
  if (window_.size() < kWindow) {
    window_.clear();
    if (!window_.Reserve(kWindow)) return ReadFileAt(file_.get(), offset, bytes, length);
    window_.CommitReserved(kWindow);
  }
  DWORD read = 0;
  RETURN_IF_FAILED(ReadFileAt(file_.get(), offset, window_.mutable_data(), wanted, &read));
  windowStart_ = offset;
  windowSize_ = read;
  if (read < length) return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
  memcpy(bytes, window_.data(), length);
  return S_OK;
}

void SpoolFile::Wrote(ULONGLONG offset, ULONGLONG length) {
  if (offset < windowStart_ + windowSize_ && windowStart_ < offset + length) windowSize_ = 0;
}

HRESULT SpoolFile::WriteAt(ULONGLONG offset, const void* bytes, DWORD length) {
  Wrote(offset, length);
  return WriteFileAt(file_.get(), offset, bytes, length);
}

HRESULT SpoolFile::WriteHeader() { return WriteAt(0, &header_, sizeof(header_)); }

HRESULT SpoolFile::Open(const char* path, ULONGLONG limit) {
  cursorValid_ = false;
  limit_ = limit;
  skippedBytes_ = 0;
  windowSize_ = 0;
  path_.clear();
  if (!path_.Append(path) || !path_.Terminate()) return E_OUTOFMEMORY;
  file_.reset(OpenExclusive(path, OPEN_ALWAYS));
  if (!file_.valid()) return LastErrorOrFail();
  // A rewrite that never reached its rename: the spool itself is whole, the copy is not needed.
  ByteBuffer copy;
  if (!copy.Append(path) || !copy.Append(".new") || !copy.Terminate()) return E_OUTOFMEMORY;
  DeleteFileA(copy.data());
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file_.get(), &size)) return LastErrorOrFail();
  if (size.QuadPart != 0) {
    const HRESULT hr = OpenExisting(static_cast<ULONGLONG>(size.QuadPart));
    if (FAILED(hr)) file_.reset();  // never half-read: an append would mix formats
    if (hr != S_FALSE) return hr;
    // Not ours: keep it for a human, start a fresh spool.
    file_.reset();
    ByteBuffer aside;
    if (!aside.Append(path) || !aside.Append(".bad") || !aside.Terminate()) return E_OUTOFMEMORY;
    if (!MoveFileExA(path, aside.data(), MOVEFILE_REPLACE_EXISTING)) return LastErrorOrFail();
    file_.reset(OpenExclusive(path, CREATE_ALWAYS));
    windowSize_ = 0;
    if (!file_.valid()) return LastErrorOrFail();
  }
  header_ = Header{kMagic, kVersion, kHeaderSize, kHeaderSize, 0};
  headLength_ = 0;
  return WriteHeader();
}

// S_FALSE when the file is not a spool at all.
HRESULT SpoolFile::OpenExisting(ULONGLONG size) {
  if (size < kHeaderSize || FAILED(ReadAt(0, &header_, sizeof(header_))) || header_.magic != kMagic ||
      (header_.version != kVersion1 && header_.version != kVersion)) {
    return S_FALSE;
  }
  // A file cut short (a full disk, a crash): what lay beyond its end is gone.
  if (header_.tail > size) header_.tail = size;
  if (header_.head < kHeaderSize || header_.head > header_.tail) {
    if (header_.version == kVersion1) return S_FALSE;  // nothing to find records by
    // Every record in the file is looked for again: some already sent may go out twice, but
    // none waiting is lost.
    header_.head = kHeaderSize;
    header_.tail = size;
  }
  if (header_.version == kVersion1) return Rewrite(kVersion1);
  RETURN_IF_FAILED(SkipDamage());
  RETURN_IF_FAILED(CountRecords());
  return header_.count == 0 ? BecomeEmpty() : WriteHeader();
}

HRESULT SpoolFile::BecomeEmpty() {
  cursorValid_ = false;
  header_.count = 0;
  header_.head = header_.tail = kHeaderSize;
  RETURN_IF_FAILED(WriteHeader());
  windowSize_ = 0;
  // The header already says empty; a longer file only wastes room until the next append.
  (void)Truncate(file_.get(), kHeaderSize);
  return S_OK;
}

HRESULT SpoolFile::CheckRecord(ULONGLONG offset, ULONGLONG end, DWORD* length, ByteBuffer* out) {
  RecordHeader record = {};
  if (offset + sizeof(record) > end) return S_FALSE;
  const HRESULT hr = ReadAt(offset, &record, sizeof(record));
  if (hr == HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)) return S_FALSE;
  RETURN_IF_FAILED(hr);
  if (record.marker != kRecordMarker || record.length > kLargestMessage ||
      offset + sizeof(record) + record.length > end) {
    return S_FALSE;
  }
  DWORD crc = Crc32Update(kCrc32Start, &record.length, sizeof(record.length));
  const ULONGLONG start = offset + sizeof(record);
  if (out != nullptr) {
    if (!out->Reserve(record.length)) return E_OUTOFMEMORY;
    char* bytes = out->mutable_data() + out->size();
    RETURN_IF_FAILED(ReadAt(start, bytes, record.length));
    if (~Crc32Update(crc, bytes, record.length) != record.checksum) return S_FALSE;
    out->CommitReserved(record.length);
  } else {
    ByteBuffer& chunk = scratch_;
    chunk.clear();
    if (!chunk.Reserve(kChunk)) return E_OUTOFMEMORY;
    for (DWORD done = 0; done < record.length;) {
      const DWORD piece = record.length - done < kChunk ? record.length - done : kChunk;
      RETURN_IF_FAILED(ReadAt(start + done, chunk.mutable_data(), piece));
      crc = Crc32Update(crc, chunk.mutable_data(), piece);
      done += piece;
    }
    if (~crc != record.checksum) return S_FALSE;
  }
  *length = record.length;
  return S_OK;
}

HRESULT SpoolFile::FindNextRecord(ULONGLONG offset, ULONGLONG end, ULONGLONG* found) {
  ByteBuffer window;
  if (!window.Reserve(kChunk)) return E_OUTOFMEMORY;
  const unsigned char marker[4] = {0xF5, 0xCA, 0x5A, 0x9E};
  ULONGLONG from = offset + 1;
  while (from + sizeof(RecordHeader) <= end) {
    const DWORD piece = end - from < kChunk ? static_cast<DWORD>(end - from) : kChunk;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(window.mutable_data());
    RETURN_IF_FAILED(ReadAt(from, window.mutable_data(), piece));
    for (DWORD i = 0; i + sizeof(marker) <= piece; ++i) {
      if (bytes[i] != marker[0] || memcmp(bytes + i, marker, sizeof(marker)) != 0) continue;
      DWORD length = 0;
      const HRESULT hr = CheckRecord(from + i, end, &length, nullptr);
      RETURN_IF_FAILED(hr);
      if (hr == S_OK) {
        *found = from + i;
        return S_OK;
      }
    }
    if (from + piece >= end) break;
    from += piece - (sizeof(marker) - 1);  // a marker across the window's edge is seen next time
  }
  *found = end;
  return S_OK;
}

HRESULT SpoolFile::SkipDamage() {
  while (header_.head < header_.tail) {
    DWORD length = 0;
    const HRESULT hr = CheckRecord(header_.head, header_.tail, &length, nullptr);
    RETURN_IF_FAILED(hr);
    if (hr == S_OK) {
      headLength_ = length;
      return S_OK;
    }
    ULONGLONG next = header_.tail;
    RETURN_IF_FAILED(FindNextRecord(header_.head, header_.tail, &next));
    skippedBytes_ += next - header_.head;
    header_.head = next;
  }
  return S_OK;
}

HRESULT SpoolFile::CountRecords() {
  cursorValid_ = false;
  ULONGLONG count = 0;
  for (ULONGLONG at = header_.head; at < header_.tail;) {
    DWORD length = 0;
    const HRESULT hr = CheckRecord(at, header_.tail, &length, nullptr);
    RETURN_IF_FAILED(hr);
    if (hr == S_OK) {
      ++count;
      at += sizeof(RecordHeader) + static_cast<ULONGLONG>(length);
    } else {
      RETURN_IF_FAILED(FindNextRecord(at, header_.tail, &at));
    }
  }
  header_.count = count;
  return S_OK;
}

HRESULT SpoolFile::Rewrite(DWORD fromVersion) {
  cursorValid_ = false;
  ByteBuffer copyPath;
  if (!copyPath.Append(path_.data()) || !copyPath.Append(".new") || !copyPath.Terminate()) return E_OUTOFMEMORY;
  OwnedFile copy(OpenExclusive(copyPath.data(), CREATE_ALWAYS));
  if (!copy.valid()) return LastErrorOrFail();
  const ULONGLONG skippedBefore = skippedBytes_;
  Header fresh = {kMagic, kVersion, kHeaderSize, kHeaderSize, 0};
  DWORD firstLength = 0;
  HRESULT hr = S_OK;
  for (ULONGLONG at = header_.head; at < header_.tail && SUCCEEDED(hr);) {
    scratch_.clear();
    DWORD length = 0;
    ULONGLONG next = 0;
    if (fromVersion == kVersion1) {
      // No marker to look for: a bad length ends what can be read.
      if (at + sizeof(length) > header_.tail || FAILED(ReadAt(at, &length, sizeof(length))) ||
          length > kLargestMessage || at + sizeof(length) + length > header_.tail) {
        skippedBytes_ += header_.tail - at;
        break;
      }
      if (!scratch_.Reserve(length)) {
        hr = E_OUTOFMEMORY;
        break;
      }
      hr = ReadAt(at + sizeof(length), scratch_.mutable_data(), length);
      if (FAILED(hr)) break;
      scratch_.CommitReserved(length);
      next = at + sizeof(length) + length;
    } else {
      hr = CheckRecord(at, header_.tail, &length, &scratch_);
      if (FAILED(hr)) break;
      if (hr == S_FALSE) {
        hr = FindNextRecord(at, header_.tail, &next);
        skippedBytes_ += next - at;
        at = next;
        continue;
      }
      next = at + sizeof(RecordHeader) + length;
    }
    hr = WriteRecord(copy.get(), fresh.tail, scratch_.data(), length, staging_);
    if (fresh.count++ == 0) firstLength = length;
    fresh.tail += sizeof(RecordHeader) + static_cast<ULONGLONG>(length);
    at = next;
  }
  scratch_.clear();
  if (SUCCEEDED(hr)) hr = WriteFileAt(copy.get(), 0, &fresh, sizeof(fresh));
  if (SUCCEEDED(hr) && !FlushFileBuffers(copy.get())) hr = LastErrorOrFail();
  copy.reset();
  if (SUCCEEDED(hr)) {
    // The rename is the moment the new file counts; until then the old one is the spool.
    file_.reset();
    windowSize_ = 0;
    if (MoveFileExA(copyPath.data(), path_.data(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      header_ = fresh;
      headLength_ = firstLength;
      file_.reset(OpenExclusive(path_.data(), OPEN_EXISTING));
      return file_.valid() ? S_OK : LastErrorOrFail();
    }
    hr = LastErrorOrFail();
    file_.reset(OpenExclusive(path_.data(), OPEN_EXISTING));
  }
  DeleteFileA(copyPath.data());
  skippedBytes_ = skippedBefore;  // the old file still holds what was passed over
  return hr;
}

HRESULT SpoolFile::Append(const char* bytes, DWORD length) {
  if (!file_.valid()) return E_UNEXPECTED;
  const ULONGLONG record = sizeof(RecordHeader) + static_cast<ULONGLONG>(length);
  if (length > kLargestMessage || (header_.tail - header_.head) + record > limit_) {
    return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  }
  if (header_.tail - kHeaderSize + record > limit_ && header_.head > kHeaderSize) RETURN_IF_FAILED(Rewrite(kVersion));
  Wrote(header_.tail, record);
  RETURN_IF_FAILED(WriteRecord(file_.get(), header_.tail, bytes, length, staging_));
  if (header_.count == 0) headLength_ = length;
  header_.tail += record;
  ++header_.count;
  return WriteHeader();
}

HRESULT SpoolFile::ReadOldest(ByteBuffer& out) {
  if (!file_.valid() || header_.count == 0) return E_UNEXPECTED;
  for (;;) {
    DWORD length = 0;
    const HRESULT hr = CheckRecord(header_.head, header_.tail, &length, &out);
    RETURN_IF_FAILED(hr);
    if (hr == S_OK) {
      headLength_ = length;
      return S_OK;
    }
    // Damaged since it was checked: pass over it, and count again what is left.
    RETURN_IF_FAILED(SkipDamage());
    RETURN_IF_FAILED(CountRecords());
    if (header_.count == 0) {
      RETURN_IF_FAILED(BecomeEmpty());
      return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
    }
    RETURN_IF_FAILED(WriteHeader());
  }
}

HRESULT SpoolFile::RemoveOldest() {
  if (!file_.valid() || header_.count == 0) return E_UNEXPECTED;
  // Every position moves up by one; the cursor's offset stays where it was.
  if (cursorValid_ && cursorPosition_ > 0) {
    --cursorPosition_;
  } else {
    cursorValid_ = false;
  }
  header_.head += sizeof(RecordHeader) + static_cast<ULONGLONG>(headLength_);
  --header_.count;
  if (header_.head > header_.tail) header_.head = header_.tail;
  RETURN_IF_FAILED(SkipDamage());
  if (header_.head >= header_.tail) return BecomeEmpty();
  if (header_.count == 0) RETURN_IF_FAILED(CountRecords());
  return WriteHeader();
}

HRESULT SpoolFile::ReadPosition(ULONGLONG position, ByteBuffer& out) {
  if (!file_.valid() || position >= header_.count) return E_UNEXPECTED;
  if (!cursorValid_ || cursorPosition_ > position || cursorOffset_ < header_.head) {
    cursorPosition_ = 0;
    cursorOffset_ = header_.head;
    cursorValid_ = true;
  }
  const DWORD kept = out.size();
  for (;;) {
    if (cursorOffset_ >= header_.tail) {
      cursorValid_ = false;
      return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
    }
    DWORD length = 0;
    const bool wanted = cursorPosition_ == position;
    const HRESULT hr = CheckRecord(cursorOffset_, header_.tail, &length, wanted ? &out : nullptr);
    if (FAILED(hr)) {
      cursorValid_ = false;
      out.resize_down(kept);
      return hr;
    }
    if (hr == S_OK) {
      cursorOffset_ += sizeof(RecordHeader) + static_cast<ULONGLONG>(length);
      ++cursorPosition_;
      if (wanted) return S_OK;
      continue;
    }
    out.resize_down(kept);
    ULONGLONG next = header_.tail;
    const HRESULT found = FindNextRecord(cursorOffset_, header_.tail, &next);
    if (FAILED(found)) {
      cursorValid_ = false;
      return found;
    }
    cursorOffset_ = next;
  }
}

}  // namespace jotrelay
