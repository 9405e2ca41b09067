/*
 * Draws from a single generator state, first the factors of the groups and then the noise row by
 * row, so reordering the draws changes the text a seed gives.
 */
#include "random_table.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace velk::test {

std::string random_table(std::size_t n, std::size_t m, std::uint64_t seed, std::size_t groups,
                         char sep, bool with_ties) {
  std::uint64_t state = seed;
  auto uniform = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits fill a double's precision; the added half keeps the result above 0, so the
    // logarithm in `normal` stays finite.
    return (static_cast<double>(state >> 11) + 0.5) * 0x1.0p-53;
  };
  auto normal = [&] {
    return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307 * uniform());
  };
  std::vector<double> factors(groups * m);
  for (double& f : factors) f = normal();
  std::string text = "gene";
  char buf[48];
  for (std::size_t o = 0; o < m; ++o) {
    std::snprintf(buf, sizeof buf, "%cs%zu", sep, o + 1);
    text += buf;
  }
  text += '\n';
  for (std::size_t v = 0; v < n; ++v) {
    std::snprintf(buf, sizeof buf, "v%zu", v + 1);
    text += buf;
    for (std::size_t o = 0; o < m; ++o) {
      // With 3 groups, v = 4 reads factor row 1, as v = 1 does; `groups` must not be 0.
      const double x = 0.8 * factors[(v % groups) * m + o] + normal();
      std::snprintf(buf, sizeof buf, with_ties ? "%c%.0f" : "%c%.5f", sep, with_ties ? 2.0 * x : x);
      text += buf;
    }
    text += '\n';
  }
  return text;
}

}  // namespace velk::test
