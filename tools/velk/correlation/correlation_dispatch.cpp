// Picks the correlation kernel for this processor, once, as the library
// picks its own kernels: the same instruction sets in the same order of
// preference, and the same CPU detection (CPUID and XGETBV).
#include "correlation_kernels.h"
#include "dispatch/cpu_features.h"
#include "dispatch/kernels.h"

#if defined(__AVX__)
#error "correlation_dispatch.cpp must be compiled for the baseline target, without AVX"
#endif

namespace velk::cli {

const CorrelationKernels* correlation_kernels_for(detail::Isa isa) noexcept {
  if (!detail::cpu_runs(isa)) return nullptr;
  switch (isa) {
    case detail::Isa::kPortable:
      return &portable::kCorrelationKernels;
    case detail::Isa::kAvx2:
#if defined(VELK_HAVE_AVX2)
      return &avx2::kCorrelationKernels;
#else
      return nullptr;
#endif
  }
  return nullptr;
}

const CorrelationKernels& correlation_kernels() noexcept {
  static const CorrelationKernels* const best = [] {
    const auto isas = detail::compiled_isas();
    for (auto it = isas.rbegin(); it != isas.rend(); ++it) {
      if (const CorrelationKernels* k = correlation_kernels_for(*it)) return k;
    }
    return &portable::kCorrelationKernels;
  }();
  return *best;
}

}  // namespace velk::cli
