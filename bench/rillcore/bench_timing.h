// What the delivery library's benchmarks share: seconds since a performance-counter reading,
// and the median of a set of figures (the upper one of an even count).
#pragma once

#include <windows.h>

#include <algorithm>
#include <vector>

inline double Seconds(LARGE_INTEGER start) {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(now.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}
