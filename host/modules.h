// Modules of a network: groups of variables more densely linked among
// themselves than with the rest, found by the Leiden algorithm (igraph's C
// library) maximising modularity on |weight|. Shared by the tool, velk-mpi
// and the Python and R packages, so that every front end numbers the modules
// of one network alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velk::host {

// The defaults of every front end.
inline constexpr double kModuleResolution = 1.0;
inline constexpr std::uint64_t kModuleSeed = 1;

struct ModuleSettings {
  double resolution = kModuleResolution;  // modularity's resolution, > 0 (larger: smaller modules)
  std::uint64_t seed = kModuleSeed;       // of the algorithm's random choices
};

struct ModuleResult {
  // module[v] for v = 0 .. n - 1: 1 .. count, numbered by size (largest
  // first; equal sizes by their first variable); 0 for a variable left alone
  // in its module (every variable without a link).
  std::vector<std::int32_t> module;
  std::int32_t count = 0;
  double modularity = 0.0;  // of the modules found, on |weight|, at the resolution
};

// Whether this build has module detection (it was built with igraph's
// headers); reads nothing.
bool modules_built();

// Whether modules can be found here: built with igraph and its library opens
// (it is opened on first use, not linked, see modules.cpp). Thread-safe.
bool modules_available();

// Why modules cannot be found here ("" when they can).
std::string modules_problem();

// The modules of the network adj (n x n, column-major; a link is a non-zero,
// non-NaN cell above the diagonal, weighted by its |value|), by the Leiden
// algorithm on modularity with the given resolution, run until an iteration
// changes nothing. The graph is built from the links in a fixed order and the
// algorithm's random choices come from its own generator seeded with
// settings.seed, so the result depends on adj and the settings only (not on
// threads, ranks or earlier calls). Runs on the calling thread; not to be
// called from two threads at once (igraph keeps its error handler and
// default generator in globals). O(links) memory for the graph (about 40
// bytes per link). Throws std::invalid_argument for resolution <= 0 or a
// build without igraph, std::bad_alloc when igraph runs out of memory and
// std::runtime_error for any other igraph failure.
ModuleResult find_modules(const float* adj, std::int32_t n, const ModuleSettings& settings);

// find_modules' result for the same network held as sorted lists (a
// pruning by blocks' kept network): node i's (from 1) links to higher nodes
// j are to[offsets[i - 1] .. offsets[i] - 1] (j from 1, ascending) with
// value weight[..]; NaN values are no links. The same graph in the same
// order, so the same modules bit for bit; 8 bytes per link more, for the
// lists by column.
ModuleResult find_modules(std::int64_t n, const std::uint64_t* offsets, const std::int32_t* to,
                          const float* weight, const ModuleSettings& settings);

// The adjusted Rand index of two partitions of the same variables (labels of
// any values, equal labels meaning one group), by igraph; 1 for identical
// partitions, about 0 for unrelated ones. Labels 0 or below stand for a
// variable in a group of its own. Throws as find_modules does.
double adjusted_rand_index(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b);

}  // namespace velk::host
