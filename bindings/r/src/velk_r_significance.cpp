// .Call entry point of significance(): the p-values of the host engine that
// the velk tool uses (compiled from its sources by configure); prune(fdr =)
// filters with the engine too (velk_r.cpp), so that R keeps exactly the
// links the tool keeps.
#include <cstdint>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "significance.h"

extern "C" SEXP velk_r_significance(SEXP cor, SEXP observations) {
  const R_xlen_t count = XLENGTH(cor);
  const auto m = static_cast<std::uint64_t>(Rf_asReal(observations));  // 3 .. 2^53, checked in R
  SEXP p = PROTECT(Rf_allocVector(REALSXP, count));
  const double* r = REAL(cor);
  double* out = REAL(p);
  for (R_xlen_t k = 0; k < count; ++k) {
    out[k] = velk::significance::two_sided_p(static_cast<double>(static_cast<float>(r[k])), m);
  }
  UNPROTECT(1);
  return p;
}
