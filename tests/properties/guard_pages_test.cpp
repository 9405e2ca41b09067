// Nothing is read or written outside the documented cells: every array and
// every scalar argument sits flush against an inaccessible page, first with
// the page after it, then with the page before it. A stray access is a
// SIGSEGV in the child process that runs the calls, and fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host_library.h"
#include "properties/child_process.h"
#include "properties/guarded_memory.h"
#include "properties/random_matrices.h"

namespace velk::test {
namespace {

template <typename T>
Guarded<T> guarded_copy(const std::vector<T>& values, GuardSide side) {
  // The copy fills the mapping exactly, so the first or last element touches the guard page,
  // depending on side.
  Guarded<T> g(values.size(), side);
  std::copy(values.begin(), values.end(), g.data());
  return g;
}

template <typename T>
Guarded<T> guarded_scalar(T value, GuardSide side) {
  return guarded_copy(std::vector<T>{value}, side);
}

void call_every_routine(std::int32_t order, GuardSide side, ChildLog& log) {
  const HostLibrary& lib = library();
  // The clamp is for sizing only; the routines still receive the original order, so -1 reaches
  // them with empty matrices.
  const std::int32_t m = std::max(order, 0);
  const std::size_t cells = static_cast<std::size_t>(m) * static_cast<std::size_t>(m);
  // Equals m * (m - 1) / 2, also for odd m, where both divisions drop a half: m = 17 gives 144 - 8
  // = 136.
  const std::size_t pairs = m > 1 ? cells / 2 - static_cast<std::size_t>(m) / 2 : 0;
  const std::vector<float> values =
      m > 0 ? correlation_matrix({m, 6, 2, 400 + static_cast<std::uint64_t>(m), 0.1})
            : std::vector<float>{};
  const std::string at = " (n = " + std::to_string(order) + ")";

  const auto n = guarded_scalar(order, side);
  const auto cor = guarded_copy(values, side);
  const auto list = guarded_copy(full_list(m), side);
  const auto nx = guarded_scalar(static_cast<std::int32_t>(list.size()), side);
  for (const std::int32_t code : {1, 2, 3, 5}) {
    const auto rule = guarded_scalar(code, side);
    // A fresh copy for each rule, so that one call's changes do not feed the next.
    const auto adj = guarded_copy(values, side);
    log.step("velk_ rule " + std::to_string(code) + at);
    lib.velk(cor.data(), adj.data(), n.data(), list.data(), nx.data(), rule.data());

    // Index 2 * m + 1 exists only from order 3 on: there it is 7 of 9 cells, while order 2 would
    // ask for cell 5 of 4.
    if (m >= 3) {
      log.step("tolerance_ rule " + std::to_string(code) + at);
      // Each link gets a mapping of its own, so reading past it on the guarded side faults instead
      // of finding the next link.
      const auto a = guarded_scalar(values[static_cast<std::size_t>(m)], side);
      const auto b = guarded_scalar(values[2 * static_cast<std::size_t>(m)], side);
      const auto c = guarded_scalar(values[2 * static_cast<std::size_t>(m) + 1], side);
      static_cast<void>(lib.tolerance(a.data(), b.data(), c.data(), rule.data()));
    }
  }

  log.step("getedgelist_" + at);
  Guarded<std::int32_t> from(pairs, side), to(pairs, side);
  Guarded<float> weight(pairs, side);
  lib.getedgelist(cor.data(), n.data(), from.data(), to.data(), weight.data());

  log.step("localcc_" + at);
  Guarded<float> cc(static_cast<std::size_t>(m), side), sumw(static_cast<std::size_t>(m), side);
  Guarded<std::int32_t> degree(static_cast<std::size_t>(m), side);
  lib.localcc(cor.data(), n.data(), cc.data(), sumw.data(), degree.data());
}

TEST(GuardPages, NoAccessOutsideTheDocumentedCells) {
  for (const GuardSide side : {GuardSide::kAfter, GuardSide::kBefore}) {
    // Each side has its own child, so a crash on one still lets the other run.
    const ::testing::AssertionResult in_child = run_in_child([side](ChildLog& log) {
      // With 4096-byte pages the order 64 matrix fills four pages and touches both guards; order
      // 17 takes 1156 bytes and touches only one, hence the two sides.
      for (const std::int32_t n : {-1, 0, 1, 2, 3, 4, 17, 64}) call_every_routine(n, side, log);
    });
    EXPECT_TRUE(in_child) << (side == GuardSide::kAfter ? "guard pages after each array"
                                                        : "guard pages before each array");
  }
}

}  // namespace
}  // namespace velk::test
