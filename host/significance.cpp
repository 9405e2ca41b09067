// Boost 1.74 keeps the table of factorials behind the incomplete beta as a
// constexpr array local to a function when the compiler has C++14 constexpr,
// and GCC builds that array on the stack at every call: half the time of a
// p-value (measured with GCC 12, 128 observations). Without it the table is a
// static array with the same values, so the p-values keep their bits.
#ifndef BOOST_NO_CXX14_CONSTEXPR
#define BOOST_NO_CXX14_CONSTEXPR
#endif

#include "significance.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <boost/math/distributions/students_t.hpp>
#include <boost/sort/pdqsort/pdqsort.hpp>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>

namespace velk::significance {
namespace {

namespace bmp = boost::math::policies;
// Errors become NaN or 0 instead of exceptions, and double stays double
// inside Boost (no promotion to long double, whose width differs between
// platforms), so that a p-value has the same bits wherever it is computed.
using Policy =
    bmp::policy<bmp::domain_error<bmp::ignore_error>, bmp::pole_error<bmp::ignore_error>,
                bmp::overflow_error<bmp::ignore_error>, bmp::underflow_error<bmp::ignore_error>,
                bmp::evaluation_error<bmp::ignore_error>, bmp::promote_double<false>>;

// The pairs are binned by the bits of their float |r|: bin 0 holds NaN, bin
// k >= 1 the floats whose bits shifted right by kShift are k - 1, and the
// last bin everything above the bin of 1.0. Floats of a higher bin are
// larger, and rounding to float keeps order, so a higher bin's pairs have the
// larger |r| in double too. 2^11 bins per binade keep a bin's p-values within
// a relative 2^-11 of one another in |r|.
constexpr int kShift = 12;
constexpr std::uint32_t kOneGroup = std::bit_cast<std::uint32_t>(1.0f) >> kShift;
constexpr std::size_t kBins = kOneGroup + 3;
constexpr std::size_t kTopBin = kBins - 1;

std::size_t bin_of(float r) {
  const float a = std::fabs(r);
  if (std::isnan(a)) return 0;
  const std::uint32_t group = std::bit_cast<std::uint32_t>(a) >> kShift;
  return group <= kOneGroup ? std::size_t{group} + 1 : kTopBin;
}

// Bounds on the p-value of any double whose float lies in bin k: the float
// just outside each end of the bin is farther out than the double can be.
// The margins cover any last-bit wobble of the t distribution's tail in r.
struct PBounds {
  double low;
  double high;
};

PBounds bin_p_bounds(std::size_t k, std::uint64_t m) {
  if (k == 0) return {1.0, 1.0};
  const std::uint32_t lowest = static_cast<std::uint32_t>(k - 1) << kShift;
  double low = 0.0;
  if (k != kTopBin) {
    const float highest = std::bit_cast<float>(lowest | ((1u << kShift) - 1));
    low = two_sided_p(
        static_cast<double>(std::nextafter(highest, std::numeric_limits<float>::infinity())), m);
  }
  double high = 1.0;
  if (lowest != 0)
    high = two_sided_p(static_cast<double>(std::nextafter(std::bit_cast<float>(lowest), 0.0f)), m);
  return {low * (1.0 - 1e-9), high * (1.0 + 1e-9)};
}

// The pairs a chunk of columns has in one bin.
struct BinCount {
  std::uint32_t bin;
  std::uint32_t count;
};

// Column ranges [first, last) of about `target` pairs each, so that the
// passes over the pairs can be shared among threads.
std::vector<std::pair<std::size_t, std::size_t>> column_chunks(std::size_t n, std::size_t target) {
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  std::size_t first = 1;
  std::size_t pairs = 0;
  for (std::size_t j = 1; j < n; ++j) {
    pairs += j;
    if (pairs >= target || j + 1 == n) {
      chunks.emplace_back(first, j + 1);
      first = j + 1;
      pairs = 0;
    }
  }
  return chunks;
}

// Column ranges [first, last) of about `target` cells below the diagonal
// each (column i holds n - 1 - i of them), for the passes over the links,
// which read the mirror cells of a symmetric matrix: a column's cells below
// the diagonal lie together, and so do the cells (i, j) the caller's visits
// write for i < j.
std::vector<std::pair<std::size_t, std::size_t>> lower_chunks(std::size_t n, std::size_t target) {
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  std::size_t first = 0;
  std::size_t cells = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    cells += n - 1 - i;
    if (cells >= target || i + 2 == n) {
      chunks.emplace_back(first, i + 1);
      first = i + 1;
      cells = 0;
    }
  }
  return chunks;
}

void run_tasks(const PairSource& source, std::size_t count,
               const std::function<void(std::size_t)>& task) {
  if (source.run) {
    source.run(count, task);
  } else {
    for (std::size_t k = 0; k < count; ++k) task(k);
  }
}

// Under the null, |r| over m observations has the density 2 (1 - r^2)^((m -
// 4) / 2) / B(1/2, (m - 2) / 2) on [0, 1), whose tail is the two-sided
// p-value p(r) the t test gives. For m >= 4 that density is log-concave, so
// the hazard h(r) = density / p(r) = -(log p)'(r) grows with r, and for any
// a > b in a bin whose floats start at L, log p(b) - log p(a) >= (a - b) h(L).
// Returns h(L) less a relative 1e-6 (for the rounding of its own terms), or
// 0 where the bound is not used: m < 4, the top bin, |r| = 1, p(L) = 0.
double skip_rule_slope(std::size_t k, std::uint64_t m) {
  if (m < 4 || k == 0 || k == kTopBin) return 0.0;
  const std::uint32_t lowest = static_cast<std::uint32_t>(k - 1) << kShift;
  const float low = std::bit_cast<float>(lowest);
  if (!(low < 1.0f)) return 0.0;
  const double edge = lowest == 0 ? 0.0 : static_cast<double>(std::nextafter(low, 0.0f));
  const double p = two_sided_p(edge, m);
  if (!(p > 0.0)) return 0.0;
  const double df = static_cast<double>(m) - 2.0;
  // log B(1/2, df / 2), from lgamma of positive arguments.
  const double log_beta = std::lgamma(0.5) + std::lgamma(df / 2.0) - std::lgamma((df + 1.0) / 2.0);
  const double log_h =
      std::log(2.0) + (df - 2.0) / 2.0 * std::log1p(-edge * edge) - log_beta - std::log(p);
  const double h = std::exp(log_h) * (1.0 - 1e-6);
  return std::isfinite(h) ? h : 0.0;
}

// A link run of another bin: its |r|, its last rank and (once needed) p.
struct OuterLink {
  double value = std::numeric_limits<double>::quiet_NaN();
  double rank = 0.0;
  double p = std::numeric_limits<double>::quiet_NaN();
};

// The places of a gathered bin (sorted by |r|, largest first) by the top
// bits of their float |r| within the bin: a link's place is then searched
// among the few pairs that share its float's bits, instead of by halving the
// whole bin, whose first steps miss the cache (bins hold up to some 10^5
// pairs; on bladder, 22,283 x 57, the halvings were half of the passes over
// the links). Bins of fewer than 64 places, the top bin (whose floats span
// several groups of bits) and bins of 2^32 places or more have no index.
// The index holds at most a 32-bit entry per 32 places.
struct PlaceIndex {
  int bits = 0;                            // 0: no index
  std::vector<std::uint32_t> at_or_above;  // [t]: places whose key is >= t

