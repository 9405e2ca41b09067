// The link-wise pruning driver (portable): the blocking of the links and of
// their third nodes, the list as a bitmap, the removals, and the per-call
// choice between the link-wise and the triplet-wise form.
#include <algorithm>
#include <bit>
#include <cstring>
#include <tuple>
#include <utility>

#include "common/matrix.h"
#include "pruning/prune.h"
#include "pruning/prune_links_kernels.h"
#include "pruning/prune_rows.h"

namespace velk {

using detail::cell;

namespace detail {

namespace {

// Word `word` of the window's bitmap; words past those in use read as zero.
std::uint64_t listed_word(const LinkWorkspace& w, std::int64_t word) noexcept {
  return word >= 0 && word < w.words ? w.listed[word] : 0;
}

// The 64 bits of the window's bitmap from node k on; nodes outside the
// window read as zero.
std::uint64_t bits_from(const LinkWorkspace& w, std::int64_t k) noexcept {
  const std::int64_t off = k - w.window_lo;
  if (off <= -64 || off >= 64 * w.words) return 0;
  if (off < 0) return listed_word(w, 0) << (-off);
  const std::int64_t word = off / 64;
  const auto shift = static_cast<unsigned>(off % 64);
  std::uint64_t v = listed_word(w, word) >> shift;
  if (shift != 0) v |= listed_word(w, word + 1) << (64 - shift);
  return v;
}

// Zeroes the cells of the links condemned in the last panel and, where the
// records are formed again from the live bitmaps, takes them off those.
void flush_dead(LinkWorkspace& w, float* adj) noexcept {
  const std::int64_t n = w.n;
  for (int d = 0; d < w.dead; ++d) {
    const std::int64_t i = w.i0 + w.dead_i[d];
    const std::int64_t j = w.j0 + w.dead_j[d];
    store_zero(adj[cell(i, j, n)]);
    store_zero(adj[cell(j, i, n)]);
  }
  if (!w.keep_records) {
    for (int d = 0; d < w.dead; ++d) {
      const int ti = w.dead_i[d];
      w.live[ti >> 6][w.live_col0 + w.dead_j[d]] &= ~(std::uint64_t{1} << (ti & 63));
    }
  }
  w.dead = 0;
}

// Sets the live bitmaps of columns col0 .. col0 + nj - 1 to every link i < j
// of the block i0 .. i0 + ni - 1 by j0 .. j0 + nj - 1; returns whether there
// is one.
bool start_live(LinkWorkspace& w, int col0, std::int64_t i0, int ni, std::int64_t j0,
                int nj) noexcept {
  std::uint64_t any = 0;
  for (int tj = 0; tj < nj; ++tj) {
    const std::int64_t below = std::clamp<std::int64_t>(j0 + tj - i0, 0, ni);  // the i < j
    for (int h = 0; h < 2; ++h) {
      const std::int64_t bits = std::clamp<std::int64_t>(below - 64 * h, 0, 64);
      const std::uint64_t m = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
      w.live[h][col0 + tj] = m;
      any |= m;
    }
  }
  return any != 0;
}

// Asks for the cells a panel of rows a0 .. a0 + count - 1 against third nodes
// k0 .. k0 + 63 will read, so that they arrive while the current panel is
// being decided: the cells (a, k) with a < k lie down column k, those with
// k < a down column a.
void prefetch_panel(const float* cor, std::int64_t n, std::int64_t a0, int count,
                    std::int64_t k0) noexcept {
  constexpr std::int64_t kLine = 16;  // floats per 64-byte cache line
  const std::int64_t a1 = a0 + count - 1;
  const std::int64_t k1 = std::min(k0 + kThirdNodes - 1, n);
  for (std::int64_t k = k0; k <= k1; ++k) {
    for (std::int64_t a = a0; a <= std::min(a1, k - 1); a += kLine) {
      __builtin_prefetch(cor + cell(a, k, n));
    }
  }
  for (std::int64_t a = std::max(a0, k0 + 1); a <= a1; ++a) {
    for (std::int64_t k = k0; k <= std::min(k1, a - 1); k += kLine) {
      __builtin_prefetch(cor + cell(k, a, n));
    }
  }
}

// Asks for the cells cor(i, j) of the live links of columns col0 .. col0 +
// count - 1 of the span (nodes j0 ..), which fill_links reads again for each
// panel.
void prefetch_links(const LinkWorkspace& w, const float* cor, int col0, std::int64_t j0,
                    int count) noexcept {
  constexpr int kLine = 16;  // floats per 64-byte cache line
  for (int t = 0; t < count; ++t) {
    for (int q = 0; q < 128; q += kLine) {
      if (((w.live[q >> 6][col0 + t] >> (q & 63)) & 0xffffu) != 0) {
        __builtin_prefetch(cor + cell(w.i0 + q, j0 + t, w.n));
      }
    }
  }
}

// The walk of a block's links over their third nodes from lmin to khi, 64 at
// a time, until none is left: `fill_panels(k0)` fills the panels of the
// nodes from k0 on, and `flush()` takes the links condemned there.
template <class FillPanels, class Flush>
void walk_third_nodes(const PruneKernels& k, LinkWorkspace& w, std::int64_t i0, std::int64_t lmin,
                      std::int64_t khi, FillPanels&& fill_panels, Flush&& flush) noexcept {
  const std::int64_t n = w.n;
  for (std::int64_t k0 = lmin; k0 <= khi && w.links > 0; k0 += kThirdNodes) {
    w.k0 = k0;
    w.listed_k = bits_from(w, k0);
    // No lane is open when no k here is listed and none lies above a listed i.
    if (w.listed_k == 0 && (w.listed_i == 0 || k0 + kThirdNodes - 1 <= i0)) continue;
    w.in_matrix = n - k0 + 1 >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (n - k0 + 1)) - 1;
    fill_panels(k0);
    k.run_links(w);
    flush();
  }
}

// The links i0 .. i0 + ni - 1 by j0 .. j0 + nj - 1 (those with i < j), each
// against its third nodes from lmin to khi until one condemns it.
void run_block(const PruneKernels& k, LinkWorkspace& w, const float* cor, float* adj,
               std::int64_t i0, int ni, std::int64_t j0, int nj, std::int64_t lmin,
               std::int64_t khi) noexcept {
  const std::int64_t n = w.n;
  w.i0 = i0;
  w.j0 = j0;
  w.listed_i = bits_from(w, i0);
  if (ni < 64) w.listed_i &= (std::uint64_t{1} << ni) - 1;
  w.listed_i_hi = 0;
  w.live_col0 = 0;
  start_live(w, 0, i0, ni, j0, nj);
  w.links = kMaxLinks;
  w.keep_records = true;
  k.fill_links(w, cor, ni, nj);
  const bool diagonal = j0 == i0;
  w.j_row = diagonal ? 0 : kLinkRows;
  const int irows = diagonal ? std::max(ni, nj) : ni;
  walk_third_nodes(
      k, w, i0, lmin, khi,
      [&](std::int64_t k0) {
        k.fill_panel(w, cor, 0, i0, irows);
        if (!diagonal) k.fill_panel(w, cor, kLinkRows, j0, nj);
        if (k0 + kThirdNodes <= khi) {
          prefetch_panel(cor, n, i0, irows, k0 + kThirdNodes);
          if (!diagonal) prefetch_panel(cor, n, j0, nj, k0 + kThirdNodes);
        }
      },
      [&] { flush_dead(w, adj); });
}

// Fills the panel rows row .. row + count - 1 of the nodes a0 .. (columns
// col0 .. of the span) eight at a time, leaving out the runs of eight
// columns with no live link: no link reads those rows.
void fill_live_rows(const PruneKernels& k, LinkWorkspace& w, const float* cor, int row,
                    std::int64_t a0, int col0, int count) noexcept {
  int from = 0;  // start of the run of rows to fill
  for (int g = 0; g < count; g += kLanes) {
    std::uint64_t any = 0;
    for (int t = g; t < std::min(g + kLanes, count); ++t) {
      any |= w.live[0][col0 + t] | w.live[1][col0 + t];
    }
    if (any != 0) continue;
    if (from < g) k.fill_panel(w, cor, row + from, a0 + from, g - from);
    from = g + kLanes;
  }
  if (from < count) k.fill_panel(w, cor, row + from, a0 + from, count - from);
}

// Bits of the listed nodes among i0 .. i0 + ni - 1 (ni <= 128): those from
// i0 and those from i0 + 64.
std::pair<std::uint64_t, std::uint64_t> listed_rows(const LinkWorkspace& w, std::int64_t i0,
                                                    int ni) noexcept {
  const auto first = [](int rows) {
    return rows >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << std::max(rows, 0)) - 1;
  };
  return {bits_from(w, i0) & first(ni), ni > 64 ? bits_from(w, i0 + 64) & first(ni - 64) : 0};
}

// The links of rows i0 .. i0 + ni - 1 (ni <= kBandRows) with columns j0 ..
// j0 + nj - 1 (nj <= kSpanCols), each against its third nodes from lmin to
// khi until one condemns it: the links and third nodes of run_block on the
// same cells, in another order. Per 64 third nodes the panel rows of the i
// are filled once for the whole span; then each chunk of kChunkCols columns
// with live links fills its j rows (those with a live link), rebuilds its
// live links' records from the bitmaps and decides them. The j of a chunk
// below i0 + ni take their rows from the i rows.
void run_span(const PruneKernels& k, LinkWorkspace& w, const float* cor, float* adj,
              std::int64_t i0, int ni, std::int64_t j0, int nj, std::int64_t lmin,
              std::int64_t khi) noexcept {
  const std::int64_t n = w.n;
  w.i0 = i0;
  std::tie(w.listed_i, w.listed_i_hi) = listed_rows(w, i0, ni);
  w.keep_records = false;
  const int chunks = (nj + kChunkCols - 1) / kChunkCols;
  const auto columns = [&](int c) { return std::min(kChunkCols, nj - c * kChunkCols); };
  // Live links of each chunk (at first at most kMaxLinks).
  int live[kSpanChunks];
  int open = 0;
  for (int c = 0; c < chunks; ++c) {
    const int c0 = c * kChunkCols;
    live[c] = start_live(w, c0, i0, ni, j0 + c0, columns(c)) ? kMaxLinks : 0;
    open += live[c] != 0 ? 1 : 0;
  }
  // The cells of chunk c's j rows (none below i0 + ni) and of its live links.
  const auto prefetch_chunk = [&](int c, std::int64_t k0) {
    const int c0 = c * kChunkCols;
    if (j0 + c0 >= i0 + ni) prefetch_panel(cor, n, j0 + c0, columns(c), k0);
    prefetch_links(w, cor, c0, j0 + c0, columns(c));
  };
  for (std::int64_t k0 = lmin; k0 <= khi && open > 0; k0 += kThirdNodes) {
    w.k0 = k0;
    w.listed_k = bits_from(w, k0);
    // No lane is open when no k here is listed and none lies above a listed i.
    if (w.listed_k == 0 && ((w.listed_i | w.listed_i_hi) == 0 || k0 + kThirdNodes - 1 <= i0)) {
      continue;
    }
    w.in_matrix = n - k0 + 1 >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (n - k0 + 1)) - 1;
    k.fill_panel(w, cor, 0, i0, ni);
    for (int c = 0; c < chunks; ++c) {
      if (live[c] == 0) continue;
      const int c0 = c * kChunkCols;
      const int cols = columns(c);
      w.j0 = j0 + c0;
      w.live_col0 = c0;
      if (w.j0 < i0 + ni) {
        // Rows of the i, then those of the j from i0 + ni on.
        w.j_row = static_cast<int>(w.j0 - i0);
        const int below = static_cast<int>(i0 + ni - w.j0);
        if (cols > below) fill_live_rows(k, w, cor, ni, i0 + ni, c0 + below, cols - below);
      } else {
        w.j_row = kBandRows;
        fill_live_rows(k, w, cor, kBandRows, w.j0, c0, cols);
      }
      // The cells the next panel rows read arrive while these links are
      // decided: the next live chunk's, or after the last one those of the
      // i rows and the first live chunk for the next third nodes.
      int next = c + 1;
      while (next < chunks && live[next] == 0) ++next;
      if (next < chunks) {
        prefetch_chunk(next, k0);
      } else if (k0 + kThirdNodes <= khi) {
        prefetch_panel(cor, n, i0, ni, k0 + kThirdNodes);
        int first = 0;
        while (first < c && live[first] == 0) ++first;
        prefetch_chunk(first, k0 + kThirdNodes);
      }
      w.links = live[c];
      k.fill_links(w, cor, ni, cols);
      k.run_links(w);
      flush_dead(w, adj);
      live[c] = w.links;
      if (w.links == 0) --open;
    }
  }
}

