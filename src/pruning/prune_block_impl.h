// The blocked pruning kernel, written once over a vector-operations type V.
//
// Each ISA file defines `struct V` (portable: eight floats handled one by
// one; AVX2: __m256) and includes this file inside its own namespace, so every
// function below is compiled once per ISA with that ISA's flags and none can
// be confused with another ISA's copy at link time. No headers are included
// here; the including file provides them (common/matrix.h for cell()).
//
// Assumes (see prune_kernels.h for the layout):
// - w.xs holds the tile's x values in ascending order, unused lanes kNoNode;
// - the block is y = ylo .. ylo + ny - 1 (ny <= kBlockY) and
//   z = zlo .. zlo + nz - 1 (nz <= kBlockZ), all of them nodes 1 .. n;
// - a triplet is decided only when x < y < z; the kernel never reads cor(i, j)
//   with i >= j.
//
// V provides, lane by lane on eight floats:
//   load/loadu/store/set1/bcast, fnma(a, b, c) = c - a*b rounded once,
//   fma(a, b, c) = a*b + c rounded once,
//   mul, add, div, sqrt (correctly rounded), abs,
//   min(p, q) = p < q ? p : q, max(p, q) = p > q ? p : q,
//   lt/ge (ordered: false when either side is NaN), select(m, p, q),
//   and_/or_ on masks, movemask (bit l = lane l), load_mask/store_mask on
//   uint32 lanes, and transpose_store (lane l of in[f] to out[l * stride + f], f < 8, any
//   alignment).

// ---------------------------------------------------------------------------
// The numerical contract and its error analysis.
//
// Reference: t_ref = tolerance(a, b, c, rule), computed in double and rounded
// once to float, and the tests |a| < t_ref * min(|b|, |c|) (and the two others)
// in exact arithmetic (the reference's |a| < |b t| and |a| < |c t| together,
// since t_ref >= 0 when it is not NaN).
//
// Fast evaluation, for ordinary cells (2^-60 <= |r| < 1). With
// K = 1/sqrt(1 - r^2) and G = sqrt(1 - r^2)/|r| per cell,
//   qxy = |a - b c| / (|a| sqrt(1 - b^2) sqrt(1 - c^2)) = |a - b c| Ga (Ka Kb Kc)
// and likewise for qxz, qyz, so with P = Ka Kb Kc the tolerance is
//   mean: P * ((|a-bc| Ga + |b-ac| Gb) + |c-ab| Gc) / 3,
//   min/max: P * min/max(|a-bc| Ga, |b-ac| Gb, |c-ab| Gc).
// Float rounding errors, u = 2^-24, relative to the exact values (first
// order; the second-order terms are below 500 u^2):
//   1 - r^2 by an FMA: u; sqrt: u + u/2; K = 1/sqrt: 2.5u; G = sqrt/|r|: 2.5u;
//   under the mean rule Ka carries (1/3 rounded to float) * K: +2u = 4.5u;
//   |a - bc| by an FMA: u (no underflow: if a - bc != 0 it is a multiple of
//   2^-108, because |a| >= 2^-60 makes bc > 2^-61, so the exponents of b and c
//   add up to at least -62 and bc lies on a grid of 2^-108 or finer);
//   times G: 4.5u; the mean's two sums of non-negative terms: 6.5u, min and max
//   select one term: 4.5u; P = (Ka Kb) Kc: 9.5u (mean 11.5u); t = P * s:
//   15u (mean 19u); v = t * min(|b|, |c|): at most 20u.
// No cancellation can enlarge these relative bounds. The only differences are
// 1 - r^2 and a - bc, and both take the exact input floats: the FMA forms r^2
// or bc exactly and rounds the difference once, so the result is within u of
// the exact difference however close a is to bc (an exact zero stays zero,
// and so does the reference's). Everything after them is products, quotients,
// square roots and sums of non-negative terms, where relative errors only
// add. For ordinary cells every ratio is finite and non-negative, so the
// NaN-skipping of min and max and the infinite terms of the mean never arise
// here; min and max are monotone and keep the largest error of their operands.
// The reference: double evaluation within 9 * 2^-53 of the exact tolerance
// (its products of two floats are exact, so it has no cancellation either),
// then one rounding to float: t_ref within u (1 + 2^-25) of it.
// So |v - t_ref m| <= eps * t_ref m with eps <= 22u < 2^-19, unless v
// underflows; that needs v < 2^-126, far below |a| (1 - 2^-18) >= 2^-61, where
// both forms keep the link. Nothing before v can underflow: a nonzero
// numerator is at least 2^-108, G > 2^-12 and P >= 1/3, so every nonzero
// ratio and t exceed 2^-122.
// Certification with delta = 2^-18 = 64u (up and down are |a|(1 +- delta),
// each rounded once, so up > |a| (1 + delta - 2u) and down < |a| (1 - delta + u)):
//   up < v        gives |a| (1 + 62u) < t_ref m (1 + 22u), so |a| < t_ref m:
//                 the link is removed;
//   down >= v     gives |a| (1 - 63u) > t_ref m (1 - 22u), so |a| > t_ref m:
//                 the link is kept;
//   otherwise (margin within about 2^-18 of a tie, or v is NaN) the triplet
//   goes to resolve_exact, which takes the reference formulas. An exact tie
//   |a| = t_ref m meets neither condition, so it is always decided there.
// Range: for ordinary cells K <= 2^12, G <= 2^60, |a - bc| < 2, so every
// product stays below 2^100: no overflow. A degenerate cell has K = G = NaN,
// hence P, t and all three v NaN: no test is certified and the whole triplet
// is decided exactly, literally as the reference does.
// Lanes with no triplet (x >= y, or no list entry) carry K = 0 in their (x, y)
// cell: v is then 0 or NaN, never above an `up`, so they remove nothing; the
// exact evaluation skips them.
// ---------------------------------------------------------------------------

