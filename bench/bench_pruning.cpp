// Pruning throughput: the dispatched and per-ISA kernels, triplet-wise
// (Prune/<isa>), link-wise (Prune/<isa>/links) and as the exported routine
// chooses per call (Prune/<isa>/chosen), side by side with the straightforward
// form, on realistic correlation matrices (Pearson correlations of 30
// Gaussian samples driven by 3 latent factors).
//
// Rates are triplets per second (items). Counters: exact_share (decisions
// sent to the exact evaluation / triplets), cycles_per_triplet (at the
// measured clock, clock_GHz), removed_share (links removed / links), and
// link-wise evaluations_per_triplet (a link against one third node; the
// triplet-wise form makes one evaluation per triplet for its three links).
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
#include "pieces.h"
#include "prune_engine.h"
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

// How a call runs: triplet-wise, link-wise, or as the exported routine
// chooses.
enum class Form { kTriplets, kLinks, kChosen };

// One call over `list` in the given form. Returns the exact decisions and,
// link-wise, the evaluations (0 otherwise); `link_wise` tells which form ran.
struct CallResult {
  double exact = 0;
  double evaluations = 0;
  bool link_wise = false;
};

CallResult run_call(const detail::PruneKernels& k, Form form, const float* cor, float* adj,
                    std::int64_t n, const std::int32_t* list, std::int64_t nx, std::int32_t rule) {
  const auto n32 = static_cast<std::int32_t>(n);
  const auto nx32 = static_cast<std::int32_t>(nx);
  CallResult r;
  switch (form) {
    case Form::kTriplets:
      r.exact = static_cast<double>(prune_blocked(k, cor, adj, n32, list, nx32, rule));
      break;
    case Form::kLinks: {
      const LinkStats st = prune_links(k, cor, adj, n32, list, nx32, rule);
      r.exact = static_cast<double>(st.exact_evaluations);
      r.evaluations = static_cast<double>(st.evaluations);
      r.link_wise = true;
      break;
    }
    case Form::kChosen:
      r.link_wise = prune(k, cor, adj, n32, list, nx32, rule);
      break;
  }
  return r;
}

// The kernels of one ISA over the full list 1 .. n - 2, in one form.
void blocked(benchmark::State& state, Isa isa, Kind kind, Form form) {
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
  CallResult r;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // adj is only ever written with zeros, so repeated calls need no reset.
    r = run_call(*k, form, cor.data(), adj.data(), n, list.data(),
                 static_cast<std::int64_t>(list.size()), rule);
    benchmark::DoNotOptimize(adj.data());
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  set_counters(state, triplets_from(1, n), r.exact, adj, n, elapsed.count());
  if (form == Form::kLinks) {
    state.counters["evaluations_per_triplet"] = r.evaluations / triplets_from(1, n);
  }
  if (form == Form::kChosen) state.SetLabel(r.link_wise ? "link-wise" : "triplet-wise");
}

// The routine the exported entry calls (kernels chosen by the dispatcher,
// form chosen per call).
void dispatched(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const auto rule = static_cast<std::int32_t>(state.range(1));
  const Matrix& cor = matrix(Kind::kRealistic, n);
  Matrix adj(cor.size(), 1.0f);
  const std::vector<std::int32_t> list = list_from(1, n);
  bool link_wise = false;
  for (auto _ : state) {
    link_wise = prune(detail::prune_kernels(), cor.data(), adj.data(), static_cast<std::int32_t>(n),
                      list.data(), static_cast<std::int32_t>(list.size()), rule);
    benchmark::DoNotOptimize(adj.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(triplets_from(1, n)) * state.iterations());
  state.SetLabel(std::string(detail::isa_name(detail::prune_kernels().isa)) +
                 (link_wise ? " link-wise" : " triplet-wise"));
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

// The list 1 .. n - 2 cut into contiguous pieces, piece p ending where the
// running triplet count reaches shares[p] of all (the last share is 1),
// boundaries on whole x tiles: piece p is bounds[p] .. bounds[p + 1] - 1.
std::vector<std::int64_t> pieces_at(std::int64_t n, const std::vector<double>& shares) {
  const double total = triplets_from(1, n);
  std::vector<std::int64_t> bounds{1};
  for (std::size_t p = 0; p + 1 < shares.size(); ++p) {
    std::int64_t x = bounds.back();
    while (x <= n - 2 && total - triplets_from(x, n) < total * shares[p]) x += detail::kTileX;
    bounds.push_back(std::min<std::int64_t>(x, n - 1));
  }
  bounds.push_back(n - 1);
  return bounds;
}

// `count` pieces of equal triplet count.
std::vector<std::int64_t> equal_pieces(std::int64_t n, int count) {
  std::vector<double> shares;
  for (int p = 1; p <= count; ++p) shares.push_back(static_cast<double>(p) / count);
  return pieces_at(n, shares);
}

// The cut of a list for `threads` threads that the host engine makes of any
// list but the whole one (cut_list_for_threads): one piece per thread over the
// first 90 % of the triplets, one per two threads over the rest.
std::vector<std::int64_t> tool_pieces(std::int64_t n, int threads) {
  const std::vector<std::int32_t> list = list_from(1, n);
  const std::vector<std::size_t> offsets =
      host::cut_list_for_threads(n, list.data(), list.size(), static_cast<unsigned>(threads));
  std::vector<std::int64_t> bounds;
  for (const std::size_t offset : offsets) bounds.push_back(static_cast<std::int64_t>(offset) + 1);
  return bounds;
}

// Host threads on one shared adj, each call as the exported routine runs it
// (form chosen per call): the threads take the pieces in turn from a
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
        prune(k, cor.data(), adj.data(), static_cast<std::int32_t>(n),
              list.data() + (bounds[p] - 1), static_cast<std::int32_t>(bounds[p + 1] - bounds[p]),
              1);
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
        prune(k, own.data(), adj.data(), static_cast<std::int32_t>(kPrivateOrder), list.data(),
              static_cast<std::int32_t>(list.size()), 1);
        benchmark::DoNotOptimize(adj.data());
      }
    });
  }
  for (std::thread& t : pool) t.join();
  benchmark::ClobberMemory();
  return seconds_since(start);
}

