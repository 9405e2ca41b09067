// The link-wise pruning kernel, written once over the vector-operations type
// V of prune_block_impl.h, which each ISA file includes first (this file uses
// its V, Factors, kBenign and the certification factors).
//
// Assumes (see prune_links_kernels.h for the layout):
// - the block is i = w.i0 + link_i, j = w.j0 + link_j with i < j <= n, and
//   third nodes k = w.k0 .. w.k0 + 63; panel rows count up from row 0 (i) and
//   from w.j_row (j);
// - a lane is evaluated only when its mask bit is set: k != i, k != j,
//   k <= n, and k is on the list (k < i) or i is (k > i);
// - the kernel never reads cor(a, b) with a >= b, and never writes adj.
//
// ---------------------------------------------------------------------------
// The numerical contract and its error analysis, for one link.
//
// For link (i, j) with r = cor(i, j) and third node k, let s be the cell of
// i and k and u that of j and k. Whatever the position of k, the exact
// tolerance is a symmetric function of the three cells: with K = 1/sqrt(1 -
// r^2) and G = sqrt(1 - r^2)/|r| per cell, P = Kr Ks Ku and the terms
// |r - s u| Gr, |s - r u| Gs, |u - r s| Gu, it is P times their sum / 3
// (mean), their minimum or their maximum; and the link is condemned exactly
// when |r| < t_ref * min(|s|, |u|), t_ref the reference tolerance of the
// triplet in its own order (prune_block_impl.h). Dividing both sides by Kr,
// that is when C < Ks Ku S m, with C = |r| sqrt(1 - r^2) (3 |r| sqrt(1 - r^2)
// under the mean rule, whose S is the plain sum) and m = min(|s|, |u|): the
// link's own K leaves the lanes for a factor of the link, formed once. The
// kernel computes
//   v = ((Ks Ku) S) m,  S = fma(|r - s u|, Gr, fma(|s - r u|, Gs, |u - r s| Gu))
//                       (mean), or the minimum or maximum of the three terms,
// and certifies with up = C (1 + 2^-18) < v (condemned) and
// down = C (1 - 2^-18) >= v (not condemned by this k). The bounds below hold
// for any order of a sum of non-negative terms and of a product of positive
// factors.
//
// Per cell the factors take one division (link_factors): e = 1 - r^2 by an
// FMA, d = 1/(sqrt(e) |r|), K = d |r|, G = d e; a link's C is the rounded
// sqrt(e) |r| itself (times 3 under the mean rule). Float rounding errors,
// u = 2^-24, relative to the exact values (first order; the second-order
// terms are below 500 u^2):
//   e: u; sqrt(e): 1.5u; C = sqrt(e) |r|: 2.5u (3.5u with the factor 3);
//   d: 3.5u; K = d |r|: 4.5u; G = d e: 5.5u;
//   each numerator |r - s u| by an FMA: u (no underflow: a nonzero one is a
//   multiple of 2^-108, as in prune_block_impl.h); its exact product with G:
//   6.5u; S: 9.5u (mean: the innermost product and two FMAs round once
//   each), 7.5u (min, max: one rounded product selected);
//   Ks Ku: 10u; times S: 20.5u (mean), 18.5u; v = that times m: 21.5u at most.
// No cancellation enlarges them: the only differences are 1 - r^2 and the
// numerators, each formed from the input floats by one FMA. With C's error
// and the reference's own (u (1 + 2^-25) after its double evaluation), the
// comparison of C with v stands for that of |r| with t_ref m within
// eps <= 27u, against 31u when the link's K was one of the lanes' factors
// and 22u triplet-wise; the certification margin of 2^-18 = 64u covers it
// (up and down are C (1 +- 2^-18), each rounded once):
//   up < v      gives C (1 + 59u) < V (1 + 22u) for the exact C and the
//               exact V = Ks Ku S m, so C < V (1 - 37u), that is |r| < t m
//               (1 - 37u) for the exact tolerance t, and |r| < t_ref m;
//   down >= v   gives C (1 - 59u) > V (1 - 22u) in the same way, so
//               |r| > t m (1 + 37u) and |r| > t_ref m;
// otherwise (a margin within about 2^-18 of a tie, or v or C NaN) the lane
// goes to link_condemned_exact, which takes the reference in the triplet's
// order, so near ties and exact ties resolve as the straightforward form
// resolves them.
// Range: for ordinary cells (2^-60 <= |r| < 1) e >= 2^-23, so d <= 2^72,
// K <= 2^12, G <= 2^60, C >= 2^-72; every product stays below 2^90. v can
// underflow only below 2^-126 (where each operation's absolute error is at
// most 2^-149), far under down > 2^-73, where both forms keep the link.
// A degenerate cell among r, s, u has NaN in its K, G and C, hence a NaN v or
// C: never certified, always decided by the reference.
// ---------------------------------------------------------------------------