constexpr float kOrdinaryMin = 0x1p-60f;
constexpr float kUpFactor = 1.0f + 0x1p-18f;
constexpr float kDownFactor = 1.0f - 0x1p-18f;
constexpr float kBenign = 0.5f;  // value of cells a lane without triplet never reads

struct Factors {
  V::F r, abs, k, g, up, down;
};

// Per-cell factors; degenerate cells get NaN in k and g.
inline Factors cell_factors(V::F r) noexcept {
  const V::F one = V::set1(1.0f);
  Factors f;
  f.r = r;
  f.abs = V::abs(r);
  const V::F s = V::sqrt(V::fnma(r, r, one));  // sqrt(1 - r^2), 1 - r^2 rounded once
  const V::M ordinary = V::and_(V::ge(f.abs, V::set1(kOrdinaryMin)), V::lt(f.abs, one));
  const V::F nan = V::set1(__builtin_nanf(""));
  f.k = V::select(ordinary, V::div(one, s), nan);
  f.g = V::select(ordinary, V::div(s, f.abs), nan);
  f.up = V::mul(f.abs, V::set1(kUpFactor));
  f.down = V::mul(f.abs, V::set1(kDownFactor));
  return f;
}

inline void store_factors(const Factors& f, float (*dst)[kLanes]) noexcept {
  V::store(dst[kR], f.r);
  V::store(dst[kAbs], f.abs);
  V::store(dst[kK], f.k);
  V::store(dst[kG], f.g);
  V::store(dst[kUp], f.up);
  V::store(dst[kDown], f.down);
}

// The cells (x_l, j) of one group, l = 0 .. 7, as a vector; lanes with
// x_l >= j read kBenign. Runs of eight consecutive x (the usual case: a full
// list or a contiguous piece of it) are one load down column j.
inline V::F gather_column(const std::int64_t* xs, const float* cor, std::int64_t n,
                          std::int64_t j) noexcept {
  if (xs[kLanes - 1] - xs[0] == kLanes - 1 && xs[kLanes - 1] < j) {
    return V::loadu(cor + cell(xs[0], j, n));
  }
  alignas(32) float v[kLanes];
  for (int l = 0; l < kLanes; ++l) v[l] = xs[l] < j ? cor[cell(xs[l], j, n)] : kBenign;
  return V::load(v);
}

