// Which pruning kernels run: chosen once per process from what the processor
// and the operating system support.
#pragma once

#include "pruning/prune_kernels.h"

namespace velk::detail {

namespace portable {
extern const PruneKernels kKernels;
}
#if defined(VELK_HAVE_AVX2)
namespace avx2 {
extern const PruneKernels kKernels;
}
#endif

enum class PruneIsa { kPortable, kAvx2 };

// True when the kernels for `isa` are part of this build.
bool prune_isa_compiled(PruneIsa isa) noexcept;

// The kernels for `isa` if they are compiled and this machine can run them,
// otherwise nullptr. Tests and benchmarks use it to reach every path.
const PruneKernels* prune_kernels_for(PruneIsa isa) noexcept;

// The kernels the library uses: the fastest runnable set, in the fixed
// preference order AVX2+FMA, portable. Selected on first use.
const PruneKernels& prune_kernels() noexcept;

}  // namespace velk::detail
