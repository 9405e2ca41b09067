#include "blocked_prune.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "common/fp_env.h"
#include "dispatch/kernels.h"
#include "pruning/prune_links_kernels.h"
#include "pruning/prune_rows.h"
#include "summaries/localcc_kernels.h"
#include "summaries/localcc_nodes.h"
#include "summaries/localcc_stages.h"

namespace velk::host {

namespace {

using detail::kLinkCols;
using detail::kLinkRows;
using detail::kMaxLinks;

// A unit of a block pair: the links of rows i0 .. i0 + ni - 1 by columns
// j0 .. j0 + nj - 1 (those with i < j), with flags at flags + u kMaxLinks.
struct PairUnit {
  std::int64_t i0;
  std::int64_t j0;
  int ni;
  int nj;
};

// The units of X x Y, X = x0 .. x1, Y = y0 .. y1 (x0 <= y0; X == Y or X
// below Y), row blocks first, each row's columns ascending: a link's row
// and column lie in one unit, and the units of a row block hold its
// columns in order.
std::vector<PairUnit> pair_units(std::int64_t n, std::int64_t x0, std::int64_t x1, std::int64_t y0,
                                 std::int64_t y1) {
  std::vector<PairUnit> units;
  const bool diagonal = x0 == y0;
  const std::int64_t last_i = std::min(x1, n - 1);
  for (std::int64_t i0 = x0; i0 <= last_i; i0 += kLinkRows) {
    const int ni = static_cast<int>(std::min<std::int64_t>(kLinkRows, last_i - i0 + 1));
    for (std::int64_t j0 = diagonal ? i0 : y0; j0 <= y1; j0 += kLinkCols) {
      const int nj = static_cast<int>(std::min<std::int64_t>(kLinkCols, y1 - j0 + 1));
      units.push_back({i0, j0, ni, nj});
    }
  }
  return units;
}

std::int64_t rounded_block(std::int64_t n, std::int64_t block) noexcept {
  const std::int64_t most =
      std::max<std::int64_t>(kBlockGrain, (n + kBlockGrain - 1) / kBlockGrain * kBlockGrain);
  block = std::max<std::int64_t>(block, kBlockGrain);
  return std::min(most, (block + kBlockGrain - 1) / kBlockGrain * kBlockGrain);
}

std::uint64_t pair_units_bound(std::int64_t block) noexcept {
  const auto rows = static_cast<std::uint64_t>((block + kLinkRows - 1) / kLinkRows);
  const auto cols = static_cast<std::uint64_t>((block + kLinkCols - 1) / kLinkCols) + 1;
  return rows * cols;
}

}  // namespace

std::uint64_t blocked_bytes(std::int64_t n, std::int64_t block, unsigned threads) noexcept {
  const auto un = static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
  const auto ub = static_cast<std::uint64_t>(rounded_block(n, block));
  const std::uint64_t rows = 2 * ub * un * sizeof(float);
  const std::uint64_t flags = pair_units_bound(block) * kMaxLinks;
  const std::uint64_t scratch = std::uint64_t{threads} * detail::kThirdNodes * un * sizeof(float);
  return rows + flags + scratch;
}

std::int64_t block_for_budget(std::int64_t n, unsigned threads, std::uint64_t bytes) noexcept {
  const std::int64_t most = rounded_block(n, n);
  std::int64_t lo = kBlockGrain;
  if (blocked_bytes(n, most, threads) <= bytes) return most;
  std::int64_t hi = most;  // blocked_bytes(hi) > bytes
  while (hi - lo > kBlockGrain) {
    const std::int64_t mid = (lo + hi) / 2 / kBlockGrain * kBlockGrain;
    if (blocked_bytes(n, mid, threads) <= bytes) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::vector<std::uint32_t> block_deal(std::int64_t n, std::int64_t block, std::uint32_t parts) {
  n = std::max<std::int64_t>(n, 0);
  block = rounded_block(n, block);
  parts = std::max(parts, 1u);
  const std::int64_t blocks = (n + block - 1) / block;
  std::vector<std::uint32_t> owner(static_cast<std::size_t>(blocks), 0);
  if (parts == 1) return owner;
  // The work of X: its links to every Y >= X (each decided against n
  // third nodes) and the rows of X and of each Y above it (m products per
  // cell, which the links' n-fold work dwarfs, counted as one link).
  std::vector<std::pair<double, std::int64_t>> cost;
  for (std::int64_t q = 0; q < blocks; ++q) {
    const auto rows = static_cast<double>(std::min(block, n - q * block));
    const auto above = static_cast<double>(n - q * block) - rows;
    const double links = rows * (rows - 1) / 2 + rows * above;
    const double correlated = (above / static_cast<double>(block) + 1) * rows;
    cost.emplace_back(links + correlated, q);
  }
  std::stable_sort(cost.begin(), cost.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<double> load(parts, 0.0);
  for (const auto& [work, q] : cost) {
    const auto least =
        static_cast<std::uint32_t>(std::min_element(load.begin(), load.end()) - load.begin());
    owner[static_cast<std::size_t>(q)] = least;
    load[least] += work;
  }
  return owner;
}

PruneStatus prune_by_blocks(const detail::PruneKernels& kernels, std::int32_t order,
                            std::int32_t rule, std::int64_t block, unsigned threads,
                            const CorrelationRowsFn& rows, const ProgressFn& progress,
                            PruneFacts& facts, KeptNetwork& kept, WorkShare share) {
  const std::int64_t n = std::max<std::int32_t>(order, 0);
  facts = {};
  facts.triplets = matrix_triplets(n);
  facts.threads_started = std::max(threads, 1u);
  facts.threads_asked = std::max(threads, 1u);
  facts.linkwise = true;
  kept = {};
  kept.n = n;
  kept.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
  block = rounded_block(n, block);
  const std::vector<std::uint32_t> owner = block_deal(n, block, share.parts);
  if (progress && progress(0, facts.triplets)) return PruneStatus::kStopped;
  const auto un = static_cast<std::size_t>(n);
  const auto ub = static_cast<std::size_t>(block);
  std::vector<float> xrows(ub * un);
  std::vector<float> yrows(ub * un);
  std::vector<std::uint8_t> flags(pair_units_bound(block) * kMaxLinks);
  const unsigned workers = std::max(threads, 1u);
  std::vector<std::unique_ptr<float[]>> scratch(workers);
  for (auto& s : scratch) s.reset(new float[static_cast<std::size_t>(link_rows_scratch(order))]);
  // The links of each row of X, gathered over the Y in order.
  std::vector<std::vector<std::int32_t>> row_to(ub);
  std::vector<std::vector<float>> row_weight(ub);
  // The links of this share's X blocks.
  std::uint64_t all_links = 0;
  for (std::int64_t x0 = 1; x0 <= n; x0 += block) {
    if (owner[static_cast<std::size_t>((x0 - 1) / block)] != share.part) continue;
    const auto rows_x = static_cast<std::uint64_t>(std::min(block, n - x0 + 1));
    const auto above = static_cast<std::uint64_t>(n - x0 + 1) - rows_x;
    all_links += rows_x * (rows_x - 1) / 2 + rows_x * above;
  }
  std::uint64_t links_done = 0;
  auto triplets_done = [&] {
    if (all_links == 0) return facts.triplets;
    return static_cast<std::uint64_t>(static_cast<double>(facts.triplets) *
                                      static_cast<double>(links_done) /
                                      static_cast<double>(all_links));
  };
  // Two buffers of rows, X's and the last Y block's, which neighbouring
  // pairs share: the Y blocks of an X are taken descending (the diagonal
  // pair last) when the Y rows held are those of the last block, so that the
  // first pair reuses them, and ascending otherwise; an X whose rows are the
  // Y rows held (X + 1 after a descending X) takes them without correlating.
  float* xbuf = xrows.data();
  float* ybuf = yrows.data();
  std::int64_t xheld = -1;  // the blocks whose rows xbuf and ybuf hold
  std::int64_t yheld = -1;
  const std::int64_t blocks = (n + block - 1) / block;
  // ends[r]: the length of row r's links after each pair, in the pairs' order.
  std::vector<std::vector<std::size_t>> ends(ub);
  for (std::int64_t q = 0; q < blocks; ++q) {
    const std::int64_t x0 = 1 + q * block;
    const std::int64_t x1 = std::min(n, x0 + block - 1);
    if (owner[static_cast<std::size_t>(q)] != share.part) {
      for (std::int64_t i = x0; i <= x1; ++i) {
        kept.offsets[static_cast<std::size_t>(i)] = kept.to.size();
      }
      continue;
    }
    if (yheld == q) {
      std::swap(xbuf, ybuf);
      std::swap(xheld, yheld);
    } else if (xheld != q) {
      rows(x0, x1 - x0 + 1, xbuf);
      xheld = q;
    }
    const CorrelationRows xr{xbuf, x0, x1 - x0 + 1};
    for (std::size_t r = 0; r < ub; ++r) {
      row_to[r].clear();
      row_weight[r].clear();
      ends[r].clear();
    }
    const bool descending = yheld == blocks - 1 && q < blocks - 1;
    for (std::int64_t step = 0; step < blocks - q; ++step) {
      const std::int64_t yq = descending ? blocks - 1 - step : q + step;
      const std::int64_t y0 = 1 + yq * block;
      const std::int64_t y1 = std::min(n, y0 + block - 1);
      const bool diagonal = yq == q;
      CorrelationRows yr = xr;
      if (!diagonal) {
        yr = {ybuf, y0, y1 - y0 + 1};
        if (yheld != yq) {
          rows(y0, y1 - y0 + 1, ybuf);
          yheld = yq;
        }
      }
      const std::vector<PairUnit> units = pair_units(n, x0, x1, y0, y1);
      std::fill(flags.begin(),
                flags.begin() + static_cast<std::ptrdiff_t>(units.size()) * kMaxLinks,
                std::uint8_t{0});
      // Each thread takes the next unit, with a scratch of its own.
      std::atomic<std::size_t> next{0};
      const ThreadsStarted started = run_threads(
          static_cast<unsigned>(std::min<std::size_t>(workers, units.size())), [&](unsigned t) {
            const detail::FpEnvGuard env;
            for (std::size_t u = next.fetch_add(1); u < units.size(); u = next.fetch_add(1)) {
              const PairUnit& p = units[u];
              prune_link_rows(kernels, xr, yr, scratch[t].get(), order, rule, p.i0, p.ni, p.j0,
                              p.nj, flags.data() + u * kMaxLinks);
            }
          });
      if (started.threads < facts.threads_started) {
        facts.threads_started = started.threads;
        facts.thread_error = started.error;
      }
      // The links kept, row by row, the pair's columns ascending.
      for (std::size_t u = 0; u < units.size(); ++u) {
        const PairUnit& p = units[u];
        const std::uint8_t* removed = flags.data() + u * kMaxLinks;
        for (int ti = 0; ti < p.ni; ++ti) {
          const std::int64_t i = p.i0 + ti;
          auto& to = row_to[static_cast<std::size_t>(i - x0)];
          auto& weight = row_weight[static_cast<std::size_t>(i - x0)];
          for (int tj = 0; tj < p.nj; ++tj) {
            const std::int64_t j = p.j0 + tj;
            if (j <= i) continue;
            links_done += 1;
            // Cell (i, j) lies down column j: row j.
            const float r = yr.data[static_cast<std::size_t>((i - 1) + (j - yr.first) * n)];
            if (r == 0.0f) continue;
            kept.links_before += 1;
            if (removed[ti + tj * p.ni] != 0) continue;
            to.push_back(static_cast<std::int32_t>(j));
            weight.push_back(r);
          }
        }
      }
      for (std::int64_t i = x0; i <= x1; ++i) {
        const auto r = static_cast<std::size_t>(i - x0);
        ends[r].push_back(row_to[r].size());
      }
      if (progress && progress(triplets_done(), facts.triplets)) return PruneStatus::kStopped;
    }
    // Each row's links, the pairs' pieces in the order of their Y blocks.
    for (std::int64_t i = x0; i <= x1; ++i) {
      const auto r = static_cast<std::size_t>(i - x0);
      const std::size_t pieces = ends[r].size();
      for (std::size_t k = 0; k < pieces; ++k) {
        const std::size_t c = descending ? pieces - 1 - k : k;
        const auto from = static_cast<std::ptrdiff_t>(c == 0 ? 0 : ends[r][c - 1]);
        const auto to = static_cast<std::ptrdiff_t>(ends[r][c]);
        kept.to.insert(kept.to.end(), row_to[r].begin() + from, row_to[r].begin() + to);
        kept.weight.insert(kept.weight.end(), row_weight[r].begin() + from,
                           row_weight[r].begin() + to);
      }
      kept.offsets[static_cast<std::size_t>(i)] = kept.to.size();
    }
  }
  if (progress) progress(facts.triplets, facts.triplets);
  return PruneStatus::kDone;
}

PruneStatus prune_by_blocks(std::int32_t n, std::int32_t rule, std::int64_t block, unsigned threads,
                            const CorrelationRowsFn& rows, const ProgressFn& progress,
                            PruneFacts& facts, KeptNetwork& kept, WorkShare share) {
  return prune_by_blocks(detail::prune_kernels(), n, rule, block, threads, rows, progress, facts,
                         kept, share);
}

void kept_node_statistics(const KeptNetwork& kept, bool weighted, unsigned threads, float* cc,
                          float* sumw, std::int32_t* degree) {
  const std::int64_t n = kept.n;
  if (n <= 0) return;
  const auto un = static_cast<std::size_t>(n);
  // Both directions of every link, each node's neighbours ascending: the
  // lower ones (met first, as rows i < x are read in order) then its own.
  std::vector<std::uint64_t> start(un + 1, 0);
  for (std::size_t i = 0; i < un; ++i) {
    for (std::uint64_t e = kept.offsets[i]; e < kept.offsets[i + 1]; ++e) {
      ++start[static_cast<std::size_t>(kept.to[e]) - 1 + 1];
      ++start[i + 1];
    }
  }
  for (std::size_t i = 0; i < un; ++i) start[i + 1] += start[i];
  std::vector<std::int32_t> nb(start[un]);
  std::vector<float> nw(start[un]);
  std::vector<std::uint64_t> fill(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < un; ++i) {
    for (std::uint64_t e = kept.offsets[i]; e < kept.offsets[i + 1]; ++e) {
      const auto j = static_cast<std::size_t>(kept.to[e]) - 1;
      nb[fill[j]] = static_cast<std::int32_t>(i + 1);
      nw[fill[j]++] = kept.weight[e];
    }
    for (std::uint64_t e = kept.offsets[i]; e < kept.offsets[i + 1]; ++e) {
      nb[fill[i]] = kept.to[e];
      nw[fill[i]++] = kept.weight[e];
    }
  }
  for (std::size_t x = 0; x < un; ++x) {
    degree[x] = static_cast<std::int32_t>(start[x + 1] - start[x]);
  }
  const auto words = static_cast<std::size_t>((n + 63) / 64);
  if (!weighted) {
    // The 0/1 pattern's counts as node_statistics takes them: the flag
    // matrix of the lists, then the count stage by words of nodes.
    std::vector<std::uint64_t> flags(un * words);
    run_queue(std::max(threads, 1u), un, [&](std::size_t x) {
      for (std::uint64_t e = start[x]; e < start[x + 1]; ++e) {
        const auto b = static_cast<std::size_t>(nb[e]) - 1;
        flags[x * words + b / 64] |= std::uint64_t{1} << (b % 64);
      }
    });
    const detail::LocalccKernels& kernels = detail::localcc_kernels();
    run_queue(std::max(threads, 1u), words, [&](std::size_t w) {
      detail::lcc_binary_sums(kernels, flags.data(), flags.data(), n, static_cast<std::int64_t>(w),
                              static_cast<std::int64_t>(w) + 1, degree, sumw);
    });
    detail::write_coefficients(n, cc, sumw, degree);
    return;
  }
  // sumw(x): the cells (b, a) of the ordered pairs of neighbours, a
  // ascending, b ascending, each in lane (b - 1) mod 16 (summaries.h); the
  // zero cells add +0, which leaves every lane as it is; the neighbours of
  // x are marked, and each neighbour's list is read against the marks.
  run_queue(std::max(threads, 1u), un, [&](std::size_t x) {
    if (degree[x] < 2) return;
    const std::uint64_t x0 = start[x];
    const std::uint64_t x1 = start[x + 1];
    thread_local std::vector<std::uint8_t> mark;
    mark.resize(un);
    for (std::uint64_t e = x0; e < x1; ++e) mark[static_cast<std::size_t>(nb[e]) - 1] = 1;
    double lanes[detail::kLccLanes] = {};
    for (std::uint64_t ea = x0; ea < x1; ++ea) {
      const auto a = static_cast<std::size_t>(nb[ea]) - 1;
      for (std::uint64_t q = start[a]; q < start[a + 1]; ++q) {
        const auto b = static_cast<std::size_t>(nb[q]) - 1;
        lanes[b % detail::kLccLanes] += mark[b] != 0 ? static_cast<double>(nw[q]) : 0.0;
      }
    }
    for (std::uint64_t e = x0; e < x1; ++e) mark[static_cast<std::size_t>(nb[e]) - 1] = 0;
    sumw[x] = static_cast<float>(detail::fold_lanes(lanes));
  });
  detail::write_coefficients(n, cc, sumw, degree);
}

}  // namespace velk::host
