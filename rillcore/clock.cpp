#include "rillcore/clock.h"

namespace jotrelay {

FILETIME Clock::Now() {
  const DWORD tick = GetTickCount();
  if (!set_ || tick - baseTick_ >= 1000) {
    GetSystemTimeAsFileTime(&base_);
    baseTick_ = tick;
    set_ = true;
    return base_;
  }
  ULARGE_INTEGER time;
  time.LowPart = base_.dwLowDateTime;
  time.HighPart = base_.dwHighDateTime;
  time.QuadPart += static_cast<ULONGLONG>(tick - baseTick_) * 10000;
  FILETIME now;
  now.dwLowDateTime = time.LowPart;
  now.dwHighDateTime = time.HighPart;
  return now;
}

}  // namespace jotrelay
