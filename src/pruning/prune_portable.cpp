// The portable pruning kernels: the blocked, certified algorithm of
// prune_block_impl.h on eight lanes handled one by one in plain C++. This is
// the definition the ISA-specific kernels specialise, and the path taken on
// processors without a faster one.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/matrix.h"
#include "pruning/prune_kernels.h"
#include "pruning/prune_links_kernels.h"

namespace velk::detail::portable {
namespace {

// Gives the block algorithms included below their vector vocabulary, with a vector held as a plain
// array of kLanes floats and each operation as a loop over the lanes. Comparisons turn two vectors
// into a mask, masks combine with and_ and or_, and a mask then either picks lanes in select or
// becomes an integer in movemask. Nothing is shared between calls: operands come in by value and
// results go out by value or through the caller's pointer.
struct V {
  struct F {
    float v[kLanes];
  };
  struct M {
    // A lane is all ones for true and zero for false; select tests for nonzero but movemask reads
    // only bit 31, so they agree only on such masks.
    std::uint32_t v[kLanes];
  };

  static F load(const float* p) noexcept {
    F r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = p[l];
    return r;
  }
  static F loadu(const float* p) noexcept { return load(p); }
  static void store(float* p, F a) noexcept {
    for (int l = 0; l < kLanes; ++l) p[l] = a.v[l];
  }
  static F set1(float s) noexcept {
    F r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = s;
    return r;
  }
  static F bcast(const float* p) noexcept { return set1(*p); }
  // c - a*b with one rounding.
  static F fnma(F a, F b, F c) noexcept {
    F r;
    // Negating a is exact, so the fused operation still rounds once.
    for (int l = 0; l < kLanes; ++l) r.v[l] = std::fma(-a.v[l], b.v[l], c.v[l]);
    return r;
  }
  // a*b + c with one rounding.
  static F fma(F a, F b, F c) noexcept {
    F r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = std::fma(a.v[l], b.v[l], c.v[l]);
    return r;
  }
  static F mul(F a, F b) noexcept {
    F r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = a.v[l] * b.v[l];
    return r;
  }
  static F add(F a, F b) noexcept {
    F r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = a.v[l] + b.v[l];
    return r;
  }
  static F div(F a, F b) noexcept {
    F r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = a.v[l] / b.v[l];
    return r;
  }
  static F sqrt(F a) noexcept {
    F r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = std::sqrt(a.v[l]);
    return r;
  }
  static F abs(F a) noexcept {
    F r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = std::fabs(a.v[l]);
    return r;
  }
  // The operand order of the vector instructions: the second operand when the
  // comparison is false, NaN included.
  static F min(F a, F b) noexcept {
    F r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = a.v[l] < b.v[l] ? a.v[l] : b.v[l];
    return r;
  }
  // max(NaN, b) gives b, but max(a, NaN) gives NaN, so swapping the operands changes the result.
  static F max(F a, F b) noexcept {
    F r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = a.v[l] > b.v[l] ? a.v[l] : b.v[l];
    return r;
  }
  static M lt(F a, F b) noexcept {
    M r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = a.v[l] < b.v[l] ? ~0u : 0u;
    return r;
  }
  // False when either operand is NaN, as lt is too, so ge is not the complement of lt.
  static M ge(F a, F b) noexcept {
    M r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = a.v[l] >= b.v[l] ? ~0u : 0u;
    return r;
  }
  static F select(M m, F a, F b) noexcept {
    F r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = m.v[l] != 0 ? a.v[l] : b.v[l];
    return r;
  }
  static M and_(M a, M b) noexcept {
    M r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = a.v[l] & b.v[l];
    return r;
  }
  static M or_(M a, M b) noexcept {
    M r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = a.v[l] | b.v[l];
    return r;
  }
  // Lane l becomes bit l: a mask true in lanes 0 and 3 gives 1 + 8 = 9.
  static unsigned movemask(M m) noexcept {
    unsigned bits = 0;
    for (int l = 0; l < kLanes; ++l) bits |= (m.v[l] >> 31) << l;
    return bits;
  }
  static M load_mask(const std::uint32_t* p) noexcept {
    M r;
    for (int l = 0; l < kLanes; ++l) r.v[l] = p[l];
    return r;
  }
  static void store_mask(std::uint32_t* p, M m) noexcept {
    for (int l = 0; l < kLanes; ++l) p[l] = m.v[l];
  }
  // Lane l of the eight inputs becomes eight consecutive floats at out + l * stride. With stride
  // 24, lane 2 of in[5] lands at out[53]. A stride below 8 would make the rows overlap.
  static void transpose_store(const F (&in)[8], float* out, std::ptrdiff_t stride) noexcept {
    for (int l = 0; l < kLanes; ++l) {
      for (int f = 0; f < 8; ++f) out[l * stride + f] = in[f].v[l];
    }
  }
};

#include "pruning/prune_block_impl.h"
#include "pruning/prune_links_impl.h"

}  // namespace

// A const object at namespace scope has internal linkage by default; this prior extern declaration
// lets other translation units link to the table.
extern const PruneKernels kPruneKernels;
// Entries are matched to the members of PruneKernels by position, so their order must follow the
// struct's.
const PruneKernels kPruneKernels = {Isa::kPortable, fill_xz,    fill_xy,    fill_yz,
                                    run_block,      fill_panel, fill_links, run_links};

}  // namespace velk::detail::portable
