// The host engine's C interface: thin wrappers over the C++ implementation
// that never let an exception escape.
#include "velk_host.h"

#include <algorithm>
#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

#include "dispatch/kernels.h"
#include "fdr_filter.h"
#include "modules.h"
#include "node_statistics.h"
#include "prune_engine.h"
#include "selection.h"
#include "significance.h"
#include "threads.h"

// C linkage keeps the names unmangled for callers in other languages, and default visibility keeps
// them exported even when the library is built with -fvisibility=hidden.
#define VELK_HOST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// A null callback becomes an empty ProgressFn. Otherwise the lambda holds the raw context pointer,
// so what it points to must stay alive until the call returns; any non-zero int from the callback
// becomes true.
velk::host::ProgressFn progress_of(velk_host_progress progress, void* context) {
  if (progress == nullptr) return {};
  return [progress, context](std::uint64_t done, std::uint64_t total) {
    return progress(context, done, total) != 0;
  };
}

// facts is optional for the C caller: null means the figures are dropped. linkwise goes out as
// exactly 0 or 1.
void copy_facts(const velk::host::PruneFacts& f, velk_host_prune_facts* facts) {
  if (facts == nullptr) return;
  facts->triplets = f.triplets;
  facts->threads_asked = f.threads_asked;
  facts->threads_started = f.threads_started;
  facts->thread_error = f.thread_error;
  facts->linkwise = f.linkwise ? 1 : 0;
}

bool threads_in_range(uint32_t threads) { return threads >= 1 && threads <= VELK_HOST_MAX_THREADS; }

}  // namespace

VELK_HOST_EXPORT int velk_host_prune(const float* cor, float* adj, int32_t n, int32_t rule,
                                     uint32_t threads, velk_host_progress progress, void* context,
                                     velk_host_prune_facts* facts) noexcept {
  // Null matrices are refused only for n > 0, so an empty matrix may come with null pointers.
  if (!threads_in_range(threads) || (n > 0 && (cor == nullptr || adj == nullptr))) {
    return VELK_HOST_INVALID;
  }
  velk::host::PruneFacts f;
  velk::host::PruneStatus status;
  // The function is noexcept, so an exception with no handler here would end the process through
  // std::terminate. Code called from this block that starts to throw something other than
  // bad_alloc needs its own catch.
  try {
    status =
        velk::host::prune_matrix(cor, adj, n, rule, threads, progress_of(progress, context), f);
  } catch (const std::bad_alloc&) {
    return VELK_HOST_NO_MEMORY;
  }
  // The facts are filled for a stopped run as well as a finished one, but stay untouched when the
  // call returns VELK_HOST_INVALID or VELK_HOST_NO_MEMORY.
  copy_facts(f, facts);
  return status == velk::host::PruneStatus::kDone ? VELK_HOST_OK : VELK_HOST_STOPPED;
}

VELK_HOST_EXPORT int velk_host_prune_list(const float* cor, float* adj, int32_t n,
                                          const int32_t* xlist, int32_t nx, int32_t rule,
                                          uint32_t threads, velk_host_progress progress,
                                          void* context, velk_host_prune_facts* facts) noexcept {
  // nx must be checked before its cast to size_t below, where -1 would turn into the largest
  // size_t. An empty list (nx = 0) may be null.
  if (!threads_in_range(threads) || nx < 0 || (nx > 0 && xlist == nullptr) ||
      (n > 0 && (cor == nullptr || adj == nullptr))) {
    return VELK_HOST_INVALID;
  }
  velk::host::PruneFacts f;
  velk::host::PruneStatus status;
  try {
    // Unlike prune_matrix, prune_list takes its kernels as an argument, so they are fetched here.
    status = velk::host::prune_list(velk::detail::prune_kernels(), cor, adj, n, xlist,
                                    static_cast<std::size_t>(nx), rule, threads,
                                    progress_of(progress, context), f);
  } catch (const std::bad_alloc&) {
    return VELK_HOST_NO_MEMORY;
  }
  copy_facts(f, facts);
  return status == velk::host::PruneStatus::kDone ? VELK_HOST_OK : VELK_HOST_STOPPED;
}

// Returns no status and checks nothing: the caller provides m >= 3, which two_sided_p needs, and
// room for count doubles in p. A count of 0 or less writes nothing. A cell of 1 or -1 gives p = 0,
// and a NaN cell gives NaN.
VELK_HOST_EXPORT void velk_host_significance_p(const float* cor, int64_t count, int64_t m,
                                               double* p) noexcept {
  for (int64_t k = 0; k < count; ++k) {
    p[k] =
        velk::significance::two_sided_p(static_cast<double>(cor[k]), static_cast<std::uint64_t>(m));
  }
}

