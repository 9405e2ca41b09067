// Significance of correlations: the two-sided p-value of each pair under the
// null of no association, and Benjamini-Hochberg q-values over all
// n (n - 1) / 2 pairs of a matrix, found without sorting the pairs.
//
// This file and significance.cpp depend on the C++ standard library and
// Boost's headers only (Math, and Sort for the bins' sorts), so that the
// Python and R packages compile the very same code and keep the very same
// links as the tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <vector>

namespace velk::significance {

// Two-sided p-value of correlation r over m observations: the t test with
// m - 2 degrees of freedom on t = |r| sqrt((m - 2) / (1 - r^2)), computed in
// double with Boost.Math's Student t distribution. (For Spearman's rho the
// same t approximation is used.) |r| >= 1 gives 0, NaN gives NaN. Needs m >= 3.
double two_sided_p(double r, std::uint64_t observations);

// Runs task(k) for k = 0 .. count - 1, possibly on several threads at once,
// and returns when all have run.
using TaskRunner = std::function<void(std::size_t count, const std::function<void(std::size_t)>&)>;

// The pairs of an n x n symmetric matrix stored column by column; the cells
// (i, j) with i < j are read.
struct PairSource {
  const float* cor = nullptr;
  std::size_t n = 0;
  // The correlation of pair (i, j), i < j, in double, whose rounding to float
  // is cor(i, j); empty: the float cell itself is the correlation.
  std::function<double(std::size_t i, std::size_t j)> exact;
  // Empty: every task runs in order on the calling thread.
  TaskRunner run;
};

// The correlation of (i, j) in double, through source.exact or the cell.
double exact_correlation(const PairSource& source, std::size_t i, std::size_t j);

struct QValues {
  // q-value of each requested |r| (NaN where --fdr was given and the value is
  // certainly above it, or for NaN).
  std::vector<double> q;
  // With an FDR level: the smallest |r| of a pair whose q-value is at most
  // the level (+inf when no pair is), and the number of such pairs.
  double abs_r_threshold = 0.0;
  std::uint64_t pairs_within = 0;
};

// Benjamini-Hochberg q-values over all N = n (n - 1) / 2 pairs of `source`.
// Pairs are ranked by |r| in double, the largest first; pairs of equal |r|
// share the last of their ranks j, and
//   q(k) = min(1, min over j >= k of N p(j) / j),
// where p(j) is the two-sided p-value of the pair ranked j. A NaN correlation
// ranks last with p taken as 1. `abs_r` holds the exact |r| of the pairs
// whose q-values are wanted (each must be the |r| of one of the pairs).
//
// When fdr_level > 0, only q-values at most the level are exact (larger ones
// may come back NaN), which spares the work on weak pairs.
//
// `abs_r_p` is empty, or holds the p-value of each abs_r as two_sided_p gives
// it (NaN where not known): the pass uses those instead of computing them
// again. The results are the same either way, bit for bit.
//
// Cost: one pass over the pairs for a histogram of their float |r| (kept
// per chunk of about 2^20 pairs, for the bins each chunk has pairs in), then
// passes that gather the pairs of the bins whose q-value bounds cannot settle
// (one read of the matrix each, and the exact correlation of each gathered
// pair), each pass holding at most `memory_budget` bytes of them (but always
// at least one bin), and sort them per bin. Within such a bin, p is computed
// only at the strong ends of the runs of ranks a bisection from the weak end
// cannot settle (from that p-value, the bound of the running minimum and the
// level): at most one p-value per distinct |r| gathered that abs_r_p does not
// give, fewer where the minimum changes seldom or the level cuts it off.
// O(n^2) time, O(bins x chunks + budget) memory.
// The memory budget every caller gives benjamini_hochberg for a matrix of
// order n: n^2 / 2 bytes (an eighth of the matrix's cells in doubles), and
// never below 16 MiB.
inline std::size_t q_value_budget(std::size_t n) {
  const std::size_t half = n * n / 2;
  return half > (std::size_t{1} << 24) ? half : std::size_t{1} << 24;
}

// The budget the tool gives link_q_values for a matrix of order n: 3n^2 / 8
// bytes, and never below 16 MiB, so that the filters, the two matrices and
// what the passes' threads hold for a moment stay within a tenth above the
// two matrices.
inline std::size_t link_q_value_budget(std::size_t n) {
  const std::size_t part = n * n / 8 * 3;
  return part > (std::size_t{1} << 24) ? part : std::size_t{1} << 24;
}

QValues benjamini_hochberg(const PairSource& source, std::uint64_t observations,
                           const std::vector<double>& abs_r, double fdr_level,
                           std::size_t memory_budget, const std::vector<double>& abs_r_p = {});

// The q-value of a link as a 32-bit code, so that a pass over all pairs can
// leave one per link without an array of doubles: a rank j < 2^31 where the
// q-value is the link's own N p / j (p its two-sided p-value, computed again
// where the q-value is wanted), or kCarried | t for entry t of `carried`
// (a minimum carried from weaker pairs, or a rank too large for the code).
struct QValueCodes {
  static constexpr std::uint32_t kCarried = 0x80000000u;
  // NaN: the correlation is NaN, or (with an FDR level) q exceeds the level.
  static constexpr std::uint32_t kNone = 0xffffffffu;

  double pairs = 0.0;  // N = n (n - 1) / 2, as the pass computes it
  // The q-values the kCarried codes name (in blocks: growing it never holds
  // two copies).
  std::deque<double> carried;
  double abs_r_threshold = 0.0;
  std::uint64_t pairs_within = 0;

  // The q-value of `code` for a pair whose two-sided p-value is p: the bits
  // benjamini_hochberg gives for that pair.
  double q(std::uint32_t code, double p) const {
    if (code == kNone) return std::numeric_limits<double>::quiet_NaN();
    if ((code & kCarried) != 0) return carried[code & ~kCarried];
    return pairs * p / static_cast<double>(code);
  }
};

// Visits each link of adj (n x n floats, column by column, symmetric; the
// links are the non-zero cells above the diagonal, NaN included, each with
// the bits of its cell of source.cor, as in a pruned copy of it) once, as
// visit(i, j, code) with i < j, possibly on several threads at once
// (source.run), with the code of its Benjamini-Hochberg q-value over all
// pairs of `source`, as benjamini_hochberg gives it for the link's |r|
// (kNone where that is NaN). The visits come column by column below the
// diagonal: those of one task are the links (i, j) of a range of i, j
// ascending within each i. A visit may zero both cells of its own link. The
// pass reads only the cells of source.cor above the diagonal, and both
// cells of each pair of adj.
//
// Memory: as benjamini_hochberg, with 17 bytes per gathered pair instead of
// 16 (a mark of the places of link runs; each code takes the cell of its
// place's q-value once the q-value has been read), and the entries of `carried` counted against the
// same budget: a pass holds at most `memory_budget` bytes with them (but
// always one bin), and beside them an index of the places of each bin of
// 64 pairs or more (4 bytes per 32 of its pairs), by which a link finds its
// place among the few of its float |r|. No array per link. Each link's
// exact correlation is taken once more than by the pass over the pairs.
QValueCodes link_q_values(
    const PairSource& source, std::uint64_t observations, const float* adj, double fdr_level,
    std::size_t memory_budget,
    const std::function<void(std::size_t i, std::size_t j, std::uint32_t code)>& visit);

}  // namespace velk::significance
