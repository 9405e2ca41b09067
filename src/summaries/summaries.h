// Network summaries: edge list and local clustering.
#pragma once

#include <cstdint>

namespace velk {

// Upper triangle of an order-n matrix as (from, to, weight), row by row.
void edge_list(const float* cor, std::int32_t n, std::int32_t* from, std::int32_t* to,
               float* weight) noexcept;

// Neighbour counts, neighbour-value sums and local clustering coefficients.
void local_clustering(const float* adj, std::int32_t n, float* cc, float* sumw,
                      std::int32_t* degree) noexcept;

// The same results computed without any scratch memory: the path taken when
// scratch cannot be obtained. O(n^3) in the worst case.
void local_clustering_no_scratch(const float* adj, std::int32_t n, float* cc, float* sumw,
                                 std::int32_t* degree) noexcept;

}  // namespace velk
