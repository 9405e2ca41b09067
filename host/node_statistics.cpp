// Node statistics on many threads: the stages of local clustering's
// flag-matrix path (summaries/localcc_stages.h), each split into work units
// that write disjoint words and entries, one stage after the other.
#include "node_statistics.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/matrix.h"
#include "dispatch/kernels.h"
#include "summaries/localcc_kernels.h"
#include "summaries/localcc_nodes.h"
#include "summaries/localcc_stages.h"

namespace velk::host {

namespace {

using detail::kLccLanes;

// Ranges of words that the sparse nodes' sums are split into, per thread.
// Each range reads every column that has one of its nodes as a neighbour
// (on a pruned network of mean degree 316 at n = 4000, each range beyond the
// first added about 2 % of local clustering's time on one thread), and two
// per thread let the queue even out the ends. Splitting by lane instead
// (rows b mod 16) cost as much per unit. Chosen with bench_summaries
// (NodeStatistics).
constexpr std::size_t kScatterRangesPerThread = 2;

// A unit of the sums: a range of words of sparse nodes, or one dense group
// (w1 = 0), with the cost that orders the queue.
struct SumUnit {
  std::int64_t w0;
  std::int64_t w1;
  double cost;
};

// Keeps the stage with a thread that could not start, else the most threads.
void note(ThreadsStarted& all, const ThreadsStarted& stage) {
  if (all.error != 0) return;
  if (stage.error != 0 || stage.threads > all.threads) all = stage;
}

// The units of the sums that are not counts: the sparse nodes' words cut
// into ranges of about equal additions (the square of each node's degree),
// and every group with dense nodes, the costliest first.
std::vector<SumUnit> sum_units(std::int64_t n, const std::int32_t* degree,
                               const std::uint64_t* dense, const std::uint64_t* sparse,
                               unsigned threads) {
  const std::int64_t words = detail::lcc_words(n);
  std::vector<double> cost(static_cast<std::size_t>(words), 0.0);
  std::vector<SumUnit> units;
  double total = 0.0;
  for (std::int64_t w = 0; w < words; ++w) {
    double group = 0.0;
    for (std::int64_t t = 0; t < 64 && 64 * w + t < n; ++t) {
      const auto k = static_cast<double>(degree[64 * w + t]);
      if ((sparse[w] >> t) & 1) cost[static_cast<std::size_t>(w)] += k * k;
      // A dense node adds a masked run of every neighbour's column: n / 4
      // vector additions per neighbour.
      if ((dense[w] >> t) & 1) group += k * static_cast<double>(n) / 4.0;
    }
    if (dense[w] != 0) units.push_back({w, 0, group});
    total += cost[static_cast<std::size_t>(w)];
  }
  if (total > 0.0) {
    const std::size_t ranges = std::min<std::size_t>(
        static_cast<std::size_t>(words), threads > 1 ? threads * kScatterRangesPerThread : 1);
    const double share = total / static_cast<double>(ranges);
    double sum = 0.0;
    double range = 0.0;
    std::size_t made = 0;
    std::int64_t w0 = 0;
    for (std::int64_t w = 0; w < words; ++w) {
      sum += cost[static_cast<std::size_t>(w)];
      range += cost[static_cast<std::size_t>(w)];
      const bool cut = sum >= share * static_cast<double>(made + 1) || w + 1 == words;
      if (cut && range > 0.0) {
        units.push_back({w0, w + 1, range});
        ++made;
        w0 = w + 1;
        range = 0.0;
      }
    }
  }
  std::stable_sort(units.begin(), units.end(),
                   [](const SumUnit& a, const SumUnit& b) { return a.cost > b.cost; });
  return units;
}

}  // namespace

ThreadsStarted node_statistics(const detail::LocalccKernels& kernels, const float* adj,
                               std::int32_t order, bool weighted, unsigned threads, float* cc,
                               float* sumw, std::int32_t* degree) {
  const std::int64_t n = detail::order_of(order);
  ThreadsStarted started;
  if (n == 0) return started;
  const std::int64_t words = detail::lcc_words(n);
  const auto cells = static_cast<std::size_t>(n * words);
  const auto word_count = static_cast<std::size_t>(words);
  // F with the two node sets after it; without weights C stays beside it,
  // with weights the lane sums of the sparse nodes.
  const std::unique_ptr<std::uint64_t[]> f(new std::uint64_t[cells + 2 * word_count]);
  const std::unique_ptr<std::uint64_t[]> c(weighted ? nullptr : new std::uint64_t[cells]);
  const std::unique_ptr<double[]> lanes(
      weighted ? new double[static_cast<std::size_t>(n * kLccLanes)] : nullptr);
  std::uint64_t* dense = f.get() + cells;
  std::uint64_t* sparse = dense + words;
  std::vector<char> flags(word_count);  // per unit: binary, then symmetric

  // C by columns, 64 at a time; without weights it is copied aside.
  note(started, run_queue(threads, word_count, [&](std::size_t u) {
         const auto w = static_cast<std::int64_t>(u);
         const std::int64_t y1 = std::min(64 * w + 64, n);
         flags[u] = detail::lcc_column_masks(kernels, adj, n, 64 * w, y1, f.get()) ? 1 : 0;
         if (c != nullptr) {
           const auto first = static_cast<std::size_t>(64 * w * words);
           std::memcpy(c.get() + first, f.get() + first,
                       static_cast<std::size_t>((y1 - 64 * w) * words) * sizeof(std::uint64_t));
         }
       }));
  const bool binary = std::all_of(flags.begin(), flags.end(), [](char b) { return b != 0; });
  // F = C | C^T by tile rows, the longest (u = 0) first.
  note(started, run_queue(threads, word_count, [&](std::size_t u) {
         flags[u] = detail::lcc_symmetrise_tiles(f.get(), n, static_cast<std::int64_t>(u)) ? 1 : 0;
       }));
  const bool symmetric = std::all_of(flags.begin(), flags.end(), [](char b) { return b != 0; });
  note(started, run_queue(threads, word_count, [&](std::size_t u) {
         const auto w = static_cast<std::int64_t>(u);
         detail::lcc_degrees(f.get(), n, w, w + 1, degree, dense, sparse);
       }));
  if (!weighted || (binary && symmetric)) {
    // Counts of the 0/1 pattern: C, which is F when the pattern is symmetric
    // (the smaller working set then).
    if (symmetric) {
      // Each linked pair counted once for both ends, a group of 64 rows at a
      // time: on bladder's pruned network (22,283 nodes, 55 million links,
      // 15 threads) the node table took 0.76 s instead of 5.8 s when each
      // node's pairs were counted apart.
      // The counts are exact integers, so the order of the additions into
      // acc does not matter. The lowest groups cost most and go first.
      const std::unique_ptr<std::int64_t[]> own(new std::int64_t[word_count * 64]);
      const std::unique_ptr<std::int64_t[]> acc(new std::int64_t[static_cast<std::size_t>(n)]());
      note(started, run_queue(threads, word_count, [&](std::size_t u) {
             kernels.binary_count_group(n, words, f.get(), static_cast<std::int64_t>(u),
                                        own.get() + 64 * u, acc.get());
           }));
      for (std::int64_t x = 0; x < n; ++x) {
        if (degree[x] > 1) {
          const std::int64_t count =
              own[static_cast<std::size_t>(x)] + acc[static_cast<std::size_t>(x)];
          sumw[x] = static_cast<float>(static_cast<double>(count));
        }
      }
    } else {
      note(started, run_queue(threads, word_count, [&](std::size_t u) {
             const auto w = static_cast<std::int64_t>(u);
             detail::lcc_binary_sums(kernels, f.get(), c.get(), n, w, w + 1, degree, sumw);
           }));
    }
  } else {
    const std::vector<SumUnit> units = sum_units(n, degree, dense, sparse, threads);
    note(started, run_queue(threads, units.size(), [&](std::size_t u) {
           const SumUnit& s = units[u];
           if (s.w1 == 0) {
             detail::lcc_dense_sums(kernels, adj, n, f.get(), dense, s.w0, sumw);
           } else {
             detail::lcc_sparse_sums(kernels, adj, n, f.get(), sparse, s.w0, s.w1, lanes.get(),
                                     sumw);
           }
         }));
  }
  detail::write_coefficients(n, cc, sumw, degree);
  return started;
}

ThreadsStarted node_statistics(const float* adj, std::int32_t n, bool weighted, unsigned threads,
                               float* cc, float* sumw, std::int32_t* degree) {
  return node_statistics(detail::localcc_kernels(), adj, n, weighted, threads, cc, sumw, degree);
}

}  // namespace velk::host
