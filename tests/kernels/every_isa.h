// Value-parameterised suites instantiated once per instruction set compiled
// into this build; the test names end in the ISA's name.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "dispatch/kernels.h"

namespace velk::detail {

// Test output names the ISA rather than its bytes.
inline void PrintTo(Isa isa, std::ostream* os) { *os << isa_name(isa); }

}  // namespace velk::detail

namespace velk::testing {

inline std::string isa_test_name(const ::testing::TestParamInfo<detail::Isa>& info) {
  return detail::isa_name(info.param);
}

}  // namespace velk::testing

#define VELK_INSTANTIATE_FOR_EVERY_ISA(suite)                                                    \
  INSTANTIATE_TEST_SUITE_P(AllIsas, suite, ::testing::ValuesIn(::velk::detail::compiled_isas()), \
                           ::velk::testing::isa_test_name)
