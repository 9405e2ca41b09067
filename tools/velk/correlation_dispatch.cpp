// Picks the correlation kernel for this processor, once.
#include <cstring>

#include "correlation_kernels.h"

#if defined(__AVX__)
#error "correlation_dispatch.cpp must be compiled for the baseline target, without AVX"
#endif

namespace velk::cli {
namespace {

#if defined(VELK_CLI_HAVE_AVX2)
// The compiler's CPU model checks both the CPUID bits and that the operating
// system saves the YMM registers (XGETBV) before it reports AVX2 or FMA.
bool cpu_runs_avx2_fma() noexcept {
  static const bool runs = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
  }();
  return runs;
}
#endif

}  // namespace

const CorrelationKernels* correlation_kernels_for(const char* isa) noexcept {
  if (std::strcmp(isa, "portable") == 0) return &portable::kCorrelationKernels;
#if defined(VELK_CLI_HAVE_AVX2)
  if (std::strcmp(isa, "avx2") == 0) {
    return cpu_runs_avx2_fma() ? &avx2::kCorrelationKernels : nullptr;
  }
#endif
  return nullptr;
}

const CorrelationKernels& correlation_kernels() noexcept {
  // Best first.
  static const CorrelationKernels* const best = [] {
    const CorrelationKernels* k = correlation_kernels_for("avx2");
    return k != nullptr ? k : &portable::kCorrelationKernels;
  }();
  return *best;
}

}  // namespace velk::cli
