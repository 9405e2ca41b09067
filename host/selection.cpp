#include "selection.h"

#include <algorithm>
#include <boost/math/special_functions/erf.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "selection_kernels.h"

#if defined(__AVX__)
#error "selection.cpp must be compiled for the baseline target, without AVX"
#endif

namespace velk::selection {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The parts of v(k) for one third node: its numerator d^2 and denominator.
struct PartialParts {
  double num;
  double den;
};
inline PartialParts partial_parts(double rij, float rik, float rjk) {
  const double a = static_cast<double>(rik);
  const double b = static_cast<double>(rjk);
  const double d = rij - a * b;
  return {d * d, (1.0 - a * a) * (1.0 - b * b)};
}

// Third nodes are screened in blocks of this many, the test for an early
// stop made once per block.
constexpr std::size_t kScanBlock = 64;

// Whether a third node of [begin, end), i and j left out, screens the link
// out.
bool screens_out(const SelectionKernels& kernels, const float* ci, const float* cj,
                 std::size_t begin, std::size_t end, std::size_t i, std::size_t j, double rij,
                 double screen) {
  const std::size_t lo = std::min(i, j);
  const std::size_t hi = std::max(i, j);
  const std::size_t ranges[3][2] = {{begin, std::min(end, lo)},
                                    {std::max(begin, lo + 1), std::min(end, hi)},
                                    {std::max(begin, hi + 1), end}};
  for (const auto& range : ranges) {
    if (range[0] < range[1] &&
        kernels.screened(ci + range[0], cj + range[0], range[1] - range[0], rij, screen)) {
      return true;
    }
  }
  return false;
}

// The minimum of num / den over every third node, for a link no third node
// screens out.
double smallest_partial_square_kept(const SelectionKernels& kernels, const float* ci,
                                    const float* cj, std::size_t n, std::size_t i, std::size_t j,
                                    double rij) {
  const std::size_t lo = std::min(i, j);
  const std::size_t hi = std::max(i, j);
  double best = kInf;
  best = kernels.smallest(ci, cj, lo, rij, best);
  best = kernels.smallest(ci + lo + 1, cj + lo + 1, hi - lo - 1, rij, best);
  return kernels.smallest(ci + hi + 1, cj + hi + 1, n - hi - 1, rij, best);
}

}  // namespace

namespace portable {
namespace {

bool screened(const float* ci, const float* cj, std::size_t count, double rij, double screen) {
  int any = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const PartialParts q = partial_parts(rij, ci[k], cj[k]);
    any |= static_cast<int>(q.den > 0.0) & static_cast<int>(q.num < screen * q.den);
  }
  return any != 0;
}

double smallest(const float* ci, const float* cj, std::size_t count, double rij, double best) {
  for (std::size_t k = 0; k < count; ++k) {
    const PartialParts q = partial_parts(rij, ci[k], cj[k]);
    if (!(q.den > 0.0)) continue;
    const double v = q.num / q.den;
    best = v < best ? v : best;  // false for a NaN v: it never replaces best
  }
  return best;
}

}  // namespace

const SelectionKernels kSelectionKernels = {&screened, &smallest};
}  // namespace portable

const SelectionKernels* selection_kernels_for(const char* isa) noexcept {
  if (std::strcmp(isa, "portable") == 0) return &portable::kSelectionKernels;
#if defined(VELK_HOST_HAVE_AVX2)
  if (std::strcmp(isa, "avx2") == 0) {
    // The compiler's CPU model checks the CPUID bits and that the system
    // saves the YMM registers.
    static const bool runs = [] {
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") != 0;
    }();
    return runs ? &avx2::kSelectionKernels : nullptr;
  }
#endif
  return nullptr;
}

const SelectionKernels& selection_kernels() noexcept {
  static const SelectionKernels* const best = [] {
    const SelectionKernels* k = selection_kernels_for("avx2");
    return k != nullptr ? k : &portable::kSelectionKernels;
  }();
  return *best;
}

