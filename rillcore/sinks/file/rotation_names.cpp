#include "rillcore/sinks/file/rotation_names.h"

#include <stdio.h>
#include <string.h>

#include "rillcore/time_source.h"

namespace jotrelay {

namespace {

bool Copy(char* destination, size_t capacity, const char* source, size_t length) {
  if (length >= capacity) return false;
  memcpy(destination, source, length);
  destination[length] = '\0';
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// `count` digits at `text` as a number; false when any is not a digit.
bool ReadDigits(const char* text, int count, unsigned* value) {
  unsigned number = 0;
  for (int i = 0; i < count; ++i) {
    if (!IsDigit(text[i])) return false;
    number = number * 10 + static_cast<unsigned>(text[i] - '0');
  }
  *value = number;
  return true;
}

}  // namespace

bool SplitLogPath(const char* path, LogPathParts* parts) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/' || (*p == ':' && p == path + 1)) name = p + 1;
  }
  if (*name == '\0') return false;
  const char* dot = strrchr(name, '.');
  // A name that is all extension (".log") keeps it as its stem.
  if (dot == name) dot = nullptr;
  const size_t stemLength = dot != nullptr ? static_cast<size_t>(dot - name) : strlen(name);
  return Copy(parts->folder, sizeof(parts->folder), path, static_cast<size_t>(name - path)) &&
         Copy(parts->stem, sizeof(parts->stem), name, stemLength) &&
         Copy(parts->extension, sizeof(parts->extension), dot != nullptr ? dot : "", dot != nullptr ? strlen(dot) : 0);
}

bool FormatRotatedPath(const LogPathParts& parts, ULONGLONG time, DWORD suffix, char* path, size_t capacity) {
  SYSTEMTIME t = {};
  const FILETIME second = FileTimeOf(time - time % kTicksPerSecond);
  if (!FileTimeToSystemTime(&second, &t)) return false;
  char place[16] = "";
  if (suffix > 1) snprintf(place, sizeof(place), "-%lu", suffix);
  const int length = snprintf(path, capacity, "%s%s.%04u%02u%02u-%02u%02u%02u%s%s", parts.folder, parts.stem, t.wYear,
                              t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, place, parts.extension);
  return length > 0 && static_cast<size_t>(length) < capacity;
}

bool ParseRotatedName(const LogPathParts& parts, const char* fileName, RotatedName* name) {
  const size_t stemLength = strlen(parts.stem);
  if (_strnicmp(fileName, parts.stem, stemLength) != 0) return false;
  const char* p = fileName + stemLength;
  // ".yyyyMMdd-HHmmss"
  unsigned year, month, day, hour, minute, second;
  if (p[0] != '.' || !ReadDigits(p + 1, 4, &year) || !ReadDigits(p + 5, 2, &month) || !ReadDigits(p + 7, 2, &day) ||
      p[9] != '-' || !ReadDigits(p + 10, 2, &hour) || !ReadDigits(p + 12, 2, &minute) ||
      !ReadDigits(p + 14, 2, &second)) {
    return false;
  }
  p += 16;
  DWORD suffix = 1;
  if (*p == '-') {
    ++p;
    if (!IsDigit(*p) || *p == '0') return false;
    ULONGLONG number = 0;
    while (IsDigit(*p)) {
      number = number * 10 + static_cast<unsigned>(*p - '0');
      if (number > 0x7FFFFFFFu) return false;
      ++p;
    }
    if (number < 2) return false;
    suffix = static_cast<DWORD>(number);
  }
  if (_stricmp(p, parts.extension) != 0) return false;
  SYSTEMTIME t = {};
  t.wYear = static_cast<WORD>(year);
  t.wMonth = static_cast<WORD>(month);
  t.wDay = static_cast<WORD>(day);
  t.wHour = static_cast<WORD>(hour);
  t.wMinute = static_cast<WORD>(minute);
  t.wSecond = static_cast<WORD>(second);
  FILETIME time;
  // The platform refuses what is no date ("20261345-256199"); such a name is not ours.
  if (year < 1601 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59 ||
      !SystemTimeToFileTime(&t, &time)) {
    return false;
  }
  SYSTEMTIME back = {};
  if (!FileTimeToSystemTime(&time, &back) || back.wDay != t.wDay || back.wMonth != t.wMonth) return false;
  name->second = TicksOf(time);
  name->suffix = suffix;
  return true;
}

bool IsOlder(const RotatedName& a, const RotatedName& b) {
  return a.second != b.second ? a.second < b.second : a.suffix < b.suffix;
}

DWORD ChooseExpired(const RotatedName* sorted, DWORD count, DWORD keepFiles, DWORD keepDays, ULONGLONG now,
                    bool* expired) {
  DWORD chosen = 0;
  const ULONGLONG maxAge = static_cast<ULONGLONG>(keepDays) * kTicksPerDay;
  for (DWORD i = 0; i < count; ++i) {
    const bool beyondCount = count - i > keepFiles;
    const bool tooOld = keepDays != 0 && now > sorted[i].second && now - sorted[i].second > maxAge;
    expired[i] = beyondCount || tooOld;
    if (expired[i]) ++chosen;
  }
  return chosen;
}

}  // namespace jotrelay
