// The hot loop of `select auto`: whether a third node of a range screens a
// link out. One portable definition, and an AVX2 copy that gives the same
// answer on every input (each step below is the portable expression it
// computes, in double, without fused multiply-add).
#pragma once

#include <cstddef>

namespace velk::selection {

// Assumes: ci and cj point at the first of `count` floats each (no alignment
// asked), the entries of the third nodes of one range (i and j left out).
// Returns whether some k has
//   den = (1 - a a)(1 - b b) > 0  and  num = (rij - a b)^2 < screen den,
// with a = ci[k], b = cj[k] in double; a NaN makes both false.
using ScreenFn = bool (*)(const float* ci, const float* cj, std::size_t count, double rij,
                          double screen);

namespace portable {
bool screened(const float* ci, const float* cj, std::size_t count, double rij, double screen);
}
namespace avx2 {
bool screened(const float* ci, const float* cj, std::size_t count, double rij, double screen);
}

// The kernel for `isa` ("portable", "avx2") when it is compiled in and this
// processor runs it, else nullptr; and the best one, chosen once.
ScreenFn screen_kernel_for(const char* isa) noexcept;
ScreenFn screen_kernel() noexcept;

}  // namespace velk::selection