double smallest_partial_square_reference(const float* ci, const float* cj, std::size_t n,
                                         std::size_t i, std::size_t j, double rij, double screen) {
  double best = kInf;
  bool out = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (k == i || k == j) continue;
    const PartialParts q = partial_parts(rij, ci[k], cj[k]);
    if (!(q.den > 0.0)) continue;
    if (q.num < screen * q.den) out = true;
    const double v = q.num / q.den;
    if (v < best) best = v;
  }
  return out ? -1.0 : best;
}

double smallest_partial_square(const float* ci, const float* cj, std::size_t n, std::size_t i,
                               std::size_t j, double rij, double screen) {
  for (std::size_t begin = 0; begin < n; begin += kScanBlock) {
    if (screens_out(selection_kernels(), ci, cj, begin, std::min(n, begin + kScanBlock), i, j, rij,
                    screen)) {
      return -1.0;
    }
  }
  return smallest_partial_square_kept(selection_kernels(), ci, cj, n, i, j, rij);
}

double fisher_p(double s, std::uint64_t observations, unsigned order) {
  if (std::isnan(s)) return 1.0;
  const double a = std::fabs(s);
  if (a >= 1.0) return 0.0;
  const double df = static_cast<double>(observations - order - 3);
  const double z = std::atanh(a) * std::sqrt(df);
  return std::erfc(z / std::sqrt(2.0));
}

double screen_square(std::uint64_t observations, double level) {
  if (level >= 1.0) return 0.0;  // every p-value is <= 1: nothing is certainly out
  // The |partial| whose order-1 p-value is the level: z = sqrt 2 erfc^-1(level).
  const double z = std::sqrt(2.0) * boost::math::erfc_inv(level);
  const double s = std::tanh(z / std::sqrt(static_cast<double>(observations - 4)));
  // A relative margin far above the rounding of fisher_p and erfc_inv (a few
  // units of 2^-53), far below any difference that matters.
  return s * s * (1.0 - 1e-9);
}