void fill_xz(Workspace& w, const float* cor, std::int64_t n, std::int64_t zlo, int nz) noexcept {
  for (int g = 0; g < kGroups; ++g) {
    const std::int64_t* xs = w.xs + g * kLanes;
    for (int iz = 0; iz < nz; ++iz) {
      store_factors(cell_factors(gather_column(xs, cor, n, zlo + iz)), w.xz[g][iz]);
      for (int l = 0; l < kLanes; ++l) w.xz_flag[g][iz][l] = 0;
    }
  }
}

void fill_xy(Workspace& w, const float* cor, std::int64_t n, std::int64_t ylo, int ny) noexcept {
  // Under the mean rule the (x, y) factor K also carries the division by 3.
  const V::F k_scale = V::set1(w.rule == Rule::kMean ? 1.0f / 3.0f : 1.0f);
  for (int g = 0; g < kGroups; ++g) {
    const std::int64_t* xs = w.xs + g * kLanes;
    for (int iy = 0; iy < ny; ++iy) {
      const std::int64_t y = ylo + iy;
      Factors f = cell_factors(gather_column(xs, cor, n, y));
      f.k = V::mul(f.k, k_scale);
      store_factors(f, w.xy[g][iy]);
      for (int l = 0; l < kLanes; ++l) {
        if (!(xs[l] < y)) w.xy[g][iy][kK][l] = 0.0f;
        w.xy_flag[g][iy][l] = 0;
      }
    }
  }
}

void fill_yz(Workspace& w, const float* cor, std::int64_t n, std::int64_t ylo, int ny,
             std::int64_t zlo, int nz) noexcept {
  for (int iy = 0; iy < ny; ++iy) {
    for (int iz = 0; iz < kBlockZ; ++iz) w.yz_flag[iy][iz] = 0;
  }
  // (y, z) records: eight y of one column z at a time, transposed so that
  // each record holds the fields of one cell.
  const V::F zero = V::set1(0.0f);
  for (int iz = 0; iz < nz; ++iz) {
    const std::int64_t z = zlo + iz;
    for (int g = 0; g < ny; g += kLanes) {
      const std::int64_t y0 = ylo + g;
      V::F c;
      if (g + kLanes <= ny && y0 + kLanes - 1 < z) {
        c = V::loadu(cor + cell(y0, z, n));
      } else {
        alignas(32) float t[kLanes];
        for (int l = 0; l < kLanes; ++l) {
          t[l] = (g + l < ny && y0 + l < z) ? cor[cell(y0 + l, z, n)] : kBenign;
        }
        c = V::load(t);
      }
      const Factors f = cell_factors(c);
      const V::F fields[8] = {f.r, f.abs, f.k, f.g, f.up, f.down, zero, zero};
      V::transpose_store(fields, &w.yz[g][iz * kRecord], kRowFloats);
    }
  }
}

struct Row {  // the (x, y) factors of one y, held in registers over the z loop
  V::F a, abs, k, g, up, down;
  V::M removed;
};

struct Column {  // the (x, z) factors of one z
  V::F r, abs, k, g, up, down;
};

struct Outcome {
  V::M removed_xy, removed_xz, removed_yz, decided;
};

inline Row load_row(const Workspace& w, int g, int iy) noexcept {
  const float(*f)[kLanes] = w.xy[g][iy];
  return {V::load(f[kR]),
          V::load(f[kAbs]),
          V::load(f[kK]),
          V::load(f[kG]),
          V::load(f[kUp]),
          V::load(f[kDown]),
          V::load_mask(w.xy_flag[g][iy])};
}

