// Calls on several threads at once, each writing its own arrays (and all
// reading one shared correlation matrix), give exactly the serial results.
// Run under the thread sanitizer as well.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "host/host_library.h"
#include "properties/random_matrices.h"
#include "reference/bits.h"

namespace velk::test {
namespace {

using reference::bits_of;

constexpr std::int32_t kOrder = 40;
constexpr int kThreads = 4;
constexpr int kRounds = 3;

// Everything one job produces, as raw words.
std::vector<std::uint32_t> job(const std::vector<float>& cor, std::int32_t rule) {
  const HostLibrary& lib = library();
  const std::int32_t n = kOrder;
  const auto m = static_cast<std::size_t>(n);
  // For order 40 this collects 38 tolerances, 1600 matrix cells, 780 edges of three words and 40
  // nodes of three words, 4098 words in all. Comparing words instead of floats lets identical NaNs
  // match and tells -0 from +0.
  std::vector<std::uint32_t> out;

  // The bound keeps the largest index, 2 * m + k + 1, below 3 * m; with m = 40, k stops at 37 and
  // the index at 118.
  for (std::size_t k = 0; k + 2 < m; ++k) {
    out.push_back(bits_of(lib.tolerance(&cor[m + k], &cor[2 * m + k], &cor[2 * m + k + 1], &rule)));
  }

  // The call gets adj as its writable matrix, so each job needs a private copy; cor may be in use
  // by other threads.
  std::vector<float> adj = cor;
  const std::vector<std::int32_t> list = full_list(n);
  const auto nx = static_cast<std::int32_t>(list.size());
  lib.velk(cor.data(), adj.data(), &n, list.data(), &nx, &rule);
  for (const float v : adj) out.push_back(bits_of(v));

  const std::size_t pairs = m * (m - 1) / 2;
  std::vector<std::int32_t> from(pairs), to(pairs);
  std::vector<float> weight(pairs);
  lib.getedgelist(adj.data(), &n, from.data(), to.data(), weight.data());
  for (std::size_t p = 0; p < pairs; ++p) {
    out.insert(out.end(), {static_cast<std::uint32_t>(from[p]), static_cast<std::uint32_t>(to[p]),
                           bits_of(weight[p])});
  }

  std::vector<float> cc(m), sumw(m, 0.0f);
  std::vector<std::int32_t> degree(m);
  lib.localcc(adj.data(), &n, cc.data(), sumw.data(), degree.data());
  for (std::size_t i = 0; i < m; ++i) {
    out.insert(out.end(),
               {bits_of(cc[i]), bits_of(sumw[i]), static_cast<std::uint32_t>(degree[i])});
  }
  return out;
}

TEST(Concurrency, ThreadsMatchSerialCalls) {
  // Threads 0..3 each have a matrix of their own; thread 4 and 5 share
  // thread 0's matrix (read-only) with their own outputs.
  std::vector<std::vector<float>> cors;
  for (int t = 0; t < kThreads; ++t) {
    cors.push_back(
        correlation_matrix({kOrder, 6 + t, 2, 500 + static_cast<std::uint64_t>(t), 0.05}));
  }
  struct Task {
    const std::vector<float>* cor;
    std::int32_t rule;
  };
  // Tasks hold pointers into cors, so cors must be completely filled first: a later push_back
  // could reallocate it and leave them dangling.
  std::vector<Task> tasks;
  for (int t = 0; t < kThreads; ++t)
    tasks.push_back({&cors[static_cast<std::size_t>(t)], t % 3 + 1});
  // Thread 0 already uses this matrix with rule 1, so three threads read it at once, each under a
  // different rule.
  tasks.push_back({&cors[0], 2});
  tasks.push_back({&cors[0], 3});

  std::vector<std::vector<std::uint32_t>> serial;
  for (const Task& task : tasks) serial.push_back(job(*task.cor, task.rule));

  // Sized before the threads start, so the outer vector never reallocates under them. Each thread
  // appends only to its own element, which needs no lock.
  std::vector<std::vector<std::vector<std::uint32_t>>> parallel(tasks.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) parallel[t].push_back(job(*tasks[t].cor, tasks[t].rule));
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (std::size_t t = 0; t < tasks.size(); ++t) {
    for (int r = 0; r < kRounds; ++r) {
      EXPECT_EQ(parallel[t][static_cast<std::size_t>(r)], serial[t])
          << "thread " << t << ", round " << r;
    }
  }
}

}  // namespace
}  // namespace velk::test