namespace {

// The p-values of the links l in [first, last) with use[l] != 0 (entries of
// p and partial):
// p = max(p0, p1) as select_links states it, or 2 for a link that cannot be
// kept at `level` (its p0 or some first-order partial correlation is above
// the level). The links are decided in tiles of kTile x kTile of (i, j),
// third nodes a chunk at a time: the chunks of the tile's columns stay in
// cache while every link still in play goes through them, and a link leaves
// at the first chunk that screens it out. Each link's result is the one
// smallest_partial_square gives, so the tiling changes no bit.
void first_order_p(const float* cor, std::size_t n, std::uint64_t observations, double level,
                   const std::vector<Link>& links, std::size_t first, std::size_t last,
                   const std::vector<char>& use, std::vector<double>& p,
                   std::vector<double>& partial, const significance::TaskRunner& run) {
  const double screen = screen_square(observations, level);
  constexpr std::size_t kTile = 64;
  constexpr std::size_t kChunk = 256;
  const std::size_t blocks = (n + kTile - 1) / kTile;
  std::vector<std::size_t> tile_first(blocks * blocks + 1, 0);
  for (std::size_t l = first; l < last; ++l) {
    if (use[l]) ++tile_first[(links[l].i / kTile) * blocks + links[l].j / kTile + 1];
  }
  std::partial_sum(tile_first.begin(), tile_first.end(), tile_first.begin());
  std::vector<std::size_t> in_tile(tile_first.back());
  {
    std::vector<std::size_t> at(tile_first.begin(), tile_first.end() - 1);
    for (std::size_t l = first; l < last; ++l) {
      if (use[l]) in_tile[at[(links[l].i / kTile) * blocks + links[l].j / kTile]++] = l;
    }
  }
  std::vector<std::size_t> tiles;
  for (std::size_t t = 0; t < blocks * blocks; ++t) {
    if (tile_first[t + 1] > tile_first[t]) tiles.push_back(t);
  }
  const SelectionKernels& kernels = selection_kernels();
  const auto one_tile = [&](std::size_t unit) {
    const std::size_t t = tiles[unit];
    // A link whose correlation alone has p0 > level cannot be kept (its p is
    // at least p0): it leaves before any third node.
    std::vector<std::size_t> active;
    active.reserve(tile_first[t + 1] - tile_first[t]);
    for (std::size_t at = tile_first[t]; at < tile_first[t + 1]; ++at) {
      const std::size_t l = in_tile[at];
      p[l] = 2.0;
      partial[l] = kInf;
      const double rij =
          static_cast<double>(cor[static_cast<std::size_t>(links[l].j) * n + links[l].i]);
      if (fisher_p(rij, observations, 0) <= level) active.push_back(l);
    }
    for (std::size_t begin = 0; begin < n && !active.empty(); begin += kChunk) {
      const std::size_t end = std::min(n, begin + kChunk);
      std::size_t still = 0;
      for (const std::size_t l : active) {
        const std::size_t i = links[l].i;
        const std::size_t j = links[l].j;
        const double rij = static_cast<double>(cor[j * n + i]);
        if (!screens_out(kernels, cor + i * n, cor + j * n, begin, end, i, j, rij, screen)) {
          active[still++] = l;
        }
      }
      active.resize(still);
    }
    // The links no chunk screened out: their p-values.
    for (const std::size_t l : active) {
      const std::size_t i = links[l].i;
      const std::size_t j = links[l].j;
      const double rij = static_cast<double>(cor[j * n + i]);
      const double v =
          smallest_partial_square_kept(kernels, cor + i * n, cor + j * n, n, i, j, rij);
      const double p0 = fisher_p(rij, observations, 0);
      const double s = v == kInf ? std::fabs(rij) : std::sqrt(v);
      const double p1 = v == kInf ? p0 : fisher_p(s, observations, 1);
      p[l] = std::max(p0, p1);
      partial[l] = s;
    }
  };
  if (run) {
    run(tiles.size(), one_tile);
  } else {
    for (std::size_t unit = 0; unit < tiles.size(); ++unit) one_tile(unit);
  }
}

// The links tested whose p-value is <= level, sorted by p (then by link),
// and Benjamini-Hochberg over all `pairs` pairs: the largest p(r) <= level r
// / pairs (ranked from the smallest p), or -1 when none is. The links
// screened out have p > level and rank after every link that can be kept,
// as do the pairs never tested; the links kept are the first ones, those
// with p <= the cut. Links tested later join by a merge, so a round costs
// no sort of them all.
struct BhCandidates {
  std::vector<std::pair<double, std::size_t>> sorted;
  // The links l in [first, last) with use[l], numbered l + offset.
  void add(const std::vector<double>& p, std::size_t first, std::size_t last,
           const std::vector<char>& use, double level, std::size_t offset = 0) {
    std::vector<std::pair<double, std::size_t>> more;
    for (std::size_t l = first; l < last; ++l) {
      if (use[l] && p[l] <= level) more.emplace_back(p[l], l + offset);
    }
    std::sort(more.begin(), more.end());
    std::vector<std::pair<double, std::size_t>> merged(sorted.size() + more.size());
    std::merge(sorted.begin(), sorted.end(), more.begin(), more.end(), merged.begin());
    sorted = std::move(merged);
  }
  double cut(double level, double pairs) const {
    for (std::size_t r = sorted.size(); r > 0; --r) {
      if (sorted[r - 1].first <= level * static_cast<double>(r) / pairs) {
        return sorted[r - 1].first;
      }
    }
    return -1.0;
  }
  // The cut of the largest estimated F1: with r_th smallest p-value p(r),
  // pairs x p(r) is the expected count of chance links at that cut (every
  // pair counts, as for BH), so t(r) = r - pairs p(r) estimates the true
  // links it keeps and T = max t(r) those there are; F(r) = 2 t(r) / (r + T)
  // estimates its F1. The cut is p(r) of the smallest r with the largest
  // F(r), or -1 when T <= 0.
  double adaptive_cut(double pairs) const {
    double most = 0.0;
    for (std::size_t r = 1; r <= sorted.size(); ++r) {
      most = std::max(most, static_cast<double>(r) - pairs * sorted[r - 1].first);
    }
    if (!(most > 0.0)) return -1.0;
    double best = 0.0;
    double cut = -1.0;
    for (std::size_t r = 1; r <= sorted.size(); ++r) {
      const double t = static_cast<double>(r) - pairs * sorted[r - 1].first;
      const double f = 2.0 * t / (static_cast<double>(r) + most);
      if (f > best) {
        best = f;
        cut = sorted[r - 1].first;
      }
    }
    return cut;
  }
  double cut_at(double level, double pairs) const {
    return level > 0.0 ? cut(level, pairs) : adaptive_cut(pairs);
  }
  std::vector<std::size_t> kept(double cut) const {
    std::vector<std::size_t> links;
    for (const auto& [p, l] : sorted) {
      if (!(p <= cut)) break;
      links.push_back(l);
    }
    return links;
  }
};

std::uint64_t pair_key(std::size_t n, std::size_t i, std::size_t j) {
  return static_cast<std::uint64_t>(std::min(i, j)) * n + std::max(i, j);
}

// The pairs (a, b), a < b, that are not links yet and close a wedge a - k - b
// of the kept links at a node k of at most kMaxWedgeDegree kept links,
// sorted, each once. The nodes k go in pieces on `run` (empty: on the
// calling thread), each piece listing its own pairs; the sort makes the
// result the same for every thread count.
template <typename LinkAt, typename Known>
std::vector<std::uint64_t> open_wedges(std::size_t n, const LinkAt& link_at,
                                       const std::vector<std::size_t>& kept, const Known& known,
                                       const std::vector<std::uint64_t>& seen,
                                       const significance::TaskRunner& run) {
  std::vector<std::uint32_t> degree(n, 0);
  for (const std::size_t l : kept) {
    ++degree[link_at(l).i];
    ++degree[link_at(l).j];
  }
  std::vector<std::size_t> first(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k) first[k + 1] = first[k] + degree[k];
  std::vector<std::uint32_t> neighbour(first[n]);
  {
    std::vector<std::size_t> at(first.begin(), first.end() - 1);
    for (const std::size_t l : kept) {
      const Link link = link_at(l);
      neighbour[at[link.i]++] = link.j;
      neighbour[at[link.j]++] = link.i;
    }
  }
  // Each pair is looked up among the links given, a bisection over
  // millions of links on large tables: the pieces share that work.
  constexpr std::size_t kPiece = 256;
  const std::size_t pieces = (n + kPiece - 1) / kPiece;
  std::vector<std::vector<std::uint64_t>> found(pieces);
  const auto one_piece = [&](std::size_t piece) {
    const std::size_t end = std::min(n, (piece + 1) * kPiece);
    for (std::size_t k = piece * kPiece; k < end; ++k) {
      if (degree[k] < 2 || degree[k] > kMaxWedgeDegree) continue;
      for (std::size_t u = first[k]; u < first[k + 1]; ++u) {
        for (std::size_t w = u + 1; w < first[k + 1]; ++w) {
          const std::uint64_t key = pair_key(n, neighbour[u], neighbour[w]);
          if (!std::binary_search(seen.begin(), seen.end(), key) && !known(key)) {
            found[piece].push_back(key);
          }
        }
      }
    }
  };
  if (run) {
    run(pieces, one_piece);
  } else {
    for (std::size_t piece = 0; piece < pieces; ++piece) one_piece(piece);
  }
  std::vector<std::uint64_t> wedges;
  for (const auto& keys : found) wedges.insert(wedges.end(), keys.begin(), keys.end());
  std::sort(wedges.begin(), wedges.end());
  wedges.erase(std::unique(wedges.begin(), wedges.end()), wedges.end());
  return wedges;
}

// The kSecondOrderNodes strongest third nodes of link (i, j): largest
// |r_ik r_jk| (ties to the lower k), among those with a first-order partial
// correlation (den > 0), written to chosen in increasing k (so that each
// pair is conditioned on its lower node first); returns how many.
std::size_t strongest_third_nodes(const float* ci, const float* cj, std::size_t n, std::size_t i,
                                  std::size_t j, std::size_t* chosen) {
  double weight[kSecondOrderNodes];
  std::size_t count = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (k == i || k == j) continue;
    const double a = static_cast<double>(ci[k]);
    const double b = static_cast<double>(cj[k]);
    if (!((1.0 - a * a) * (1.0 - b * b) > 0.0)) continue;
    const double w = std::fabs(a * b);
    if (count == kSecondOrderNodes && !(w > weight[count - 1])) continue;
    std::size_t at = count < kSecondOrderNodes ? count++ : count - 1;
    while (at > 0 && w > weight[at - 1]) {
      chosen[at] = chosen[at - 1];
      weight[at] = weight[at - 1];
      --at;
    }
    chosen[at] = k;
    weight[at] = w;
  }
  for (std::size_t u = 1; u < count; ++u) {
    const std::size_t k = chosen[u];
    std::size_t at = u;
    for (; at > 0 && chosen[at - 1] > k; --at) chosen[at] = chosen[at - 1];
    chosen[at] = k;
  }
  return count;
}

