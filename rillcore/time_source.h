// Where a file sink reads the time for rotation and retention. The product hands it the clock
// entries are stamped with; tests hand it a time of their own, so that an hour or a day passes
// without waiting for it.
#pragma once

#include <windows.h>

namespace jotrelay {

class TimeSource {
 public:
  // UTC.
  virtual FILETIME Now() = 0;

 protected:
  ~TimeSource() = default;
};

// FILETIME as one number of 100 ns units, and back.
inline ULONGLONG TicksOf(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}
inline FILETIME FileTimeOf(ULONGLONG ticks) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}
constexpr ULONGLONG kTicksPerSecond = 10000000ull;
constexpr ULONGLONG kTicksPerHour = 3600 * kTicksPerSecond;
constexpr ULONGLONG kTicksPerDay = 24 * kTicksPerHour;

}  // namespace jotrelay
