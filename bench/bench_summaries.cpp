// Edge list and local clustering, each side by side with its baseline in one
// run: the edge list against a plain copy of the output's bytes, local
// clustering against the straightforward reference and a copy of the matrix.
//
// The host engine's node statistics are timed against local clustering on one
// thread in the same benchmark, on a pruned correlation network, and report
// the ratio:
//
//   build/bench/bench/bench_summaries --benchmark_filter=EdgeList
//   build/bench/bench/bench_summaries --benchmark_filter=LocalClustering
//   build/bench/bench/bench_summaries --benchmark_filter=NodeStatistics
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#if defined(VELK_BENCH_IGRAPH)
#include <igraph.h>
#endif

#include "dispatch/kernels.h"
#include "node_statistics.h"
#include "prune_engine.h"
#include "summaries/localcc_kernels.h"
#include "summaries/summaries.h"
#include "threads.h"

namespace {

using velk::detail::LocalccKernels;

// Fills one n x n matrix per order on first use and keeps it in a static map, so all runs with the
// same n read identical data. The seed is n itself, which makes the values repeatable. References
// stay valid when other orders are added, because std::map does not move its elements.
std::vector<float>& matrix(std::int64_t n) {
  static std::map<std::int64_t, std::vector<float>> cache;
  std::vector<float>& m = cache[n];
  if (m.empty()) {
    std::mt19937 gen(static_cast<std::uint32_t>(n));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    m.resize(static_cast<std::size_t>(n * n));
    // Each cell is drawn on its own, diagonal included, so the matrix is not symmetric.
    for (float& v : m) v = u(gen);
  }
  return m;
}

// ------------------------------------------------------------- edge list

struct EdgeBuffers {
  // Declaration order matters here: from must be built before to and weight, whose sizes are read
  // from it. For n = 4 each column has 4 * 3 / 2 = 6 entries.
  std::vector<std::int32_t> from, to;
  std::vector<float> weight;
  explicit EdgeBuffers(std::int64_t n)
      : from(static_cast<std::size_t>(n * (n - 1) / 2), 0),
        to(from.size(), 0),
        weight(from.size(), 0.0f) {}
};

// The routine is a template argument, so every form of the edge list goes through the same timed
// loop and output buffers.
template <void (*Routine)(const float*, std::int32_t, std::int32_t*, std::int32_t*, float*)>
void BM_EdgeList(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::vector<float>& cor = matrix(n);
  // Allocated and zeroed before the loop, which keeps the cost of first touching the pages out of
  // the timing.
  EdgeBuffers out(n);
  for (auto _ : state) {
    Routine(cor.data(), static_cast<std::int32_t>(n), out.from.data(), out.to.data(),
            out.weight.data());
    // These two calls make the compiler treat the output as read and memory as changed, so it
    // cannot drop the writes or merge iterations.
    benchmark::DoNotOptimize(out.weight.data());
    benchmark::ClobberMemory();
  }
  // Evaluated from left to right, the product is halved last; n * (n - 1) is even, so nothing is
  // lost. For n = 10000 this gives 49,995,000 pairs per iteration.
  state.SetItemsProcessed(state.iterations() * n * (n - 1) / 2);
  // Each pair takes 12 bytes: two 4-byte indices and one 4-byte float.
  state.SetBytesProcessed(state.iterations() * n * (n - 1) / 2 * 12);
}

// The baseline: memcpy of the edge list's 12 bytes per entry.
void BM_EdgeListMemcpy(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::size_t bytes = static_cast<std::size_t>(n * (n - 1) / 2 * 12);
  // Both buffers are written here, so the timed copy works on pages that are already mapped.
  std::vector<char> src(bytes, 1), dst(bytes, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n * (n - 1) / 2);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_EdgeListMemcpy)->Name("EdgeList/memcpy")->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EdgeList<velk::edge_list>)
    ->Name("EdgeList/blocked")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EdgeList<velk::edge_list_straightforward>)
    ->Name("EdgeList/straightforward")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

// ------------------------------------------------------ local clustering