// The last third node the links of rows i0 .. i0 + ni - 1 can take: n when
// one of them is listed, otherwise the last listed node below their top.
std::int64_t last_third(const LinkWorkspace& w, std::int64_t i0, int ni,
                        std::int64_t lmax) noexcept {
  const auto [lo, hi] = listed_rows(w, i0, ni);
  return (lo | hi) != 0 ? w.n : std::min(lmax, i0 + ni - 2);
}

// Every link whose triplets with a listed smallest node lie in the window:
// links (i, j) with i >= lmin (the smallest listed node), each against its
// third nodes k < i on the list and, when i is on the list, every k > i.
void prune_window(const PruneKernels& k, LinkWorkspace& w, const float* cor, float* adj,
                  std::int64_t lmin, std::int64_t lmax) noexcept {
  const std::int64_t n = w.n;
  for (std::int64_t i0 = lmin; i0 <= n - 1; i0 += kBandRows) {
    const int ni = static_cast<int>(std::min<std::int64_t>(kBandRows, n - i0));  // i <= n - 1
    const std::int64_t khi = last_third(w, i0, ni, lmax);
    if (khi < lmin) continue;
    for (std::int64_t j0 = i0; j0 <= n; j0 += kSpanCols) {
      const int nj = static_cast<int>(std::min<std::int64_t>(kSpanCols, n - j0 + 1));
      run_span(k, w, cor, adj, i0, ni, j0, nj, lmin, khi);
    }
  }
}