  // The places [lo, hi) of the bin whose float |r| has the key of r.
  std::pair<std::size_t, std::size_t> places(float r, std::size_t size) const {
    if (bits == 0) return {0, size};
    const std::size_t t = key(r);
    return {at_or_above[t + 1], at_or_above[t]};
  }
  std::size_t key(float r) const {
    const std::uint32_t low = std::bit_cast<std::uint32_t>(std::fabs(r)) & ((1u << kShift) - 1);
    return low >> (kShift - bits);
  }
};

// Asks for the cache line of *p ahead of its use, where the compiler can.
void prefetch(const double* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  static_cast<void>(p);
#endif
}

// Ranges of at most kScanPlaces places are searched by a scan, whose loads
// (fetched ahead by the pass over the links) do not wait on one another as
// the halvings' do.
constexpr std::ptrdiff_t kScanPlaces = 64;

// The first of the places [first, last) (sorted by |r|, largest first)
// whose |r| is not above a: std::lower_bound's answer.
const double* first_not_above(const double* first, const double* last, double a) {
  if (last - first > kScanPlaces) return std::lower_bound(first, last, a, std::greater<>());
  while (first != last && *first > a) ++first;
  return first;
}

PlaceIndex place_index(const double* values, std::size_t size) {
  PlaceIndex index;
  if (size < 64 || size >= (std::size_t{1} << 32)) return index;
  const float strongest = static_cast<float>(values[0]);
  if (!(bin_of(strongest) < kTopBin) || bin_of(strongest) == 0) return index;
  int bits = 1;
  while (bits < 10 && (std::size_t{32} << (bits + 1)) <= size) ++bits;
  index.bits = bits;
  const std::size_t keys = std::size_t{1} << bits;
  index.at_or_above.assign(keys + 1, 0);
  // Keys fall along the places (|r| falls); count each, then sum from the top.
  for (std::size_t w = 0; w < size; ++w) {
    ++index.at_or_above[index.key(static_cast<float>(values[w]))];
  }
  std::uint32_t above = 0;
  for (std::size_t t = keys; t-- > 0;) {
    above += index.at_or_above[t];
    index.at_or_above[t] = above;
  }
  index.at_or_above[keys] = 0;
  return index;
}

// A chunk's local counts stay below 2^32: chunks hold about 2^20 pairs (a
// few times as many chunks as threads on orders in the thousands), and
// even the last column of an order that fits in int32 has fewer than 2^31.
constexpr std::size_t kChunkPairs = std::size_t{1} << 20;

// The code of a q-value `carry` (see QValueCodes): `own` when it is the
// pair's own N p / j, with j = rank; q-values that are not get an entry of
// `carried`, shared with the entry before when that holds the same bits.
template <class List>
std::uint32_t code_of(double carry, bool own, double rank, bool with_level, double fdr_level,
                      List& carried) {
  if (with_level && !(carry <= fdr_level)) return QValueCodes::kNone;
  if (own && rank < static_cast<double>(QValueCodes::kCarried)) {
    return static_cast<std::uint32_t>(rank);
  }
  if (carried.empty() ||
      std::bit_cast<std::uint64_t>(carried.back()) != std::bit_cast<std::uint64_t>(carry)) {
    if (carried.size() >= (QValueCodes::kNone & ~QValueCodes::kCarried)) {
      throw std::length_error("link_q_values: too many distinct carried q-values");
    }
    carried.push_back(carry);
  }
  return QValueCodes::kCarried | static_cast<std::uint32_t>(carried.size() - 1);
}

}  // namespace

double two_sided_p(double r, std::uint64_t observations) {
  const double a = std::fabs(r);
  if (std::isnan(a)) return a;
  if (a >= 1.0) return 0.0;
  const double df = static_cast<double>(observations) - 2.0;
  const double t = a * std::sqrt(df / (1.0 - a * a));
  const boost::math::students_t_distribution<double, Policy> dist(df);
  return 2.0 * boost::math::cdf(boost::math::complement(dist, t));
}

double exact_correlation(const PairSource& source, std::size_t i, std::size_t j) {
  if (source.exact) return source.exact(i, j);
  return static_cast<double>(source.cor[j * source.n + i]);
}