// range(0) = n, range(1) threads, range(2) pieces per thread: with 1 one
// piece per thread, with 2 two, with 8 eight.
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
  const std::vector<std::int64_t> bounds = tool_pieces(n, threads);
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

// The host engine (link-owned blocks on a shared queue) against the same
// round's one-thread call over the full list and the share-nothing ceiling,
// in pairs as parallel_efficiency does. Counters, medians over the rounds:
//   efficiency   engine rate / (threads x rate of one call on one thread);
//   ceiling      run_private_cached's ratio, the most this machine gives;
//   of_ceiling   efficiency / ceiling;
//   vs_pieces    time of the list cut into the hosts' pieces (one velk_
//                call each) on the same threads / the engine's time.
void engine_efficiency(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  const int rounds = n > 5000 ? 1 : 3;
  const Matrix& cor = matrix(Kind::kRealistic, n);
  Matrix adj(cor.size(), 1.0f);
  const std::vector<std::int64_t> whole{1, n - 1};
  const std::vector<std::int64_t> bounds = tool_pieces(n, threads);
  const detail::PruneKernels& k = detail::prune_kernels();
  std::vector<double> efficiency;
  std::vector<double> ceiling;
  std::vector<double> of_ceiling;
  std::vector<double> vs_pieces;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const double one = run_shared_adj(cor, adj, n, 1, whole);
      const Clock::time_point start = Clock::now();
      host::PruneFacts facts;
      host::prune_matrix(k, cor.data(), adj.data(), static_cast<std::int32_t>(n), 1,
                         static_cast<unsigned>(threads), {}, facts);
      benchmark::ClobberMemory();
      const double many = seconds_since(start);
      const double pieces = run_shared_adj(cor, adj, n, threads, bounds);
      const double one_private = run_private_cached(1);
      const double many_private = run_private_cached(threads);
      efficiency.push_back(one / (many * threads));
      ceiling.push_back(one_private / many_private);
      of_ceiling.push_back(efficiency.back() / ceiling.back());
      vs_pieces.push_back(pieces / many);
    }
  }
  state.counters["efficiency"] = median(efficiency);
  state.counters["ceiling"] = median(ceiling);
  state.counters["of_ceiling"] = median(of_ceiling);
  state.counters["vs_pieces"] = median(vs_pieces);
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

// What fixed the per-call choice (kLinkwiseMaxPerTriplet): the list
// 1 .. n - 2 cut into range(2) pieces of equal triplet count, each piece one
// call, timed in each form. Counters: links_speedup and chosen_speedup, the
// time of the triplet-wise calls over that of the link-wise calls and of the
// calls as the exported routine chooses; link_wise_share, the share of the
// pieces for which it chose the link-wise form; evaluations_per_triplet of the
// link-wise calls. Short pieces leave the link-wise form little to skip: a
// link whose third nodes lie in many pieces is tried again in each.
void choice(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const auto rule = static_cast<std::int32_t>(state.range(1));
  const auto pieces = static_cast<int>(state.range(2));
  const Matrix& cor = matrix(Kind::kRealistic, n);
  const detail::PruneKernels& k = detail::prune_kernels();
  const std::vector<std::int32_t> list = list_from(1, n);
  const std::vector<std::int64_t> bounds = equal_pieces(n, pieces);
  double seconds[3] = {0, 0, 0};
  double evaluations = 0;
  int link_wise = 0;
  for (auto _ : state) {
    for (const Form form : {Form::kTriplets, Form::kLinks, Form::kChosen}) {
      Matrix adj(cor.size(), 1.0f);
      for (std::size_t p = 0; p + 1 < bounds.size(); ++p) {
        const Clock::time_point start = Clock::now();
        const CallResult r =
            run_call(k, form, cor.data(), adj.data(), n, list.data() + (bounds[p] - 1),
                     bounds[p + 1] - bounds[p], rule);
        seconds[static_cast<int>(form)] += seconds_since(start);
        evaluations += r.evaluations;
        if (form == Form::kChosen && r.link_wise) ++link_wise;
      }
      benchmark::DoNotOptimize(adj.data());
    }
  }
  state.counters["links_speedup"] = seconds[0] / seconds[1];
  state.counters["chosen_speedup"] = seconds[0] / seconds[2];
  state.counters["link_wise_share"] =
      static_cast<double>(link_wise) / static_cast<double>(bounds.size() - 1);
  state.counters["evaluations_per_triplet"] = evaluations / triplets_from(1, n);
}

