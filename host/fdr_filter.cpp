/*
 * Gathers the links left in the matrix, has their q-values computed against the whole pair source,
 * and zeroes those above the level.
 */
#include "fdr_filter.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velk::host {

FdrOutcome fdr_filter(const significance::PairSource& source, std::uint64_t observations,
                      double level, float* adj) {
  const std::size_t n = source.n;
  std::vector<std::size_t> links;
  std::vector<double> abs_r;
  for (std::size_t j = 1; j < n; ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      if (adj[j * n + i] == 0.0f) continue;
      // links[l], abs_r[l] and later q.q[l] must refer to the same link, so both lists grow
      // together.
      links.push_back(j * n + i);
      abs_r.push_back(std::fabs(significance::exact_correlation(source, i, j)));
    }
  }
  const std::size_t budget = significance::q_value_budget(n);
  const significance::QValues q =
      significance::benjamini_hochberg(source, observations, abs_r, level, budget);
  FdrOutcome outcome;
  for (std::size_t l = 0; l < links.size(); ++l) {
    if (q.q[l] <= level) continue;
    // Undoes j * n + i, which is unique because i < n: with n = 4, cell 9 gives i = 1, j = 2.
    const std::size_t i = links[l] % n;
    const std::size_t j = links[l] / n;
    adj[j * n + i] = 0.0f;
    adj[i * n + j] = 0.0f;
    ++outcome.removed;
  }
  outcome.abs_r_threshold = q.abs_r_threshold;
  outcome.pairs_within = q.pairs_within;
  return outcome;
}

}  // namespace velk::host