// Factors of one vector of cells with one division: d = 1/(sqrt(e) |r|) with
// e = 1 - r^2, then K = d |r| and G = d e (see the analysis above). One
// division and one square root per cell instead of cell_factors' two
// divisions ran the fills about 1.3 times faster (n = 2000). Without the
// divider (d from vrsqrtps of e r^2 2^64 and one Newton step, within the
// margin), a second fill of a panel already in the caches took about a third
// less time (n = 2000), but the first fill of a panel, which waits for its
// cells of cor, took as long: whole calls ran no faster at n = 2000 and 0-4 %
// slower on Golub's 3,051 genes (AMD EPYC, GCC 12). Degenerate cells
// (|r| < 2^-60, |r| >= 1, NaN) get NaN in K and G, as in cell_factors.
struct LinkFactors {
  V::F r, k, g;
};

inline LinkFactors link_factors(V::F r, V::F* c = nullptr) noexcept {
  const V::F one = V::set1(1.0f);
  const V::F abs = V::abs(r);
  const V::F e = V::fnma(r, r, one);          // 1 - r^2, rounded once
  const V::F root = V::mul(V::sqrt(e), abs);  // |r| sqrt(1 - r^2)
  const V::F d = V::div(one, root);
  const V::M ordinary = V::and_(V::ge(abs, V::set1(kOrdinaryMin)), V::lt(abs, one));
  const V::F nan = V::set1(__builtin_nanf(""));
  if (c != nullptr) *c = V::select(ordinary, root, nan);
  return {r, V::select(ordinary, V::mul(d, abs), nan), V::select(ordinary, V::mul(d, e), nan)};
}

inline void store_panel(V::F r, float* row, int b) noexcept {
  const LinkFactors f = link_factors(r);
  V::store(row + kPanelR * kThirdNodes + b, f.r);
  V::store(row + kPanelK * kThirdNodes + b, f.k);
  V::store(row + kPanelG * kThirdNodes + b, f.g);
}

void fill_panel(LinkWorkspace& w, const float* cor, int row, std::int64_t a0, int count) noexcept {
  const std::int64_t n = w.n;
  for (int g = 0; g < count; g += kLanes) {
    const std::int64_t a = a0 + g;  // rows a .. a + 7
    const bool full_rows = g + kLanes <= count;
    for (int b = 0; b < kThirdNodes; b += kLanes) {
      const std::int64_t k = w.k0 + b;  // third nodes k .. k + 7
      alignas(32) float t[kLanes][kLanes];
      if (full_rows && k > a + kLanes - 1 && k + kLanes - 1 <= n) {
        // Every k above every a: eight columns k + f, rows a .. a + 7 each,
        // transposed so that t[l] holds cor(a + l, k .. k + 7).
        V::F col[kLanes];
        for (int f = 0; f < kLanes; ++f) col[f] = V::loadu(cor + cell(a, k + f, n));
        V::transpose_store(col, &t[0][0], kLanes);
        for (int l = 0; l < kLanes; ++l) store_panel(V::load(t[l]), &w.panel[row + g + l][0][0], b);
      } else if (full_rows && k + kLanes - 1 < a) {
        // Every k below every a: column a + l, rows k .. k + 7.
        for (int l = 0; l < kLanes; ++l) {
          store_panel(V::loadu(cor + cell(k, a + l, n)), &w.panel[row + g + l][0][0], b);
        }
      } else {
        const int rows = full_rows ? kLanes : count - g;
        for (int l = 0; l < rows; ++l) {
          for (int f = 0; f < kLanes; ++f) {
            const std::int64_t x = a + l;
            const std::int64_t z = k + f;
            t[l][f] = z > n || z == x ? kBenign : x < z ? cor[cell(x, z, n)] : cor[cell(z, x, n)];
          }
          store_panel(V::load(t[l]), &w.panel[row + g + l][0][0], b);
        }
      }
    }
  }
}