// The smallest |r_ij.kl| over the pairs of the count nodes chosen.
double second_order_over(const float* cor, std::size_t n, std::size_t i, std::size_t j,
                         const std::size_t* chosen, std::size_t count) {
  const float* ci = cor + i * n;
  const float* cj = cor + j * n;
  const double rij = static_cast<double>(cj[i]);
  double best = kInf;
  for (std::size_t u = 0; u < count; ++u) {
    const std::size_t k = chosen[u];
    const double aik = static_cast<double>(ci[k]);
    const double ajk = static_cast<double>(cj[k]);
    const double ij_k = (rij - aik * ajk) / std::sqrt((1.0 - aik * aik) * (1.0 - ajk * ajk));
    for (std::size_t w = u + 1; w < count; ++w) {
      const std::size_t l = chosen[w];
      const double ail = static_cast<double>(ci[l]);
      const double ajl = static_cast<double>(cj[l]);
      const double akl = static_cast<double>(cor[l * n + k]);
      const double kl = 1.0 - akl * akl;
      if (!(kl > 0.0)) continue;
      const double il_k = (ail - aik * akl) / std::sqrt((1.0 - aik * aik) * kl);
      const double jl_k = (ajl - ajk * akl) / std::sqrt((1.0 - ajk * ajk) * kl);
      const double den = (1.0 - il_k * il_k) * (1.0 - jl_k * jl_k);
      if (!(den > 0.0)) continue;
      const double s = std::fabs(ij_k - il_k * jl_k) / std::sqrt(den);
      best = s < best ? s : best;  // false for a NaN s: it never replaces best
    }
  }
  return best;
}

