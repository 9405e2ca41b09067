// Which kernels the dispatcher picks, and that every compiled ISA's tables
// are wired to that ISA, for both routines with per-ISA kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "dispatch/cpu_features.h"
#include "dispatch/kernels.h"

namespace velk {
namespace {

using detail::Isa;

bool compiled(Isa isa) {
  const auto isas = detail::compiled_isas();
  return std::find(isas.begin(), isas.end(), isa) != isas.end();
}

// AVX2+FMA where the build has it and this machine runs it, else portable.
Isa expected_pick() {
  return compiled(Isa::kAvx2) && detail::cpu_features().avx2_fma ? Isa::kAvx2 : Isa::kPortable;
}

TEST(Dispatch, PicksTheBestTablesThisMachineRuns) {
  EXPECT_STREQ(detail::isa_name(detail::prune_kernels().isa), detail::isa_name(expected_pick()));
  EXPECT_STREQ(detail::isa_name(detail::localcc_kernels().isa), detail::isa_name(expected_pick()));
}

TEST(Dispatch, CompiledIsasStartWithPortableAndRepeatNone) {
  const auto isas = detail::compiled_isas();
  ASSERT_FALSE(isas.empty());
  EXPECT_EQ(isas.front(), Isa::kPortable);
  EXPECT_EQ(std::set<Isa>(isas.begin(), isas.end()).size(), isas.size());
}

TEST(Dispatch, EachTableNamesTheIsaItWasAskedFor) {
  for (const Isa isa : detail::compiled_isas()) {
    SCOPED_TRACE(detail::isa_name(isa));
    const detail::PruneKernels* prune = detail::prune_kernels_for(isa);
    const detail::LocalccKernels* localcc = detail::localcc_kernels_for(isa);
    // A compiled ISA is either runnable for both routines or for neither.
    EXPECT_EQ(prune == nullptr, localcc == nullptr);
    if (prune == nullptr) continue;
    EXPECT_EQ(prune->isa, isa);
    EXPECT_EQ(localcc->isa, isa);
  }
  EXPECT_NE(detail::prune_kernels_for(Isa::kPortable), nullptr);
  EXPECT_NE(detail::localcc_kernels_for(Isa::kPortable), nullptr);
}

TEST(Dispatch, AnIsaNotCompiledInHasNoTables) {
  for (const Isa isa : {Isa::kPortable, Isa::kAvx2}) {
    if (compiled(isa)) continue;
    EXPECT_EQ(detail::prune_kernels_for(isa), nullptr) << detail::isa_name(isa);
    EXPECT_EQ(detail::localcc_kernels_for(isa), nullptr) << detail::isa_name(isa);
  }
}

}  // namespace
}  // namespace velk
