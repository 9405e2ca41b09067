#include "dispatch/cpu_features.h"

#if defined(__AVX__)
#error "cpu_features.cpp must be compiled for the baseline target, without AVX"
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace velk::detail {
namespace {

#if defined(__x86_64__) || defined(__i386__)

// XGETBV with ECX = 0: which register states the OS saves on context switch.
unsigned long long xgetbv0() noexcept {
  unsigned eax = 0;
  unsigned edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<unsigned long long>(edx) << 32) | eax;
}

CpuFeatures detect() noexcept {
  CpuFeatures f;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return f;
  const bool fma = (ecx & (1u << 12)) != 0;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  if (!(fma && osxsave && avx)) return f;
  // XMM (bit 1) and YMM (bit 2) state must both be enabled.
  if ((xgetbv0() & 0x6u) != 0x6u) return f;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return f;
  f.avx2_fma = (ebx & (1u << 5)) != 0;
  return f;
}

#else

CpuFeatures detect() noexcept { return {}; }

#endif

}  // namespace

const CpuFeatures& cpu_features() noexcept {
  static const CpuFeatures features = detect();
  return features;
}

}  // namespace velk::detail