// Sets the window's bitmap to the list entries lo .. lo + w.window - 1;
// returns the smallest and largest of them (0, 0 when there is none).
std::pair<std::int64_t, std::int64_t> load_window(LinkWorkspace& w, const std::int32_t* xlist,
                                                  std::int32_t nx, std::int64_t lo) noexcept {
  // Only nodes below n - 1 can be listed: clear the words that cover them.
  w.window_lo = lo;
  w.words = (std::min(w.window, w.n - lo) + 63) / 64;
  std::memset(w.listed, 0, static_cast<std::size_t>(w.words) * sizeof w.listed[0]);
  std::int64_t wmin = INT64_MAX;
  std::int64_t wmax = 0;
  for (std::int32_t e = 0; e < nx; ++e) {
    const std::int64_t x = xlist[e];
    if (x < lo || x >= lo + w.window || x + 1 >= w.n) continue;
    w.listed[(x - lo) / 64] |= std::uint64_t{1} << ((x - lo) % 64);
    wmin = std::min(wmin, x);
    wmax = std::max(wmax, x);
  }
  return wmax == 0 ? std::pair<std::int64_t, std::int64_t>{0, 0} : std::pair{wmin, wmax};
}

// Number of listed nodes in lo .. k - 1 (lo = the window's first node).
std::int64_t listed_below(const LinkWorkspace& w, std::int64_t k) noexcept {
  const std::int64_t off = std::min(k - w.window_lo, 64 * w.words);
  std::int64_t count = 0;
  for (std::int64_t word = 0; word < off / 64; ++word) count += std::popcount(w.listed[word]);
  if (off > 0 && off % 64 != 0) {
    count += std::popcount(listed_word(w, off / 64) & ((std::uint64_t{1} << (off % 64)) - 1));
  }
  return count;
}

