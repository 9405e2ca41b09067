// localcc_ when its scratch memory cannot be obtained. This program links the
// library's internal objects and replaces the array forms of operator new and
// delete, so it can make every nothrow array allocation fail on demand; the
// results must be bit for bit those computed with scratch. It also counts the
// allocations: one per call, not one per node.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "dispatch/kernels.h"
#include "properties/random_matrices.h"
#include "reference/bits.h"
#include "summaries/summaries.h"

namespace {

std::atomic<bool> g_fail_nothrow_arrays{false};
std::atomic<int> g_nothrow_array_requests{0};

}  // namespace

// All array forms go to malloc and free, so every pairing of new[] and
// delete[] stays consistent (the address sanitizer checks it).
void* operator new[](std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  g_nothrow_array_requests.fetch_add(1);
  if (g_fail_nothrow_arrays.load()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace velk::test {
namespace {

using reference::bits_of;
using reference::canary;

struct Result {
  std::vector<std::uint32_t> words;
  int requests;
};

Result summarise(const std::vector<float>& adj, std::int32_t n, bool fail) {
  const auto m = static_cast<std::size_t>(n);
  std::vector<float> cc(m, canary(1)), sumw(m);
  for (std::size_t i = 0; i < m; ++i) sumw[i] = canary(static_cast<std::uint32_t>(i));
  std::vector<std::int32_t> degree(m, -1);
  g_nothrow_array_requests = 0;
  g_fail_nothrow_arrays = fail;
  local_clustering(detail::localcc_kernels(), adj.data(), n, cc.data(), sumw.data(), degree.data());
  g_fail_nothrow_arrays = false;
  Result r{{}, g_nothrow_array_requests.load()};
  for (std::size_t i = 0; i < m; ++i) {
    r.words.insert(r.words.end(),
                   {bits_of(cc[i]), bits_of(sumw[i]), static_cast<std::uint32_t>(degree[i])});
  }
  return r;
}

TEST(LocalCcScratch, FailedAllocationGivesIdenticalResults) {
  std::vector<std::pair<std::vector<float>, std::int32_t>> inputs;
  for (const std::int32_t n : {1, 2, 5, 33}) {
    inputs.emplace_back(random_graph(n, 0.4, static_cast<std::uint64_t>(n)), n);
    inputs.emplace_back(correlation_matrix({n, 5, 2, 600 + static_cast<std::uint64_t>(n), 0.1}), n);
  }
  for (const auto& [adj, n] : inputs) {
    const Result with = summarise(adj, n, false);
    const Result without = summarise(adj, n, true);
    ASSERT_GE(without.requests, 1) << "n " << n << ": the scratch request was not seen; "
                                   << "if scratch now comes from elsewhere, fail that instead";
    EXPECT_EQ(with.words, without.words) << "n " << n;
  }
}

// Scratch is obtained once per call whatever the order, not once per node.
TEST(LocalCcScratch, OneRequestPerCall) {
  const int small = summarise(random_graph(4, 0.5, 1), 4, false).requests;
  const int large = summarise(random_graph(64, 0.5, 2), 64, false).requests;
  EXPECT_GE(small, 1);
  EXPECT_EQ(large, small);
  EXPECT_EQ(summarise({}, 0, false).requests, 0) << "n = 0 needs no scratch";
}

}  // namespace
}  // namespace velk::test