namespace {

// With codes, the code of a place goes into the first four bytes of its
// q-value's cell once the walk has read that q-value, so that a place takes
// 17 bytes (its |r|, its cell and a mark) instead of 20.
void store_code(double* q, std::size_t place, std::uint32_t code) {
  std::memcpy(q + place, &code, sizeof code);
}
std::uint32_t load_code(const double* q, std::size_t place) {
  std::uint32_t code = 0;
  std::memcpy(&code, q + place, sizeof code);
  return code;
}

// A group of bins whose pairs one pass has gathered, once the running
// minimum has been carried through them: values[offset[g] .. offset[g + 1])
// are the exact |r| of the pairs of the group's bin g, largest first, and q
// holds the q-value at each place, or (when codes were asked for) its code.
struct GroupView {
  std::size_t low_bin = 0;  // the group's bins lie in [low_bin, low_bin + span]
  std::size_t span = 0;
  const std::int32_t* slot = nullptr;  // bin -> its index g in the group, or -1
  const std::size_t* offset = nullptr;
  const double* values = nullptr;
  const double* q = nullptr;

  std::uint32_t code(std::size_t place) const { return load_code(q, place); }

  // The index in the group of the bin of float |r| r, or -1.
  std::int32_t slot_of(float r) const {
    const std::size_t k = bin_of(r) - low_bin;  // wraps below low_bin
    return k <= span ? slot[k + low_bin] : -1;
  }
};

// Called in a bin's task, once its pairs are sorted (first .. last, largest
// first, `base` the place of first among the group's), with the runs of
// equal |r| (run t spans [run_start[t], run_start[t + 1])) and their
// p-values (NaN where not known yet): may fill in p-values it knows.
using KnownP =
    std::function<void(std::size_t k, std::size_t base, const double* first, const double* last,
                       const std::vector<std::size_t>& run_start, std::vector<double>& p)>;

// What the passes found, beside what each group's view showed.
struct PassOutcome {
  double abs_r_threshold = std::numeric_limits<double>::infinity();
  std::uint64_t pairs_within = 0;
  bool with_level = false;
  std::size_t start = 1;                // bins below hold no q-value at most the level
  std::vector<char> exact;              // bins whose pairs were gathered
  std::vector<double> carry_into;       // the running minimum as it enters each bin
  std::vector<std::uint32_t> bin_code;  // with codes: the code of a pair of a bin not gathered
};

// The binned passes of benjamini_hochberg (see there), for n >= 2. With
// `codes`, each place gets its q-value's code, and `carried` the q-values
// those codes name. `links` is null, or a matrix whose non-zero cells above
// the diagonal mark the only pairs whose q-values are wanted (see
// skip_rule_slope).
PassOutcome binned_passes(const PairSource& source, std::uint64_t observations, double fdr_level,
                          std::size_t memory_budget, bool codes, std::deque<double>& carried,
                          const float* links, const KnownP& known_p,
                          const std::function<void(const GroupView&)>& after_group) {
  const std::size_t n = source.n;
  PassOutcome outcome;
  const double pairs = static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;
  const auto chunks = column_chunks(n, kChunkPairs);
  const float* cor = source.cor;

  // Pass 1: how many pairs fall in each bin, in all and in each chunk (the
  // bins a chunk has pairs in, in ascending order, with their counts), so
  // that the gathering passes know where each chunk's pairs go.
  std::vector<std::uint64_t> count(kBins, 0);
  std::vector<std::vector<BinCount>> chunk_bins(chunks.size());
  run_tasks(source, chunks.size(), [&](std::size_t c) {
    std::vector<std::uint32_t> local(kBins, 0);
    for (std::size_t j = chunks[c].first; j < chunks[c].second; ++j) {
      const float* column = cor + j * n;
      for (std::size_t i = 0; i < j; ++i) ++local[bin_of(column[i])];
    }
    std::vector<BinCount>& mine = chunk_bins[c];
    for (std::size_t k = 0; k < kBins; ++k) {
      if (local[k] == 0) continue;
      std::atomic_ref<std::uint64_t>(count[k]).fetch_add(local[k]);
      mine.push_back({static_cast<std::uint32_t>(k), local[k]});
    }
  });
  // end[k]: the last rank in bin k (ranks count from 1 at the largest |r|).
  std::vector<double> end(kBins, 0.0);
  {
    std::uint64_t above = 0;
    for (std::size_t k = kBins; k-- > 0;) {
      above += count[k];
      end[k] = static_cast<double>(above);
    }
  }

  // A level of 1 or more keeps every pair with a p-value: q never exceeds 1.
  const bool with_level = fdr_level > 0.0 && fdr_level < 1.0;
  outcome.with_level = with_level;
  if (fdr_level >= 1.0) {
    outcome.abs_r_threshold = 0.0;
    outcome.pairs_within = static_cast<std::uint64_t>(pairs) - count[0];
  }

  // The bounds of every bin that holds pairs, on the threads: each costs
  // two p-values, and the pairs of a large matrix fill tens of thousands of
  // bins (on ALL, 12,625 x 128, this took 9 ms on one thread).
  std::vector<PBounds> bounds(kBins);
  {
    constexpr std::size_t kBoundBins = 4096;
    run_tasks(source, (kBins + kBoundBins - 1) / kBoundBins, [&](std::size_t t) {
      const std::size_t last = std::min(kBins, (t + 1) * kBoundBins);
      for (std::size_t k = std::max<std::size_t>(1, t * kBoundBins); k < last; ++k) {
        if (count[k] != 0) bounds[k] = bin_p_bounds(k, observations);
      }
    });
  }

  // Which bins need their pairs' p-values. Walking up from the weakest bin,
  // `bound` is an upper bound of the running minimum of N p(j) / j: a bin
  // whose smallest possible N p / j is no lower leaves the minimum unchanged,
  // and its pairs' q-value is the minimum carried from below. With a level,
  // bins below the lowest one that may reach it are left out: their q-values
  // exceed the level, and so does the minimum they would carry up. So are
  // bins above it that cannot reach the level: what they would lower the
  // minimum to is above the level, and a q-value at most the level is a
  // minimum taken at a pair whose N p / j is at most the level.
  std::vector<char>& exact = outcome.exact;
  exact.assign(kBins, 0);
  std::size_t start = 1;
  if (with_level) {
    start = kBins;
    for (std::size_t k = 1; k < kBins; ++k) {
      if (count[k] == 0) continue;
      if (pairs * bounds[k].low / end[k] <= fdr_level) {
        start = k;
        break;
      }
    }
  }
  outcome.start = start;
  double bound = 1.0;
  std::vector<std::size_t> exact_bins;
  // bound_into[k]: `bound` as it enters exact bin k.
  std::vector<double> bound_into(kBins, 1.0);
  for (std::size_t k = start; k < kBins; ++k) {
    if (count[k] == 0) continue;
    const double least = pairs * bounds[k].low / end[k];
    if (least < bound && (!with_level || least <= fdr_level)) {
      exact[k] = 1;
      exact_bins.push_back(k);
      bound_into[k] = bound;
    }
    bound = std::min(bound, pairs * bounds[k].high / end[k]);
  }
  // With links and a level: for each exact bin, a lower bound of the slope
  // of -log p in |r| over the bin (see skip_rule_slope), or 0.
  std::vector<double> skip_slope;
  if (links != nullptr && with_level) {
    skip_slope.assign(kBins, 0.0);
    for (const std::size_t k : exact_bins) skip_slope[k] = skip_rule_slope(k, observations);
  }
  // plain_before[k]: the bins below k that hold pairs but are not gathered.
  std::vector<std::uint32_t> plain_before(kBins + 1, 0);
  for (std::size_t k = 0; k < kBins; ++k) {
    plain_before[k + 1] = plain_before[k] + (count[k] > 0 && !exact[k] ? 1u : 0u);
  }
  // The passes need each chunk's counts of the exact bins only.
  run_tasks(source, chunks.size(), [&](std::size_t c) {
    std::vector<BinCount>& mine = chunk_bins[c];
    mine.erase(std::remove_if(mine.begin(), mine.end(),
                              [&](const BinCount& b) { return exact[b.bin] == 0; }),
               mine.end());
    mine.shrink_to_fit();
  });

  // The passes: groups of consecutive exact bins within the memory budget,
  // from the weakest up, carrying the running minimum from group to group.
  // The q-values the codes name count against the budget too.
  const std::size_t place_bytes = 2 * sizeof(double) + (codes ? sizeof(std::uint8_t) : 0);
  std::vector<double>& carry_into = outcome.carry_into;
  carry_into.assign(kBins, std::numeric_limits<double>::quiet_NaN());
  std::vector<std::int32_t> slot(kBins, -1);
  // One set of buffers for every group, grown when a group needs more.
  std::size_t held = 0;
  std::unique_ptr<double[]> values;
  std::unique_ptr<double[]> q;
  std::unique_ptr<std::uint8_t[]> marked;  // with codes: the places of link runs
  double carry = 1.0;
  bool found = fdr_level >= 1.0;
  std::size_t walked = start;  // bins below have their carry recorded
  std::size_t e = 0;
  while (e < exact_bins.size() || walked < kBins) {
    const std::size_t carried_bytes = carried.size() * sizeof(double);
    const std::size_t budget = std::max<std::size_t>(
        (memory_budget > carried_bytes ? memory_budget - carried_bytes : 0) / place_bytes, 1);
    std::size_t e_end = e;
    std::size_t total = 0;
    while (e_end < exact_bins.size() &&
           (e_end == e || total + count[exact_bins[e_end]] <= budget)) {
      total += count[exact_bins[e_end]];
      ++e_end;
    }
    const std::size_t group_bins = e_end - e;
    std::vector<std::size_t> offset(group_bins + 1, 0);
    for (std::size_t g = 0; g < group_bins; ++g) {
      slot[exact_bins[e + g]] = static_cast<std::int32_t>(g);
      offset[g + 1] = offset[g] + count[exact_bins[e + g]];
    }
    // The group's bins lie in [low_bin, low_bin + span]: most pairs fall
    // outside and are passed over on one comparison.
    GroupView view;
    view.low_bin = group_bins > 0 ? exact_bins[e] : 0;
    view.span = group_bins > 0 ? exact_bins[e_end - 1] - view.low_bin : 0;
    view.slot = slot.data();
    view.offset = offset.data();
    const std::size_t low_bin = view.low_bin;
    const std::size_t span = view.span;

    // Written before they are read: the gathering fills every value, and
    // each bin's task every q.
    if (total > held) {
      values.reset();
      q.reset();
      marked.reset();
      values.reset(new double[total]);
      q.reset(new double[total]);
      if (codes) marked.reset(new std::uint8_t[total]);
      held = total;
    }
    if (group_bins > 0) {
      // Where each chunk's pairs of each bin start: after those of the
      // chunks before it. places[place_first[c] .. place_first[c + 1]) are
      // chunk c's (bin of the group, first place).
      std::vector<std::size_t> place_first(chunks.size() + 1, 0);
      std::vector<std::pair<std::size_t, std::size_t>> places;
      {
        std::vector<std::size_t> filled(offset.begin(), offset.end() - 1);
        for (std::size_t c = 0; c < chunks.size(); ++c) {
          const std::vector<BinCount>& mine = chunk_bins[c];
          auto it = std::lower_bound(mine.begin(), mine.end(), low_bin,
                                     [](const BinCount& b, std::size_t k) { return b.bin < k; });
          for (; it != mine.end() && it->bin <= low_bin + span; ++it) {
            const std::int32_t s = slot[it->bin];
            if (s < 0) continue;
            const auto g = static_cast<std::size_t>(s);
            places.emplace_back(g, filled[g]);
            filled[g] += it->count;
          }
          place_first[c + 1] = places.size();
        }
      }
      run_tasks(source, chunks.size(), [&](std::size_t c) {
        std::vector<std::size_t> place(group_bins, 0);
        for (std::size_t a = place_first[c]; a < place_first[c + 1]; ++a) {
          place[places[a].first] = places[a].second;
        }
        for (std::size_t j = chunks[c].first; j < chunks[c].second; ++j) {
          const float* column = cor + j * n;
          for (std::size_t i = 0; i < j; ++i) {
            const std::int32_t s = view.slot_of(column[i]);
            if (s < 0) continue;
            const double a = std::fabs(exact_correlation(source, i, j));
            // A link goes with its sign bit set, until its bin is sorted.
            values[place[static_cast<std::size_t>(s)]++] =
                links != nullptr && links[j * n + i] != 0.0f ? -a : a;
          }
        }
      });
      // The largest bins first, so that no thread is left with one at the end.
      std::vector<std::size_t> order(group_bins);
      for (std::size_t g = 0; g < group_bins; ++g) order[g] = g;
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return offset[a + 1] - offset[a] > offset[b + 1] - offset[b];
      });
      // With links: each bin sorted (links still tagged), and its weakest
      // link run (|r| and last rank), which stands above the runs at the
      // strong end of the next weaker bins that hold no link run above them.
      std::vector<OuterLink> weakest(links != nullptr ? group_bins : 0);
      std::vector<OuterLink> outer(weakest.size());
      if (links != nullptr) {
        run_tasks(source, group_bins, [&](std::size_t task) {
          const std::size_t g = order[task];
          double* first = values.get() + offset[g];
          double* last = values.get() + offset[g + 1];
          // Boost's branchless pattern-defeating quicksort: on ALL (12,625 x
          // 128) it took less than half of std::sort's time on these bins.
          // Pairs of equal |r| are one run whatever their order.
          boost::sort::pdqsort_branchless(
              first, last, [](double a, double b) { return std::fabs(a) > std::fabs(b); });
          const auto size = static_cast<std::size_t>(last - first);
          for (std::size_t t = size; t-- > 0;) {
            if (!std::signbit(first[t])) continue;
            const double a = std::fabs(first[t]);
            std::size_t v = t;
            while (v + 1 < size && std::fabs(first[v + 1]) == a) ++v;
            const std::size_t k = exact_bins[e + g];
            weakest[g] = {a, end[k] - static_cast<double>(size) + static_cast<double>(v + 1)};
            break;
          }
        });
        // Only where no bin between holds pairs that were not gathered:
        // their links would stand between.
        for (std::size_t g = group_bins; g-- > 0;) {
          if (g + 1 < group_bins) {
            const std::size_t k = exact_bins[e + g];
            const std::size_t above = exact_bins[e + g + 1];
            const bool plain_between = plain_before[above] != plain_before[k + 1];
            outer[g] = plain_between                      ? OuterLink{}
                       : std::isnan(weakest[g + 1].value) ? outer[g + 1]
                                                          : weakest[g + 1];
          }
        }
      }
      // Per bin: sort by |r|, largest first, and set q to N p / j, j the
      // last rank of the pair's run of equal |r|, for the runs whose N p / j
      // may lower the running minimum; the others get +inf.
      run_tasks(source, group_bins, [&](std::size_t task) {
        const std::size_t g = order[task];
        const std::size_t k = exact_bins[e + g];
        double* first = values.get() + offset[g];
        double* last = values.get() + offset[g + 1];
        const auto size = static_cast<std::size_t>(last - first);
        const double before = end[k] - static_cast<double>(size);
        // The runs of equal |r|: run t spans [run_start[t], run_start[t + 1]).
        // With links, strong_link[t] (t <= runs) is the last run before t
        // that holds a link, or -1: runs [lo, hi) hold none where
        // strong_link[hi] == strong_link[lo].
        std::vector<std::size_t> run_start;
        std::vector<std::ptrdiff_t> strong_link;
        // With codes, each place of a link run is marked for the walk,
        // which gives the others no code.
        std::uint8_t* marks = marked ? marked.get() + offset[g] : nullptr;
        const auto mark = [&](std::size_t from, std::size_t to, bool link_run) {
          if (marks != nullptr) {
            std::fill(marks + from, marks + to,
                      std::uint8_t{link_run ? std::uint8_t{1} : std::uint8_t{0}});
          }
        };
        if (links != nullptr) {
          bool link_run = false;
          for (std::size_t t = 0; t < size; ++t) {
            const bool link = std::signbit(first[t]);
            first[t] = std::fabs(first[t]);
            if (t == 0 || first[t] != first[t - 1]) {
              if (t > 0) {
                mark(run_start.back(), t, link_run);
                strong_link.push_back(link_run ? static_cast<std::ptrdiff_t>(run_start.size() - 1)
                                               : strong_link.back());
              } else {
                strong_link.push_back(-1);
              }
              run_start.push_back(t);
              link_run = false;
            }
            link_run = link_run || link;
          }
          if (size > 0) {
            mark(run_start.back(), size, link_run);
            strong_link.push_back(link_run ? static_cast<std::ptrdiff_t>(run_start.size() - 1)
                                           : strong_link.back());
          }
        } else {
          boost::sort::pdqsort_branchless(first, last, std::greater<>());
          for (std::size_t t = 0; t < size; ++t) {
            if (t == 0 || first[t] != first[t - 1]) run_start.push_back(t);
          }
          mark(0, size, true);
        }
        const std::size_t runs = run_start.size();
        run_start.push_back(size);
        // p of each run's |r|, NaN until computed or known.
        std::vector<double> p(runs, std::numeric_limits<double>::quiet_NaN());
        if (known_p) known_p(k, offset[g], first, last, run_start, p);
        const auto p_of = [&](std::size_t t) {
          if (std::isnan(p[t])) p[t] = two_sided_p(first[run_start[t]], observations);
          return p[t];
        };
        double* bin_q = q.get() + offset[g];
        std::fill(bin_q, bin_q + size, std::numeric_limits<double>::infinity());
        // Runs [lo, hi), strong to weak, settled from the weak end: p grows
        // with the rank, so no N p(j) / j of the runs is below N p(lo) / j_hi
        // (less a margin for the last-bit wobble of p). Where that is no
        // lower than `least`, an upper bound of the running minimum as it
        // enters the runs, they leave it unchanged; with a level, where it is
        // above the level, what they would lower it to is above the level
        // too. Either way their N p / j is not needed. `least` starts at the
        // bound carried into the bin and takes each N p / j computed.
        double least = bound_into[k];
        // Runs [lo, hi) that hold no link, below a run s of this bin that
        // does, whose N p / j cannot be below that of s: they change neither
        // the q-value of s nor of any stronger pair, and (when the minimum
        // reaches the level in a weaker bin, or s is above the level) not
        // where the minimum first reaches the level either.
        // Above the bin's first link run, s is the weakest link run of the
        // next stronger bin that holds one (hazards grow with |r|, so the
        // slope of this bin bounds the stretch up to it).
        const double slope = skip_slope.empty() ? 0.0 : skip_slope[k];
        OuterLink above = links != nullptr ? outer[g] : OuterLink{};
        const auto above_p = [&] {
          if (std::isnan(above.p)) above.p = two_sided_p(above.value, observations);
          return above.p;
        };
        // The link run above run lo: its |r| and last rank, and its index
        // here (or -1 for the run of the bin above), for its p.
        struct LinkAbove {
          bool found = false;
          double value = 0.0;
          double rank = 0.0;
          std::ptrdiff_t run = -1;
        };
        const auto link_above = [&](std::size_t lo) {
          LinkAbove a;
          a.run = strong_link[lo];
          if (a.run >= 0) {
            const auto s = static_cast<std::size_t>(a.run);
            a = {true, first[run_start[s]], before + static_cast<double>(run_start[s + 1]), a.run};
          } else if (!std::isnan(above.value)) {
            a = {true, above.value, above.rank, -1};
          }
          return a;
        };
        const auto p_above = [&](const LinkAbove& a) {
          return a.run >= 0 ? p_of(static_cast<std::size_t>(a.run)) : above_p();
        };
        const auto skippable = [&](std::size_t lo, std::size_t hi) {
          if (!(slope > 0.0) || strong_link[hi] != strong_link[lo]) return false;
          const LinkAbove a = link_above(lo);
          if (!a.found) return false;
          const double top_rank = before + static_cast<double>(run_start[hi]);
          const double gap = a.value - first[run_start[lo]];
          if (!(gap * slope >= std::log1p((top_rank - a.rank) / a.rank) + 3e-9)) return false;
          return bound_into[k] <= fdr_level || pairs * p_above(a) / a.rank > fdr_level;
        };
        const auto settle = [&](const auto& self, std::size_t lo, std::size_t hi) -> void {
          if (skippable(lo, hi)) return;
          const double top_rank = before + static_cast<double>(run_start[hi]);
          // The least p of the runs: p(lo), or, where that is not known and
          // lo holds no link (whose p is not needed then), the bound from the
          // p of the link run above it.
          double p_low = 0.0;
          const LinkAbove a = slope > 0.0 && std::isnan(p[lo]) &&
                                      strong_link[lo + 1] != static_cast<std::ptrdiff_t>(lo)
                                  ? link_above(lo)
                                  : LinkAbove{};
          if (a.found) {
            p_low = p_above(a) * std::exp((a.value - first[run_start[lo]]) * slope);
          } else {
            p_low = p_of(lo);
          }
          const double lower = pairs * (p_low * (1.0 - 1e-9)) / top_rank;
          if (!(lower < least) || (with_level && lower > fdr_level)) return;
          if (hi - lo == 1) {
            const double ratio = pairs * p_of(lo) / top_rank;
            std::fill(bin_q + run_start[lo], bin_q + run_start[hi], ratio);
            least = std::min(least, ratio);
            return;
          }
          const std::size_t mid = lo + (hi - lo) / 2;
          self(self, mid, hi);
          self(self, lo, mid);
        };
        if (runs > 0) settle(settle, 0, runs);
      });
    }
    // The running minimum, bin by bin up to the last bin of the group (or to
    // the top after the last group): each bin's least N p / j first, then
    // the minimum as it enters each bin, then within the bins (each with the
    // q-values its codes name, appended to `carried` in the order of the
    // bins), all but the second step on the threads.
    const std::size_t walk_to = e_end < exact_bins.size() ? exact_bins[e_end - 1] + 1 : kBins;
    std::vector<double> entering(group_bins, 1.0);
    {
      std::vector<double> least(group_bins, 1.0);
      run_tasks(source, group_bins, [&](std::size_t g) {
        least[g] = *std::min_element(q.get() + offset[g], q.get() + offset[g + 1]);
      });
      for (; walked < walk_to; ++walked) {
        carry_into[walked] = carry;
        const std::int32_t s = slot[walked];
        if (s < 0) continue;
        entering[static_cast<std::size_t>(s)] = carry;
        carry = std::min(carry, least[static_cast<std::size_t>(s)]);
      }
    }
    // found_at[g]: the first place of bin g, from its weak end, where the
    // minimum reaches the level, or SIZE_MAX.
    std::vector<std::size_t> found_at(group_bins, SIZE_MAX);
    std::vector<std::vector<double>> bin_carried(codes ? group_bins : 0);
    run_tasks(source, group_bins, [&](std::size_t g) {
      const std::size_t k = exact_bins[e + g];
      const std::size_t size = offset[g + 1] - offset[g];
      const double before = end[k] - static_cast<double>(size);
      double running = entering[g];
      double rank = 0.0;  // the last rank of the run of place w
      for (std::size_t w = offset[g + 1]; w-- > offset[g];) {
        const double own = q[w];
        const double into = running;
        running = std::min(running, own);
        q[w] = running;
        if (codes) {
          if (w + 1 == offset[g + 1] || values[w + 1] != values[w]) {
            rank = before + static_cast<double>(w - offset[g] + 1);
          }
          store_code(q.get(), w,
                     marked[w] != 0 ? code_of(running, own <= into, rank, with_level, fdr_level,
                                              bin_carried[g])
                                    : QValueCodes::kNone);
        }
        if (found_at[g] == SIZE_MAX && running <= fdr_level) found_at[g] = w;
      }
    });
    if (codes) {
      // Each bin's codes name entries of its own list, which follow those of
      // the bins below in `carried`.
      std::vector<std::size_t> base(group_bins, 0);
      for (std::size_t g = 0; g < group_bins; ++g) {
        base[g] = carried.size();
        carried.insert(carried.end(), bin_carried[g].begin(), bin_carried[g].end());
        std::vector<double>().swap(bin_carried[g]);
      }
      if (carried.size() >= (QValueCodes::kNone & ~QValueCodes::kCarried)) {
        throw std::length_error("link_q_values: too many distinct carried q-values");
      }
      run_tasks(source, group_bins, [&](std::size_t g) {
        if (base[g] == 0) return;
        const auto shift = static_cast<std::uint32_t>(base[g]);
        for (std::size_t w = offset[g]; w < offset[g + 1]; ++w) {
          const std::uint32_t c = load_code(q.get(), w);
          if (c != QValueCodes::kNone && (c & QValueCodes::kCarried) != 0) {
            store_code(q.get(), w, c + shift);
          }
        }
      });
    }
    for (std::size_t g = 0; g < group_bins && !found; ++g) {
      if (found_at[g] == SIZE_MAX) continue;
      found = true;
      const std::size_t w = found_at[g];
      const std::size_t size = offset[g + 1] - offset[g];
      const double before = end[exact_bins[e + g]] - static_cast<double>(size);
      outcome.abs_r_threshold = values[w];
      // The last rank of this pair's run of equal |r|.
      std::size_t v = w - offset[g];
      const double* bin_values = values.get() + offset[g];
      while (v + 1 < size && bin_values[v + 1] == bin_values[v]) ++v;
      outcome.pairs_within = static_cast<std::uint64_t>(before + static_cast<double>(v + 1));
    }
    if (group_bins > 0) {
      view.values = values.get();
      view.q = q.get();
      after_group(view);
    }
    for (std::size_t g = 0; g < group_bins; ++g) slot[exact_bins[e + g]] = -1;
    e = e_end;
  }
  if (codes) {
    // A pair of a bin not gathered has the minimum carried into its bin
    // (none below `start`, or for NaN).
    outcome.bin_code.assign(kBins, QValueCodes::kNone);
    for (std::size_t k = start; k < kBins; ++k) {
      if (k == 0 || exact[k] || count[k] == 0) continue;
      outcome.bin_code[k] = code_of(carry_into[k], false, 0.0, with_level, fdr_level, carried);
    }
  }
  return outcome;
}

}  // namespace

