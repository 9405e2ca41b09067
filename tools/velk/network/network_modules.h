// `--modules`: the modules of the kept network (groups of variables linked
// more among themselves than with the rest), found by the host engine, and
// what the page says of each.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "matrix_buffer.h"
#include "modules.h"  // the engine's (host/)

namespace velk::cli {

// The modules of a run with the settings that found them.
struct RunModules {
  host::ModuleResult found;
  host::ModuleSettings settings;
  double seconds = 0.0;
};

// Whether this build has --modules; UsageError naming the missing library
// when `wanted` and it has not.
void check_modules_available(bool wanted);

// The modules of adj (see host::find_modules), timed.
RunModules find_run_modules(const MatrixBuffer& adj, const host::ModuleSettings& settings);

// One module as the page lists it.
struct ModuleSummary {
  std::int32_t number = 0;
  std::size_t size = 0;
  std::vector<std::size_t> hubs;    // its best-connected members (by degree in the network)
  std::uint64_t links_inside = 0;   // links joining two members
  double mean_abs_r_inside = 0.0;   // their mean |r|, NaN without one
  std::uint64_t links_outside = 0;  // links from a member to a variable of another module
  std::vector<std::pair<std::int32_t, std::uint64_t>> neighbours;  // most-linked other modules
};

// The summaries of modules 1 .. count of `module` (0: none) on the network
// adj, with up to `hubs` hubs (by `degree`, ties by input order) and
// `neighbours` other modules (by the links to them, ties by number) each.
// One pass over the cells above the diagonal.
std::vector<ModuleSummary> summarise_modules(const MatrixBuffer& adj,
                                             const std::vector<std::int32_t>& module,
                                             std::int32_t count,
                                             const std::vector<std::int32_t>& degree,
                                             std::size_t hubs = 3, std::size_t neighbours = 3);

}  // namespace velk::cli
