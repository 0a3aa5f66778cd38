#include "numerics/ranks.hpp"

#include <utility>
#include <vector>

namespace korvane::numerics {

void quickrank(int low, int high, double* values, int* index) {
  int i = low, j = high;
  const double pivot = values[(low + high) / 2];
  while (i <= j) {
    // The pivot (and, after the first exchange, the entries just exchanged) stop both
    // scans, so neither pointer leaves low..high.
    while (values[i] < pivot) ++i;
    while (values[j] > pivot) --j;
    if (i <= j) {
      std::swap(values[i], values[j]);
      std::swap(index[i], index[j]);
      ++i;
      --j;
    }
  }
  if (low < j) quickrank(low, j, values, index);
  if (i < high) quickrank(i, high, values, index);
}

void quickrankify(double* ranks, const double* values, int count, double* work, int* iwork) {
  if (count <= 0) return;
  for (int k = 0; k < count; ++k) {
    work[k] = values[k];
    iwork[k] = k;
  }
  quickrank(0, count - 1, work, iwork);
  int h = 0;
  while (h < count) {
    int v = h;
    while (v + 1 < count && work[v + 1] == work[h]) ++v;
    // Positions h..v (0-based) hold ranks h+1..v+1; each tie gets their mean.
    const double r = static_cast<double>((h + 1) + (v + 1)) / 2.0;
    for (int k = h; k <= v; ++k) ranks[iwork[k]] = r;
    h = v + 1;
  }
}

void quickrankify(double* ranks, const double* values, int count) {
  if (count <= 0) return;
  std::vector<double> work(static_cast<std::size_t>(count));
  std::vector<int> iwork(static_cast<std::size_t>(count));
  quickrankify(ranks, values, count, work.data(), iwork.data());
}

}  // namespace korvane::numerics
