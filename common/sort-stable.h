// A stable sort for sequences that mostly come in order, as an archive's
// directory does: only what follows the longest sorted front is sorted,
// then merged into it.
#pragma once

#include <algorithm>
#include <vector>

namespace trv {

// Sorts *v by `less`, keeping the order of equal elements.
template <typename T, typename Less>
void SortStable(std::vector<T>* v, Less less) {
  auto run = std::is_sorted_until(v->begin(), v->end(), less);
  if (run == v->end()) return;
  std::stable_sort(run, v->end(), less);
  std::inplace_merge(v->begin(), run, v->end(), less);
}

}  // namespace trv
