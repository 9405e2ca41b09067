// The installed header from C++: the routines are declared noexcept and
// with C linkage, and the header leaves no helper macro behind.
#include <velk.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

static_assert(noexcept(tolerance_(nullptr, nullptr, nullptr, nullptr)));
#if defined(VELK_NOEXCEPT)
#error "velk.h leaves VELK_NOEXCEPT defined in its users' code"
#endif

int main() {
  const float rxy = 0.5f, rxz = 0.3f, ryz = 0.2f;
  const std::int32_t minimum = VELK_RULE_MIN;
  const float t = tolerance_(&rxy, &rxz, &ryz, &minimum);
  std::printf("tolerance %.7f\n", static_cast<double>(t));
  return std::fabs(t - 0.3026137f) < 1e-6f ? 0 : 1;
}
