#include "modules.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>

#ifdef VELK_HOST_HAVE_IGRAPH
#include <dlfcn.h>
#include <igraph.h>

#include <cstdlib>
#include <mutex>
#endif

namespace velk::host {

#ifndef VELK_HOST_HAVE_IGRAPH

bool modules_built() { return false; }

bool modules_available() { return false; }

std::string modules_problem() {
  return "this build has no module detection (it was built without igraph)";
}

ModuleResult find_modules(const float*, std::int32_t, const ModuleSettings&) {
  throw std::invalid_argument("this build has no module detection (it was built without igraph)");
}

ModuleResult find_modules(std::int64_t, const std::uint64_t*, const std::int32_t*, const float*,
                          const ModuleSettings&) {
  throw std::invalid_argument("this build has no module detection (it was built without igraph)");
}

double adjusted_rand_index(const std::vector<std::int32_t>&, const std::vector<std::int32_t>&) {
  throw std::invalid_argument("this build has no module detection (it was built without igraph)");
}

#else

namespace {

// igraph is opened when modules are first asked for, not linked: it pulls in
// a BLAS, and OpenBLAS starts a thread per core as it loads, which every run
// would pay for. Its thread pool is not wanted here (Leiden uses no BLAS), so
// OPENBLAS_NUM_THREADS is set to 1 before the load unless the environment
// sets it already.
#define VELK_IGRAPH_FUNCTIONS(X)   \
  X(igraph_set_error_handler)      \
  X(igraph_set_warning_handler)    \
  X(igraph_error_handler_ignore)   \
  X(igraph_warning_handler_ignore) \
  X(igraph_strerror)               \
  X(igraph_vector_int_init)        \
  X(igraph_vector_int_destroy)     \
  X(igraph_vector_init)            \
  X(igraph_vector_destroy)         \
  X(igraph_create)                 \
  X(igraph_destroy)                \
  X(igraph_rng_default)            \
  X(igraph_rng_set_default)        \
  X(igraph_rng_init)               \
  X(igraph_rng_seed)               \
  X(igraph_rng_destroy)            \
  X(igraph_community_leiden)       \
  X(igraph_modularity)             \
  X(igraph_compare_communities)

struct Igraph {
#define VELK_IGRAPH_POINTER(name) decltype(&::name) name = nullptr;
  VELK_IGRAPH_FUNCTIONS(VELK_IGRAPH_POINTER)
#undef VELK_IGRAPH_POINTER
  const igraph_rng_type_t* pcg32 = nullptr;
  std::string problem;  // why it could not be opened, or ""
};

#ifndef VELK_IGRAPH_LIBRARY
#define VELK_IGRAPH_LIBRARY "libigraph.so.3"
#endif

const Igraph& igraph() {
  static const Igraph api = [] {
    Igraph a;
    setenv("OPENBLAS_NUM_THREADS", "1", 0);
    void* library = dlopen(VELK_IGRAPH_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = dlerror();
      a.problem = std::string("cannot open igraph's library ") + VELK_IGRAPH_LIBRARY + ": " +
                  (why != nullptr ? why : "unknown error");
      return a;
    }
    // The library stays open for the life of the process.
    bool complete = true;
#define VELK_IGRAPH_LOOKUP(name)                                       \
  a.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  complete = complete && a.name != nullptr;
    VELK_IGRAPH_FUNCTIONS(VELK_IGRAPH_LOOKUP)
#undef VELK_IGRAPH_LOOKUP
    a.pcg32 = static_cast<const igraph_rng_type_t*>(dlsym(library, "igraph_rngtype_pcg32"));
    if (!complete || a.pcg32 == nullptr) {
      a.problem = std::string(VELK_IGRAPH_LIBRARY) + " lacks a function of igraph 0.10";
    }
    return a;
  }();
  return api;
}

// The loaded library, or std::invalid_argument saying why there is none.
const Igraph& loaded_igraph() {
  const Igraph& a = igraph();
  if (!a.problem.empty()) throw std::invalid_argument(a.problem);
  return a;
}

// igraph reports errors through a global handler that aborts by default and
// prints warnings on stderr; while one call runs, errors come back as codes
// and warnings are dropped (the engine prints nothing).
class QuietIgraph {
 public:
  QuietIgraph()
      : error_(loaded_igraph().igraph_set_error_handler(igraph().igraph_error_handler_ignore)),
        warning_(igraph().igraph_set_warning_handler(igraph().igraph_warning_handler_ignore)) {}
  ~QuietIgraph() {
    igraph().igraph_set_error_handler(error_);
    igraph().igraph_set_warning_handler(warning_);
  }
  QuietIgraph(const QuietIgraph&) = delete;
  QuietIgraph& operator=(const QuietIgraph&) = delete;