inline Column load_column(const Workspace& w, int g, int iz) noexcept {
  const float(*f)[kLanes] = w.xz[g][iz];
  return {V::load(f[kR]), V::load(f[kAbs]), V::load(f[kK]),
          V::load(f[kG]), V::load(f[kUp]),  V::load(f[kDown])};
}

// The fast decisions of the eight triplets (x_l, y, z); `rec` is the (y, z)
// record.
template <Rule kRule>
inline Outcome decide(const Row& x, const Column& b, const float* rec) noexcept {
  const V::F c = V::bcast(rec + kR);
  const V::F c_abs = V::bcast(rec + kAbs);
  // Numerators of the three partial correlations, each rounded once.
  const V::F na = V::abs(V::fnma(b.r, c, x.a));    // |a - b c|
  const V::F nb = V::abs(V::fnma(x.a, c, b.r));    // |b - a c|
  const V::F nc = V::abs(V::fnma(x.a, b.r, c));    // |c - a b|
  const V::F qa = V::mul(na, x.g);                 // qxy / P
  const V::F qb = V::mul(nb, b.g);                 // qxz / P
  const V::F qc = V::mul(nc, V::bcast(rec + kG));  // qyz / P
  V::F s;
  if constexpr (kRule == Rule::kMean) {
    s = V::add(V::add(qa, qb), qc);  // the 1/3 is in x.k
  } else if constexpr (kRule == Rule::kMin) {
    s = V::min(V::min(qa, qb), qc);
  } else {
    static_assert(kRule == Rule::kMax);
    s = V::max(V::max(qa, qb), qc);
  }
  const V::F p = V::mul(V::mul(x.k, b.k), V::bcast(rec + kK));  // Ka Kb Kc
  const V::F t = V::mul(p, s);
  // v = t * min of the other two |r|; removed when up < v, kept when down >= v.
  const V::F va = V::mul(t, V::min(b.abs, c_abs));
  const V::F vb = V::mul(t, V::min(x.abs, c_abs));
  const V::F vc = V::mul(t, V::min(x.abs, b.abs));
  Outcome o;
  o.removed_xy = V::lt(x.up, va);
  o.removed_xz = V::lt(b.up, vb);
  o.removed_yz = V::lt(V::bcast(rec + kUp), vc);
  const V::M da = V::or_(o.removed_xy, V::ge(x.down, va));
  const V::M db = V::or_(o.removed_xz, V::ge(b.down, vb));
  const V::M dc = V::or_(o.removed_yz, V::ge(V::bcast(rec + kDown), vc));
  o.decided = V::and_(V::and_(da, db), dc);
  return o;
}

constexpr unsigned kAllLanes = (1u << kLanes) - 1;

// One y over iz = from .. to - 1.
template <Rule kRule>
inline void run_single(Workspace& w, int g, int iy, std::int64_t y, int from, int to) noexcept {
  Row r = load_row(w, g, iy);
  for (int iz = from; iz < to; ++iz) {
    const Column b = load_column(w, g, iz);
    const Outcome o = decide<kRule>(r, b, &w.yz[iy][iz * kRecord]);
    r.removed = V::or_(r.removed, o.removed_xy);
    V::store_mask(w.xz_flag[g][iz], V::or_(V::load_mask(w.xz_flag[g][iz]), o.removed_xz));
    w.yz_flag[iy][iz] |= static_cast<std::uint8_t>(V::movemask(o.removed_yz));
    const unsigned undecided = ~V::movemask(o.decided) & kAllLanes;
    if (undecided != 0) resolve_exact(w, g, iy, iz, y, undecided);
  }
  V::store_mask(w.xy_flag[g][iy], V::or_(V::load_mask(w.xy_flag[g][iy]), r.removed));
}

