// Pruning throughput: the dispatched and per-ISA blocked kernels side by side
// with the straightforward form, on realistic correlation matrices (Pearson
// correlations of 30 Gaussian samples driven by 3 latent factors).
//
// Rates are triplets per second (items). Counters: exact_share (triplets sent
// to the exact evaluation / triplets), cycles_per_triplet (at the measured
// clock, clock_GHz), removed_share (links removed / links).
//
// The threaded cases compare each figure with the same machine's share-nothing
// ceiling (private_cached_threads), measured in the same run: on a shared
// host, what one core gives moves with the neighbours' load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/kernels.h"
#include "kernels/prune_matrices.h"
#include "pruning/prune.h"

namespace velk {
namespace {

using detail::Isa;
using testing::Matrix;

enum class Kind { kRealistic, kFewRemoved, kMostRemoved };

const Matrix& matrix(Kind kind, std::int64_t n) {
  static std::map<std::pair<int, std::int64_t>, Matrix> cache;
  auto key = std::make_pair(static_cast<int>(kind), n);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  Matrix m;
  switch (kind) {
    case Kind::kRealistic:
      m = testing::realistic_correlations(n, 20261222);
      break;
    case Kind::kFewRemoved: {  // nearly equal correlations: t near 2/3, no link weaker
      std::mt19937_64 rng(5);
      std::uniform_real_distribution<float> u(0.49f, 0.51f);
      m.assign(static_cast<std::size_t>(n * n), 1.0f);
      for (std::int64_t j = 2; j <= n; ++j) {
        for (std::int64_t i = 1; i < j; ++i) {
          const float v = u(rng);
          testing::at(m, n, i, j) = v;
          testing::at(m, n, j, i) = v;
        }
      }
      break;
    }
    case Kind::kMostRemoved:  // few samples, one strong factor
      m = testing::realistic_correlations(n, 6, 6, 1);
      break;
  }
  return cache.emplace(key, std::move(m)).first->second;
}

// Number of triplets whose smallest node is in x .. n - 2.
double triplets_from(std::int64_t x, std::int64_t n) {
  const double k = static_cast<double>(n - x + 1);  // nodes x .. n
  return k * (k - 1) * (k - 2) / 6.0;
}

std::vector<std::int32_t> list_from(std::int64_t x0, std::int64_t n) {
  std::vector<std::int32_t> v;
  for (std::int64_t x = x0; x <= n - 2; ++x) v.push_back(static_cast<std::int32_t>(x));
  return v;
}

// The clock the core actually runs at, measured once with a chain of
// dependent one-cycle additions (the boost clock usually lies well above the
// nominal one that the benchmark library reports); the nominal clock where
// the chain cannot be written.
double clock_hz() {
  static const double hz = [] {
#if defined(__x86_64__)
    double best = 0;
    for (int rep = 0; rep < 3; ++rep) {
      std::uint64_t v = 0;
      constexpr std::uint64_t kSteps = 300'000'000;
      const auto t0 = std::chrono::steady_clock::now();
      for (std::uint64_t i = 0; i < kSteps; ++i) asm volatile("add $1, %0" : "+r"(v));
      const std::chrono::duration<double> s = std::chrono::steady_clock::now() - t0;
      benchmark::DoNotOptimize(v);
      best = std::max(best, static_cast<double>(kSteps) / s.count());
    }
    return best;
#else
    return benchmark::CPUInfo::Get().cycles_per_second;
#endif
  }();
  return hz;
}

void set_counters(benchmark::State& state, double triplets, double exact, const Matrix& adj,
                  std::int64_t n, double seconds) {
  state.SetItemsProcessed(static_cast<std::int64_t>(triplets) * state.iterations());
  state.counters["exact_share"] = exact / triplets;
  state.counters["cycles_per_triplet"] =
      seconds * clock_hz() / (triplets * static_cast<double>(state.iterations()));
  state.counters["clock_GHz"] = clock_hz() * 1e-9;
  std::int64_t removed = 0;
  for (std::int64_t j = 2; j <= n; ++j) {
    for (std::int64_t i = 1; i < j; ++i)
      removed += adj[static_cast<std::size_t>((j - 1) * n + (i - 1))] == 0.0f;
  }
  const auto links = static_cast<double>(n * (n - 1) / 2);
  state.counters["removed_share"] = static_cast<double>(removed) / links;
}

// The blocked kernels of one ISA over the full list 1 .. n - 2.
void blocked(benchmark::State& state, Isa isa, Kind kind) {
  const detail::PruneKernels* k = detail::prune_kernels_for(isa);
  if (k == nullptr) {
    state.SkipWithError("this machine cannot run these kernels");
    return;
  }
  const std::int64_t n = state.range(0);
  const auto rule = static_cast<std::int32_t>(state.range(1));
  const Matrix& cor = matrix(kind, n);
  Matrix adj(cor.size(), 1.0f);
  const std::vector<std::int32_t> list = list_from(1, n);
  double exact = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // adj is only ever written with zeros, so repeated calls need no reset.
    exact = static_cast<double>(prune_blocked(*k, cor.data(), adj.data(),
                                              static_cast<std::int32_t>(n), list.data(),
                                              static_cast<std::int32_t>(list.size()), rule));
    benchmark::DoNotOptimize(adj.data());
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  set_counters(state, triplets_from(1, n), exact, adj, n, elapsed.count());
}

// The routine the exported entry calls (kernels chosen by the dispatcher).
void dispatched(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const auto rule = static_cast<std::int32_t>(state.range(1));
  const Matrix& cor = matrix(Kind::kRealistic, n);
  Matrix adj(cor.size(), 1.0f);
  const std::vector<std::int32_t> list = list_from(1, n);
  for (auto _ : state) {
    prune_blocked(detail::prune_kernels(), cor.data(), adj.data(), static_cast<std::int32_t>(n),
                  list.data(), static_cast<std::int32_t>(list.size()), rule);
    benchmark::DoNotOptimize(adj.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(triplets_from(1, n)) * state.iterations());
  state.SetLabel(detail::isa_name(detail::prune_kernels().isa));
}

// The straightforward form over the tail of the list that holds about 3e7
// triplets, so that the run stays short; its rate per triplet hardly depends on
// the part of the list.
void straightforward(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const auto rule = static_cast<std::int32_t>(state.range(1));
  const Matrix& cor = matrix(Kind::kRealistic, n);
  Matrix adj(cor.size(), 1.0f);
  std::int64_t x0 = 1;
  while (triplets_from(x0, n) > 3e7) ++x0;
  const std::vector<std::int32_t> list = list_from(x0, n);
  for (auto _ : state) {
    prune_straightforward(cor.data(), adj.data(), static_cast<std::int32_t>(n), list.data(),
                          static_cast<std::int32_t>(list.size()), rule);
    benchmark::DoNotOptimize(adj.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(triplets_from(x0, n)) * state.iterations());
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The list 1 .. n - 2 cut into `count` contiguous pieces of equal triplet
// count, boundaries on whole x tiles: piece p is bounds[p] .. bounds[p + 1] - 1.
std::vector<std::int64_t> equal_pieces(std::int64_t n, int count) {
  const double total = triplets_from(1, n);
  std::vector<std::int64_t> bounds{1};
  for (int p = 1; p < count; ++p) {
    std::int64_t x = bounds.back();
    while (x <= n - 2 && total - triplets_from(x, n) < total * p / count) x += detail::kTileX;
    bounds.push_back(std::min<std::int64_t>(x, n - 1));
  }
  bounds.push_back(n - 1);
  return bounds;
}

// Host threads on one shared adj: the threads take the pieces in turn from a
// shared counter, so that pieces that run slower (short ranges of z, a busy
// core) even out. Returns the wall time.
double run_shared_adj(const Matrix& cor, Matrix& adj, std::int64_t n, int threads,
                      const std::vector<std::int64_t>& bounds) {
  const detail::PruneKernels& k = detail::prune_kernels();
  const std::vector<std::int32_t> list = list_from(1, n);
  const std::size_t count = bounds.size() - 1;
  std::atomic<std::size_t> next{0};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t p = next++; p < count; p = next++) {
        prune_blocked(k, cor.data(), adj.data(), static_cast<std::int32_t>(n),
                      list.data() + (bounds[p] - 1),
                      static_cast<std::int32_t>(bounds[p + 1] - bounds[p]), 1);
      }
    });
  }
  for (std::thread& t : pool) t.join();
  benchmark::ClobberMemory();
  return seconds_since(start);
}

// The machine's own ceiling for threaded runs: every thread prunes a private
// matrix small enough to stay in its core's L2 cache (cor and adj of order
// 160, 100 KB each, beside the workspace), so the threads share nothing: no
// cache lines, no memory traffic. What a thread loses here against a lone
// thread is lost to the machine (clock, co-tenants, shared cores), not to
// the library. Returns the wall time of kPrivateCalls calls per thread.
constexpr std::int64_t kPrivateOrder = 160;
constexpr int kPrivateCalls = 400;

double run_private_cached(int threads) {
  const detail::PruneKernels& k = detail::prune_kernels();
  const Matrix& cor = matrix(Kind::kRealistic, kPrivateOrder);
  const std::vector<std::int32_t> list = list_from(1, kPrivateOrder);
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      const Matrix own = cor;  // a private copy in this core's cache
      Matrix adj(own.size(), 1.0f);
      for (int c = 0; c < kPrivateCalls; ++c) {
        prune_blocked(k, own.data(), adj.data(), static_cast<std::int32_t>(kPrivateOrder),
                      list.data(), static_cast<std::int32_t>(list.size()), 1);
        benchmark::DoNotOptimize(adj.data());
      }
    });
  }
  for (std::thread& t : pool) t.join();
  benchmark::ClobberMemory();
  return seconds_since(start);
}

