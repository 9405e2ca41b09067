// The binned Benjamini-Hochberg passes as they were before the significance
// pass learnt to skip p-values: every pair of a bin whose bounds do not settle
// it gets its p-value. Kept as the reference the faster pass must match bit
// for bit.
#include "significance_reference.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "significance.h"

namespace velk::significance::reference {
namespace {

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
    low = two_sided_p(std::nextafter(highest, std::numeric_limits<float>::infinity()), m);
  }
  double high = 1.0;
  if (lowest != 0) high = two_sided_p(std::nextafter(std::bit_cast<float>(lowest), 0.0f), m);
  return {low * (1.0 - 1e-9), high * (1.0 + 1e-9)};
}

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

void run_tasks(const PairSource& source, std::size_t count,
               const std::function<void(std::size_t)>& task) {
  if (source.run) {
    source.run(count, task);
  } else {
    for (std::size_t k = 0; k < count; ++k) task(k);
  }
}

// A chunk's local counts stay below 2^32: chunks hold about 2^22 pairs, and
// even the last column of an order that fits in int32 has fewer than 2^31.
constexpr std::size_t kChunkPairs = std::size_t{1} << 22;

}  // namespace

QValues benjamini_hochberg(const PairSource& source, std::uint64_t observations,
                           const std::vector<double>& abs_r, double fdr_level,
                           std::size_t memory_budget) {
  const std::size_t n = source.n;
  QValues result;
  result.q.assign(abs_r.size(), std::numeric_limits<double>::quiet_NaN());
  result.abs_r_threshold = std::numeric_limits<double>::infinity();
  if (n < 2) return result;
  const double pairs = static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;
  const auto chunks = column_chunks(n, kChunkPairs);
  const float* cor = source.cor;

  // Pass 1: how many pairs fall in each bin.
  std::vector<std::uint64_t> count(kBins, 0);
  run_tasks(source, chunks.size(), [&](std::size_t c) {
    std::vector<std::uint32_t> local(kBins, 0);
    for (std::size_t j = chunks[c].first; j < chunks[c].second; ++j) {
      const float* column = cor + j * n;
      for (std::size_t i = 0; i < j; ++i) ++local[bin_of(column[i])];
    }
    for (std::size_t k = 0; k < kBins; ++k) {
      if (local[k] != 0) std::atomic_ref<std::uint64_t>(count[k]).fetch_add(local[k]);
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
  if (fdr_level >= 1.0) {
    result.abs_r_threshold = 0.0;
    result.pairs_within = static_cast<std::uint64_t>(pairs) - count[0];
  }

  // Which bins need their pairs' p-values. Walking up from the weakest bin,
  // `bound` is an upper bound of the running minimum of N p(j) / j: a bin
  // whose smallest possible N p / j is no lower leaves the minimum unchanged,
  // and its pairs' q-value is the minimum carried from below. With a level,
  // bins below the lowest one that may reach it are left out: their q-values
  // exceed the level, and so does the minimum they would carry up.
  std::vector<PBounds> bounds(kBins);
  std::vector<char> exact(kBins, 0);
  std::size_t start = 1;
  if (with_level) {
    start = kBins;
    for (std::size_t k = 1; k < kBins; ++k) {
      if (count[k] == 0) continue;
      bounds[k] = bin_p_bounds(k, observations);
      if (pairs * bounds[k].low / end[k] <= fdr_level) {
        start = k;
        break;
      }
    }
  }
  double bound = 1.0;
  std::vector<std::size_t> exact_bins;
  for (std::size_t k = start; k < kBins; ++k) {
    if (count[k] == 0) continue;
    bounds[k] = bin_p_bounds(k, observations);
    if (pairs * bounds[k].low / end[k] < bound) {
      exact[k] = 1;
      exact_bins.push_back(k);
    }
    bound = std::min(bound, pairs * bounds[k].high / end[k]);
  }

  // Requested values by bin, to be looked up once their bin is done.
  std::vector<std::size_t> request_bin(abs_r.size());
  for (std::size_t r = 0; r < abs_r.size(); ++r) {
    request_bin[r] = bin_of(static_cast<float>(abs_r[r]));
  }

  // The passes: groups of consecutive exact bins within the memory budget,
  // from the weakest up, carrying the running minimum from group to group.
  const std::size_t budget = std::max<std::size_t>(memory_budget / (2 * sizeof(double)), 1);
  std::vector<double> carry_into(kBins, std::numeric_limits<double>::quiet_NaN());
  std::vector<std::ptrdiff_t> slot(kBins, -1);
  double carry = 1.0;
  bool found = fdr_level >= 1.0;
  std::size_t walked = start;  // bins below have their carry recorded
  std::size_t e = 0;
  while (e < exact_bins.size() || walked < kBins) {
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
      slot[exact_bins[e + g]] = static_cast<std::ptrdiff_t>(g);
      offset[g + 1] = offset[g] + count[exact_bins[e + g]];
    }
    std::vector<double> values(total);
    std::vector<double> q(total);
    if (group_bins > 0) {
      std::vector<std::uint64_t> cursor(group_bins, 0);
      run_tasks(source, chunks.size(), [&](std::size_t c) {
        for (std::size_t j = chunks[c].first; j < chunks[c].second; ++j) {
          const float* column = cor + j * n;
          for (std::size_t i = 0; i < j; ++i) {
            const std::ptrdiff_t s = slot[bin_of(column[i])];
            if (s < 0) continue;
            const auto g = static_cast<std::size_t>(s);
            const std::uint64_t at = std::atomic_ref<std::uint64_t>(cursor[g]).fetch_add(1);
            values[offset[g] + at] = std::fabs(exact_correlation(source, i, j));
          }
        }
      });
      // Per bin: sort by |r|, largest first, and set q to N p / j, j the
      // last rank of the pair's run of equal |r|.
      run_tasks(source, group_bins, [&](std::size_t g) {
        double* first = values.data() + offset[g];
        double* last = values.data() + offset[g + 1];
        std::sort(first, last, std::greater<>());
        const double before = end[exact_bins[e + g]] - static_cast<double>(last - first);
        std::size_t t = 0;
        const auto size = static_cast<std::size_t>(last - first);
        while (t < size) {
          std::size_t u = t + 1;
          while (u < size && first[u] == first[t]) ++u;
          const double ratio =
              pairs * two_sided_p(first[t], observations) / (before + static_cast<double>(u));
          for (std::size_t w = t; w < u; ++w) q[offset[g] + w] = ratio;
          t = u;
        }
      });
    }
    // The running minimum, bin by bin up to the last bin of the group (or to
    // the top after the last group).
    const std::size_t walk_to = e_end < exact_bins.size() ? exact_bins[e_end - 1] + 1 : kBins;
    for (; walked < walk_to; ++walked) {
      carry_into[walked] = carry;
      const std::ptrdiff_t s = slot[walked];
      if (s < 0) continue;
      const auto g = static_cast<std::size_t>(s);
      for (std::size_t w = offset[g + 1]; w-- > offset[g];) {
        carry = std::min(carry, q[w]);
        q[w] = carry;
        if (!found && carry <= fdr_level) {
          found = true;
          result.abs_r_threshold = values[w];
          // The last rank of this pair's run of equal |r|.
          std::size_t v = w - offset[g];
          const double* bin_values = values.data() + offset[g];
          const std::size_t size = offset[g + 1] - offset[g];
          while (v + 1 < size && bin_values[v + 1] == bin_values[v]) ++v;
          result.pairs_within = static_cast<std::uint64_t>(end[walked] - static_cast<double>(size) +
                                                           static_cast<double>(v + 1));
        }
      }
    }
    // Requests in this group's bins.
    for (std::size_t r = 0; r < abs_r.size(); ++r) {
      const std::ptrdiff_t s = slot[request_bin[r]];
      if (s < 0) continue;
      const auto g = static_cast<std::size_t>(s);
      const double* first = values.data() + offset[g];
      const double* last = values.data() + offset[g + 1];
      const double* at = std::lower_bound(first, last, abs_r[r], std::greater<>());
      if (at != last && *at == abs_r[r])
        result.q[r] = q[offset[g] + static_cast<std::size_t>(at - first)];
    }
    for (std::size_t g = 0; g < group_bins; ++g) slot[exact_bins[e + g]] = -1;
    e = e_end;
  }
  // Requests in bins whose q-value is the minimum carried into them.
  for (std::size_t r = 0; r < abs_r.size(); ++r) {
    const std::size_t k = request_bin[r];
    if (k != 0 && !exact[k] && k >= start) result.q[r] = carry_into[k];
    if (with_level && !(result.q[r] <= fdr_level))
      result.q[r] = std::numeric_limits<double>::quiet_NaN();
  }
  return result;
}

}  // namespace velk::significance::reference
