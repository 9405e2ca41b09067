// The hot loop of `select auto`: whether a third node of a range screens a
// link out. One portable definition, and an AVX2 copy that gives the same
// answer on every input (each step below is the portable expression it
// computes, in double, without fused multiply-add).
#pragma once

#include <cstddef>

namespace velk::selection {

// Assumes: ci and cj point at the first of `count` floats each (no alignment
// asked), the entries of the third nodes of one range (i and j left out).
// With a = ci[k], b = cj[k] in double,
//   num = (rij - a b)^2,  den = (1 - a a)(1 - b b),
// each product and difference rounded in that order.
struct SelectionKernels {
  // Whether some k has den > 0 and num < screen den (a NaN makes both false).
  bool (*screened)(const float* ci, const float* cj, std::size_t count, double rij, double screen);
  // min(best, the smallest num / den over the k with den > 0 whose quotient
  // is not NaN); the minimum of a set, so the order of the scan changes no bit.
  double (*smallest)(const float* ci, const float* cj, std::size_t count, double rij, double best);
};

namespace portable {
extern const SelectionKernels kSelectionKernels;
}
namespace avx2 {
extern const SelectionKernels kSelectionKernels;
}

// The kernels for `isa` ("portable", "avx2") when they are compiled in and
// this processor runs them, else nullptr; and the best ones, chosen once.
const SelectionKernels* selection_kernels_for(const char* isa) noexcept;
const SelectionKernels& selection_kernels() noexcept;

}  // namespace velk::selection
