// Which kernels run: the instruction sets compiled into this build, and for
// each routine the table chosen once per process from what the processor and
// the operating system support.
//
// This is the only place that knows which instruction sets exist. Tests,
// benchmarks and the fuzzer walk compiled_isas() and ask for each table with
// the *_kernels_for accessors.
#pragma once

#include <span>

#include "common/isa.h"
#include "pruning/prune_kernels.h"
#include "summaries/localcc_kernels.h"

namespace velk::detail {

// The instruction sets compiled into this build, portable first, then in
// ascending order of preference.
std::span<const Isa> compiled_isas() noexcept;

// Lower-case name of an instruction set ("portable", "avx2"), for test and
// benchmark names.
const char* isa_name(Isa isa) noexcept;

// The table for `isa` if it is compiled in and this machine can run it,
// otherwise nullptr.
const PruneKernels* prune_kernels_for(Isa isa) noexcept;
const LocalccKernels* localcc_kernels_for(Isa isa) noexcept;

// The tables the exported routines use: the last runnable entry of
// compiled_isas() (AVX2+FMA, else portable). Selected on first use and kept
// in a function-local static (thread-safe, no global constructor).
const PruneKernels& prune_kernels() noexcept;
// The instruction set of the tables above (both take the same one).
Isa selected_isa() noexcept;
const LocalccKernels& localcc_kernels() noexcept;

}  // namespace velk::detail
