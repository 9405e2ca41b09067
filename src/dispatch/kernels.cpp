#include "dispatch/kernels.h"

#include <iterator>

#include "dispatch/cpu_features.h"

#if defined(__AVX__)
#error "kernels.cpp must be compiled for the baseline target, without AVX"
#endif

namespace velk::detail {

// The tables each instruction set's files define.
namespace portable {
// Without extern, a const at namespace scope would have internal linkage and not refer to the
// table defined elsewhere.
extern const PruneKernels kPruneKernels;
extern const LocalccKernels kLocalccKernels;
}  // namespace portable
#if defined(VELK_HAVE_AVX2)
namespace avx2 {
extern const PruneKernels kPruneKernels;
extern const LocalccKernels kLocalccKernels;
}  // namespace avx2
#endif

namespace {

// Order matters: best() searches from the back, so a later entry wins wherever it can run.
constexpr Isa kCompiled[] = {
    Isa::kPortable,
#if defined(VELK_HAVE_AVX2)
    Isa::kAvx2,
#endif
};

// The front ends' own kernels ask the same question (cpu_features.h).
bool runnable(Isa isa) noexcept { return cpu_runs(isa); }

// The table of `isa` (null for an ISA not compiled in), or nullptr when this
// machine cannot run it.
template <typename Table>
const Table* table_for(Isa isa, const Table& portable_table,
                       [[maybe_unused]] const Table* avx2_table) noexcept {
  if (!runnable(isa)) return nullptr;
  switch (isa) {
    case Isa::kPortable:
      return &portable_table;
    case Isa::kAvx2:
      return avx2_table;
  }
  return nullptr;
}

#if defined(VELK_HAVE_AVX2)
constexpr const PruneKernels* kAvx2Prune = &avx2::kPruneKernels;
constexpr const LocalccKernels* kAvx2Localcc = &avx2::kLocalccKernels;
#else
constexpr const PruneKernels* kAvx2Prune = nullptr;
constexpr const LocalccKernels* kAvx2Localcc = nullptr;
#endif

// The last runnable table in compiled_isas(): the preferred one.
template <typename Table>
const Table& best(const Table* (*table)(Isa) noexcept) noexcept {
  for (auto it = std::rbegin(kCompiled); it != std::rend(kCompiled); ++it) {
    // Without AVX2 support the kAvx2 lookup gives null and the search moves on to kPortable, which
    // is never null.
    if (const Table* t = table(*it)) return *t;
  }
  return *table(Isa::kPortable);
}

}  // namespace

// The span views a static array, so it stays valid after the call.
std::span<const Isa> compiled_isas() noexcept { return kCompiled; }

const char* isa_name(Isa isa) noexcept {
  switch (isa) {
    case Isa::kPortable:
      return "portable";
    case Isa::kAvx2:
      return "avx2";
  }
  return "unknown";
}

const PruneKernels* prune_kernels_for(Isa isa) noexcept {
  return table_for(isa, portable::kPruneKernels, kAvx2Prune);
}

const LocalccKernels* localcc_kernels_for(Isa isa) noexcept {
  return table_for(isa, portable::kLocalccKernels, kAvx2Localcc);
}

const PruneKernels& prune_kernels() noexcept {
  // Binds to the table itself, not a copy; later calls skip the search.
  static const PruneKernels& selected = best(prune_kernels_for);
  return selected;
}

Isa selected_isa() noexcept {
  for (auto it = std::rbegin(kCompiled); it != std::rend(kCompiled); ++it) {
    if (runnable(*it)) return *it;
  }
  return Isa::kPortable;
}

const LocalccKernels& localcc_kernels() noexcept {
  static const LocalccKernels& selected = best(localcc_kernels_for);
  return selected;
}

}  // namespace velk::detail