// range(0) = n, range(1) threads, range(2) pieces per thread: with 1 one
// piece per thread, with 8 eight.
void shared_adj_threads(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  const Matrix& cor = matrix(Kind::kRealistic, n);
  Matrix adj(cor.size(), 1.0f);
  const std::vector<std::int64_t> bounds =
      equal_pieces(n, threads * static_cast<int>(state.range(2)));
  for (auto _ : state) {
    state.SetIterationTime(run_shared_adj(cor, adj, n, threads, bounds));
  }
  const double total = triplets_from(1, n);
  state.SetItemsProcessed(static_cast<std::int64_t>(total) * state.iterations());
  state.counters["per_thread"] = benchmark::Counter(
      total / threads * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void private_cached_threads(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) state.SetIterationTime(run_private_cached(threads));
  const double total = triplets_from(1, kPrivateOrder) * kPrivateCalls * threads;
  state.SetItemsProcessed(static_cast<std::int64_t>(total) * state.iterations());
  state.counters["per_thread"] = benchmark::Counter(
      total / threads * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Parallel efficiency, measured in pairs: each round runs the one-thread
// reference and then the threaded run back to back, so that the machine's
// drift (on a shared host one core's speed can move by 20 % within seconds)
// falls on both. Counters, medians over the rounds:
//   efficiency   threaded rate / (threads x rate of one call over the full
//                list on one thread, the fastest way to use one core);
//   same_pieces  threaded rate / (threads x rate of the same pieces on one
//                thread): the loss to parallel running alone, without what
//                cutting the list into pieces costs;
//   ceiling      the same ratio for run_private_cached, which shares
//                nothing: the most this machine gives at this thread count;
//   of_ceiling   efficiency / ceiling, what the library loses to sharing adj,
//                to memory traffic and to uneven pieces.
void parallel_efficiency(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  // One round at users' orders: n = 10000 takes about five minutes a round,
  // most of it the one-thread runs.
  const int rounds = n > 5000 ? 1 : 3;
  const Matrix& cor = matrix(Kind::kRealistic, n);
  Matrix adj(cor.size(), 1.0f);
  const std::vector<std::int64_t> whole{1, n - 1};
  const std::vector<std::int64_t> bounds = equal_pieces(n, threads * 8);
  std::vector<double> efficiency;
  std::vector<double> same_pieces;
  std::vector<double> ceiling;
  std::vector<double> of_ceiling;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const double one = run_shared_adj(cor, adj, n, 1, whole);
      const double one_pieces = run_shared_adj(cor, adj, n, 1, bounds);
      const double many = run_shared_adj(cor, adj, n, threads, bounds);
      const double one_private = run_private_cached(1);
      const double many_private = run_private_cached(threads);
      efficiency.push_back(one / (many * threads));
      same_pieces.push_back(one_pieces / (many * threads));
      ceiling.push_back(one_private / many_private);
      of_ceiling.push_back(efficiency.back() / ceiling.back());
    }
  }
  state.counters["efficiency"] = median(efficiency);
  state.counters["same_pieces"] = median(same_pieces);
  state.counters["ceiling"] = median(ceiling);
  state.counters["of_ceiling"] = median(of_ceiling);
}

// What cutting a list into single tiles costs one thread: the first 16 tiles
// of x as 16 calls and as one call, in pairs, at order range(0). One call
// decides the 16 tiles over one sweep of the (y, z) blocks; 16 calls sweep
// 16 times. Counter: one_call_speedup, the median ratio of the two times.
void single_tile_calls(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  constexpr int kRounds = 3;
  const Matrix& cor = matrix(Kind::kRealistic, n);
  Matrix adj(cor.size(), 1.0f);
  const std::int64_t end = std::min<std::int64_t>(n - 1, 1 + 16 * detail::kTileX);
  std::vector<std::int64_t> tiles;
  for (std::int64_t x = 1; x < end; x += detail::kTileX) tiles.push_back(x);
  tiles.push_back(end);
  const std::vector<std::int64_t> one_call{1, end};
  std::vector<double> speedup;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      const double many = run_shared_adj(cor, adj, n, 1, tiles);
      speedup.push_back(many / run_shared_adj(cor, adj, n, 1, one_call));
    }
  }
  state.counters["one_call_speedup"] = median(speedup);
}