 private:
  igraph_error_handler_t* error_;
  igraph_warning_handler_t* warning_;
};

void check(igraph_error_t status, const char* what) {
  if (status == IGRAPH_SUCCESS) return;
  if (status == IGRAPH_ENOMEM) throw std::bad_alloc();
  throw std::runtime_error(std::string("igraph: ") + what +
                           " failed: " + igraph().igraph_strerror(status));
}

// Owners of igraph's objects, destroyed on every way out.
struct IntVector {
  igraph_vector_int_t v;
  explicit IntVector(igraph_integer_t size) {
    check(igraph().igraph_vector_int_init(&v, size), "a vector");
  }
  ~IntVector() { igraph().igraph_vector_int_destroy(&v); }
  IntVector(const IntVector&) = delete;
  IntVector& operator=(const IntVector&) = delete;
};
struct RealVector {
  igraph_vector_t v;
  explicit RealVector(igraph_integer_t size) {
    check(igraph().igraph_vector_init(&v, size), "a vector");
  }
  ~RealVector() { igraph().igraph_vector_destroy(&v); }
  RealVector(const RealVector&) = delete;
  RealVector& operator=(const RealVector&) = delete;
};
struct Graph {
  igraph_t g;
  Graph(const igraph_vector_int_t* edges, igraph_integer_t n) {
    check(igraph().igraph_create(&g, edges, n, IGRAPH_UNDIRECTED), "building the graph");
  }
  ~Graph() { igraph().igraph_destroy(&g); }
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
};
// The algorithm's generator, made the default for the call (Leiden draws
// from the default one), and the previous default put back after.
class SeededGenerator {
 public:
  explicit SeededGenerator(std::uint64_t seed) : previous_(igraph().igraph_rng_default()) {
    check(igraph().igraph_rng_init(&rng_, igraph().pcg32), "the random generator");
    const igraph_error_t status = igraph().igraph_rng_seed(&rng_, static_cast<igraph_uint_t>(seed));
    if (status != IGRAPH_SUCCESS) {
      igraph().igraph_rng_destroy(&rng_);
      check(status, "seeding the random generator");
    }
    igraph().igraph_rng_set_default(&rng_);
  }
  ~SeededGenerator() {
    igraph().igraph_rng_set_default(previous_);
    igraph().igraph_rng_destroy(&rng_);
  }
  SeededGenerator(const SeededGenerator&) = delete;
  SeededGenerator& operator=(const SeededGenerator&) = delete;