bool is_listed(const LinkWorkspace& w, std::int64_t x) noexcept {
  const std::int64_t off = x - w.window_lo;
  return off >= 0 && ((listed_word(w, off / 64) >> (off % 64)) & 1u) != 0;
}

// Share of the third nodes that links of a sample needed (the evaluations
// made, over the evaluations had no link been condemned): the links of rows
// i0 .. i0 + 7 with kSampleSpots runs of eight j spread evenly over i0 + 8 ..
// n, decided in full (their removals stand). Links of near nodes are often
// the most alike (rows of a table sorted by position or by name), so a sample
// of the first j alone can overstate the share several times over; where the
// rows have too few j for the spots, the sample is their first 64 j.
double sample_share(const PruneKernels& k, LinkWorkspace& w, const float* cor, float* adj,
                    std::int64_t i0, std::int64_t lmin, std::int64_t lmax) noexcept {
  const std::int64_t n = w.n;
  const int ni = static_cast<int>(std::min<std::int64_t>(kLanes, n - i0));
  const std::uint64_t before = w.evaluations;
  const std::int64_t khi = last_third(w, i0, ni, lmax);
  // j0 of each run and the runs' j in all.
  std::int64_t spot[kSampleSpots];
  int spots = 0;
  std::int64_t columns = 0;
  const std::int64_t first = i0 + kLanes;  // above every sampled i
  const std::int64_t span = n - first + 1;
  if (span >= kSampleSpots * kLanes * 2) {
    for (int q = 0; q < kSampleSpots; ++q) {
      spot[spots++] = first + span * q / kSampleSpots;
      run_block(k, w, cor, adj, i0, ni, spot[q], kLanes, lmin, khi);
    }
    columns = kSampleSpots * kLanes;
  } else {
    const int nj = static_cast<int>(std::min<std::int64_t>(kLinkRows, n - i0 + 1));
    run_block(k, w, cor, adj, i0, ni, i0, nj, lmin, khi);
  }
  double open = 0;
  for (std::int64_t i = i0; i < i0 + ni; ++i) {
    // Third nodes of (i, j): the listed k < i and, when i is listed, every
    // k > i but j.
    const double per_link = static_cast<double>(listed_below(w, i)) +
                            (is_listed(w, i) ? static_cast<double>(n - i - 1) : 0.0);
    const std::int64_t links =
        spots > 0 ? columns : std::min<std::int64_t>(i0 + kLinkRows - 1, n) - i;
    open += per_link * static_cast<double>(links);
  }
  return open > 0 ? static_cast<double>(w.evaluations - before) / open : 0.0;
}

}  // namespace
}  // namespace detail

