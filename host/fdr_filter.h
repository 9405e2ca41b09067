// The --fdr filter of a pruned network: the links whose Benjamini-Hochberg
// q-value over all pairs exceeds the level are removed.
#pragma once

#include <cstdint>

#include "significance.h"

namespace velk::host {

struct FdrOutcome {
  double abs_r_threshold = 0.0;    // smallest |r| of a pair with q <= level (+inf: none)
  std::uint64_t pairs_within = 0;  // pairs (pruned or not) with q <= level
  std::uint64_t removed = 0;       // links of adj removed
};

// Zeroes both cells of every link of adj (n x n floats, column by column;
// the links are the non-zero cells above the diagonal) whose q-value over
// all n (n - 1) / 2 pairs of source exceeds `level` (0 < level <= 1), with m
// observations behind the correlations (m >= 3). The passes over the pairs
// run on source.run. Throws std::bad_alloc before adj is changed.
FdrOutcome fdr_filter(const significance::PairSource& source, std::uint64_t observations,
                      double level, float* adj);

}  // namespace velk::host
