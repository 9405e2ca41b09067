// Pruning a whole matrix on many threads: the work units, their order, the
// progress and the stop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velk::detail {
struct PruneKernels;
}

namespace velk::host {

// A block of links (see prune_link_block): the links (i, j), i < j, with
// i0 <= i < i0 + rows and j0 <= j < j0 + cols, nodes from 1.
struct LinkBlock {
  std::int64_t i0;
  std::int64_t j0;
  std::uint64_t links;
};

// The blocks that tile the links of a matrix of order n, the largest first
// (ties in the order of i0, then j0), so that the last units handed out are
// the small ones and the threads finish together.
std::vector<LinkBlock> link_blocks(std::int64_t n);

// A span of links (see prune_link_span): the links (i, j), i < j, with
// i0 <= i < i0 + detail::kBandRows and j0 <= j < j0 + cols, nodes from 1.
struct LinkSpan {
  std::int64_t i0;
  std::int64_t j0;
  std::int64_t cols;
  std::uint64_t links;
};

// The spans of the widest kind that tile the links of a matrix of order n,
// the largest first (ties in the order of i0, then j0). Shares of the work
// split across processes are taken from this list.
std::vector<LinkSpan> link_spans(std::int64_t n);

// The spans cut for `threads` threads that take them in order: a span is cut
// into narrower ones (of whole link blocks' columns, at least) where it holds
// more than a share of the links of the spans from it on that `threads`
// threads can still even out, so that the last units handed out are small
// and the threads end together. The result tiles the same links, the largest
// first; with one thread it is `spans`.
std::vector<LinkSpan> spans_for_threads(std::vector<LinkSpan> spans, unsigned threads);

// Triplets of a matrix of order n, n(n-1)(n-2)/6 (saturated at 2^64 - 1).
std::uint64_t matrix_triplets(std::int64_t n) noexcept;

// Called on the calling thread, about every 100 ms and once at the end with
// done == total; returns true to stop the call.
using ProgressFn = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// A share of the work, for work split across processes: the units u with
// u % parts == part. Shares of one matrix together make up the whole.
struct WorkShare {
  std::uint32_t part = 0;
  std::uint32_t parts = 1;
};

enum class PruneStatus { kDone, kStopped };

struct PruneFacts {
  std::uint64_t triplets = 0;  // of the whole matrix
  unsigned threads_asked = 0;
  unsigned threads_started = 0;
  int thread_error = 0;
  bool linkwise = false;
};

// Prunes adj as velk_ does over the first nodes 1 .. n - 2 with `kernels`,
// on up to `threads` threads (one per work unit at most), deciding the units
// of `share` only. Results are the same bits for every thread count and, once
// every share has run, for every split into shares. Throws std::bad_alloc
// when its bookkeeping cannot be allocated, before anything is written.
PruneStatus prune_matrix(const detail::PruneKernels& kernels, const float* cor, float* adj,
                         std::int32_t n, std::int32_t rule, unsigned threads,
                         const ProgressFn& progress, PruneFacts& facts, WorkShare share = {});

// Prunes adj as one velk_ call over the first nodes xlist[0 .. nx - 1] (from
// 1; any order, repeats and entries outside 1 .. n - 2 allowed, as velk_
// takes them) does, on up to `threads` threads: the whole list 1 .. n - 2 as
// prune_matrix does, any other list cut into pieces (cut_list_for_threads)
// that velk_'s driver takes one by one. The same bits for every thread
// count. Throws std::bad_alloc before anything is written when its
// bookkeeping cannot be allocated.
PruneStatus prune_list(const detail::PruneKernels& kernels, const float* cor, float* adj,
                       std::int32_t n, const std::int32_t* xlist, std::size_t nx, std::int32_t rule,
                       unsigned threads, const ProgressFn& progress, PruneFacts& facts);

// The pruning kernels this process runs ("avx2", "portable"): the best of
// those compiled in that the processor and the system support, as velk_
// chooses them; and every kernel set compiled in, portable first.
const char* kernel_name() noexcept;
std::vector<std::string> compiled_kernels();

// prune_matrix with the kernels velk_ runs in this process.
PruneStatus prune_matrix(const float* cor, float* adj, std::int32_t n, std::int32_t rule,
                         unsigned threads, const ProgressFn& progress, PruneFacts& facts,
                         WorkShare share = {});

}  // namespace velk::host
