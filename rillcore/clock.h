// The time an entry reached the library. The system time is read from the platform once a
// second and carried forward with the tick count in between: the same millisecond resolution as
// the system clock itself, without a call into the platform's time service for every entry.
// Guarded by the library's lock.
#pragma once

#include <windows.h>

namespace jotrelay {

class Clock {
 public:
  FILETIME Now();

 private:
  FILETIME base_ = {};  // system time read at baseTick_
  DWORD baseTick_ = 0;
  bool set_ = false;
};

}  // namespace jotrelay