// The smallest |r_ij.klq| over the triples of the count nodes chosen.
double third_order_over(const float* cor, std::size_t n, std::size_t i, std::size_t j,
                        const std::size_t* chosen, std::size_t count) {
  // r_ab.c from r_ab, r_ac and r_bc, or NaN when a denominator is not > 0.
  const auto given = [](double ab, double ac, double bc) {
    const double den = (1.0 - ac * ac) * (1.0 - bc * bc);
    return den > 0.0 ? (ab - ac * bc) / std::sqrt(den) : std::numeric_limits<double>::quiet_NaN();
  };
  // Cell (b, a), as the second-order step reads r_kl: column a, row b.
  const auto at = [cor, n](std::size_t a, std::size_t b) {
    return static_cast<double>(cor[a * n + b]);
  };
  const double rij = at(i, j);
  double best = kInf;
  for (std::size_t u = 0; u < count; ++u) {
    const std::size_t k = chosen[u];
    const double ij_k = given(rij, at(i, k), at(j, k));
    for (std::size_t v = u + 1; v < count; ++v) {
      const std::size_t l = chosen[v];
      const double il_k = given(at(i, l), at(i, k), at(l, k));
      const double jl_k = given(at(j, l), at(j, k), at(l, k));
      const double ij_kl = given(ij_k, il_k, jl_k);
      for (std::size_t w = v + 1; w < count; ++w) {
        const std::size_t q = chosen[w];
        const double iq_k = given(at(i, q), at(i, k), at(q, k));
        const double jq_k = given(at(j, q), at(j, k), at(q, k));
        const double lq_k = given(at(l, q), at(l, k), at(q, k));
        const double iq_kl = given(iq_k, il_k, lq_k);
        const double jq_kl = given(jq_k, jl_k, lq_k);
        const double s = std::fabs(given(ij_kl, iq_kl, jq_kl));
        best = s < best ? s : best;  // false for a NaN s: it never replaces best
      }
    }
  }
  return best;
}

}  // namespace

