/*
 * Checks that the module search can run, times the host engine's search, and condenses a division
 * into modules to one summary each. The summaries are built in three steps: variables are grouped
 * by module, one pass over the links tallies them, and each module's members and linked modules
 * are then ranked and cut. Modules count from 1 and sit at index number - 1, while 0 means no
 * module and gets no summary. The functions share no state.
 */
#include "network_modules.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

#include "errors.h"

namespace velk::cli {

void check_modules_available(bool wanted) {
  if (!wanted) return;
  if (!host::modules_built()) {
    throw UsageError(
        "--modules: this velk was built without igraph, which finds the modules (Debian: "
        "apt-get install libigraph-dev, then rebuild)");
  }
  if (!host::modules_available()) {
    throw UsageError("--modules: " + host::modules_problem() +
                     " (Debian: apt-get install libigraph3)");
  }
}

RunModules find_run_modules(const MatrixBuffer& adj, const host::ModuleSettings& settings) {
  const auto start = std::chrono::steady_clock::now();
  RunModules run;
  run.settings = settings;
  run.found = host::find_modules(adj.data(), static_cast<std::int32_t>(adj.order()), settings);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

std::vector<ModuleSummary> summarise_modules(const MatrixBuffer& adj,
                                             const std::vector<std::int32_t>& module,
                                             std::int32_t count,
                                             const std::vector<std::int32_t>& degree,
                                             std::size_t hubs, std::size_t neighbours) {
  const auto k = static_cast<std::size_t>(std::max(count, 0));
  std::vector<ModuleSummary> out(k);
  std::vector<std::vector<std::size_t>> members(k);
  for (std::size_t v = 0; v < module.size(); ++v) {
    // Members are gathered in input order, which the ranking by degree relies on for ties. A
    // number above count would index past the k slots, so callers must keep to 0 .. count.
    if (module[v] > 0) members[static_cast<std::size_t>(module[v]) - 1].push_back(v);
  }
  std::vector<double> sum_inside(k, 0.0);
  // Links between two modules, keyed by the pair (lower number first).
  std::map<std::pair<std::int32_t, std::int32_t>, std::uint64_t> between;
  const auto n = static_cast<std::size_t>(adj.order());
  for (std::size_t j = 1; j < n; ++j) {
    const std::int32_t mj = module[j];
    const float* column = adj.data() + j * n;
    for (std::size_t i = 0; i < j; ++i) {
      const float r = column[i];
      // NaN cells are skipped, as they would turn the module's mean into NaN; count_links does
      // count them, so totals can differ.
      if (r == 0.0f || std::isnan(r)) continue;
      const std::int32_t mi = module[i];
      if (mi > 0 && mi == mj) {
        const auto m = static_cast<std::size_t>(mi) - 1;
        ++out[m].links_inside;
        sum_inside[m] += std::fabs(static_cast<double>(r));
      } else {
        // A link between modules 3 and 1 adds one to links_outside of both and one to between[{1,
        // 3}]. If one end has module 0, only the other end's module counts it, and no pair is
        // recorded.
        if (mi > 0) ++out[static_cast<std::size_t>(mi) - 1].links_outside;
        if (mj > 0) ++out[static_cast<std::size_t>(mj) - 1].links_outside;
        if (mi > 0 && mj > 0) ++between[{std::min(mi, mj), std::max(mi, mj)}];
      }
    }
  }
  std::vector<std::vector<std::pair<std::int32_t, std::uint64_t>>> near(k);
  for (const auto& [pair, links] : between) {
    near[static_cast<std::size_t>(pair.first) - 1].emplace_back(pair.second, links);
    near[static_cast<std::size_t>(pair.second) - 1].emplace_back(pair.first, links);
  }
  for (std::size_t m = 0; m < k; ++m) {
    ModuleSummary& s = out[m];
    s.number = static_cast<std::int32_t>(m + 1);
    // Taken before the resize below, which cuts this same list down to the hubs.
    s.size = members[m].size();
    s.mean_abs_r_inside = s.links_inside > 0 ? sum_inside[m] / static_cast<double>(s.links_inside)
                                             : std::numeric_limits<double>::quiet_NaN();
    std::vector<std::size_t>& by_degree = members[m];
    // Variables 2, 4 and 9 with degrees 5, 7 and 5 come out as 4, 2, 9.
    std::stable_sort(by_degree.begin(), by_degree.end(),
                     [&](std::size_t a, std::size_t b) { return degree[a] > degree[b]; });
    by_degree.resize(std::min(hubs, by_degree.size()));
    s.hubs = by_degree;
    auto& other = near[m];
    std::sort(other.begin(), other.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    other.resize(std::min(neighbours, other.size()));
    s.neighbours = other;
  }
  return out;
}

}  // namespace velk::cli