namespace detail {
namespace {

// Smallest and largest entry of the list that has a triplet (0, 0 if none).
std::pair<std::int64_t, std::int64_t> list_bounds(const std::int32_t* xlist, std::int32_t nx,
                                                  std::int64_t n) noexcept {
  std::int64_t lmin = INT64_MAX;
  std::int64_t lmax = 0;
  for (std::int32_t e = 0; e < nx; ++e) {
    const std::int64_t x = xlist[e];
    if (x < 1 || x + 1 >= n) continue;
    lmin = std::min(lmin, x);
    lmax = std::max(lmax, x);
  }
  return lmax == 0 ? std::pair<std::int64_t, std::int64_t>{0, 0} : std::pair{lmin, lmax};
}

void start_call(LinkWorkspace& w, std::int64_t n, std::int32_t rule, std::int64_t window) noexcept {
  w.n = n;
  w.rule = static_cast<Rule>(rule);
  w.window = window;
  w.evaluations = 0;
  w.exact_evaluations = 0;
}

// The list's values window by window; each window is a call over part of the
// list, and the parts together give the whole list's result.
void prune_windows(const PruneKernels& k, LinkWorkspace& w, const float* cor, float* adj,
                   const std::int32_t* xlist, std::int32_t nx, std::int64_t lmin,
                   std::int64_t lmax) noexcept {
  for (std::int64_t lo = lmin; lo <= lmax; lo += w.window) {
    const auto [wmin, wmax] = load_window(w, xlist, nx, lo);
    if (wmax != 0) prune_window(k, w, cor, adj, wmin, wmax);
  }
}

// Whether a sample of the call's links, decided in full (their removals
// stand), says that the link-wise form is the faster one for the call. The
// workspace is started for the call; it then holds the first window.
bool sample_prefers_links(const PruneKernels& k, LinkWorkspace& w, const float* cor, float* adj,
                          const std::int32_t* xlist, std::int32_t nx, std::int64_t lmin) noexcept {
  const std::int64_t order = w.n;
  double triplets = 0;  // repeated entries counted again: an upper bound
  for (std::int32_t e = 0; e < nx; ++e) {
    const std::int64_t x = xlist[e];
    if (x >= 1 && x + 1 < order) triplets += static_cast<double>((order - x) * (order - x - 1) / 2);
  }
  if (triplets < kLinkwiseMinTriplets) return false;
  const std::int64_t wmax = load_window(w, xlist, nx, lmin).second;
  // The first window's links are of two kinds: those whose i is listed (all
  // k > i and the listed k < i) and those whose i is not (only listed
  // k < i). Their third nodes add up to three per triplet; a sample of each
  // kind tells which share of them the link-wise form needs.
  double own = 0;
  double foreign = 0;
  std::int64_t first_foreign = 0;
  std::int64_t below = 0;
  for (std::int64_t i = lmin; i <= order - 1; ++i) {
    const auto links = static_cast<double>(order - i);
    if (is_listed(w, i)) {
      own += links * static_cast<double>(order - i - 1 + below);
      ++below;
    } else {
      foreign += links * static_cast<double>(below);
      if (first_foreign == 0 && below > 0) first_foreign = i;
    }
  }
  double needed = own * sample_share(k, w, cor, adj, lmin, lmin, wmax);
  if (first_foreign != 0) {
    needed += foreign * sample_share(k, w, cor, adj, first_foreign, lmin, wmax);
  }
  const double own_max =
      triplets >= kLongCallTriplets ? kLinkwiseMaxPerTripletOwn : kLinkwiseMaxPerTriplet;
  return 3.0 * needed < own_max * own + kLinkwiseMaxPerTriplet * foreign;
}

// The link-wise form if a sample says it is the faster one; returns false
// (having decided only the sample's links) otherwise. Not inlined, so that
// its workspace is off the stack before the triplet-wise form takes its own.
[[gnu::noinline]] bool prune_links_if_faster(const PruneKernels& k, const float* cor, float* adj,
                                             std::int32_t n, const std::int32_t* xlist,
                                             std::int32_t nx, std::int32_t rule) noexcept {
  const std::int64_t order = order_of(n);
  const auto [lmin, lmax] = list_bounds(xlist, nx, order);
  if (lmax == 0 || !is_known_rule(rule)) return true;  // nothing to remove
  LinkWorkspace w;
  start_call(w, order, rule, kListWindow);
  if (!sample_prefers_links(k, w, cor, adj, xlist, nx, lmin)) return false;
  prune_windows(k, w, cor, adj, xlist, nx, lmin, lmax);
  return true;
}

// Sets the window's bitmap to every first node of the full list (1 .. n - 2)
// from lo on, as load_window does for a list holding them all.
void load_full_window(LinkWorkspace& w, std::int64_t lo) noexcept {
  w.window_lo = lo;
  const std::int64_t count = std::min(w.window, w.n - 1 - lo);  // nodes lo .. n - 2
  w.words = (count + 63) / 64;
  for (std::int64_t word = 0; word < w.words; ++word) {
    const std::int64_t bits = std::min<std::int64_t>(64, count - 64 * word);
    w.listed[word] = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  }
}

}  // namespace
}  // namespace detail