// fill_links takes the live links column by column in the order of their
// bits when w.links is at most kSparseLinks, that is after a chunk's first
// panel; in its first panel, where every link is live, in tiles. Column by
// column after the first panel ran about 6 % faster than tiles wherever more
// than an eighth of the links lived (Golub, min rule): a test of eight bits
// at a time is a branch that often mispredicts.
inline constexpr int kSparseLinks = kMaxLinks - 1;

void fill_links(LinkWorkspace& w, const float* cor, int ni, int nj) noexcept {
  const std::int64_t n = w.n;
  const std::uint64_t* live_lo = w.live[0] + w.live_col0;  // i0 .. i0 + 63
  const std::uint64_t* live_hi = w.live[1] + w.live_col0;  // i0 + 64 ..
  // Under the mean rule the link's C also carries the factor 3 (the 1/3 of
  // the tolerance moved to the other side of the test).
  const V::F c_scale = V::set1(w.rule == Rule::kMean ? 3.0f : 1.0f);
  int links = 0;
  if (w.links <= kSparseLinks) {
    // Column by column in the order of the bits: first the links' r, then
    // their C and G eight links at a time (the lanes past the last link take
    // a benign r).
    for (int tj = 0; tj < nj; ++tj) {
      const std::int64_t j = w.j0 + tj;
      for (int h = 0; h < 2; ++h) {
        for (std::uint64_t open = (h == 0 ? live_lo : live_hi)[tj]; open != 0; open &= open - 1) {
          const int t = 64 * h + __builtin_ctzll(open);
          w.link_r[links] = cor[cell(w.i0 + t, j, n)];
          w.link_i[links] = static_cast<std::uint8_t>(t);
          w.link_j[links] = static_cast<std::uint8_t>(tj);
          ++links;
        }
      }
    }
    for (int l = links; l < ((links + kLanes - 1) & ~(kLanes - 1)); ++l) w.link_r[l] = kBenign;
    for (int l = 0; l < links; l += kLanes) {
      V::F c;
      const LinkFactors f = link_factors(V::load(w.link_r + l), &c);
      V::store(w.link_c + l, V::mul(c, c_scale));
      V::store(w.link_g + l, f.g);
    }
    w.links = links;
    w.dead = 0;
    return;
  }
  // Otherwise in tiles of eight i by eight j, so that the sixteen panel rows
  // a tile reads stay in the L1 cache while its links are decided; the
  // factors of eight i down column j at a time.
  for (int h = 0; h < nj; h += kLanes) {
    for (int g = 0; g < ni; g += kLanes) {
      const int tj_end = h + kLanes < nj ? h + kLanes : nj;
      for (int tj = h; tj < tj_end; ++tj) {
        const std::uint64_t word = (g < 64 ? live_lo : live_hi)[tj];
        const auto bits = static_cast<std::uint32_t>((word >> (g & 63)) & 0xffu);
        if (bits == 0) continue;
        const float* col = cor + cell(w.i0 + g, w.j0 + tj, n);  // cells (i0 + g .., j)
        V::F r;
        if (bits == 0xffu) {
          r = V::loadu(col);
        } else {
          alignas(32) float t[kLanes];
          for (int l = 0; l < kLanes; ++l) t[l] = ((bits >> l) & 1u) != 0 ? col[l] : kBenign;
          r = V::load(t);
        }
        V::F c;
        const LinkFactors f = link_factors(r, &c);
        alignas(32) float fr[kLanes];
        alignas(32) float fc[kLanes];
        alignas(32) float fg[kLanes];
        V::store(fr, f.r);
        V::store(fc, V::mul(c, c_scale));
        V::store(fg, f.g);
        for (std::uint32_t open = bits; open != 0; open &= open - 1) {
          const int l = __builtin_ctz(open);
          w.link_r[links] = fr[l];
          w.link_c[links] = fc[l];
          w.link_g[links] = fg[l];
          w.link_i[links] = static_cast<std::uint8_t>(g + l);
          w.link_j[links] = static_cast<std::uint8_t>(tj);
          ++links;
        }
      }
    }
  }
  w.links = links;
  w.dead = 0;
}

