// What the processor and the operating system let the library use, detected
// once per process.
//
// This is also how the front ends' own kernels (the tool's correlation
// product) choose an instruction set, so that they and the library's tables
// agree on what this machine runs. It is an internal header: not part of
// velk.h, and libVELK exports nothing of it.
#pragma once

#include "common/isa.h"

namespace velk::detail {

struct CpuFeatures {
  bool avx2_fma = false;  // AVX2 and FMA, with YMM state enabled by the OS
};

// Detected on first use and kept in a function-local static (thread-safe, no
// global constructor).
const CpuFeatures& cpu_features() noexcept;

// Whether this processor and its operating system run code built for `isa`
// (the portable code runs everywhere). Says nothing of whether the build
// holds kernels for it: that is dispatch/kernels.h's compiled_isas().
inline bool cpu_runs(Isa isa) noexcept {
  switch (isa) {
    case Isa::kPortable:
      return true;
    case Isa::kAvx2:
      return cpu_features().avx2_fma;
  }
  return false;
}

}  // namespace velk::detail
