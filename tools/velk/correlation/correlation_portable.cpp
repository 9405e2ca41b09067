// The definition of the correlation kernel: plain C++, one std::fma per
// product, each lane sum in double, steps in ascending order. The vector
// kernels must produce exactly these doubles.
#include <cmath>

#include "correlation_kernels.h"
#include "standardised_dot.h"

namespace velk::cli::portable {
namespace {

// Assumes: panels packed as described in correlation_kernels.h with `steps`
// steps, 1 <= steps <= kStepsPerPass; writes only acc.
void accumulate_block(const double* a, const double* b, std::size_t steps, double* acc) noexcept {
  constexpr std::size_t kA = kTileRows * kCorrelationLanes;  // doubles of an a step
  constexpr std::size_t kB = kTileCols * kCorrelationLanes;  // doubles of a b step
  for (std::size_t h = 0; h < kTileGroupsB; ++h) {
    const double* bh = b + h * steps * kB;
    for (std::size_t g = 0; g < kTileGroupsA; ++g) {
      const double* ag = a + g * steps * kA;
      double* t = acc + (g * kTileGroupsB + h) * kTileRows * kTileCols * kCorrelationLanes;
      for (std::size_t k = 0; k < steps; ++k) {
        for (std::size_t r = 0; r < kTileRows; ++r) {
          for (std::size_t c = 0; c < kTileCols; ++c) {
            double* s = t + (r * kTileCols + c) * kCorrelationLanes;
            for (std::size_t l = 0; l < kCorrelationLanes; ++l) {
              s[l] = std::fma(ag[k * kA + r * kCorrelationLanes + l],
                              bh[k * kB + c * kCorrelationLanes + l], s[l]);
            }
          }
        }
      }
    }
  }
}

double pair_dot(const double* a, const double* b, std::size_t m) noexcept {
  return standardised_dot(a, b, m);
}

}  // namespace

const CorrelationKernels kCorrelationKernels{"portable", accumulate_block, pair_dot};

}  // namespace velk::cli::portable
