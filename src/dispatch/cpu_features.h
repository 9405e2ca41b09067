// What the processor and the operating system let the library use, detected
// once per process.
#pragma once

namespace velk::detail {

struct CpuFeatures {
  bool avx2_fma = false;  // AVX2 and FMA, with YMM state enabled by the OS
};

// Detected on first use and kept in a function-local static (thread-safe, no
// global constructor).
const CpuFeatures& cpu_features() noexcept;

}  // namespace velk::detail
