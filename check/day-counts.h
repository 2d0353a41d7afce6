// The journal's documents per day over the last days of its period: a
// window of kChartDays calendar days that ends on the newest document's
// date, filled in one pass over the entries in any order and holding no
// more than the window itself, however many documents and days there are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace trv::check {

// How many days the window holds.
inline constexpr int kChartDays = 90;

class DayCounts {
 public:
  // Counts one document on `day` (days since 1970-01-01 of the date its
  // entry shows).
  void Add(int64_t day);

  // True when no document was counted: the days below mean nothing.
  bool empty() const { return !any_; }
  // The newest document's day, on which the window ends.
  int64_t last_day() const { return last_; }
  // The oldest document's day: the period's start, which may lie before
  // the window.
  int64_t first_day() const { return first_; }
  // The window's first day.
  int64_t window_start() const { return last_ - (kChartDays - 1); }
  // The documents on the window's day `i` (0 to kChartDays - 1).
  uint32_t at(int i) const;

 private:
  static size_t Slot(int64_t day);

  bool any_ = false;
  int64_t first_ = 0, last_ = 0;
  std::array<uint32_t, kChartDays> counts_{};  // day d in slot d mod kChartDays
};

}  // namespace trv::check
