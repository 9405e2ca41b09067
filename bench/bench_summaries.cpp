// Edge list and local clustering, each side by side with its baseline in one
// run: the edge list against a plain copy of the output's bytes, local
// clustering against the straightforward reference and a copy of the matrix.
//
//   build/bench/bench/bench_summaries --benchmark_filter=EdgeList
//   build/bench/bench/bench_summaries --benchmark_filter=LocalClustering
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#if defined(VELK_BENCH_IGRAPH)
#include <igraph.h>
#endif

#include "dispatch/kernels.h"
#include "pruning/prune.h"
#include "summaries/localcc_kernels.h"
#include "summaries/summaries.h"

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
// the usual input.
const std::vector<float>& network(std::int64_t kind, std::int64_t n, std::int64_t percent) {
  static std::map<std::int64_t, std::vector<float>> cache;
  // The key packs the three arguments into one number and is unique while n < 100000 and percent <
  // 1000. For example, kind 2, n = 2000, percent 0 gives (200000 + 2000) * 1000 = 202000000.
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
        // The chained assignment stores one value in both triangles, which keeps the matrix
        // symmetric; the diagonal is never visited and stays 0. For kind 1 a draw of 0.75 becomes
        // the weight 0.5.
        if (u(gen) < p) at(i, j) = at(j, i) = kind == 0 ? 1.0f : 2.0f * u(gen) - 1.0f;
      }
    }
    return m;
  }
  // 40 samples of n variables loading on 8 factors, correlated in double.
  const std::int64_t samples = 40, factors = 8;
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> load(static_cast<std::size_t>(n * factors)),
      data(static_cast<std::size_t>(n * samples));
  // About 30 % of the loadings keep full scale and the others are cut to a tenth, so a variable
  // depends strongly on only some of the factors.
  for (double& l : load) l = z(gen) * (u(gen) < 0.3f ? 1.0 : 0.1);
  std::vector<double> f(static_cast<std::size_t>(samples * factors));
  for (double& v : f) v = z(gen);
  for (std::int64_t v = 0; v < n; ++v) {
    double mean = 0, ss = 0;
    double* row = data.data() + v * samples;
    for (std::int64_t s = 0; s < samples; ++s) {
      // Starts from the variable's own unit noise; the factor contributions are then added to it.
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
    // After centring and dividing by the root of the sum of squares, each row has length 1, so the
    // correlation of two variables is just the dot product of their rows.
    for (std::int64_t s = 0; s < samples; ++s) row[s] = (row[s] - mean) / std::sqrt(ss);
  }
  std::vector<float> cor(m.size());
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t i = 0; i < n; ++i) {
      double r = 0;
      for (std::int64_t s = 0; s < samples; ++s)
        r += data[static_cast<std::size_t>(i * samples + s)] *
             data[static_cast<std::size_t>(j * samples + s)];
      // Both triangles are computed from the same products in the same order, so they agree
      // exactly. The diagonal is set to 0.
      cor[static_cast<std::size_t>(j * n + i)] = i == j ? 0.0f : static_cast<float>(r);
    }
  }
  // Pruning reads cor and writes m, so m must start as a full copy and the two must be separate
  // buffers.
  m = cor;
  std::vector<std::int32_t> xlist(static_cast<std::size_t>(n));
  // The list names every node, and node numbers are 1-based.
  for (std::int64_t x = 0; x < n; ++x)
    xlist[static_cast<std::size_t>(x)] = static_cast<std::int32_t>(x + 1);
  velk::prune_blocked(velk::detail::prune_kernels(), cor.data(), m.data(),
                      static_cast<std::int32_t>(n), xlist.data(), static_cast<std::int32_t>(n), 1);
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
  // The lambda runs during static initialization, so these benchmarks are registered before main
  // starts. The list is walked backwards to put its last entry first.
  const auto isas = velk::detail::compiled_isas();
  for (auto it = isas.rbegin(); it != isas.rend(); ++it) {
    const std::string name = std::string("BM_LocalClustering/") + velk::detail::isa_name(*it);
    benchmark::RegisterBenchmark(name.c_str(), BM_LocalClustering, *it)->Apply(networks);
  }
  // Iterations(1) replaces the library's own choice of iteration count, so each network is timed
  // over a single pass.
  benchmark::RegisterBenchmark("BM_LocalClustering/straightforward",
                               BM_LocalClusteringStraightforward)
      ->Apply(networks)
      ->Iterations(1);
  return 0;
}();

#if defined(VELK_BENCH_IGRAPH)
// The graph library's local transitivity on the same 0/1 networks, with its
// graph (adjacency lists) built outside the timed loop.
void BM_IgraphTransitivity(benchmark::State& state) {
  const std::int64_t n = state.range(1);
  const std::vector<float>& adj = network(0, n, state.range(2));
  igraph_vector_int_t edges;
  igraph_vector_int_init(&edges, 0);
  for (std::int64_t j = 0; j < n; ++j) {
    // Only i < j is scanned, so each undirected link is added once; taking both triangles would
    // create double edges.
    for (std::int64_t i = 0; i < j; ++i) {
      if (adj[static_cast<std::size_t>(j * n + i)] != 0.0f) {
        // The edge vector is flat: two consecutive entries, 0-based, form one edge.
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
    // The result vector is reused across iterations. In this mode nodes with fewer than two
    // neighbours get NaN.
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