// "Prune/<isa>" followed by `suffix`.
std::string prune_name(Isa isa, const char* suffix) {
  return std::string("Prune/") + detail::isa_name(isa) + suffix;
}

void register_all() {
  // The sweep over orders and the matrices of other kinds run the kernels the
  // dispatcher picks; every compiled ISA runs at n = 1000 (an ISA this machine
  // cannot run reports an error there).
  const Isa picked = detail::prune_kernels().isa;
  for (const std::int64_t n : {1000, 2000, 3000}) {
    for (std::int64_t rule = 1; rule <= 3; ++rule) {
      benchmark::RegisterBenchmark(prune_name(picked, "").c_str(), blocked, picked,
                                   Kind::kRealistic)
          ->Args({n, rule})
          ->Unit(benchmark::kMillisecond)
          ->Iterations(n > 1000 ? 1 : 3)
          ->UseRealTime();
      benchmark::RegisterBenchmark("Prune/straightforward", straightforward)
          ->Args({n, rule})
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->UseRealTime();
    }
  }
  benchmark::RegisterBenchmark("Prune/dispatched", dispatched)
      ->Args({2000, 1})
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  for (std::int64_t rule = 1; rule <= 3; ++rule) {
    for (const Isa isa : detail::compiled_isas()) {
      if (isa == picked) continue;
      benchmark::RegisterBenchmark(prune_name(isa, "").c_str(), blocked, isa, Kind::kRealistic)
          ->Args({1000, rule})
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark(prune_name(picked, "/few_removed").c_str(), blocked, picked,
                                 Kind::kFewRemoved)
        ->Args({1000, rule})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
    benchmark::RegisterBenchmark(prune_name(picked, "/most_removed").c_str(), blocked, picked,
                                 Kind::kMostRemoved)
        ->Args({1000, rule})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("Prune/single_tile_calls", single_tile_calls)
      ->Arg(3000)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  const int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts{1, 2, 4, 8};
  if (hw > 8) counts.push_back(hw);
  for (const int t : counts) {
    if (t > hw) continue;
    for (const int pieces : {1, 8}) {
      benchmark::RegisterBenchmark("Prune/shared_adj_threads", shared_adj_threads)
          ->Args({3000, t, pieces})
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->UseManualTime();
    }
    benchmark::RegisterBenchmark("Prune/private_cached_threads", private_cached_threads)
        ->Arg(t)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseManualTime();
    if (t > 1) {
      benchmark::RegisterBenchmark("Prune/parallel_efficiency", parallel_efficiency)
          ->Args({3000, t})
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->UseRealTime();
    }
  }
  benchmark::RegisterBenchmark("Prune/parallel_efficiency", parallel_efficiency)
      ->Args({10000, hw})
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
}

const int registered = (register_all(), 0);

}  // namespace
}  // namespace velk
