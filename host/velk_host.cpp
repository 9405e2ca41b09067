// The host engine's C interface: thin wrappers over the C++ implementation
// that never let an exception escape.
#include "velk_host.h"

#include <new>

#include "dispatch/kernels.h"
#include "node_statistics.h"
#include "prune_engine.h"
#include "threads.h"

#define VELK_HOST_EXPORT extern "C" __attribute__((visibility("default")))

VELK_HOST_EXPORT int velk_host_prune(const float* cor, float* adj, int32_t n, int32_t rule,
                                     uint32_t threads, velk_host_progress progress, void* context,
                                     velk_host_prune_facts* facts) noexcept {
  if (threads < 1 || threads > VELK_HOST_MAX_THREADS ||
      (n > 0 && (cor == nullptr || adj == nullptr))) {
    return VELK_HOST_INVALID;
  }
  velk::host::ProgressFn report;
  if (progress != nullptr) {
    report = [progress, context](std::uint64_t done, std::uint64_t total) {
      return progress(context, done, total) != 0;
    };
  }
  velk::host::PruneFacts f;
  velk::host::PruneStatus status;
  try {
    status = velk::host::prune_matrix(cor, adj, n, rule, threads, report, f);
  } catch (const std::bad_alloc&) {
    return VELK_HOST_NO_MEMORY;
  }
  if (facts != nullptr) {
    facts->triplets = f.triplets;
    facts->threads_asked = f.threads_asked;
    facts->threads_started = f.threads_started;
    facts->thread_error = f.thread_error;
    facts->linkwise = f.linkwise ? 1 : 0;
  }
  return status == velk::host::PruneStatus::kDone ? VELK_HOST_OK : VELK_HOST_STOPPED;
}

VELK_HOST_EXPORT int velk_host_node_statistics(const float* adj, int32_t n, int32_t weighted,
                                               uint32_t threads, float* cc, float* sumw,
                                               int32_t* degree) noexcept {
  if (threads < 1 || threads > VELK_HOST_MAX_THREADS ||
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

VELK_HOST_EXPORT uint32_t velk_host_usable_cores(void) noexcept {
  return velk::host::usable_cores();
}

VELK_HOST_EXPORT const char* velk_host_kernel(void) noexcept {
  return velk::detail::isa_name(velk::detail::selected_isa());
}
