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

HRESULT FileSink::Initialize(const char* path) {
  if (!path_.Append(path) || !path_.Terminate()) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT FileSink::Open() {
  file_.reset(CreateFileA(path_.data(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file_.valid() && GetLastError() == ERROR_PATH_NOT_FOUND) {
    CreateParentFolders(path_.mutable_data());
    file_.reset(CreateFileA(path_.data(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  return file_.valid() ? S_OK : LastErrorOrFail();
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
    HRESULT hr = file_.valid() ? S_OK : Open();
    if (SUCCEEDED(hr)) hr = WriteLine();
    if (SUCCEEDED(hr)) {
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

HRESULT FileSink::WriteLine() {
  DWORD written = 0;
  if (lineOpen_) {
    // An earlier part line could not be cut back: end it, so this entry starts a line of its own.
    if (!WriteFile(file_.get(), "\r\n", 2, &written, nullptr) || written != 2) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    lineOpen_ = false;
  }
  const BOOL wrote = WriteFile(file_.get(), line_.data(), line_.size(), &written, nullptr);
  if (wrote && written == line_.size()) return S_OK;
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
  OwnedFile cutter(CreateFileA(path_.data(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!cutter.valid()) return LastErrorOrFail();
  LARGE_INTEGER lineStart = {};
  lineStart.QuadPart = size.QuadPart - written;
  if (!SetFilePointerEx(cutter.get(), lineStart, nullptr, FILE_BEGIN) || !SetEndOfFile(cutter.get())) {
    return LastErrorOrFail();
  }
  return S_OK;
}

}  // namespace jotrelay
