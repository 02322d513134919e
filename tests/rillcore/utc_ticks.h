// A UTC moment as the library counts time (ticks of 100 ns since 1601), for the cases that set
// their own clock or their files' times.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include "rillcore/time_source.h"

inline ULONGLONG TicksAt(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD millisecond = 0) {
  SYSTEMTIME t = {};
  t.wYear = year;
  t.wMonth = month;
  t.wDay = day;
  t.wHour = hour;
  t.wMinute = minute;
  t.wSecond = second;
  t.wMilliseconds = millisecond;
  FILETIME time;
  EXPECT_TRUE(SystemTimeToFileTime(&t, &time));
  return jotrelay::TicksOf(time);
}
