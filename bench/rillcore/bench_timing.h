// What the delivery library's benchmarks share: seconds since a performance-counter reading,
// the median of a set of figures (the upper one of an even count), and the figures of rounds
// taken by turns.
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

// Rounds taken by turns, each a rate beside the rate it is measured against: a busy machine slows
// both sides of a round alike, so the rounds' own ratios are the figure, with their range.
struct RoundFigures {
  std::vector<double> rates, baseRates, ratios;

  void Add(double rate, double baseRate) {
    rates.push_back(rate);
    baseRates.push_back(baseRate);
    ratios.push_back(rate / baseRate);
  }
  double Lowest() const { return *std::min_element(ratios.begin(), ratios.end()); }
  double Highest() const { return *std::max_element(ratios.begin(), ratios.end()); }
};
