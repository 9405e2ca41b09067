// Runs library code in the default floating-point environment.
//
// The library promises the same bits whatever the host has set: trapping
// enabled, another rounding mode, flush-to-zero or denormals-are-zero. A
// FpEnvGuard switches to round-to-nearest with every exception masked and no
// flushing, and on destruction puts back the caller's control and status
// words, so exception flags raised by the library do not leak to the caller.
//
// The guarded computation must live in another translation unit (the exports
// call out-of-line functions), so the compiler cannot move floating-point work
// across the switch.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#include <xmmintrin.h>
#define VELK_FP_ENV_SSE 1
#elif defined(__aarch64__)
#define VELK_FP_ENV_AARCH64 1
#else
#include <cfenv>
#endif

namespace velk::detail {

#if defined(VELK_FP_ENV_SSE)

// MXCSR: all six exceptions masked (bits 7-12), round to nearest, FTZ and DAZ
// off, no flag raised. Status flags are the low six bits.
class FpEnvGuard {
 public:
  static constexpr unsigned kDefault = 0x1F80u;
  static constexpr unsigned kFlags = 0x3Fu;

  FpEnvGuard() noexcept : saved_(_mm_getcsr()) {
    // Keep the caller's sticky flags; they are restored anyway.
    const unsigned wanted = kDefault | (saved_ & kFlags);
    if (saved_ != wanted) _mm_setcsr(wanted);
  }
  ~FpEnvGuard() {
    // Writing MXCSR costs more than reading it: skip the write when the
    // computation raised no flag the caller had not raised already.
    if (_mm_getcsr() != saved_) _mm_setcsr(saved_);
  }
  FpEnvGuard(const FpEnvGuard&) = delete;
  FpEnvGuard& operator=(const FpEnvGuard&) = delete;

 private:
  unsigned saved_;
};

#elif defined(VELK_FP_ENV_AARCH64)

// FPCR: trap enables (bits 8-12, 15), rounding mode (22-23) and flush-to-zero
// (24), default-NaN (25) and half-precision flush (19) cleared give the
// default. FPSR holds the sticky flags.
class FpEnvGuard {
 public:
  FpEnvGuard() noexcept {
    asm volatile("mrs %0, fpcr" : "=r"(fpcr_));
    asm volatile("mrs %0, fpsr" : "=r"(fpsr_));
    constexpr std::uint64_t kControl =
        (0x9Full << 8) | (0x3ull << 22) | (1ull << 24) | (1ull << 25) | (1ull << 19);
    const std::uint64_t wanted = fpcr_ & ~kControl;
    if (wanted != fpcr_) asm volatile("msr fpcr, %0" : : "r"(wanted));
  }
  ~FpEnvGuard() {
    asm volatile("msr fpcr, %0" : : "r"(fpcr_));
    asm volatile("msr fpsr, %0" : : "r"(fpsr_));
  }
  FpEnvGuard(const FpEnvGuard&) = delete;
  FpEnvGuard& operator=(const FpEnvGuard&) = delete;

 private:
  std::uint64_t fpcr_ = 0;
  std::uint64_t fpsr_ = 0;
};

#else

class FpEnvGuard {
 public:
  FpEnvGuard() noexcept {
    std::fegetenv(&saved_);
    std::fesetenv(FE_DFL_ENV);
  }
  ~FpEnvGuard() { std::fesetenv(&saved_); }
  FpEnvGuard(const FpEnvGuard&) = delete;
  FpEnvGuard& operator=(const FpEnvGuard&) = delete;

 private:
  std::fenv_t saved_;
};

#endif

}  // namespace velk::detail
