// Picks the local clustering kernels for this processor, once.
#include <cstring>

#include "dispatch/cpu_features.h"
#include "summaries/localcc_kernels.h"

#if defined(__AVX__)
#error "localcc_dispatch.cpp must be compiled for the baseline target, without AVX"
#endif

namespace velk::detail {

// Looks up a kernel table by exact, case-sensitive name, giving nullptr for unknown names, sets
// not built and sets the processor cannot run; localcc_kernels() turns a null AVX2 result into the
// portable table and caches the choice.
const LocalccKernels* localcc_kernels_for(const char* isa) noexcept {
  if (std::strcmp(isa, "portable") == 0) return &portable::kLocalccKernels;
#if defined(VELK_HAVE_AVX2)
  if (std::strcmp(isa, "avx2") == 0) {
    return cpu_features().avx2_fma ? &avx2::kLocalccKernels : nullptr;
  }
#endif
  return nullptr;
}

const LocalccKernels& localcc_kernels() noexcept {
  // Best first.
  static const LocalccKernels* const best = [] {
    const LocalccKernels* k = localcc_kernels_for("avx2");
    // The portable fallback keeps the pointer non-null for the dereference below.
    return k != nullptr ? k : &portable::kLocalccKernels;
  }();
  return *best;
}

}  // namespace velk::detail