QValues benjamini_hochberg(const PairSource& source, std::uint64_t observations,
                           const std::vector<double>& abs_r, double fdr_level,
                           std::size_t memory_budget, const std::vector<double>& abs_r_p) {
  const std::size_t n = source.n;
  QValues result;
  result.q.assign(abs_r.size(), std::numeric_limits<double>::quiet_NaN());
  result.abs_r_threshold = std::numeric_limits<double>::infinity();
  if (n < 2) return result;

  // Requested values by bin, to be looked up once their bin is sorted:
  // by_bin[bin_first[k] .. bin_first[k + 1]) are the requests in bin k.
  std::vector<std::size_t> request_bin(abs_r.size());
  std::vector<std::size_t> bin_first(kBins + 1, 0);
  for (std::size_t r = 0; r < abs_r.size(); ++r) {
    request_bin[r] = bin_of(static_cast<float>(abs_r[r]));
    ++bin_first[request_bin[r] + 1];
  }
  for (std::size_t k = 0; k < kBins; ++k) bin_first[k + 1] += bin_first[k];
  std::vector<std::size_t> by_bin(abs_r.size());
  {
    std::vector<std::size_t> fill(bin_first.begin(), bin_first.end() - 1);
    for (std::size_t r = 0; r < abs_r.size(); ++r) by_bin[fill[request_bin[r]]++] = r;
  }
  // request_pos[a]: where request by_bin[a] sits among the values of its
  // group, or -1 if it is not one of them (or its bin is not gathered).
  std::vector<std::ptrdiff_t> request_pos(abs_r.size(), -1);
  const bool known = abs_r_p.size() == abs_r.size();
  const KnownP find_requests = [&](std::size_t k, std::size_t base, const double* first,
                                   const double* last, const std::vector<std::size_t>& run_start,
                                   std::vector<double>& p) {
    for (std::size_t a = bin_first[k]; a < bin_first[k + 1]; ++a) {
      const std::size_t r = by_bin[a];
      const double* at = std::lower_bound(first, last, abs_r[r], std::greater<>());
      if (at == last || *at != abs_r[r]) continue;
      const auto pos = static_cast<std::size_t>(at - first);
      request_pos[a] = static_cast<std::ptrdiff_t>(base + pos);
      if (known) {
        const auto t =
            std::upper_bound(run_start.begin(), run_start.end() - 1, pos) - run_start.begin() - 1;
        p[static_cast<std::size_t>(t)] = abs_r_p[r];
      }
    }
  };
  std::deque<double> unused;
  const PassOutcome outcome =
      binned_passes(source, observations, fdr_level, memory_budget, false, unused, nullptr,
                    find_requests, [&](const GroupView& view) {
                      for (std::size_t a = bin_first[view.low_bin];
                           a < bin_first[view.low_bin + view.span + 1]; ++a) {
                        if (request_pos[a] >= 0) {
                          result.q[by_bin[a]] = view.q[static_cast<std::size_t>(request_pos[a])];
                        }
                      }
                    });
  result.abs_r_threshold = outcome.abs_r_threshold;
  result.pairs_within = outcome.pairs_within;
  // Requests in bins whose q-value is the minimum carried into them.
  for (std::size_t r = 0; r < abs_r.size(); ++r) {
    const std::size_t k = request_bin[r];
    if (k != 0 && !outcome.exact[k] && k >= outcome.start) result.q[r] = outcome.carry_into[k];
    if (outcome.with_level && !(result.q[r] <= fdr_level))
      result.q[r] = std::numeric_limits<double>::quiet_NaN();
  }
  return result;
}

