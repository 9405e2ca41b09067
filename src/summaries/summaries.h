// Network summaries: edge list and local clustering.
#pragma once

#include <cstdint>

namespace velk {

namespace detail {
struct LocalccKernels;
}

// Upper triangle of an order-n matrix as (from, to, weight), row by row, in
// one cache-blocked pass (see edgelist.cpp). No allocation.
void edge_list(const float* cor, std::int32_t n, std::int32_t* from, std::int32_t* to,
               float* weight) noexcept;

// The same list written element by element in output order: the reference
// the blocked pass is tested and benchmarked against
// (edgelist_straightforward.cpp).
void edge_list_straightforward(const float* cor, std::int32_t n, std::int32_t* from,
                               std::int32_t* to, float* weight) noexcept;

// Neighbour counts, neighbour-value sums and local clustering coefficients,
// computed with the given kernels (the exported routine passes the ones
// dispatch/kernels.cpp selects): the flag-matrix path, falling back to the
// list path when its scratch cannot be obtained (localcc_driver.cpp).
//
// Order of the neighbour-value sum. For a node i with neighbours N(i), the
// k^2 values adj(b, a), a and b in N(i), are summed in double in kLccLanes =
// 16 lanes: lane l takes the rows b with (b - 1) mod 16 = l. Each lane is one
// running sum, started at +0.0, that adds its values with a ascending (outer)
// and b ascending (inner). The lanes are then folded pairwise, lane l plus
// lane l + h for h = 8, 4, 2, 1, and lane 0, rounded once to float, is
// sumw(i). Values equal to zero (either sign) may be left out: a lane never
// holds -0.0 (it starts at +0.0, and under round-to-nearest a sum is -0.0
// only when both terms are), so adding a zero leaves it unchanged.
//
// Every path (portable, AVX2, with or without scratch) gives these bits.
void local_clustering(const detail::LocalccKernels& kernels, const float* adj, std::int32_t n,
                      float* cc, float* sumw, std::int32_t* degree) noexcept;

// The same results computed without any scratch memory: the path taken when
// scratch cannot be obtained. O(n^3) in the worst case.
void local_clustering_no_scratch(const float* adj, std::int32_t n, float* cc, float* sumw,
                                 std::int32_t* degree) noexcept;

// The same results with only an n-element neighbour list as scratch: the
// path taken when the neighbour flag matrix cannot be obtained.
void local_clustering_list(const float* adj, std::int32_t n, float* cc, float* sumw,
                           std::int32_t* degree) noexcept;

// The original per-node form: row and column scans for the flags, and the sum
// of adj(v(b), v(a)) in a single double running sum, a outer, b inner. It
// adds the same values in another order, so it agrees bit for bit with the
// routines above whenever every partial sum is exact (for example on 0/1 or
// small-integer matrices). Kept as the benchmark baseline
// (localcc_straightforward.cpp).
void local_clustering_straightforward(const float* adj, std::int32_t n, float* cc, float* sumw,
                                      std::int32_t* degree) noexcept;

}  // namespace velk
