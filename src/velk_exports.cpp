// The library's exported entry points: thin C wrappers over the C++
// implementation. Each one runs its work in the default floating-point
// environment (see common/fp_env.h) and never lets an exception escape.
#include "common/fp_env.h"
#include "dispatch/kernels.h"
#include "pruning/prune.h"
#include "pruning/tolerance.h"
#include "summaries/summaries.h"
#include "velk.h"

#define VELK_EXPORT extern "C" __attribute__((visibility("default")))

VELK_EXPORT float tolerance_(const float* rxy, const float* rxz, const float* ryz,
                             const int32_t* toltype) noexcept {
  const velk::detail::FpEnvGuard env;
  return velk::tolerance(*rxy, *rxz, *ryz, *toltype);
}

VELK_EXPORT void velk_(const float* cor, float* adj, const int32_t* n, const int32_t* xlist,
                       const int32_t* nx, const int32_t* toltype) noexcept {
  const velk::detail::FpEnvGuard env;
  velk::prune_blocked(velk::detail::prune_kernels(), cor, adj, *n, xlist, *nx, *toltype);
}

VELK_EXPORT void getedgelist_(const float* cor, const int32_t* n, int32_t* from, int32_t* to,
                              float* weight) noexcept {
  velk::edge_list(cor, *n, from, to, weight);
}

VELK_EXPORT void localcc_(const float* adj, const int32_t* n, float* cc, float* sumw,
                          int32_t* degree) noexcept {
  const velk::detail::FpEnvGuard env;
  velk::local_clustering(velk::detail::localcc_kernels(), adj, *n, cc, sumw, degree);
}
