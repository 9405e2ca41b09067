// libvelk_significance: the velk tool's p-values and Benjamini-Hochberg
// q-values behind a C interface, for the Python package (velk.significance()
// and prune(fdr=)), which thus keeps exactly the links the tool keeps. The
// library itself (libVELK) stays free of statistics.
#include <cstddef>
#include <cstdint>

#include "significance.h"

#define VELK_SIGNIFICANCE_EXPORT extern "C" __attribute__((visibility("default")))

// p[k] = two-sided p-value of cor[k] over m observations, for k < count.
VELK_SIGNIFICANCE_EXPORT void velk_significance_p(const float* cor, std::int64_t count,
                                                  std::int64_t m, double* p) noexcept {
  for (std::int64_t k = 0; k < count; ++k) {
    p[k] =
        velk::significance::two_sided_p(static_cast<double>(cor[k]), static_cast<std::uint64_t>(m));
  }
}

// q-values over all pairs of the n x n column-major matrix cor (its cells
// above the diagonal) of the `count` values |r| in abs_r; with level > 0, the
// smallest |r| of a pair with q <= level and the number of such pairs.
// Returns 0, or -1 when memory ran out.
VELK_SIGNIFICANCE_EXPORT int velk_significance_q(const float* cor, std::int64_t n, std::int64_t m,
                                                 const double* abs_r, std::int64_t count,
                                                 double level, double* q, double* threshold,
                                                 std::uint64_t* within) noexcept {
  try {
    velk::significance::PairSource source;
    source.cor = cor;
    source.n = static_cast<std::size_t>(n);
    const std::vector<double> wanted(abs_r, abs_r + count);
    const auto cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    const std::size_t budget =
        cells / 2 > (std::size_t{1} << 24) ? cells / 2 : std::size_t{1} << 24;
    const velk::significance::QValues result = velk::significance::benjamini_hochberg(
        source, static_cast<std::uint64_t>(m), wanted, level, budget);
    for (std::int64_t k = 0; k < count; ++k) q[k] = result.q[static_cast<std::size_t>(k)];
    *threshold = result.abs_r_threshold;
    *within = result.pairs_within;
    return 0;
  } catch (...) {
    return -1;
  }
}