// Link evaluations (rule mean, always link by link) of the list 1 .. n - 2
// cut into range(1) pieces of equal triplet count, over those of one call on
// the whole list: what a host's cut costs in work, whatever the threads. A
// call knows nothing of the others, so a link condemned in one piece is tried
// again in every other piece that holds some of its third nodes. The pieces
// run on every core, since the count does not depend on the threads.
// Counters: evaluations_per_triplet of the pieces, over_one_call.
void piece_evaluations(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const auto pieces = static_cast<int>(state.range(1));
  const Matrix& cor = matrix(Kind::kRealistic, n);
  const detail::PruneKernels& k = detail::prune_kernels();
  const std::vector<std::int32_t> list = list_from(1, n);
  const auto evaluations_of = [&](const std::vector<std::int64_t>& bounds) {
    Matrix adj(cor.size(), 1.0f);
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> total{0};
    std::vector<std::thread> pool;
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (std::size_t p = next++; p + 1 < bounds.size(); p = next++) {
          total += prune_links(k, cor.data(), adj.data(), static_cast<std::int32_t>(n),
                               list.data() + (bounds[p] - 1),
                               static_cast<std::int32_t>(bounds[p + 1] - bounds[p]), 1)
                       .evaluations;
        }
      });
    }
    for (std::thread& t : pool) t.join();
    return static_cast<double>(total.load());
  };
  static std::map<std::int64_t, double> one_call;  // by order, shared by the piece counts
  double cut = 0;
  for (auto _ : state) {
    cut = evaluations_of(equal_pieces(n, pieces));
    if (one_call.count(n) == 0) one_call[n] = evaluations_of({1, n - 1});
  }
  const double whole = one_call[n];
  state.counters["evaluations_per_triplet"] = cut / triplets_from(1, n);
  state.counters["over_one_call"] = cut / whole;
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
  const struct {
    const char* suffix;
    Form form;
  } forms[] = {{"", Form::kTriplets}, {"/links", Form::kLinks}, {"/chosen", Form::kChosen}};
  for (const std::int64_t n : {1000, 2000, 3000}) {
    for (std::int64_t rule = 1; rule <= 3; ++rule) {
      for (const auto& f : forms) {
        benchmark::RegisterBenchmark(prune_name(picked, f.suffix).c_str(), blocked, picked,
                                     Kind::kRealistic, f.form)
            ->Args({n, rule})
            ->Unit(benchmark::kMillisecond)
            ->Iterations(n > 1000 ? 1 : 3)
            ->UseRealTime();
      }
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
      for (const auto& f : forms) {
        if (f.form == Form::kChosen) continue;
        benchmark::RegisterBenchmark(prune_name(isa, f.suffix).c_str(), blocked, isa,
                                     Kind::kRealistic, f.form)
            ->Args({1000, rule})
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime();
      }
    }
    // Nothing removed and 99.98 % removed: the two ends the per-call choice
    // must not get wrong.
    for (const auto& [kind, name] : {std::pair{Kind::kFewRemoved, "/few_removed"},
                                     std::pair{Kind::kMostRemoved, "/most_removed"}}) {
      for (const auto& f : forms) {
        benchmark::RegisterBenchmark(
            prune_name(picked, (std::string(name) + f.suffix).c_str()).c_str(), blocked, picked,
            kind, f.form)
            ->Args({1000, rule})
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3)
            ->UseRealTime();
      }
    }
  }
  for (const int pieces : {1, 4, 15, 30, 60}) {
    for (std::int64_t rule = 1; rule <= 3; ++rule) {
      benchmark::RegisterBenchmark("Prune/choice", choice)
          ->Args({2000, rule, pieces})
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->UseRealTime();
    }
  }
  for (const int pieces : {15, 30}) {
    benchmark::RegisterBenchmark("Prune/piece_evaluations", piece_evaluations)
        ->Args({10000, pieces})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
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
    for (const int pieces : {1, 2, 8}) {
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
  for (const std::int64_t n : {4000, 10000}) {
    benchmark::RegisterBenchmark("Prune/engine_efficiency", engine_efficiency)
        ->Args({n, hw})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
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