LinkStats prune_links(const detail::PruneKernels& kernels, const float* cor, float* adj,
                      std::int32_t n, const std::int32_t* xlist, std::int32_t nx, std::int32_t rule,
                      std::int64_t window) noexcept {
  using namespace detail;
  const std::int64_t order = order_of(n);
  const auto [lmin, lmax] = list_bounds(xlist, nx, order);
  if (lmax == 0 || !is_known_rule(rule)) return {0, 0};
  LinkWorkspace w;
  start_call(w, order, rule, std::clamp<std::int64_t>(window, 1, kListWindow));
  prune_windows(kernels, w, cor, adj, xlist, nx, lmin, lmax);
  return {w.evaluations, w.exact_evaluations};
}

bool links_preferred(const detail::PruneKernels& kernels, const float* cor, float* adj,
                     std::int32_t n, const std::int32_t* xlist, std::int32_t nx,
                     std::int32_t rule) noexcept {
  using namespace detail;
  const std::int64_t order = order_of(n);
  const auto [lmin, lmax] = list_bounds(xlist, nx, order);
  if (lmax == 0 || !is_known_rule(rule)) return true;  // nothing to remove
  LinkWorkspace w;
  start_call(w, order, rule, kListWindow);
  return sample_prefers_links(kernels, w, cor, adj, xlist, nx, lmin);
}

