#include "rillcore/sinks/file/file_sink.h"

#include <string.h>

#include "common/result_macros.h"
#include "rillcore/text/text_encoding.h"
#include "rillcore/text/timestamp.h"

namespace jotrelay {

namespace {

// Creates the folders above `path` that do not exist yet.
void CreateParentFolders(char* path) {
  for (char* p = path; *p != '\0'; ++p) {
    if ((*p == '\\' || *p == '/') && p > path && p[-1] != ':' && p[-1] != '\\') {
      const char saved = *p;
      *p = '\0';
      CreateDirectoryA(path, nullptr);
      *p = saved;
    }
  }
}

}  // namespace

HRESULT FileSink::Initialize(const char* path, const RotationSettings& rotation, TimeSource* clock) {
  if (!path_.Append(path) || !path_.Terminate()) return E_OUTOFMEMORY;
  return rotation_.Initialize(path, rotation, clock);
}

namespace {

// The sink's own handle appends and reads the file's size and time, and has no delete access:
// a reader that shares no delete can still open the file, and rotation renames it by path.
constexpr DWORD kAppendAccess = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether the file at `path` ends inside a line: its last byte, `size` bytes in, is no line end.
bool EndsInsideLine(const char* path, ULONGLONG size) {
  if (size == 0) return false;
  OwnedFile reader(CreateFileA(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!reader.valid()) return false;  // unreadable: appended to as it stands
  LARGE_INTEGER last;
  last.QuadPart = static_cast<LONGLONG>(size - 1);
  char byte = '\n';
  DWORD read = 0;
  if (!SetFilePointerEx(reader.get(), last, nullptr, FILE_BEGIN) || !ReadFile(reader.get(), &byte, 1, &read, nullptr) ||
      read != 1) {
    return false;
  }
  return byte != '\n';
}

}  // namespace

HRESULT FileSink::Open(SinkCounters& counters) {
  file_.reset(CreateFileA(path_.data(), kAppendAccess, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file_.valid() && GetLastError() == ERROR_PATH_NOT_FOUND) {
    CreateParentFolders(path_.mutable_data());
    file_.reset(CreateFileA(path_.data(), kAppendAccess, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  if (!file_.valid()) return LastErrorOrFail();
  LARGE_INTEGER size = {};
  FILETIME written = {};
  if (!GetFileSizeEx(file_.get(), &size) || !GetFileTime(file_.get(), nullptr, nullptr, &written)) {
    const HRESULT hr = LastErrorOrFail();
    file_.reset();
    return hr;
  }
  // A line an earlier writer left cut off (killed mid-write on a full disk) is ended before the
  // first entry of this one; the earlier lineOpen_ of this sink says the same of its own.
  if (!lineOpen_ && EndsInsideLine(path_.data(), static_cast<ULONGLONG>(size.QuadPart))) {
    lineOpen_ = true;
    ++counters.cutLines;
  }
  rotation_.Opened(static_cast<ULONGLONG>(size.QuadPart), TicksOf(written), counters);
  return S_OK;
}

// Rotates before the entry when the active file is due. A rename put off leaves the file open
// and the entry goes into it.
HRESULT FileSink::RotateIfDue(SinkCounters& counters) {
  if (!rotation_.Due() || rotation_.Rotate(counters) != S_OK) return S_OK;
  file_.reset();
  // The line end still owed belongs to the renamed file; the new one starts empty.
  lineOpen_ = false;
  return Open(counters);
}

HRESULT FileSink::Deliver(const Entry& entry, SinkCounters& counters) {
  char stamp[25];
  FormatTimestamp(entry.time, stamp);
  line_.clear();
  if (!line_.Reserve(25)) {
    ++counters.refused;
    return E_OUTOFMEMORY;
  }
  line_.AppendReserved(stamp, 24);
  line_.AppendReservedByte('\t');
  if (!AppendUtf8(line_, entry.detail, entry.detailLength, Escaping::kLineField) || !line_.AppendByte('\t') ||
      !AppendUtf8(line_, entry.payload, entry.payloadLength, Escaping::kLineField) || !line_.Append("\r\n", 2)) {
    ++counters.refused;
    return E_OUTOFMEMORY;
  }
  // A handle that went bad (the volume went away, say) is reopened once before giving up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    HRESULT hr = file_.valid() ? S_OK : Open(counters);
    if (SUCCEEDED(hr)) hr = RotateIfDue(counters);
    if (SUCCEEDED(hr) && lineOpen_) hr = EndOpenLine();
    if (SUCCEEDED(hr)) {
      // Written here rather than in a function of its own: each frame between the entry's caller
      // and the write costs a return that comes back cold from the platform.
      DWORD written = 0;
      const BOOL wrote = WriteFile(file_.get(), line_.data(), line_.size(), &written, nullptr);
      if (!wrote || written != line_.size()) hr = LineNotWritten(wrote, written);
    }
    if (SUCCEEDED(hr)) {
      rotation_.Wrote(line_.size());
      ++counters.delivered;
      return S_OK;
    }
    file_.reset();
    if (attempt == 1) {
      ++counters.refused;
      return hr;
    }
  }
  return E_UNEXPECTED;
}

// A part line, ours that could not be cut back or one found on opening: ended first, so the
// entry starts a line of its own.
HRESULT FileSink::EndOpenLine() {
  DWORD written = 0;
  if (!WriteFile(file_.get(), "\r\n", 2, &written, nullptr) || written != 2) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  rotation_.Wrote(2);
  lineOpen_ = false;
  return S_OK;
}

HRESULT FileSink::LineNotWritten(BOOL wrote, DWORD written) {
  // A short write is a full disk that took part of the line.
  const HRESULT hr = wrote ? HRESULT_FROM_WIN32(ERROR_DISK_FULL) : LastErrorOrFail();
  if (written != 0 && FAILED(CutBack(written))) lineOpen_ = true;
  return hr;
}

// Removes the `written` bytes of a line that did not fit from the end of the file, so the file
// is as it was before the entry. The append handle cannot set the end: a second one does.
HRESULT FileSink::CutBack(DWORD written) {
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file_.get(), &size)) return LastErrorOrFail();
  if (size.QuadPart < static_cast<LONGLONG>(written)) return E_UNEXPECTED;
  OwnedFile cutter(CreateFileA(path_.data(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
  if (!cutter.valid()) return LastErrorOrFail();
  LARGE_INTEGER lineStart = {};
  lineStart.QuadPart = size.QuadPart - written;
  if (!SetFilePointerEx(cutter.get(), lineStart, nullptr, FILE_BEGIN) || !SetEndOfFile(cutter.get())) {
    return LastErrorOrFail();
  }
  return S_OK;
}

}  // namespace jotrelay