VELK_HOST_EXPORT int velk_host_significance_q(const float* cor, int64_t n, int64_t m,
                                              const double* abs_r, int64_t count, double level,
                                              double* q, double* threshold,
                                              uint64_t* within) noexcept {
  try {
    // exact and run stay empty, so the float cells themselves are the correlations and the passes
    // run on the calling thread. Each abs_r must therefore be the absolute value of a float cell
    // above the diagonal, widened to double.
    velk::significance::PairSource source;
    source.cor = cor;
    source.n = static_cast<std::size_t>(n);
    const std::vector<double> wanted(abs_r, abs_r + count);
    // For n = 1,000 half the square is 500,000 bytes, so the floor of 16 MiB applies; for n =
    // 10,000 the budget is 50,000,000 bytes.
    const std::size_t budget = velk::significance::q_value_budget(static_cast<std::size_t>(n));
    // A level of 0 or less sets no cut-off, so every requested q-value comes back exact; with a
    // positive level, those above it may be NaN.
    const velk::significance::QValues result = velk::significance::benjamini_hochberg(
        source, static_cast<std::uint64_t>(m), wanted, level, budget);
    // The outputs are written only once the whole result exists, so running out of memory leaves
    // q, threshold and within as they were.
    for (int64_t k = 0; k < count; ++k) q[k] = result.q[static_cast<std::size_t>(k)];
    *threshold = result.abs_r_threshold;
    *within = result.pairs_within;
    return VELK_HOST_OK;
  } catch (const std::bad_alloc&) {
    return VELK_HOST_NO_MEMORY;
  }
}

VELK_HOST_EXPORT int velk_host_fdr_filter(const float* cor, float* adj, int32_t n, int64_t m,
                                          double level, uint32_t threads, double* threshold,
                                          uint64_t* within, uint64_t* removed) noexcept {
  // The level test is written as a negated range so that NaN, which fails every comparison, is
  // refused too. m < 3 would leave the t test without a degree of freedom.
  if (!threads_in_range(threads) || n < 0 || m < 3 || !(level > 0.0 && level <= 1.0) ||
      (n > 0 && (cor == nullptr || adj == nullptr))) {
    return VELK_HOST_INVALID;
  }
  try {
    velk::significance::PairSource source;
    source.cor = cor;
    source.n = static_cast<std::size_t>(n);
    // What run_queue returns is dropped on purpose of the contract: every task has run by then,
    // even when fewer threads started than asked, so a failed start is no error here.
    source.run = [threads](std::size_t count, const std::function<void(std::size_t)>& task) {
      velk::host::run_queue(threads, count, task);
    };
    const velk::host::FdrOutcome outcome =
        velk::host::fdr_filter(source, static_cast<std::uint64_t>(m), level, adj);
    *threshold = outcome.abs_r_threshold;
    *within = outcome.pairs_within;
    *removed = outcome.removed;
    return VELK_HOST_OK;
  } catch (const std::bad_alloc&) {
    return VELK_HOST_NO_MEMORY;
  }
}

VELK_HOST_EXPORT int velk_host_select(const float* cor, float* adj, int32_t n, int64_t m,
                                      double level, int32_t grow, uint32_t threads,
                                      uint64_t* tested, uint64_t* kept) noexcept {
  // Here a level of 0 is accepted, unlike in velk_host_fdr_filter, and at least 5 observations are
  // required. tested and kept must be given even for n = 0.
  if (!threads_in_range(threads) || n < 0 || m < 5 || !(level >= 0.0 && level <= 1.0) ||
      (n > 0 && (cor == nullptr || adj == nullptr)) || tested == nullptr || kept == nullptr) {
    return VELK_HOST_INVALID;
  }
  try {
    const auto order = static_cast<std::size_t>(n);
    std::vector<velk::selection::Link> links;
    // gather_links fills this array too, but nothing below reads it: select_links is given cor
    // instead. velk_host_top_k is where the values are used.
    std::vector<float> value;
    velk::selection::gather_links(adj, order, links, value);
    // One flag per link, at the same index as in links; all start as kept.
    std::vector<char> keep(links.size(), 1);
    const velk::significance::TaskRunner run =
        [threads](std::size_t count, const std::function<void(std::size_t)>& task) {
          velk::host::run_queue(threads, count, task);
        };
    velk::selection::PairAdmit admit;
    // With grow at 0 the function stays empty; any other value installs one that admits every
    // pair.
    if (grow != 0) admit = [](std::size_t, std::size_t) { return true; };
    // Has to be read before select_links, which can add links: set_added_links needs the number
    // that adj held on entry.
    const std::size_t given = links.size();
    const velk::selection::SelectOutcome outcome = velk::selection::select_links(
        cor, order, static_cast<std::uint64_t>(m), level, links, keep, run, admit);
    // adj is not passed to select_links and changes only from here on, so a selection that runs
    // out of memory leaves the matrix as it was.
    velk::selection::remove_links(adj, order, links, keep);
    velk::selection::set_added_links(cor, adj, order, links, given, keep);
    *tested = outcome.tested + outcome.added;
    *kept = outcome.kept;
    return VELK_HOST_OK;
  } catch (const std::bad_alloc&) {
    return VELK_HOST_NO_MEMORY;
  }
}