// Networks of order n. kind 0: symmetric 0/1 with zero diagonal at density
// percent/100; kind 1: the same pattern with weights in (-1, 1); kind 2: a
// correlation matrix of a factor model after triplet pruning (mean rule),
// the usual input: `percent` is then the number of samples (40 if 0). The
// correlations and the pruning run on every core.
const std::vector<float>& network(std::int64_t kind, std::int64_t n, std::int64_t percent) {
  static std::map<std::int64_t, std::vector<float>> cache;
  std::vector<float>& m = cache[(kind * 100000 + n) * 1000 + percent];
  if (!m.empty()) return m;
  m.assign(static_cast<std::size_t>(n * n), 0.0f);
  std::mt19937 gen(static_cast<std::uint32_t>(n + percent));
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  auto at = [&](std::int64_t i, std::int64_t j) -> float& {
    return m[static_cast<std::size_t>(j * n + i)];
  };
  if (kind < 2) {
    const float p = static_cast<float>(percent) / 100.0f;
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t i = j + 1; i < n; ++i) {
        if (u(gen) < p) at(i, j) = at(j, i) = kind == 0 ? 1.0f : 2.0f * u(gen) - 1.0f;
      }
    }
    return m;
  }
  // 40 samples of n variables loading on 8 factors, correlated in double.
  const std::int64_t samples = percent > 0 ? percent : 40, factors = 8;
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> load(static_cast<std::size_t>(n * factors)),
      data(static_cast<std::size_t>(n * samples));
  for (double& l : load) l = z(gen) * (u(gen) < 0.3f ? 1.0 : 0.1);
  std::vector<double> f(static_cast<std::size_t>(samples * factors));
  for (double& v : f) v = z(gen);
  for (std::int64_t v = 0; v < n; ++v) {
    double mean = 0, ss = 0;
    double* row = data.data() + v * samples;
    for (std::int64_t s = 0; s < samples; ++s) {
      double x = z(gen);
      for (std::int64_t k = 0; k < factors; ++k) {
        x += load[static_cast<std::size_t>(v * factors + k)] *
             f[static_cast<std::size_t>(s * factors + k)];
      }
      row[s] = x;
      mean += x;
    }
    mean /= static_cast<double>(samples);
    for (std::int64_t s = 0; s < samples; ++s) ss += (row[s] - mean) * (row[s] - mean);
    for (std::int64_t s = 0; s < samples; ++s) row[s] = (row[s] - mean) / std::sqrt(ss);
  }
  std::vector<float> cor(m.size());
  const unsigned cores = velk::host::usable_cores();
  velk::host::run_queue(cores, static_cast<std::size_t>(n), [&](std::size_t column) {
    const auto j = static_cast<std::int64_t>(column);
    for (std::int64_t i = 0; i < n; ++i) {
      double r = 0;
      for (std::int64_t s = 0; s < samples; ++s)
        r += data[static_cast<std::size_t>(i * samples + s)] *
             data[static_cast<std::size_t>(j * samples + s)];
      cor[static_cast<std::size_t>(j * n + i)] = i == j ? 0.0f : static_cast<float>(r);
    }
  });
  m = cor;
  velk::host::PruneFacts facts;
  velk::host::prune_matrix(cor.data(), m.data(), static_cast<std::int32_t>(n), 1, cores, {}, facts);
  return m;
}

// Times one routine with buffers allocated outside the loop. Both forms are passed as function
// pointers of one signature, so they share this loop and its counters; kernels is only handed
// through and may be null if the routine ignores it.
void run_localcc(benchmark::State& state, const std::vector<float>& adj, std::int64_t n,
                 void (*routine)(const LocalccKernels*, const float*, std::int32_t, float*, float*,
                                 std::int32_t*),
                 const LocalccKernels* kernels) {
  std::vector<float> cc(static_cast<std::size_t>(n)), sumw(static_cast<std::size_t>(n));
  std::vector<std::int32_t> degree(static_cast<std::size_t>(n));
  std::int64_t links = 0;
  for (auto _ : state) {
    routine(kernels, adj.data(), static_cast<std::int32_t>(n), cc.data(), sumw.data(),
            degree.data());
    benchmark::DoNotOptimize(cc.data());
    benchmark::ClobberMemory();
  }
  // Kept in double because the sum grows quickly: 5000 nodes of degree 2500 give 5000 * 2500 *
  // 2500, about 3.1e10.
  double pairs = 0;
  for (std::int32_t d : degree) {
    links += d;
    pairs += static_cast<double>(d) * d;
  }
  state.counters["mean_degree"] = static_cast<double>(links) / static_cast<double>(n);
  // The cells the neighbour sums add, sum of degree^2.
  state.counters["pairs"] = pairs;
  // Items are matrix cells, the same unit as in the memcpy baseline, so the rates can be compared
  // directly.
  state.SetItemsProcessed(state.iterations() * n * n);
}

