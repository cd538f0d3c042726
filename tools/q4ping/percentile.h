// q4ping's latency figures: a percentile of the sorted round trips.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace q4ping {

// The sample at rank p (0..1) of `sorted`, the rank rounded to the nearest
// sample. Rounded with lround: adding 0.5 and cutting would take the sample
// above where the rank falls just short of a half (0.49999999999999994
// + 0.5 is 1.0 in doubles).
inline uint32_t percentile(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  long rank = std::lround(p * static_cast<double>(sorted.size() - 1));
  size_t i = rank < 0 ? 0 : static_cast<size_t>(rank);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace q4ping