VELK_HOST_EXPORT int velk_host_top_k(float* adj, int32_t n, int64_t k, uint64_t* kept) noexcept {
  // k must be at least 1, which also makes its cast to unsigned below keep its value.
  if (n < 0 || k < 1 || (n > 0 && adj == nullptr) || kept == nullptr) return VELK_HOST_INVALID;
  try {
    const auto order = static_cast<std::size_t>(n);
    std::vector<velk::selection::Link> links;
    std::vector<float> value;
    // The links and their values share an index; top_k_links gets both with the flags, and
    // remove_links then applies the flags to adj.
    velk::selection::gather_links(adj, order, links, value);
    std::vector<char> keep(links.size(), 1);
    *kept = velk::selection::top_k_links(order, static_cast<std::uint64_t>(k), links, value, keep);
    velk::selection::remove_links(adj, order, links, keep);
    return VELK_HOST_OK;
  } catch (const std::bad_alloc&) {
    return VELK_HOST_NO_MEMORY;
  }
}

VELK_HOST_EXPORT int velk_host_node_statistics(const float* adj, int32_t n, int32_t weighted,
                                               uint32_t threads, float* cc, float* sumw,
                                               int32_t* degree) noexcept {
  // All three output arrays are required when n > 0; there is no way to ask for just one of them.
  if (!threads_in_range(threads) ||
      (n > 0 && (adj == nullptr || cc == nullptr || sumw == nullptr || degree == nullptr))) {
    return VELK_HOST_INVALID;
  }
  try {
    velk::host::node_statistics(adj, n, weighted != 0, threads, cc, sumw, degree);
  } catch (const std::bad_alloc&) {
    return VELK_HOST_NO_MEMORY;
  }
  return VELK_HOST_OK;
}

VELK_HOST_EXPORT int velk_host_modules(const float* adj, int32_t n, double resolution,
                                       uint64_t seed, int32_t* module, int32_t* count,
                                       double* modularity) noexcept {
  // Tested before the arguments, so a build without module support answers VELK_HOST_UNAVAILABLE
  // even to an invalid call.
  if (!velk::host::modules_available()) return VELK_HOST_UNAVAILABLE;
  // The negated comparison refuses a NaN resolution as well as zero and negative ones. modularity
  // is not checked because it is optional.
  if (n < 0 || !(resolution > 0.0) || count == nullptr ||
      (n > 0 && (adj == nullptr || module == nullptr))) {
    return VELK_HOST_INVALID;
  }
  try {
    const velk::host::ModuleResult found = velk::host::find_modules(adj, n, {resolution, seed});
    // module must have room for every entry that find_modules returns; nothing is written to it if
    // the search throws.
    std::copy(found.module.begin(), found.module.end(), module);
    *count = found.count;
    if (modularity != nullptr) *modularity = found.modularity;
  } catch (const std::bad_alloc&) {
    // This handler must stay ahead of the next one: bad_alloc derives from std::exception and
    // would otherwise be reported as VELK_HOST_INVALID.
    return VELK_HOST_NO_MEMORY;
  } catch (const std::exception&) {
    return VELK_HOST_INVALID;
  }
  return VELK_HOST_OK;
}

VELK_HOST_EXPORT uint32_t velk_host_usable_cores(void) noexcept {
  return velk::host::usable_cores();
}

VELK_HOST_EXPORT const char* velk_host_kernel(void) noexcept { return velk::host::kernel_name(); }