// Two consecutive y over the same z: the (x, z) factors are loaded once.
template <Rule kRule>
inline void run_pair(Workspace& w, int g, int iy, std::int64_t y, int from, int to) noexcept {
  Row r1 = load_row(w, g, iy);
  Row r2 = load_row(w, g, iy + 1);
  for (int iz = from; iz < to; ++iz) {
    const Column b = load_column(w, g, iz);
    const Outcome o1 = decide<kRule>(r1, b, &w.yz[iy][iz * kRecord]);
    const Outcome o2 = decide<kRule>(r2, b, &w.yz[iy + 1][iz * kRecord]);
    r1.removed = V::or_(r1.removed, o1.removed_xy);
    r2.removed = V::or_(r2.removed, o2.removed_xy);
    V::store_mask(w.xz_flag[g][iz],
                  V::or_(V::load_mask(w.xz_flag[g][iz]), V::or_(o1.removed_xz, o2.removed_xz)));
    w.yz_flag[iy][iz] |= static_cast<std::uint8_t>(V::movemask(o1.removed_yz));
    w.yz_flag[iy + 1][iz] |= static_cast<std::uint8_t>(V::movemask(o2.removed_yz));
    if ((V::movemask(V::and_(o1.decided, o2.decided)) & kAllLanes) != kAllLanes) {
      const unsigned u1 = ~V::movemask(o1.decided) & kAllLanes;
      const unsigned u2 = ~V::movemask(o2.decided) & kAllLanes;
      if (u1 != 0) resolve_exact(w, g, iy, iz, y, u1);
      if (u2 != 0) resolve_exact(w, g, iy + 1, iz, y + 1, u2);
    }
  }
  // resolve_exact may have set lanes of xy_flag: merge, do not overwrite.
  V::store_mask(w.xy_flag[g][iy], V::or_(V::load_mask(w.xy_flag[g][iy]), r1.removed));
  V::store_mask(w.xy_flag[g][iy + 1], V::or_(V::load_mask(w.xy_flag[g][iy + 1]), r2.removed));
}

// First z offset above y within the block.
inline int first_z(std::int64_t y, std::int64_t zlo) noexcept {
  return y + 1 > zlo ? static_cast<int>(y + 1 - zlo) : 0;
}

template <Rule kRule>
void run_group(Workspace& w, int g, std::int64_t ylo, int ny, std::int64_t zlo, int nz) noexcept {
  int iy = 0;
  for (; iy + 1 < ny; iy += 2) {
    const std::int64_t y = ylo + iy;
    const int s1 = first_z(y, zlo) < nz ? first_z(y, zlo) : nz;
    const int s2 = first_z(y + 1, zlo) < nz ? first_z(y + 1, zlo) : nz;
    // On the diagonal the lower y has one z (z = y + 1) that the upper lacks.
    if (s1 < s2) run_single<kRule>(w, g, iy, y, s1, s2);
    if (s2 < nz) run_pair<kRule>(w, g, iy, y, s2, nz);
  }
  if (iy < ny) {
    const std::int64_t y = ylo + iy;
    const int s = first_z(y, zlo);
    if (s < nz) run_single<kRule>(w, g, iy, y, s, nz);
  }
}

// The groups one after the other, each over the whole block, so the (y, z)
// records are read from L1/L2 once per group. A group whose lowest x is not
// below the block's last y has no triplet here.
template <Rule kRule>
void run_block_rule(Workspace& w, std::int64_t ylo, int ny, std::int64_t zlo, int nz) noexcept {
  for (int g = 0; g < kGroups; ++g) {
    if (w.xs[g * kLanes] < ylo + ny - 1) {
      run_group<kRule>(w, g, ylo, ny, zlo, nz);
    }
  }
}

void run_block(Workspace& w, std::int64_t ylo, int ny, std::int64_t zlo, int nz) noexcept {
  // The driver calls the kernels only for the three rules.
  switch (w.rule) {
    case Rule::kMean:
      run_block_rule<Rule::kMean>(w, ylo, ny, zlo, nz);
      break;
    case Rule::kMin:
      run_block_rule<Rule::kMin>(w, ylo, ny, zlo, nz);
      break;
    case Rule::kMax:
      run_block_rule<Rule::kMax>(w, ylo, ny, zlo, nz);
      break;
  }
}
