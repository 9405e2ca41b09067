/*
 * Maps an instruction set to its kernel table, checking the build first and the processor second,
 * and caches the preferred usable table for the process.
 */
#include "dispatch/prune_dispatch.h"

#include "dispatch/cpu_features.h"

#if defined(__AVX__)
#error "prune_dispatch.cpp must be compiled for the baseline target, without AVX"
#endif

namespace velk::detail {

// Answers for the build alone: kAvx2 can be true here while prune_kernels_for returns nullptr on
// this processor.
bool prune_isa_compiled(PruneIsa isa) noexcept {
  switch (isa) {
    case PruneIsa::kPortable:
      return true;
    case PruneIsa::kAvx2:
#if defined(VELK_HAVE_AVX2)
      return true;
#else
      return false;
#endif
  }
  return false;
}

const PruneKernels* prune_kernels_for(PruneIsa isa) noexcept {
  switch (isa) {
    case PruneIsa::kPortable:
      return &portable::kKernels;
    case PruneIsa::kAvx2:
#if defined(VELK_HAVE_AVX2)
      if (cpu_features().avx2_fma) return &avx2::kKernels;
#endif
      return nullptr;
  }
  return nullptr;
}

namespace {

const PruneKernels& select_kernels() noexcept {
  if (const PruneKernels* k = prune_kernels_for(PruneIsa::kAvx2)) return *k;
  return portable::kKernels;
}

}  // namespace

const PruneKernels& prune_kernels() noexcept {
  // Local static initialization is thread-safe, so concurrent first calls still run select_kernels
  // once.
  static const PruneKernels& selected = select_kernels();
  return selected;
}

}  // namespace velk::detail