QValueCodes link_q_values(
    const PairSource& source, std::uint64_t observations, const float* adj, double fdr_level,
    std::size_t memory_budget,
    const std::function<void(std::size_t i, std::size_t j, std::uint32_t code)>& visit) {
  const std::size_t n = source.n;
  QValueCodes result;
  result.pairs = static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;
  result.abs_r_threshold = std::numeric_limits<double>::infinity();
  if (n < 2) return result;
  // The links are visited down the columns below the diagonal (adj is
  // symmetric): link (i, j), i < j, from cell (j, i) of column i. Each pass
  // then reads adj in whole lines, and the visits of a column write what
  // they write for its links in one run of cells (i, j), where the pairs'
  // columns above the diagonal would scatter them n cells apart: on bladder
  // (22,283 x 57) the passes over the links took a third of the time.
  const auto chunks = lower_chunks(n, kChunkPairs);
  // Each link in one of `view`'s bins gets the code of its place there.
  const auto codes_of_group = [&](const GroupView& view) {
    const std::size_t group_bins = view.span + 1;  // at most; slots past the last are unused
    std::vector<PlaceIndex> index(group_bins);
    run_tasks(source, group_bins, [&](std::size_t g) {
      const std::int32_t s = view.slot[view.low_bin + g];
      if (s < 0) return;
      const auto slot = static_cast<std::size_t>(s);
      index[slot] =
          place_index(view.values + view.offset[slot], view.offset[slot + 1] - view.offset[slot]);
    });
    run_tasks(source, chunks.size(), [&](std::size_t c) {
      // A row's links of the group wait in a batch of kAhead while the
      // cells of their places are fetched, so that the misses overlap: a
      // link's place is a random one among the group's, whose |r| and code
      // lie in two arrays of tens of megabytes. On ALL (12,625 x 128,
      // 8.5 M links) the loads of the codes were most of the time of these
      // passes; batched, the passes took a quarter less.
      constexpr std::size_t kAhead = 16;
      struct Waiting {
        std::size_t j;
        std::size_t first;  // the place of the bin's first pair
        std::size_t lo;     // the link's places among the bin's: [lo, hi)
        std::size_t hi;
      };
      std::array<Waiting, kAhead> waiting{};
      std::size_t held = 0;
      // The batch's places are found first (their codes then fetched
      // together), and visited after.
      std::array<std::size_t, kAhead> place{};
      const auto visit_waiting = [&](std::size_t i) {
        for (std::size_t w = 0; w < held; ++w) {
          const Waiting& link = waiting[w];
          const double* bin_first = view.values + link.first;
          const double a = std::fabs(exact_correlation(source, i, link.j));
          const double* at = first_not_above(bin_first + link.lo, bin_first + link.hi, a);
          if (at == bin_first + link.hi || *at != a) {
            throw std::logic_error("link_q_values: a link's |r| is not among its bin's pairs");
          }
          place[w] = link.first + static_cast<std::size_t>(at - bin_first);
          prefetch(view.q + place[w]);
        }
        for (std::size_t w = 0; w < held; ++w) visit(i, waiting[w].j, view.code(place[w]));
        held = 0;
      };
      for (std::size_t i = chunks[c].first; i < chunks[c].second; ++i) {
        const float* links = adj + i * n;
        for (std::size_t j = i + 1; j < n; ++j) {
          if (links[j] == 0.0f) continue;
          const std::int32_t s = view.slot_of(links[j]);
          if (s < 0) continue;
          const std::size_t first = view.offset[s];
          const std::size_t size = view.offset[s + 1] - first;
          const auto [lo, hi] = index[static_cast<std::size_t>(s)].places(links[j], size);
          // The places a scan reads (a 64-byte line holds 8), or the middle
          // of a longer range, where the halving starts.
          const double* bin_values = view.values + first;
          if (hi - lo <= static_cast<std::size_t>(kScanPlaces)) {
            for (std::size_t w = lo; w < hi; w += 8) prefetch(bin_values + w);
            if (hi > lo) prefetch(bin_values + hi - 1);
          } else {
            prefetch(bin_values + lo + (hi - lo) / 2);
          }
          waiting[held++] = {j, first, lo, hi};
          if (held == kAhead) visit_waiting(i);
        }
        visit_waiting(i);
      }
    });
  };
  const PassOutcome outcome = binned_passes(source, observations, fdr_level, memory_budget, true,
                                            result.carried, adj, {}, codes_of_group);
  result.abs_r_threshold = outcome.abs_r_threshold;
  result.pairs_within = outcome.pairs_within;
  // The links of the bins not gathered.
  run_tasks(source, chunks.size(), [&](std::size_t c) {
    for (std::size_t i = chunks[c].first; i < chunks[c].second; ++i) {
      const float* links = adj + i * n;
      for (std::size_t j = i + 1; j < n; ++j) {
        if (links[j] == 0.0f) continue;
        const std::size_t k = bin_of(links[j]);
        if (!outcome.exact[k]) visit(i, j, outcome.bin_code[k]);
      }
    }
  });
  return result;
}

}  // namespace velk::significance
