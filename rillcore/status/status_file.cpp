#include "rillcore/status/status_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/unique_handle.h"
#include "rillcore/text/timestamp.h"

namespace jotrelay {

namespace {

// Section names are read in one piece, so the buffer grows until they fit; beyond this the file
// is not one this library wrote.
constexpr DWORD kMaxNamesBytes = 32 * 1024 * 1024;

ULONGLONG ParseCount(const char* text) { return _strtoui64(text, nullptr, 10); }

ULONGLONG ReadCount(const char* section, const char* key, const char* path) {
  char value[32];
  GetPrivateProfileStringA(section, key, "0", value, sizeof(value), path);
  return ParseCount(value);
}

void ReadCounters(const char* section, const char* path, SinkCounters& counters) {
  for (const CounterField& field : kCounterFields) counters.*field.counter = ReadCount(section, field.key, path);
}

}  // namespace

void StatusFile::Load(StatusReader& reader) const {
  ByteBuffer names;
  DWORD length = 0;
  for (DWORD capacity = 64 * 1024; capacity <= kMaxNamesBytes; capacity *= 2) {
    names.clear();
    if (!names.Reserve(capacity)) return;
    length = GetPrivateProfileSectionNamesA(names.mutable_data(), capacity, path_);
    // A list that did not fit comes back cut, two characters short of the buffer.
    if (length + 2 < capacity) break;
  }
  if (length == 0) return;
  for (const char* section = names.data(); *section != '\0'; section += strlen(section) + 1) {
    if (strcmp(section, "unrouted") == 0) {
      reader.Unrouted(ReadCount(section, "refused", path_));
    } else if (strcmp(section, "server") == 0) {
      reader.Server(ReadCount(section, "refused-submissions", path_), ReadCount(section, "replayed", path_));
    } else if (strcmp(section, "folded") == 0) {
      SinkCounters counters;
      ReadCounters(section, path_, counters);
      reader.Folded(ReadCount(section, "names", path_), counters);
    } else if (strncmp(section, "sink:", 5) == 0) {
      char type[8];
      char target[MAX_PATH * 2];
      GetPrivateProfileStringA(section, "type", "", type, sizeof(type), path_);
      GetPrivateProfileStringA(section, "target", "", target, sizeof(target), path_);
      SinkCounters counters;
      ReadCounters(section, path_, counters);
      if (!reader.Sink(section + 5, type, target, counters, ReadCount(section, "pending", path_))) return;
    }
  }
}

bool StatusText::Line(const char* key, ULONGLONG value) {
  char line[64];
  const int length = snprintf(line, sizeof(line), "%s=%llu\r\n", key, static_cast<unsigned long long>(value));
  return text_.Append(line, static_cast<DWORD>(length));
}

// "key=text": findings in words, which hold no line break.
bool StatusText::TextLine(const char* key, const char* value) {
  if (value[0] == '\0') return true;
  return text_.Append(key) && text_.AppendByte('=') && text_.Append(value) && text_.Append("\r\n");
}

bool StatusText::Counters(const SinkCounters& counters) {
  for (const CounterField& field : kCounterFields) {
    if (!Line(field.key, counters.*field.counter)) return false;
  }
  return true;
}

bool StatusText::Begin(const char* configuration, const char* loadedAt, const char* rejectedAt, const char* error,
                       const char* warnings, ULONGLONG unroutedRefused, ULONGLONG refusedSubmissions,
                       ULONGLONG replayed) {
  char line[MAX_PATH * 3];
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  char stamp[25];
  FormatTimestamp(now, stamp);
  snprintf(line, sizeof(line),
           "; rillcore delivery counters, added up across server runs since this file was made.\r\n"
           "; Rewritten at most once a second while entries flow, and when the library unloads.\r\n"
           "[rillcore]\r\nupdated=%s\r\nprocess=%lu\r\nconfiguration=%s\r\n",
           stamp, GetCurrentProcessId(), configuration);
  return text_.Append(line) && TextLine("configuration-loaded", loadedAt) &&
         TextLine("configuration-rejected", rejectedAt) && TextLine("error", error) && TextLine("warning", warnings) &&
         text_.Append("[unrouted]\r\n") && Line("refused", unroutedRefused) && text_.Append("[server]\r\n") &&
         Line("refused-submissions", refusedSubmissions) && Line("replayed", replayed);
}

bool StatusText::Folded(ULONGLONG names, const SinkCounters& counters) {
  return text_.Append("[folded]\r\n") && Line("names", names) && Counters(counters);
}

bool StatusText::Sink(const char* name, const char* type, const char* target, const char* error,
                      const char* warning, const SinkCounters& counters, ULONGLONG pending) {
  char line[MAX_PATH * 3];
  snprintf(line, sizeof(line), "[sink:%s]\r\ntype=%s\r\ntarget=%s\r\n", name, type, target);
  return text_.Append(line) && TextLine("error", error) && TextLine("warning", warning) && Counters(counters) &&
         Line("pending", pending);
}

// Where the folder lets us change the file but not add one (a data folder whose users may modify
// only the files the installer made), the file is rewritten in place instead.
bool StatusFile::Replace(const StatusText& status) {
  const ByteBuffer& text = status.bytes();
  char scratch[MAX_PATH * 2 + 16];
  snprintf(scratch, sizeof(scratch), "%s.%lu.tmp", path_, GetCurrentProcessId());
  bool replaced = false;
  OwnedFile file(CreateFileA(scratch, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.valid()) {
    DWORD written = 0;
    const bool complete = WriteFile(file.get(), text.data(), text.size(), &written, nullptr) && written == text.size();
    file.reset();
    replaced = complete && MoveFileExA(scratch, path_, MOVEFILE_REPLACE_EXISTING);
    if (!replaced) {
      DeleteFileA(scratch);
      if (GetLastError() != ERROR_ACCESS_DENIED) return false;
    }
  } else if (GetLastError() != ERROR_ACCESS_DENIED) {
    return false;
  }
  if (!replaced) {
    OwnedFile inPlace(
        CreateFileA(path_, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!inPlace.valid()) return false;
    DWORD written = 0;
    if (!WriteFile(inPlace.get(), text.data(), text.size(), &written, nullptr) || written != text.size() ||
        !SetEndOfFile(inPlace.get())) {
      return false;
    }
  }
  dirty_ = false;
  tick_ = GetTickCount();
  written_ = true;
  return true;
}

}  // namespace jotrelay
