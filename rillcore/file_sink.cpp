#include "file_sink.h"

#include "result_macros.h"
#include "text_encoding.h"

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

void FormatTimestamp(const FILETIME& time, char (&text)[25]) {
  SYSTEMTIME t = {};
  FileTimeToSystemTime(&time, &t);
  const unsigned fields[] = {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
  // YYYY-MM-DDThh:mm:ss.mmmZ
  char* p = text;
  auto put = [&p](unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    p += digits;
  };
  put(fields[0], 4); *p++ = '-'; put(fields[1], 2); *p++ = '-'; put(fields[2], 2); *p++ = 'T';
  put(fields[3], 2); *p++ = ':'; put(fields[4], 2); *p++ = ':'; put(fields[5], 2); *p++ = '.';
  put(fields[6], 3); *p++ = 'Z'; *p = '\0';
}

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
  if (!line_.Append(stamp, 24) || !line_.AppendByte('\t') ||
      !AppendUtf8(line_, entry.detail, entry.detailLength, Escaping::kLineField) || !line_.AppendByte('\t') ||
      !AppendUtf8(line_, entry.payload, entry.payloadLength, Escaping::kLineField) || !line_.Append("\r\n", 2)) {
    ++counters.refused;
    return E_OUTOFMEMORY;
  }
  // A handle that went bad (the volume went away, say) is reopened once before giving up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    HRESULT hr = file_.valid() ? S_OK : Open();
    if (SUCCEEDED(hr)) {
      DWORD written = 0;
      if (WriteFile(file_.get(), line_.data(), line_.size(), &written, nullptr) && written == line_.size()) {
        ++counters.delivered;
        return S_OK;
      }
      hr = LastErrorOrFail();
      file_.reset();
    }
    if (attempt == 1) {
      ++counters.refused;
      return hr;
    }
  }
  return E_UNEXPECTED;
}
