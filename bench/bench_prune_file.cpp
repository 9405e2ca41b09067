// Pruning time of builds of the library side by side on a real data set: the
// correlation matrix of an expression table (read and correlated as the tool
// does), pruned by velk_ over the full list 1 .. n - 2 with each library given,
// in turn (A B A B ...), so that the drift of a shared machine falls on all of
// them alike. Every run's adj is compared byte for byte with the first
// library's; a difference is reported and makes the exit status 1.
//
//   velk_bench_prune_file [--rule mean|min|max] [--rounds R] TABLE LIB...
//
// LIB is the path of a libVELK.so (this build's, an older one built the same
// way). Prints each library's median seconds, the median of the per-round
// ratios against the first library, and, from this build's link-wise kernels
// run once, the link evaluations and the cycles per eight of them (one 8-lane
// vector) at the core's measured clock. Pin it to one core (taskset).
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "correlation.h"
#include "dispatch/kernels.h"
#include "pruning/prune.h"
#include "table.h"

namespace {

using PruneFn = void (*)(const float*, float*, const std::int32_t*, const std::int32_t*,
                         const std::int32_t*, const std::int32_t*);

// The clock the core runs at, from a chain of dependent one-cycle additions.
double clock_hz() {
  double best = 0;
#if defined(__x86_64__)
  for (int rep = 0; rep < 3; ++rep) {
    std::uint64_t v = 0;
    constexpr std::uint64_t kSteps = 300'000'000;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < kSteps; ++i) asm volatile("add $1, %0" : "+r"(v));
    const std::chrono::duration<double> s = std::chrono::steady_clock::now() - t0;
    best = std::max(best, static_cast<double>(kSteps) / s.count());
  }
#endif
  return best;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 != 0 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

int usage() {
  std::fprintf(stderr,
               "usage: velk_bench_prune_file [--rule mean|min|max] [--rounds R] TABLE LIB...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::int32_t rule = VELK_RULE_MEAN;
  int rounds = 3;
  std::vector<std::string> args;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--rule" && a + 1 < argc) {
      const std::string r = argv[++a];
      rule = r == "mean"  ? VELK_RULE_MEAN
             : r == "min" ? VELK_RULE_MIN
             : r == "max" ? VELK_RULE_MAX
                          : 0;
      if (rule == 0) return usage();
    } else if (arg == "--rounds" && a + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++a]));
    } else {
      args.push_back(arg);
    }
  }
  if (args.size() < 2) return usage();

  std::vector<PruneFn> libs;
  for (std::size_t l = 1; l < args.size(); ++l) {
    void* handle = dlopen(args[l].c_str(), RTLD_NOW | RTLD_LOCAL);
    void* fn = handle != nullptr ? dlsym(handle, "velk_") : nullptr;
    if (fn == nullptr) {
      std::fprintf(stderr, "cannot load velk_ from %s: %s\n", args[l].c_str(), dlerror());
      return 1;
    }
    libs.push_back(reinterpret_cast<PruneFn>(fn));
  }

  velk::cli::ExpressionTable table = velk::cli::read_expression_table(args[0], {});
  const velk::cli::MatrixBuffer cor = velk::cli::correlate(table, velk::cli::Method::kPearson, 1);
  const std::int32_t n = cor.order();
  std::vector<std::int32_t> list(static_cast<std::size_t>(std::max(0, n - 2)));
  for (std::size_t e = 0; e < list.size(); ++e) list[e] = static_cast<std::int32_t>(e + 1);
  const auto nx = static_cast<std::int32_t>(list.size());
  const std::size_t cells = cor.size();

  // The form a call over the full list takes (from a sample of its links),
  // then this build's link-wise kernels once, for the count of link
  // evaluations.
  std::vector<float> adj(cells, 1.0f);
  const bool link_wise = velk::links_preferred(velk::detail::prune_kernels(), cor.data(),
                                               adj.data(), n, list.data(), nx, rule);
  std::fill(adj.begin(), adj.end(), 1.0f);
  const auto l0 = std::chrono::steady_clock::now();
  const velk::LinkStats stats = velk::prune_links(velk::detail::prune_kernels(), cor.data(),
                                                  adj.data(), n, list.data(), nx, rule);
  const std::chrono::duration<double> links_seconds = std::chrono::steady_clock::now() - l0;
  std::size_t removed = 0;
  for (float v : adj) removed += v == 0.0f;
  const std::vector<float> expected = adj;

  std::vector<std::vector<double>> seconds(libs.size());
  std::vector<std::vector<double>> ratios(libs.size());
  bool same = true;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> t(libs.size());
    for (std::size_t l = 0; l < libs.size(); ++l) {
      std::fill(adj.begin(), adj.end(), 1.0f);
      const auto t0 = std::chrono::steady_clock::now();
      libs[l](cor.data(), adj.data(), &n, list.data(), &nx, &rule);
      const std::chrono::duration<double> s = std::chrono::steady_clock::now() - t0;
      t[l] = s.count();
      seconds[l].push_back(t[l]);
      if (std::memcmp(adj.data(), expected.data(), cells * sizeof(float)) != 0) {
        std::fprintf(stderr, "library %zu: adj differs from the link-wise kernels'\n", l + 1);
        same = false;
      }
    }
    for (std::size_t l = 0; l < libs.size(); ++l) ratios[l].push_back(t[0] / t[l]);
  }

  const double hz = clock_hz();
  const double vectors = static_cast<double>(stats.evaluations) / 8.0;
  std::printf(
      "n %d, rule %d, %zu of %zu links removed, %llu link evaluations (%llu exact), "
      "clock %.2f GHz, %d rounds, velk_ runs %s\n",
      n, rule, removed / 2, static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1) / 2,
      static_cast<unsigned long long>(stats.evaluations),
      static_cast<unsigned long long>(stats.exact_evaluations), hz * 1e-9, rounds,
      link_wise ? "link-wise" : "triplet-wise");
  std::printf("this build's link-wise form alone: %.3f s\n", links_seconds.count());
  for (std::size_t l = 0; l < libs.size(); ++l) {
    const double s = median(seconds[l]);
    std::printf("%-60s  %8.3f s  speed-up %.3f (min %.3f, max %.3f)  %.2f cycles/vector\n",
                args[l + 1].c_str(), s, median(ratios[l]),
                *std::min_element(ratios[l].begin(), ratios[l].end()),
                *std::max_element(ratios[l].begin(), ratios[l].end()), s * hz / vectors);
  }
  return same ? 0 : 1;
}