double smallest_second_order_partial(const float* cor, std::size_t n, std::size_t i,
                                     std::size_t j) {
  std::size_t chosen[kSecondOrderNodes];
  const std::size_t count = strongest_third_nodes(cor + i * n, cor + j * n, n, i, j, chosen);
  return second_order_over(cor, n, i, j, chosen, count);
}

double smallest_third_order_partial(const float* cor, std::size_t n, std::size_t i, std::size_t j) {
  std::size_t chosen[kSecondOrderNodes];
  const std::size_t count = strongest_third_nodes(cor + i * n, cor + j * n, n, i, j, chosen);
  return third_order_over(cor, n, i, j, chosen, count);
}

SelectOutcome select_links(const float* cor, std::size_t n, std::uint64_t observations,
                           double level, std::vector<Link>& links, std::vector<char>& keep,
                           const significance::TaskRunner& run, const PairAdmit& admit) {
  SelectOutcome outcome;
  outcome.min_partial = kInf;
  // The level of each test (the screen and the later steps); the cut over
  // all pairs is BH's at level, or the adaptive one for level 0.
  const double cut_level = level;
  level = level > 0.0 ? level : kAdaptiveLevel;
  const std::size_t given = links.size();
  // p-value of each link; 2 marks a link that cannot be kept (p > level).
  std::vector<double> p(given, 2.0);
  std::vector<double> partial(given, kInf);
  // Which links are tested: those given with keep, then every pair added.
  std::vector<char> tested(keep.begin(), keep.end());
  outcome.tested = static_cast<std::uint64_t>(std::count(tested.begin(), tested.end(), 1));
  first_order_p(cor, n, observations, level, links, 0, given, tested, p, partial, run);
  BhCandidates candidates;
  candidates.add(p, 0, given, tested, level);
  // Every pair counts, those never tested as not discovered: the pruning
  // keeps the strongest of the pairs without a direct link, so over its
  // links alone the null p-values are far from uniform.
  const double pairs = static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;
  double cut = candidates.cut_at(cut_level, std::max(pairs, static_cast<double>(outcome.tested)));
  // The pairs added, apart from the links given until the end (so that the
  // large arrays of the links given are never copied), numbered from given.
  std::vector<Link> added;
  std::vector<char> added_use;
  std::vector<double> added_p;
  std::vector<double> added_partial;
  const auto link_at = [&](std::size_t l) { return l < given ? links[l] : added[l - given]; };
  if (admit) {
    // The pairs that close a triangle of kept links: the pruning removes the
    // weakest link of a triangle of true links, which the test then finds.
    // A pair is known when it is a link given (in row order, as
    // gather_links lists them, found by bisection; else sorted here) or a
    // wedge seen before.
    const auto key_of = [n, &links](std::size_t l) { return pair_key(n, links[l].i, links[l].j); };
    bool in_order = true;
    for (std::size_t l = 1; l < given && in_order; ++l) in_order = key_of(l - 1) < key_of(l);
    std::vector<std::uint64_t> sorted_keys;
    if (!in_order) {
      sorted_keys.resize(given);
      for (std::size_t l = 0; l < given; ++l) sorted_keys[l] = key_of(l);
      std::sort(sorted_keys.begin(), sorted_keys.end());
    }
    const auto known = [&](std::uint64_t key) {
      if (!in_order) return std::binary_search(sorted_keys.begin(), sorted_keys.end(), key);
      std::size_t lo = 0;
      std::size_t hi = given;
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (key_of(mid) < key) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      return lo < given && key_of(lo) == key;
    };
    std::vector<std::uint64_t> seen;
    for (unsigned round = 0; round < kWedgeRounds && cut >= 0.0; ++round) {
      const std::vector<std::uint64_t> wedges =
          open_wedges(n, link_at, candidates.kept(cut), known, seen, run);
      const std::size_t before = added.size();
      for (const std::uint64_t key : wedges) {
        const auto a = static_cast<std::size_t>(key / n);
        const auto b = static_cast<std::size_t>(key % n);
        if (!admit(a, b)) continue;
        added.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)});
      }
      // Every wedge is known from now on, admitted or not.
      std::vector<std::uint64_t> merged(seen.size() + wedges.size());
      std::merge(seen.begin(), seen.end(), wedges.begin(), wedges.end(), merged.begin());
      seen = std::move(merged);
      if (added.size() == before) break;
      outcome.added = added.size();
      added_use.resize(added.size(), 1);
      added_p.resize(added.size(), 2.0);
      added_partial.resize(added.size(), kInf);
      first_order_p(cor, n, observations, level, added, before, added.size(), added_use, added_p,
                    added_partial, run);
      candidates.add(added_p, before, added.size(), added_use, level, given);
      cut = candidates.cut_at(cut_level,
                              std::max(pairs, static_cast<double>(outcome.tested + outcome.added)));
    }
  }
  // The second- and third-order steps: a kept link that two or three of its
  // strongest third nodes together explain at the level goes (stays 0 and 2).
  const std::vector<std::size_t> by_bh =
      cut >= 0.0 ? candidates.kept(cut) : std::vector<std::size_t>{};
  std::vector<char> stays(by_bh.size(), 1);
  if (observations >= 6) {
    constexpr std::size_t kPiece = 256;
    const auto one_piece = [&](std::size_t piece) {
      const std::size_t end = std::min(by_bh.size(), (piece + 1) * kPiece);
      for (std::size_t at = piece * kPiece; at < end; ++at) {
        const std::size_t l = by_bh[at];
        const Link link = link_at(l);
        // The strongest third nodes once for both steps.
        std::size_t chosen[kSecondOrderNodes];
        const std::size_t count =
            strongest_third_nodes(cor + link.i * n, cor + link.j * n, n, link.i, link.j, chosen);
        const double s = second_order_over(cor, n, link.i, link.j, chosen, count);
        if (s != kInf && fisher_p(s, observations, 2) > level) {
          stays[at] = 0;
          continue;
        }
        if (observations < 7) continue;
        const double t = third_order_over(cor, n, link.i, link.j, chosen, count);
        if (t != kInf && fisher_p(t, observations, 3) > level) stays[at] = 2;
      }
    };
    const std::size_t pieces = (by_bh.size() + kPiece - 1) / kPiece;
    if (run) {
      run(pieces, one_piece);
    } else {
      for (std::size_t piece = 0; piece < pieces; ++piece) one_piece(piece);
    }
  }
  // The pairs added join the links, after the links given.
  links.insert(links.end(), added.begin(), added.end());
  keep.assign(links.size(), 0);
  for (std::size_t at = 0; at < by_bh.size(); ++at) {
    const std::size_t l = by_bh[at];
    if (stays[at] != 1) {
      ++(stays[at] == 0 ? outcome.second_order_removed : outcome.third_order_removed);
      continue;
    }
    keep[l] = 1;
    ++outcome.kept;
    if (l >= given) ++outcome.added_kept;
    outcome.min_partial =
        std::min(outcome.min_partial, l < given ? partial[l] : added_partial[l - given]);
  }
  outcome.p_threshold = cut < 0.0 ? 0.0 : cut;
  return outcome;
}

