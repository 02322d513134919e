#include "spool_file.h"

#include "result_macros.h"

namespace {

constexpr DWORD kMagic = 0x4C505352;  // "RSPL"
constexpr DWORD kVersion = 1;
constexpr ULONGLONG kHeaderSize = 32;
constexpr DWORD kLargestMessage = 16 * 1024 * 1024;

OVERLAPPED At(ULONGLONG offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

}  // namespace

HRESULT SpoolFile::ReadAt(ULONGLONG offset, void* bytes, DWORD length) {
  OVERLAPPED at = At(offset);
  DWORD read = 0;
  if (!ReadFile(file_.get(), bytes, length, &read, &at)) return LastErrorOrFail();
  return read == length ? S_OK : HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
}

HRESULT SpoolFile::WriteAt(ULONGLONG offset, const void* bytes, DWORD length) {
  OVERLAPPED at = At(offset);
  DWORD written = 0;
  if (!WriteFile(file_.get(), bytes, length, &written, &at)) return LastErrorOrFail();
  return written == length ? S_OK : HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
}

HRESULT SpoolFile::WriteHeader() { return WriteAt(0, &header_, sizeof(header_)); }

HRESULT SpoolFile::Open(const char* path, ULONGLONG limit) {
  limit_ = limit;
  file_.reset(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file_.valid()) return LastErrorOrFail();
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file_.get(), &size)) return LastErrorOrFail();
  if (size.QuadPart != 0) {
    const bool read = SUCCEEDED(ReadAt(0, &header_, sizeof(header_)));
    const ULONGLONG end = static_cast<ULONGLONG>(size.QuadPart);
    if (read && header_.magic == kMagic && header_.version == kVersion && header_.head >= kHeaderSize &&
        header_.head <= header_.tail && header_.tail <= end) {
      return S_OK;
    }
    // Not ours, or damaged beyond the header: keep it for a human, start a fresh spool.
    file_.reset();
    ByteBuffer aside;
    if (!aside.Append(path) || !aside.Append(".bad") || !aside.Terminate()) return E_OUTOFMEMORY;
    if (!MoveFileExA(path, aside.data(), MOVEFILE_REPLACE_EXISTING)) return LastErrorOrFail();
    file_.reset(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file_.valid()) return LastErrorOrFail();
  }
  header_ = Header{kMagic, kVersion, kHeaderSize, kHeaderSize, 0};
  return WriteHeader();
}

HRESULT SpoolFile::Compact() {
  // Moves the unsent records to the front, in chunks, then shortens the file.
  char chunk[64 * 1024];
  ULONGLONG from = header_.head;
  ULONGLONG to = kHeaderSize;
  while (from < header_.tail) {
    const DWORD length = static_cast<DWORD>(header_.tail - from < sizeof(chunk) ? header_.tail - from : sizeof(chunk));
    RETURN_IF_FAILED(ReadAt(from, chunk, length));
    RETURN_IF_FAILED(WriteAt(to, chunk, length));
    from += length;
    to += length;
  }
  header_.head = kHeaderSize;
  header_.tail = to;
  return WriteHeader();
}

HRESULT SpoolFile::Append(const char* bytes, DWORD length) {
  if (!file_.valid()) return E_UNEXPECTED;
  const ULONGLONG record = sizeof(DWORD) + static_cast<ULONGLONG>(length);
  if (length > kLargestMessage || (header_.tail - header_.head) + record > limit_) {
    return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  }
  if (header_.tail - kHeaderSize + record > limit_ && header_.head > kHeaderSize) RETURN_IF_FAILED(Compact());
  RETURN_IF_FAILED(WriteAt(header_.tail, &length, sizeof(length)));
  RETURN_IF_FAILED(WriteAt(header_.tail + sizeof(length), bytes, length));
  header_.tail += record;
  ++header_.count;
  return WriteHeader();
}

HRESULT SpoolFile::ReadOldest(ByteBuffer& out) {
  if (!file_.valid() || header_.count == 0) return E_UNEXPECTED;
  DWORD length = 0;
  RETURN_IF_FAILED(ReadAt(header_.head, &length, sizeof(length)));
  if (length > kLargestMessage || header_.head + sizeof(length) + length > header_.tail) return HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
  if (!out.Reserve(length)) return E_OUTOFMEMORY;
  RETURN_IF_FAILED(ReadAt(header_.head + sizeof(length), out.mutable_data() + out.size(), length));
  out.CommitReserved(length);
  return S_OK;
}

HRESULT SpoolFile::RemoveOldest() {
  if (!file_.valid() || header_.count == 0) return E_UNEXPECTED;
  DWORD length = 0;
  RETURN_IF_FAILED(ReadAt(header_.head, &length, sizeof(length)));
  header_.head += sizeof(length) + static_cast<ULONGLONG>(length);
  if (--header_.count == 0 || header_.head >= header_.tail) {
    header_.count = 0;
    header_.head = header_.tail = kHeaderSize;
    RETURN_IF_FAILED(WriteHeader());
    LARGE_INTEGER at = {};
    at.QuadPart = static_cast<LONGLONG>(kHeaderSize);
    if (SetFilePointerEx(file_.get(), at, nullptr, FILE_BEGIN)) SetEndOfFile(file_.get());
    return S_OK;
  }
  return WriteHeader();
}