LinkStats prune_link_block(const detail::PruneKernels& kernels, const float* cor, float* adj,
                           std::int32_t n, std::int32_t rule, std::int64_t i0, std::int64_t j0,
                           std::int64_t window) noexcept {
  using namespace detail;
  // Whole block rows, at most the bitmap's span.
  window = window <= 0 || window > kListWindow
               ? kListWindow
               : std::max<std::int64_t>(kLinkRows, window - window % kLinkRows);
  const std::int64_t order = order_of(n);
  if (order < 3 || !is_known_rule(rule) || i0 < 1 || i0 > order - 1 || j0 < i0 || j0 > order ||
      (i0 - 1) % kLinkRows != 0 || (j0 - i0) % kLinkCols != 0) {
    return {0, 0};
  }
  LinkWorkspace w;
  start_call(w, order, rule, window);
  const int ni = static_cast<int>(std::min<std::int64_t>(kLinkRows, order - i0));
  const int nj = static_cast<int>(std::min<std::int64_t>(kLinkCols, order - j0 + 1));
  // The triplets of a link whose smallest node lies in each window of the
  // full list; windows start at 1 + k * window, on the grid of the block
  // rows, so a block lies wholly above a window's start or below it.
  for (std::int64_t lo = 1; lo <= i0 && lo <= order - 2; lo += window) {
    load_full_window(w, lo);
    const std::int64_t khi = last_third(w, i0, ni, std::min(lo + window - 1, order - 2));
    if (khi >= lo) run_block(kernels, w, cor, adj, i0, ni, j0, nj, lo, khi);
  }
  return {w.evaluations, w.exact_evaluations};
}

LinkStats prune_link_span(const detail::PruneKernels& kernels, const float* cor, float* adj,
                          std::int32_t n, std::int32_t rule, std::int64_t i0, std::int64_t j0,
                          std::int64_t cols, std::int64_t window) noexcept {
  using namespace detail;
  // Whole bands, at most the bitmap's span.
  window = window <= 0 || window > kListWindow
               ? kListWindow
               : std::max<std::int64_t>(kBandRows, window - window % kBandRows);
  const std::int64_t order = order_of(n);
  if (order < 3 || !is_known_rule(rule) || i0 < 1 || i0 > order - 1 || j0 < i0 || j0 > order ||
      (i0 - 1) % kBandRows != 0 || cols < 1 || cols > kSpanCols) {
    return {0, 0};
  }
  LinkWorkspace w;
  start_call(w, order, rule, window);
  const int ni = static_cast<int>(std::min<std::int64_t>(kBandRows, order - i0));
  const int nj = static_cast<int>(std::min(cols, order - j0 + 1));
  // The windows of the full list as prune_windows takes them; they start at
  // 1 + k * window, on the grid of the bands, so a band lies wholly above a
  // window's start or below it.
  for (std::int64_t lo = 1; lo <= i0 && lo <= order - 2; lo += window) {
    load_full_window(w, lo);
    const std::int64_t khi = last_third(w, i0, ni, std::min(lo + window - 1, order - 2));
    if (khi >= lo) run_span(kernels, w, cor, adj, i0, ni, j0, nj, lo, khi);
  }
  return {w.evaluations, w.exact_evaluations};
}

bool prune(const detail::PruneKernels& kernels, const float* cor, float* adj, std::int32_t n,
           const std::int32_t* xlist, std::int32_t nx, std::int32_t rule) noexcept {
  if (detail::prune_links_if_faster(kernels, cor, adj, n, xlist, nx, rule)) return true;
  prune_blocked(kernels, cor, adj, n, xlist, nx, rule);
  return false;
}

