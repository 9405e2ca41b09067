// The Benjamini-Hochberg q-values of the earlier binned passes, for tests.
#pragma once

#include "significance.h"

namespace velk::significance::reference {

// benjamini_hochberg() as it was computed before: p for every pair of every
// bin the bins' bounds leave open.
QValues benjamini_hochberg(const PairSource& source, std::uint64_t observations,
                           const std::vector<double>& abs_r, double fdr_level,
                           std::size_t memory_budget);

}  // namespace velk::significance::reference