// Dereferences k, so the caller must have ruled out null, as BM_LocalClustering does.
void with_kernels(const LocalccKernels* k, const float* a, std::int32_t n, float* cc, float* s,
                  std::int32_t* d) {
  velk::local_clustering(*k, a, n, cc, s, d);
}
// Ignores the kernel table; the parameter is there only to match the signature run_localcc
// expects.
void straightforward(const LocalccKernels*, const float* a, std::int32_t n, float* cc, float* s,
                     std::int32_t* d) {
  velk::local_clustering_straightforward(a, n, cc, s, d);
}

// Args: kind, n, percent.
void BM_LocalClustering(benchmark::State& state, velk::detail::Isa isa) {
  const std::int64_t n = state.range(1);
  const std::vector<float>& adj = network(state.range(0), n, state.range(2));
  const LocalccKernels* k = velk::detail::localcc_kernels_for(isa);
  // Registration covers every compiled instruction set, so whether this processor can run one is
  // settled here, before the timed loop.
  if (k == nullptr) {
    state.SkipWithError("this processor cannot run these kernels");
    return;
  }
  run_localcc(state, adj, n, with_kernels, k);
}

void BM_LocalClusteringStraightforward(benchmark::State& state) {
  const std::int64_t n = state.range(1);
  run_localcc(state, network(state.range(0), n, state.range(2)), n, straightforward, nullptr);
}

// The baseline for sparse networks: one memcpy of the n^2 matrix.
void BM_MatrixMemcpy(benchmark::State& state) {
  const std::int64_t n = state.range(1);
  const std::vector<float>& adj = network(state.range(0), n, state.range(2));
  std::vector<float> dst(adj.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), adj.data(), adj.size() * sizeof(float));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n * n);
}

// Applied to each local clustering benchmark of the library, so their rows cover the same
// networks. The order of the names must match the state.range() indices: 0 is kind, 1 is n, 2 is
// percent.
void networks(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "n", "percent"});
  b->Args({0, 5000, 1});   // 0/1, 1 %
  b->Args({0, 5000, 50});  // 0/1, 50 %
  b->Args({1, 5000, 1});   // weighted, 1 %
  b->Args({1, 5000, 50});  // weighted, 50 %
  // Kind 2 has no density to set; percent enters only the seed and the cache key.
  b->Args({2, 2000, 0});   // pruned correlation matrix
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_MatrixMemcpy)->Name("LocalClustering/memcpy")->Apply(networks);
// Every compiled ISA, best first, then the straightforward form.
const int registered_local_clustering = [] {
  const auto isas = velk::detail::compiled_isas();
  for (auto it = isas.rbegin(); it != isas.rend(); ++it) {
    const std::string name = std::string("BM_LocalClustering/") + velk::detail::isa_name(*it);
    benchmark::RegisterBenchmark(name.c_str(), BM_LocalClustering, *it)->Apply(networks);
  }
  benchmark::RegisterBenchmark("BM_LocalClustering/straightforward",
                               BM_LocalClusteringStraightforward)
      ->Apply(networks)
      ->Iterations(1);
  return 0;
}();