void set_added_links(const float* cor, float* adj, std::size_t n, const std::vector<Link>& links,
                     std::size_t given, const std::vector<char>& keep) {
  for (std::size_t l = given; l < links.size(); ++l) {
    if (!keep[l]) continue;
    const std::size_t i = links[l].i;
    const std::size_t j = links[l].j;
    adj[j * n + i] = cor[j * n + i];
    adj[i * n + j] = cor[i * n + j];
  }
}

std::uint64_t top_k_links(std::size_t n, std::uint64_t k, const std::vector<Link>& links,
                          const std::vector<float>& value, std::vector<char>& keep) {
  // The kept links of each node, as (link, other end), grouped by node.
  std::vector<std::size_t> first(n + 1, 0);
  for (std::size_t l = 0; l < links.size(); ++l) {
    if (!keep[l]) continue;
    ++first[links[l].i + 1];
    ++first[links[l].j + 1];
  }
  std::partial_sum(first.begin(), first.end(), first.begin());
  std::vector<std::size_t> at(first.begin(), first.end() - 1);
  std::vector<std::size_t> incident(first[n]);
  for (std::size_t l = 0; l < links.size(); ++l) {
    if (!keep[l]) continue;
    incident[at[links[l].i]++] = l;
    incident[at[links[l].j]++] = l;
  }
  std::vector<char> chosen(links.size(), 0);
  for (std::size_t x = 0; x < n; ++x) {
    const auto begin = incident.begin() + static_cast<std::ptrdiff_t>(first[x]);
    const auto end = incident.begin() + static_cast<std::ptrdiff_t>(first[x + 1]);
    const auto other = [&](std::size_t l) { return links[l].i == x ? links[l].j : links[l].i; };
    // Strongest first; equal |value| go to the other end of lower number.
    const auto stronger = [&](std::size_t a, std::size_t b) {
      const float va = std::fabs(value[a]);
      const float vb = std::fabs(value[b]);
      if (va != vb) return va > vb;
      return other(a) < other(b);
    };
    const auto count = static_cast<std::uint64_t>(end - begin);
    const auto take = static_cast<std::ptrdiff_t>(std::min(k, count));
    std::partial_sort(begin, begin + take, end, stronger);
    for (auto it = begin; it != begin + take; ++it) chosen[*it] = 1;
  }
  std::uint64_t kept = 0;
  for (std::size_t l = 0; l < links.size(); ++l) {
    if (keep[l] && !chosen[l]) keep[l] = 0;
    kept += keep[l] ? 1u : 0u;
  }
  return kept;
}

void gather_links(const float* adj, std::size_t n, std::vector<Link>& links,
                  std::vector<float>& value) {
  links.clear();
  value.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const float* column = adj + i * n;  // cell (j, i) mirrors (i, j)
    for (std::size_t j = i + 1; j < n; ++j) {
      if (column[j] == 0.0f) continue;
      links.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
      value.push_back(column[j]);
    }
  }
}

void remove_links(float* adj, std::size_t n, const std::vector<Link>& links,
                  const std::vector<char>& keep) {
  for (std::size_t l = 0; l < links.size(); ++l) {
    if (keep[l]) continue;
    adj[static_cast<std::size_t>(links[l].j) * n + links[l].i] = 0.0f;
    adj[static_cast<std::size_t>(links[l].i) * n + links[l].j] = 0.0f;
  }
}

}  // namespace velk::selection
