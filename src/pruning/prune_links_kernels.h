// Link-wise pruning: the workspace its kernels share with the driver, and the
// table of kernel entry points each instruction set provides.
//
// The triplet-wise kernels evaluate every triplet once and decide its three
// links. Link-wise, each evaluation decides one link (i, j) against one third
// node k, and a link stops at the first triplet that condemns it: a link is
// removed exactly when at least one visited triplet condemns it, so once it
// is condemned no further triplet can change its fate. Most links are
// condemned after a few third nodes; only the surviving links need all of
// theirs.
//
// The kernels are slots of PruneKernels (prune_kernels.h). The driver
// (prune_links_driver.cpp, portable) cuts the links i < j into
// blocks of kLinkRows values of i by kLinkCols values of j and, for each
// block, walks the third nodes in blocks of kThirdNodes. Per third-node block
// it fills the factors of the cells (i, k) and (j, k) of every row of the
// block (a panel), then the kernel decides each live link against the block's
// third nodes with lanes over k, and drops the condemned links from the live
// list. A block ends when no link is live or its third nodes are exhausted.
// A call over a list (prune_links, velk_) walks the third nodes outside
// instead: spans of kBandRows values of i by up to kSpanCols values of j
// share the i rows of each panel, and the driver rebuilds a chunk's link
// records from bitmaps of its live links before each panel (see kBandRows).
//
// Nothing in this header may be an inline function with external linkage that
// an ISA file could compile with its own flags (see prune_kernels.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pruning/prune_kernels.h"