// Processor time of the whole process so far, in seconds.
double process_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The host engine's node statistics on every core (or `threads`, range 3)
// against local_clustering with the dispatched kernels on one thread, both
// timed in each iteration, one after the other, on the same matrix: the
// benchmark's time is the engine's, and the counters give both, the ratio,
// and the processor time the engine took over local clustering's
// (engine_work: its cost of splitting the work, whatever the machine's
// load). With weights (range 4 = 1) both run on the network itself; without,
// local clustering runs on its 0/1 matrix, built outside the timing (the
// engine needs none).
void BM_NodeStatistics(benchmark::State& state) {
  const std::int64_t n = state.range(1);
  const std::vector<float>& adj = network(state.range(0), n, state.range(2));
  const unsigned threads =
      state.range(3) > 0 ? static_cast<unsigned>(state.range(3)) : velk::host::usable_cores();
  const bool weighted = state.range(4) != 0;
  std::vector<float> pattern;
  if (!weighted) {
    pattern.resize(adj.size());
    for (std::size_t c = 0; c < adj.size(); ++c) pattern[c] = adj[c] != 0.0f ? 1.0f : 0.0f;
  }
  const std::vector<float>& single = weighted ? adj : pattern;
  const auto size = static_cast<std::size_t>(n);
  std::vector<float> cc(size), sumw(size), cc1(size), sumw1(size);
  std::vector<std::int32_t> degree(size), degree1(size);
  double library = 0, engine = 0, library_cpu = 0, engine_cpu = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const double c0 = process_seconds();
    const auto t0 = Clock::now();
    velk::local_clustering(velk::detail::localcc_kernels(), single.data(),
                           static_cast<std::int32_t>(n), cc1.data(), sumw1.data(), degree1.data());
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    const double c1 = process_seconds();
    velk::host::node_statistics(adj.data(), static_cast<std::int32_t>(n), weighted, threads,
                                cc.data(), sumw.data(), degree.data());
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    engine_cpu += process_seconds() - c1;
    library_cpu += c1 - c0;
    library += std::chrono::duration<double>(t1 - t0).count();
    const double e = std::chrono::duration<double>(t2 - t1).count();
    engine += e;
    state.SetIterationTime(e);
  }
  if (degree != degree1 || std::memcmp(sumw.data(), sumw1.data(), size * sizeof(float)) != 0) {
    state.SkipWithError("the engine's results differ from local clustering's");
    return;
  }
  std::int64_t links = 0;
  for (std::int32_t d : degree) links += d;
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["mean_degree"] = static_cast<double>(links) / static_cast<double>(n);
  state.counters["threads"] = threads;
  state.counters["localcc_ms"] = 1e3 * library / iterations;
  state.counters["engine_ms"] = 1e3 * engine / iterations;
  state.counters["speedup"] = library / engine;
  state.counters["engine_work"] = engine_cpu / library_cpu;
}

// A pruned correlation network of 128 samples (mean degree in the hundreds),
// at n = 4000 and 10000, with and without weights; all cores, then 4.
BENCHMARK(BM_NodeStatistics)
    ->Name("NodeStatistics/engine_vs_localcc")
    ->ArgNames({"kind", "n", "samples", "threads", "weighted"})
    ->ArgsProduct({{2}, {4000, 10000}, {128}, {0, 4}, {0, 1}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

#if defined(VELK_BENCH_IGRAPH)
// The graph library's local transitivity on the same 0/1 networks, with its
// graph (adjacency lists) built outside the timed loop.
void BM_IgraphTransitivity(benchmark::State& state) {
  const std::int64_t n = state.range(1);
  const std::vector<float>& adj = network(0, n, state.range(2));
  igraph_vector_int_t edges;
  igraph_vector_int_init(&edges, 0);
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t i = 0; i < j; ++i) {
      if (adj[static_cast<std::size_t>(j * n + i)] != 0.0f) {
        igraph_vector_int_push_back(&edges, i);
        igraph_vector_int_push_back(&edges, j);
      }
    }
  }
  igraph_t graph;
  igraph_create(&graph, &edges, n, IGRAPH_UNDIRECTED);
  igraph_vector_t result;
  igraph_vector_init(&result, 0);
  for (auto _ : state) {
    igraph_transitivity_local_undirected(&graph, &result, igraph_vss_all(),
                                         IGRAPH_TRANSITIVITY_NAN);
    benchmark::DoNotOptimize(VECTOR(result));
  }
  igraph_vector_destroy(&result);
  igraph_destroy(&graph);
  igraph_vector_int_destroy(&edges);
  state.SetItemsProcessed(state.iterations() * n * n);
}

// Only kind 0 is registered, because the benchmark loads the 0/1 network whatever its first
// argument says.
BENCHMARK(BM_IgraphTransitivity)
    ->Name("LocalClustering/igraph")
    ->ArgNames({"kind", "n", "percent"})
    ->Args({0, 5000, 1})
    ->Args({0, 5000, 50})
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace
