// Node statistics of a network on many threads: degree, neighbour-value sum
// and local clustering coefficient, with localcc_'s results bit for bit.
#pragma once

#include <cstdint>

#include "threads.h"

namespace velk::detail {
struct LocalccKernels;
}

namespace velk::host {

// What local_clustering (localcc_) computes for adj, of order n, column by
// column: degree(x), the number of neighbours of x (nodes y with adj(x, y) or
// adj(y, x) non-zero, NaN counting as non-zero); sumw(x), the sum of the
// cells (b, a) over the ordered pairs of its neighbours in the lane order of
// summaries.h; cc(x) = sumw(x) / (degree(x) (degree(x) - 1)).
//
// weighted: the sums are over adj itself, with the bits localcc_(adj) gives.
// Otherwise over its 0/1 pattern (adj != 0), with the bits localcc_ gives on
// the matrix that holds 1 where adj is non-zero and 0 elsewhere; no such
// matrix is built (the counts come from the flag bits).
//
// sumw(x) of a node with fewer than two neighbours stays as passed, as in
// localcc_; n <= 0 writes nothing. Runs on up to `threads` threads that the
// call starts and joins (the calling thread takes part); the results are the
// same bits for every thread count and kernel table. Scratch: the flag matrix
// of n^2 / 8 bytes, twice that without weights, and 128 n bytes of lane sums
// with weights, allocated before anything is written: throws std::bad_alloc
// when that fails; a symmetric 0/1 pattern's counts take 16 n bytes more. Returns the fewest
// threads that ran in any of its stages.
ThreadsStarted node_statistics(const detail::LocalccKernels& kernels, const float* adj,
                               std::int32_t n, bool weighted, unsigned threads, float* cc,
                               float* sumw, std::int32_t* degree);

// node_statistics with the kernels localcc_ runs in this process.
ThreadsStarted node_statistics(const float* adj, std::int32_t n, bool weighted, unsigned threads,
                               float* cc, float* sumw, std::int32_t* degree);

}  // namespace velk::host
