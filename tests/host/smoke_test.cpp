/*
 * Checks one mean-rule tolerance, within 1e-6, through the dlopen-loaded pointer, which takes
 * every argument by address.
 */
#include <gtest/gtest.h>

#include "host/host_library.h"
#include "velk.h"

namespace velk::test {
namespace {

TEST(HostSmoke, ToleranceOfAnOrdinaryTriplet) {
  const float rxy = 0.5f, rxz = 0.3f, ryz = 0.2f;
  const std::int32_t mean = VELK_RULE_MEAN;
  EXPECT_NEAR(library().tolerance(&rxy, &rxz, &ryz, &mean), 0.6766003f, 1e-6f);
}

}  // namespace
}  // namespace velk::test