// Bit b set when link (i, j) (i = i0 + ti) takes third node k0 + b here.
inline std::uint64_t lanes_of(const LinkWorkspace& w, std::int64_t i, std::int64_t j,
                              int ti) noexcept {
  const std::int64_t di = i - w.k0;
  const std::uint64_t all = ~std::uint64_t{0};
  const std::uint64_t below = di <= 0 ? 0 : di >= 64 ? all : (std::uint64_t{1} << di) - 1;
  const std::uint64_t above = di < 0 ? all : di >= 63 ? 0 : all << (di + 1);
  const std::uint64_t listed_i = ti < 64 ? w.listed_i : w.listed_i_hi;
  std::uint64_t m = (w.listed_k & below) | (((listed_i >> (ti & 63)) & 1u) != 0 ? above : 0);
  const std::int64_t dj = j - w.k0;
  if (dj >= 0 && dj < 64) m &= ~(std::uint64_t{1} << dj);
  return m & w.in_matrix;
}

// The fast test of link l against the eight third nodes k0 + b .. k0 + b + 7:
// returns v = ((Ks Ku) S) min(|s|, |u|), to be compared with the link's up
// and down.
template <Rule kRule>
inline V::F link_value(V::F r, V::F gr, const float* pi, const float* pj, int b) noexcept {
  const V::F s = V::load(pi + kPanelR * kThirdNodes + b);
  const V::F u = V::load(pj + kPanelR * kThirdNodes + b);
  // Numerators of the three partial correlations, each rounded once.
  const V::F nr = V::abs(V::fnma(s, u, r));  // |r - s u|
  const V::F ns = V::abs(V::fnma(r, u, s));  // |s - r u|
  const V::F nu = V::abs(V::fnma(r, s, u));  // |u - r s|
  const V::F gs = V::load(pi + kPanelG * kThirdNodes + b);
  const V::F gu = V::load(pj + kPanelG * kThirdNodes + b);
  V::F sum;
  if constexpr (kRule == Rule::kMean) {
    // nr Gr + (ns Gs + nu Gu); the 1/3 is in the link's C.
    sum = V::fma(nr, gr, V::fma(ns, gs, V::mul(nu, gu)));
  } else if constexpr (kRule == Rule::kMin) {
    sum = V::min(V::min(V::mul(nr, gr), V::mul(ns, gs)), V::mul(nu, gu));
  } else {
    static_assert(kRule == Rule::kMax);
    sum = V::max(V::max(V::mul(nr, gr), V::mul(ns, gs)), V::mul(nu, gu));
  }
  const V::F p =
      V::mul(V::load(pi + kPanelK * kThirdNodes + b), V::load(pj + kPanelK * kThirdNodes + b));
  return V::mul(V::mul(p, sum), V::min(V::abs(s), V::abs(u)));
}

// Third nodes are tried in groups of kGroupNodes lanes: the vectors of a
// group are independent, so they overlap in the pipeline, and one branch per
// group tells whether the link died. A dying link may thus be evaluated up to
// a group's end. On the benchmark (AMD EPYC, GCC 12, n = 2000) groups of two
// vectors ran 7-9 % faster than groups of one and within 3 % of groups of
// four.
inline constexpr int kGroupVectors = 2;
inline constexpr int kGroupNodes = kGroupVectors * kLanes;
inline constexpr std::uint64_t kGroupMask = (std::uint64_t{1} << kGroupNodes) - 1;

struct Counts {
  std::uint64_t evaluations = 0;
  std::uint64_t exact = 0;
};

// Whether some third node of the mask condemns link l; when one does, the
// lanes from the end of its group on were not evaluated.
struct Verdict {
  bool condemned;
  int end;  // lanes below end were tried
};