namespace velk::detail {

// Nodes per side of a link block: up to 64 x 64 links share one panel of
// 128 rows. On the benchmark (AMD EPYC, GCC 12, n = 2000) blocks of 64 ran
// faster than blocks of 32, whose panels cost as much to fill as the links
// cost to decide. Wider blocks share each panel among more links: with 160
// to 256 columns whole calls ran 1.05-1.11 times as fast on Golub's 3,051
// genes and 1.06-1.08 times on 8,000 probes of a bladder set (max rule, one
// core), but their panel and link records do not fit the stack bound.
// Filling their j rows eight at a time as the links reach them (a panel of 72
// rows) fits, but ran no faster than 96 columns; nor did link records of r
// alone, with C and G formed again in every panel.
inline constexpr int kLinkRows = 64;
inline constexpr int kLinkCols = 96;
inline constexpr int kMaxLinks = kLinkRows * kLinkCols;
static_assert(kLinkRows <= 64 && kLinkCols <= 256 && kLinkCols >= kLinkRows,
              "a block's listed i are one 64-bit mask, offsets are bytes, and a block on the "
              "diagonal takes its i rows from its j rows");
// Third nodes per panel: eight vectors of kLanes, one 64-bit mask per link.
inline constexpr int kThirdNodes = 64;
inline constexpr int kThirdVectors = kThirdNodes / kLanes;
static_assert(kThirdNodes == 64, "a link's third nodes in a panel are one 64-bit mask");
// Rows of the panel: the i rows of a block, then its j rows. A block on the
// diagonal (the same nodes for i and j) uses the i rows for both.
inline constexpr int kPanelRows = kLinkRows + kLinkCols;
// Fields of a panel cell with correlation r: r, 1/sqrt(1 - r^2) and
// sqrt(1 - r^2)/|r| (NaN for the degenerate cells, as in prune_kernels.h).
enum PanelField : int { kPanelR = 0, kPanelK, kPanelG, kPanelFields };
// A call over a list decides its links in spans of kBandRows values of i by
// up to kSpanCols values of j, over the same third nodes: per 64 third nodes
// the panel's i rows are filled once for the whole span, then its columns of
// j are taken kChunkCols at a time, each chunk filling its j rows (those with
// a live link) and deciding its live links. Live links are kept as bitmaps
// between panels (two words per column), and a chunk's records are formed
// again from them for each panel (in the order of the bits once the chunk
// has been through one panel): each j row then serves 128 i where a block
// serves 64, and each i row a whole span. Where panel fills bound the call
// this pays for the records formed again: side by side with blocks of 64 x 96
// on one core (AMD EPYC, GCC 12; paired rounds on a loaded machine, CPU time
// in each library), Golub's 3,051 genes ran 1.05-1.11 times as fast under the
// mean rule, 1.05-1.13 under the minimum rule and 1.23-1.33 under the
// maximum rule, 8,000 probes of a bladder set 1.05-1.06, 1.05-1.07 and
// 1.21-1.24 times, and n = 2000 (bench_pruning) 1.00-1.03 and 1.11-1.14
// (max). Spans of one band of 64 i by 20 blocks of 96 j, with records formed
// again per block, ran 1.02-1.11 times as fast; spans of 256 or 480 columns,
// or chunks of 16, as fast as 960 and 32 within the noise; prefetching
// further ahead, or records formed before the j rows, no faster; filling the
// j rows of single live columns (not runs of eight) 0.9 times as fast.
inline constexpr int kBandRows = 128;
inline constexpr int kChunkCols = 32;
inline constexpr int kSpanCols = 960;
inline constexpr int kSpanChunks = kSpanCols / kChunkCols;
static_assert(kBandRows <= 128 && kBandRows % kLinkRows == 0 && kSpanCols % kChunkCols == 0 &&
                  kBandRows + kChunkCols <= kLinkRows + kLinkCols &&
                  kBandRows * kChunkCols <= kMaxLinks,
              "a span's i are two 64-bit words, and a chunk's panel rows and links fit a block's");
// Span of list values the driver keeps as a bitmap: 64 Ki nodes (8 KiB).
inline constexpr std::int64_t kListWindow = 64 * 1024;
static_assert(kListWindow % kLinkRows == 0 && kListWindow % kBandRows == 0,
              "windows of the full list start on the block rows and on the bands");

// The link-wise path is taken when a sample of the call's links estimates
// fewer link evaluations per triplet than this; the triplet-wise kernels
// decide three links per evaluation, but a link-wise evaluation costs less.
// Fixed by the benchmark Prune/choice (n = 2000, the list cut into 1 to 60
// pieces, AMD EPYC, GCC 12): at 0.25-0.69 evaluations per triplet over the
// list the link-wise form ran 1.9-3.8 times as fast as the triplet-wise one,
// at 0.75-1.05 0.92-1.15 times, at 1.06-1.24 0.65-0.79 times (short pieces,
// whose links are tried again in many calls). With this threshold the chosen
// form ran 0.93-3.5 times as fast as the triplet-wise one, and faster than
// the link-wise one wherever that lost.
inline constexpr double kLinkwiseMaxPerTriplet = 1.0;
// In calls over at least kLongCallTriplets triplets, the links whose smallest
// node is listed take long runs of third nodes (all those above it), over
// which a panel's fill and a link's setup are shared: their evaluations cost
// less, and the link-wise form still wins at more of them per triplet. On the
// first 8,000 probes of a bladder cancer data set (57 samples, min rule, 1.04
// evaluations per triplet over the full list) the link-wise form ran 1.7
// times as fast as the triplet-wise one; in shorter calls (Prune/choice,
// n = 2000 cut into 30 or 60 pieces) this threshold lost 10-20 % against 1.0.
inline constexpr double kLinkwiseMaxPerTripletOwn = 1.4;
inline constexpr double kLongCallTriplets = 1 << 30;
// Runs of eight j the sample of a call's links spreads over the matrix.
inline constexpr int kSampleSpots = 8;
// Calls over fewer triplets than this (n = 117 with the full list) take the
// triplet-wise form without a sample: they last well under a millisecond,
// and the sample would cost about what the link-wise form could save.
inline constexpr double kLinkwiseMinTriplets = 1 << 18;

// Everything one call needs; lives on the stack of the driver (no
// allocation).
struct alignas(64) LinkWorkspace {
  // panel[row][field][b]: the cell of the row's node a and third node
  // k = k0 + b, that is cor(min(a, k), max(a, k)); cells with a = k, k > n or
  // a > n hold a value no lane reads.
  float panel[kPanelRows][kPanelFields][kThirdNodes];
  // The live links of the block, in the order the driver created them:
  // offsets of i and j within the block, and the link's factors r = cor(i, j),
  // C = |r| sqrt(1 - r^2) (times 3 under the mean rule), which is |r| / K,
  // and G.
  float link_r[kMaxLinks + kLanes];
  float link_c[kMaxLinks + kLanes];
  float link_g[kMaxLinks + kLanes];
  std::uint8_t link_i[kMaxLinks];
  std::uint8_t link_j[kMaxLinks];
  int links;
  // Whether run_links keeps the records of the links it keeps (otherwise it
  // only counts them: the driver rebuilds the records for the next panel).
  bool keep_records;
  // Links the kernel condemned in the current panel, as offsets of i and j;
  // the driver zeroes their cells in adj.
  std::uint8_t dead_i[kMaxLinks];
  std::uint8_t dead_j[kMaxLinks];
  int dead;
  // The live links of the span's columns: bit t of live[h][c] is link
  // (i0 + 64 h + t, j) with j the node of column c; the block's columns start
  // at live_col0 (j0 is the node of that column).
  std::uint64_t live[2][kSpanCols];
  int live_col0;
  // The block: i = i0 + link_i, j = j0 + link_j, third nodes k0 .. k0 + 63;
  // the panel row of j offset t is j_row + t.
  std::int64_t i0, j0, k0, n;
  int j_row;
  // Bit b: third node k0 + b is on the list and below i (for the lanes with
  // k < i), and k0 + b <= n (for every lane).
  std::uint64_t listed_k;
  std::uint64_t in_matrix;
  // Bit t: node i0 + t (of listed_i_hi: i0 + 64 + t) is on the list (so
  // every k > i is a third node).
  std::uint64_t listed_i;
  std::uint64_t listed_i_hi;
  // List membership of the nodes from window_lo on; only the first `window`
  // of them (window <= kListWindow) are ever set.
  std::uint64_t listed[kListWindow / 64];
  std::int64_t window_lo;
  std::int64_t window;
  std::int64_t words;  // words of `listed` in use, the others unset
  Rule rule;
  // Link evaluations made (third nodes tried) and those the exact evaluation
  // decided, for the benchmarks and tests.
  std::uint64_t evaluations;
  std::uint64_t exact_evaluations;
};

static_assert(sizeof(LinkWorkspace) + 16 * 1024 <= kStackBound, "link workspace too large");

// The exact evaluation of link (i, j) with r = cor(i, j) against third node k,
// s = the cell of i and k and u = the cell of j and k: the triplet's roles
// follow the position of k (k < i: the link is y-z; i < k < j: x-z; k > j:
// x-y), and the tolerance and the test are the reference ones. Compiled for
// the baseline target and called by every kernel.
bool link_condemned_exact(float r, float s, float u, std::int64_t i, std::int64_t j, std::int64_t k,
                          Rule rule) noexcept;

}  // namespace velk::detail
