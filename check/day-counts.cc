#include "check/day-counts.h"

#include <algorithm>

namespace trv::check {

size_t DayCounts::Slot(int64_t day) {
  int64_t slot = day % kChartDays;
  return static_cast<size_t>(slot < 0 ? slot + kChartDays : slot);
}

void DayCounts::Add(int64_t day) {
  if (!any_) {
    any_ = true;
    first_ = last_ = day;
  } else if (day > last_) {
    // The window moves on: the days it passes over had no document yet.
    int64_t passed = std::min<int64_t>(day - last_, kChartDays);
    for (int64_t d = day - passed + 1; d <= day; ++d) counts_[Slot(d)] = 0;
    last_ = day;
  }
  first_ = std::min(first_, day);
  if (day <= last_ - kChartDays) return;  // before the window, which only moves on
  uint32_t& n = counts_[Slot(day)];
  if (n < UINT32_MAX) ++n;
}

uint32_t DayCounts::at(int i) const { return counts_[Slot(window_start() + i)]; }

}  // namespace trv::check
