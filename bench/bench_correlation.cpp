// The tool's correlation product against OpenBLAS's dsyrk and against the
// one-accumulator dot-product loop it replaced, on the same standardised rows
// and the same threads: 4,000 variables x 4,000 and x 20,000 observations, on
// one thread and on every core the process may use (pin with taskset).
//
// Names read Correlation/<what>/<observations>/<threads> (0 threads = every
// usable core). GFLOPS counts 2 m flops per pair i <= j, as dsyrk does, for
// all three, so the rates compare directly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "correlation_kernels.h"
#include "matrix_buffer.h"
#include "parallel.h"

#if defined(VELK_BENCH_OPENBLAS)
#include <cblas.h>
#endif

namespace {

using velk::cli::MatrixBuffer;

constexpr std::size_t kVariables = 4000;

// Standardised rows of a seeded table: variable v follows factor v mod 10
// plus noise. One size is kept at a time.
const std::vector<double>& standardised_rows(std::size_t m) {
  static std::size_t cached_m = 0;
  static std::vector<double> z;
  if (cached_m != m) {
    z.assign(kVariables * m, 0.0);
    std::uint64_t state = 42;
    auto uniform = [&state] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return (static_cast<double>(state >> 11) + 0.5) * 0x1.0p-53;
    };
    std::vector<double> factors(10 * m);
    for (double& f : factors) f = uniform() - 0.5;
    for (std::size_t v = 0; v < kVariables; ++v) {
      for (std::size_t o = 0; o < m; ++o) {
        z[v * m + o] = 0.8 * factors[(v % 10) * m + o] + uniform() - 0.5;
      }
    }
    velk::cli::standardise_rows(z.data(), kVariables, m, velk::cli::Method::kPearson,
                                velk::cli::usable_cores());
    cached_m = m;
  }
  return z;
}

unsigned threads_of(const benchmark::State& state) {
  const auto t = static_cast<unsigned>(state.range(1));
  return t == 0 ? velk::cli::usable_cores() : t;
}

void report(benchmark::State& state, std::size_t m, unsigned threads) {
  const double pairs = static_cast<double>(kVariables) * static_cast<double>(kVariables + 1) / 2.0;
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * pairs * static_cast<double>(m) / 1e9,
                                                benchmark::Counter::kIsIterationInvariantRate);
  state.counters["threads"] = threads;
}

// The tool's product with the dispatched kernel, writing the float matrix.
void kernel(benchmark::State& state) {
  const auto m = static_cast<std::size_t>(state.range(0));
  const unsigned threads = threads_of(state);
  const std::vector<double>& z = standardised_rows(m);
  state.SetLabel(velk::cli::correlation_kernels().name);
  for (auto _ : state) {
    MatrixBuffer cor = velk::cli::correlate_standardised(z.data(), kVariables, m, threads);
    benchmark::DoNotOptimize(cor.data());
    benchmark::ClobberMemory();
  }
  report(state, m, threads);
}

// C = Z Z^T, upper triangle, in double: Z^T is m x n column-major with
// leading dimension m, exactly the rows as they lie in memory.
void dsyrk(benchmark::State& state) {
#if defined(VELK_BENCH_OPENBLAS)
  const auto m = static_cast<std::size_t>(state.range(0));
  const unsigned threads = threads_of(state);
  const std::vector<double>& z = standardised_rows(m);
  std::vector<double> c(kVariables * kVariables);
  openblas_set_num_threads(static_cast<int>(threads));
  const auto n = static_cast<blasint>(kVariables);
  const auto k = static_cast<blasint>(m);
  for (auto _ : state) {
    cblas_dsyrk(CblasColMajor, CblasUpper, CblasTrans, n, k, 1.0, z.data(), k, 0.0, c.data(), n);
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
  report(state, m, threads);
#else
  state.SkipWithError("built without OpenBLAS (libopenblas-dev)");
#endif
}

// The loop the kernel replaced: one running sum per pair, in observation
// order, columns in blocks of 16 from a shared queue.
void old_loop(benchmark::State& state) {
  const auto m = static_cast<std::size_t>(state.range(0));
  const unsigned threads = threads_of(state);
  const std::vector<double>& z = standardised_rows(m);
  for (auto _ : state) {
    MatrixBuffer cor(static_cast<std::int32_t>(kVariables));
    constexpr std::size_t kColumns = 16;
    const std::size_t blocks = (kVariables + kColumns - 1) / kColumns;
    velk::cli::run_queue(threads, blocks, [&](std::size_t b) {
      const std::size_t block = blocks - 1 - b;
      const std::size_t end = std::min(kVariables, (block + 1) * kColumns);
      for (std::size_t j = block * kColumns; j < end; ++j) {
        const double* zj = z.data() + j * m;
        for (std::size_t i = 0; i < j; ++i) {
          const double* zi = z.data() + i * m;
          double dot = 0.0;
          for (std::size_t o = 0; o < m; ++o) dot += zi[o] * zj[o];
          const auto r = static_cast<float>(dot);
          cor.at(i, j) = r;
          cor.at(j, i) = r;
        }
        cor.at(j, j) = 1.0f;
      }
    });
    benchmark::DoNotOptimize(cor.data());
    benchmark::ClobberMemory();
  }
  report(state, m, threads);
}

// Each size is run by all three before the next is made.
void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"m", "threads"})->Unit(benchmark::kSecond)->UseRealTime()->MeasureProcessCPUTime();
}

}  // namespace

BENCHMARK(kernel)->Name("Correlation/kernel")->Apply(sizes)->Args({4000, 1})->Args({4000, 0});
BENCHMARK(dsyrk)->Name("Correlation/dsyrk")->Apply(sizes)->Args({4000, 1})->Args({4000, 0});
BENCHMARK(old_loop)
    ->Name("Correlation/old_loop")
    ->Apply(sizes)
    ->Iterations(1)
    ->Args({4000, 1})
    ->Args({4000, 0});
BENCHMARK(kernel)->Name("Correlation/kernel")->Apply(sizes)->Args({20000, 1})->Args({20000, 0});
BENCHMARK(dsyrk)->Name("Correlation/dsyrk")->Apply(sizes)->Args({20000, 1})->Args({20000, 0});
BENCHMARK(old_loop)
    ->Name("Correlation/old_loop")
    ->Apply(sizes)
    ->Iterations(1)
    ->Args({20000, 1})
    ->Args({20000, 0});