// Pruning from correlation rows. The kernels read the matrix's upper cells
// cor(p, q), p < q, at (p - 1) + (q - 1) n from the pointer they are given.
// A cell (z, a) with z < a lies down column a, which by symmetry is row a:
// read through rows_base, the rows serve it as they are. A cell (a, k) with
// a < k lies down column k, which the rows do not hold as such: the cells a
// panel reads there are copied first into a scratch laid out as the columns
// k0 .. k0 + 63 of the matrix (kThirdNodes n floats), and the kernels read
// them through scratch_base. Only the cells written are read. The base
// pointers point before their buffers; the kernels' offsets bring every read
// back into them.
namespace detail {
namespace {

const float* rows_base(const CorrelationRows& rows, std::int64_t n) noexcept {
  return rows.data - (rows.first - 1) * n;
}

bool holds(const CorrelationRows& rows, std::int64_t a0, std::int64_t count) noexcept {
  return rows.data != nullptr && a0 >= rows.first && a0 + count <= rows.first + rows.count;
}

// The panel rows `row` .. of nodes a0 .. a0 + count - 1 against the third
// nodes w.k0 .. w.k0 + 63, the same cells fill_panel gives from the matrix.
void fill_panel_rows(const PruneKernels& k, LinkWorkspace& w, const CorrelationRows& rows,
                     float* scratch, int row, std::int64_t a0, int count) noexcept {
  const std::int64_t n = w.n;
  const std::int64_t k0 = w.k0;
  // Nodes above k0 + 63 read only cells (z, a), z < a: straight from the rows.
  const int near = static_cast<int>(std::clamp<std::int64_t>(k0 + kThirdNodes - a0, 0, count));
  if (near < count) k.fill_panel(w, rows_base(rows, n), row + near, a0 + near, count - near);
  if (near == 0) return;
  const std::int64_t k1 = std::min<std::int64_t>(k0 + kThirdNodes - 1, n);
  for (std::int64_t a = a0; a < a0 + near; ++a) {
    const float* row_a = rows.data + (a - rows.first) * n;  // row_a[z - 1]: cell (a, z)
    for (std::int64_t z = k0; z <= k1; ++z) {
      if (z == a) continue;
      const std::int64_t p = std::min(a, z);
      const std::int64_t q = std::max(a, z);
      scratch[(p - 1) + (q - k0) * n] = row_a[z - 1];
    }
  }
  k.fill_panel(w, scratch - (k0 - 1) * n, row, a0, near);
}

// run_block's walk over the third nodes, with the cells taken from rows and
// the condemned links marked in `removed`.
void run_row_block(const PruneKernels& k, LinkWorkspace& w, const CorrelationRows& irows,
                   const CorrelationRows& jrows, float* scratch, std::int64_t i0, int ni,
                   std::int64_t j0, int nj, std::int64_t lmin, std::int64_t khi,
                   std::uint8_t* removed) noexcept {
  const std::int64_t n = w.n;
  w.i0 = i0;
  w.j0 = j0;
  w.listed_i = bits_from(w, i0);
  if (ni < 64) w.listed_i &= (std::uint64_t{1} << ni) - 1;
  w.listed_i_hi = 0;
  const bool diagonal = j0 == i0;
  w.live_col0 = 0;
  start_live(w, 0, i0, ni, j0, nj);
  w.links = kMaxLinks;
  w.keep_records = true;
  // Cell (i, j), i < j, lies down column j: row j.
  k.fill_links(w, rows_base(diagonal ? irows : jrows, n), ni, nj);
  w.j_row = diagonal ? 0 : kLinkRows;
  walk_third_nodes(
      k, w, i0, lmin, khi,
      [&](std::int64_t) {
        fill_panel_rows(k, w, irows, scratch, 0, i0, diagonal ? std::max(ni, nj) : ni);
        if (!diagonal) fill_panel_rows(k, w, jrows, scratch, kLinkRows, j0, nj);
      },
      [&] {
        for (int d = 0; d < w.dead; ++d) removed[w.dead_i[d] + w.dead_j[d] * ni] = 1;
        w.dead = 0;
      });
}

}  // namespace
}  // namespace detail

std::int64_t link_rows_scratch(std::int32_t n) noexcept {
  return detail::kThirdNodes * detail::order_of(n);
}

LinkStats prune_link_rows(const detail::PruneKernels& kernels, const CorrelationRows& irows,
                          const CorrelationRows& jrows, float* scratch, std::int32_t n,
                          std::int32_t rule, std::int64_t i0, int ni, std::int64_t j0, int nj,
                          std::uint8_t* removed) noexcept {
  using namespace detail;
  const std::int64_t order = order_of(n);
  const bool diagonal = j0 == i0;
  if (order < 3 || !is_known_rule(rule) || scratch == nullptr || removed == nullptr || i0 < 1 ||
      (i0 - 1) % kLinkRows != 0 || ni < 1 || ni > kLinkRows || nj < 1 || nj > kLinkCols ||
      i0 + ni > order || j0 < i0 || j0 + nj > order + 1 ||
      !holds(irows, i0, diagonal ? std::max(ni, nj) : ni) || (!diagonal && !holds(jrows, j0, nj))) {
    return {0, 0};
  }
  LinkWorkspace w;
  start_call(w, order, rule, kListWindow);
  // The windows of the full list, as prune_link_block takes them.
  for (std::int64_t lo = 1; lo <= i0 && lo <= order - 2; lo += kListWindow) {
    load_full_window(w, lo);
    const std::int64_t khi = last_third(w, i0, ni, std::min(lo + kListWindow - 1, order - 2));
    if (khi >= lo) {
      run_row_block(kernels, w, irows, jrows, scratch, i0, ni, j0, nj, lo, khi, removed);
    }
  }
  return {w.evaluations, w.exact_evaluations};
}

}  // namespace velk