 private:
  igraph_rng_t* previous_;
  igraph_rng_t rng_{};
};

}  // namespace

bool modules_built() { return true; }

bool modules_available() { return igraph().problem.empty(); }

std::string modules_problem() { return igraph().problem; }

namespace {

// The modules of a network of `order` nodes whose `links` links (i, j),
// i < j, weighted by |r|, for_each_link gives in edge-list order of the
// matrix (by column j, then row i) as fn(i, j, r) with 0-based nodes.
template <class ForEachLink>
ModuleResult modules_of_links(std::size_t order, std::size_t links,
                              const ForEachLink& for_each_link, const ModuleSettings& settings) {
  if (!(settings.resolution > 0.0) || !std::isfinite(settings.resolution)) {
    throw std::invalid_argument("the resolution of the modules must be a positive number");
  }
  loaded_igraph();
  ModuleResult result;
  result.module.assign(order, 0);
  if (links == 0) return result;
  const QuietIgraph quiet;
  IntVector edges(static_cast<igraph_integer_t>(2 * links));
  RealVector weights(static_cast<igraph_integer_t>(links));
  RealVector strengths(static_cast<igraph_integer_t>(order));
  double total = 0.0;
  igraph_integer_t e = 0;
  // The nodes' strengths summed in that order.
  for_each_link([&](std::size_t i, std::size_t j, float r) {
    const double w = std::fabs(static_cast<double>(r));
    VECTOR(edges.v)[2 * e] = static_cast<igraph_integer_t>(i);
    VECTOR(edges.v)[2 * e + 1] = static_cast<igraph_integer_t>(j);
    VECTOR(weights.v)[e] = w;
    VECTOR(strengths.v)[static_cast<igraph_integer_t>(i)] += w;
    VECTOR(strengths.v)[static_cast<igraph_integer_t>(j)] += w;
    total += w;
    ++e;
  });
  const Graph graph(&edges.v, static_cast<igraph_integer_t>(order));
  IntVector membership(static_cast<igraph_integer_t>(order));
  igraph_integer_t clusters = 0;
  igraph_real_t quality = 0.0;
  {
    const SeededGenerator generator(settings.seed);
    // Modularity as Leiden's quality: node weights the strengths and a
    // resolution of gamma / (2 m), m the total weight; beta 0.01 is igraph's
    // default randomness of the refinement.
    check(igraph().igraph_community_leiden(&graph.g, &weights.v, &strengths.v,
                                           settings.resolution / (2.0 * total), 0.01, false, -1,
                                           &membership.v, &clusters, &quality),
          "the Leiden algorithm");
  }
  check(igraph().igraph_modularity(&graph.g, &membership.v, &weights.v, settings.resolution, false,
                                   &result.modularity),
        "the modularity");
  // Renumber: modules of two or more variables by size, largest first, equal
  // sizes by their first variable; a variable alone gets 0.
  const auto count = static_cast<std::size_t>(clusters);
  std::vector<std::size_t> size(count, 0), first(count, order);
  for (std::size_t v = 0; v < order; ++v) {
    const auto c = static_cast<std::size_t>(VECTOR(membership.v)[static_cast<igraph_integer_t>(v)]);
    ++size[c];
    first[c] = std::min(first[c], v);
  }
  std::vector<std::size_t> rank(count);
  std::iota(rank.begin(), rank.end(), std::size_t{0});
  std::sort(rank.begin(), rank.end(), [&](std::size_t a, std::size_t b) {
    return size[a] != size[b] ? size[a] > size[b] : first[a] < first[b];
  });
  std::vector<std::int32_t> number(count, 0);
  for (std::size_t k = 0; k < count && size[rank[k]] >= 2; ++k) {
    number[rank[k]] = static_cast<std::int32_t>(k + 1);
    result.count = static_cast<std::int32_t>(k + 1);
  }
  for (std::size_t v = 0; v < order; ++v) {
    result.module[v] =
        number[static_cast<std::size_t>(VECTOR(membership.v)[static_cast<igraph_integer_t>(v)])];
  }
  return result;
}

}  // namespace

ModuleResult find_modules(const float* adj, std::int32_t n, const ModuleSettings& settings) {
  const auto order = static_cast<std::size_t>(std::max(n, 0));
  // A link is a non-zero, non-NaN cell above the diagonal.
  const auto link = [&](std::size_t i, std::size_t j) {
    const float r = adj[j * order + i];
    return r != 0.0f && !std::isnan(r);
  };
  std::size_t links = 0;
  for (std::size_t j = 1; j < order; ++j) {
    for (std::size_t i = 0; i < j; ++i) links += link(i, j) ? 1u : 0u;
  }
  return modules_of_links(
      order, links,
      [&](const auto& fn) {
        for (std::size_t j = 1; j < order; ++j) {
          for (std::size_t i = 0; i < j; ++i) {
            if (link(i, j)) fn(i, j, adj[j * order + i]);
          }
        }
      },
      settings);
}

ModuleResult find_modules(std::int64_t n, const std::uint64_t* offsets, const std::int32_t* to,
                          const float* weight, const ModuleSettings& settings) {
  const auto order = static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
  // The lists by column: the rows i < j of each j, ascending (rows are read
  // in order), without the NaN links.
  std::vector<std::uint64_t> start(order + 1, 0);
  for (std::size_t i = 0; i < order; ++i) {
    for (std::uint64_t e = offsets[i]; e < offsets[i + 1]; ++e) {
      if (!std::isnan(weight[e])) ++start[static_cast<std::size_t>(to[e])];
    }
  }
  for (std::size_t j = 0; j < order; ++j) start[j + 1] += start[j];
  std::vector<std::int32_t> row(start[order]);
  std::vector<float> cell(start[order]);
  std::vector<std::uint64_t> fill(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < order; ++i) {
    for (std::uint64_t e = offsets[i]; e < offsets[i + 1]; ++e) {
      if (std::isnan(weight[e])) continue;
      const auto j = static_cast<std::size_t>(to[e]) - 1;
      row[fill[j]] = static_cast<std::int32_t>(i);
      cell[fill[j]++] = weight[e];
    }
  }
  return modules_of_links(
      order, static_cast<std::size_t>(start[order]),
      [&](const auto& fn) {
        for (std::size_t j = 0; j < order; ++j) {
          for (std::uint64_t e = start[j]; e < start[j + 1]; ++e) {
            fn(static_cast<std::size_t>(row[e]), j, cell[e]);
          }
        }
      },
      settings);
}

double adjusted_rand_index(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
  if (a.size() != b.size()) {
    throw std::invalid_argument("the two partitions cover different numbers of variables");
  }
  const QuietIgraph quiet;
  // igraph wants labels 0 .. k - 1: the labels in order of appearance, and
  // every label <= 0 a group of its own.
  auto relabel = [](const std::vector<std::int32_t>& labels, IntVector& out) {
    std::vector<std::int32_t> sorted;
    for (const std::int32_t l : labels) {
      if (l > 0) sorted.push_back(l);
    }
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    auto next = static_cast<igraph_integer_t>(sorted.size());
    for (std::size_t v = 0; v < labels.size(); ++v) {
      VECTOR(out.v)
      [static_cast<igraph_integer_t>(v)] =
          labels[v] > 0
              ? static_cast<igraph_integer_t>(
                    std::lower_bound(sorted.begin(), sorted.end(), labels[v]) - sorted.begin())
              : next++;
    }
  };
  IntVector first(static_cast<igraph_integer_t>(a.size()));
  IntVector second(static_cast<igraph_integer_t>(b.size()));
  relabel(a, first);
  relabel(b, second);
  igraph_real_t index = 0.0;
  check(igraph().igraph_compare_communities(&first.v, &second.v, &index,
                                            IGRAPH_COMMCMP_ADJUSTED_RAND),
        "comparing the partitions");
  return index;
}

#endif

}  // namespace velk::host
