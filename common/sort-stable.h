// A stable sort for sequences that mostly come in order, as an archive's
// directory or a device's listing does: only what follows the longest sorted
// front is sorted, then merged into it.
#pragma once

#include <algorithm>
#include <vector>

namespace trv {

// Sorts [first, last) by `less`, keeping the order of equal elements.
template <typename It, typename Less>
void SortStable(It first, It last, Less less) {
  It run = std::is_sorted_until(first, last, less);
  if (run == last) return;
  std::stable_sort(run, last, less);
  std::inplace_merge(first, run, last, less);
}

// Sorts *v by `less`, keeping the order of equal elements.
template <typename T, typename Less>
void SortStable(std::vector<T>* v, Less less) {
  SortStable(v->begin(), v->end(), less);
}

}  // namespace trv
