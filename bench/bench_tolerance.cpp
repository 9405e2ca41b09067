// Cost of the floating-point environment guard on the cheapest routine,
// tolerance_. Run side by side:
//   Tolerance/unguarded      the computation alone, behind the same by-address
//                            wrapper as the export
//   Tolerance/guarded        that wrapper with the library's FpEnvGuard
//   Tolerance/exported       the exported tolerance_ of libVELK.so, as a host
//                            calls it
//   Tolerance/exported_ftz   the same with flush-to-zero set by the host, so
//                            the guard must switch MXCSR and switch it back
// Each iteration evaluates one triplet of a realistic correlation matrix,
// cycling over 4096 of them under rule 1; time per iteration is per call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/fp_env.h"
#include "properties/random_matrices.h"
#include "pruning/tolerance.h"
#include "velk.h"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace {

using Fn = float (*)(const float*, const float*, const float*, const std::int32_t*);

__attribute__((noinline)) float unguarded(const float* rxy, const float* rxz, const float* ryz,
                                          const std::int32_t* rule) noexcept {
  return velk::tolerance(*rxy, *rxz, *ryz, *rule);
}

__attribute__((noinline)) float guarded(const float* rxy, const float* rxz, const float* ryz,
                                        const std::int32_t* rule) noexcept {
  const velk::detail::FpEnvGuard env;
  return velk::tolerance(*rxy, *rxz, *ryz, *rule);
}

// Triplets (cor(x,y), cor(x,z), cor(y,z)) of a 32-node matrix.
const std::vector<float>& triplets() {
  static const std::vector<float> t = [] {
    const std::int32_t n = 32;
    const std::vector<float> cor = velk::test::correlation_matrix({n, 8, 3, 77});
    const auto m = static_cast<std::size_t>(n);
    std::vector<float> out;
    for (std::size_t x = 0; x < m && out.size() < 3 * 4096; ++x) {
      for (std::size_t y = x + 1; y < m && out.size() < 3 * 4096; ++y) {
        for (std::size_t z = y + 1; z < m && out.size() < 3 * 4096; ++z) {
          out.insert(out.end(), {cor[y * m + x], cor[z * m + x], cor[z * m + y]});
        }
      }
    }
    return out;
  }();
  return t;
}

void run(benchmark::State& state, Fn fn) {
  const std::vector<float>& t = triplets();
  const std::size_t count = t.size() / 3;
  const std::int32_t rule = 1;
  std::size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(&t[3 * k], &t[3 * k + 1], &t[3 * k + 2], &rule));
    k = k + 1 == count ? 0 : k + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_unguarded(benchmark::State& state) { run(state, unguarded); }
void BM_guarded(benchmark::State& state) { run(state, guarded); }
void BM_exported(benchmark::State& state) { run(state, tolerance_); }

void BM_exported_ftz(benchmark::State& state) {
#if defined(__x86_64__)
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8000u);
  run(state, tolerance_);
  _mm_setcsr(saved);
#else
  state.SkipWithError("flush-to-zero is set through MXCSR on x86-64 only");
#endif
}

BENCHMARK(BM_unguarded)->Name("Tolerance/unguarded");
BENCHMARK(BM_guarded)->Name("Tolerance/guarded");
BENCHMARK(BM_exported)->Name("Tolerance/exported");
BENCHMARK(BM_exported_ftz)->Name("Tolerance/exported_ftz");

}  // namespace
