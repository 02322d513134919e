#include "rillcore/text/timestamp.h"

#include <string.h>

namespace jotrelay {

// The date and time up to the second are formatted once per second and reused, since entries
// come far faster than that.
void FormatTimestamp(const FILETIME& time, char (&text)[25]) {
  static ULONGLONG cachedStart = 0;  // the cached second, in 100 ns units; 0 before the first
  static char cachedPrefix[20];       // YYYY-MM-DDThh:mm:ss
  const ULONGLONG ticks = (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  auto put = [](char* p, unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  // Within the cached second the arithmetic stays in 32 bits (64-bit division is a library call
  // on this target).
  if (cachedStart == 0 || ticks < cachedStart || ticks - cachedStart >= 10000000) {
    SYSTEMTIME t = {};
    FileTimeToSystemTime(&time, &t);
    memcpy(cachedPrefix, "0000-00-00T00:00:00", 20);
    put(cachedPrefix, t.wYear, 4);
    put(cachedPrefix + 5, t.wMonth, 2);
    put(cachedPrefix + 8, t.wDay, 2);
    put(cachedPrefix + 11, t.wHour, 2);
    put(cachedPrefix + 14, t.wMinute, 2);
    put(cachedPrefix + 17, t.wSecond, 2);
    cachedStart = ticks - ticks % 10000000;
  }
  const unsigned milliseconds = static_cast<unsigned>(ticks - cachedStart) / 10000;
  memcpy(text, cachedPrefix, 19);
  text[19] = '.';
  put(text + 20, milliseconds, 3);
  text[23] = 'Z';
  text[24] = '\0';
}

void StampNow(char (&text)[25]) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  FormatTimestamp(now, text);
}

}  // namespace jotrelay