template <Rule kRule>
inline Verdict condemned(const LinkWorkspace& w, int l, std::int64_t i, std::int64_t j,
                         const float* pi, const float* pj, std::uint64_t mask,
                         std::uint64_t& exact) noexcept {
  const V::F r = V::bcast(&w.link_r[l]);
  const V::F c = V::bcast(&w.link_c[l]);
  const V::F gr = V::bcast(&w.link_g[l]);
  const V::F up = V::mul(c, V::set1(kUpFactor));
  const V::F down = V::mul(c, V::set1(kDownFactor));
  for (int g = 0; g < kThirdNodes; g += kGroupNodes) {
    const auto lanes = static_cast<std::uint32_t>((mask >> g) & kGroupMask);
    if (lanes == 0) continue;
    V::F values[kGroupVectors];
    std::uint32_t kept = 0;
#pragma GCC unroll 2
    for (int v = 0; v < kGroupVectors; ++v) {
      values[v] = link_value<kRule>(r, gr, pi, pj, g + v * kLanes);
      kept |= V::movemask(V::ge(down, values[v])) << (v * kLanes);
    }
    // Most lanes keep the link (down >= v); only a group with a lane that
    // does not is tested for a removal (up < v implies not down >= v).
    const std::uint32_t doubtful = ~kept & lanes;
    if (doubtful == 0) continue;
    std::uint32_t removed = 0;
#pragma GCC unroll 2
    for (int v = 0; v < kGroupVectors; ++v) {
      removed |= V::movemask(V::lt(up, values[v])) << (v * kLanes);
    }
    if ((removed & lanes) != 0) return {true, g + kGroupNodes};
    for (std::uint32_t open = doubtful; open != 0; open &= open - 1) {
      const int b = g + __builtin_ctz(open);
      ++exact;
      if (link_condemned_exact(w.link_r[l], pi[kPanelR * kThirdNodes + b],
                               pj[kPanelR * kThirdNodes + b], i, j, w.k0 + b, w.rule)) {
        return {true, g + kGroupNodes};
      }
    }
  }
  return {false, kThirdNodes};
}

template <Rule kRule>
void run_links_rule(LinkWorkspace& w) noexcept {
  Counts counts;
  int kept = 0;
  for (int l = 0; l < w.links; ++l) {
    const int ti = w.link_i[l];
    const int tj = w.link_j[l];
    const std::int64_t i = w.i0 + ti;
    const std::int64_t j = w.j0 + tj;
    const std::uint64_t mask = lanes_of(w, i, j, ti);
    bool dead = false;
    if (mask != 0) {
      const Verdict verdict = condemned<kRule>(w, l, i, j, &w.panel[ti][0][0],
                                               &w.panel[w.j_row + tj][0][0], mask, counts.exact);
      // Every lane of the groups tried counts as an evaluation.
      const std::uint64_t tried =
          verdict.end >= kThirdNodes ? mask : mask & ((std::uint64_t{1} << verdict.end) - 1);
      counts.evaluations += static_cast<unsigned>(__builtin_popcountll(tried));
      dead = verdict.condemned;
    }
    if (dead) {
      w.dead_i[w.dead] = static_cast<std::uint8_t>(ti);
      w.dead_j[w.dead] = static_cast<std::uint8_t>(tj);
      ++w.dead;
      continue;
    }
    if (w.keep_records) {
      w.link_r[kept] = w.link_r[l];
      w.link_c[kept] = w.link_c[l];
      w.link_g[kept] = w.link_g[l];
      w.link_i[kept] = static_cast<std::uint8_t>(ti);
      w.link_j[kept] = static_cast<std::uint8_t>(tj);
    }
    ++kept;
  }
  w.links = kept;
  w.evaluations += counts.evaluations;
  w.exact_evaluations += counts.exact;
}

void run_links(LinkWorkspace& w) noexcept {
  // The driver calls the kernels only for the three rules.
  switch (w.rule) {
    case Rule::kMean:
      run_links_rule<Rule::kMean>(w);
      break;
    case Rule::kMin:
      run_links_rule<Rule::kMin>(w);
      break;
    case Rule::kMax:
      run_links_rule<Rule::kMax>(w);
      break;
  }
}
