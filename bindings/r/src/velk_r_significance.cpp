// .Call entry points of significance() and prune(fdr =): the velk tool's own
// p-values and Benjamini-Hochberg q-values (compiled from its sources by
// configure), so that R keeps exactly the links the tool keeps.
//
// No R error is raised while a C++ object with a destructor is alive.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "significance.h"

namespace {

// The doubles of x as the 32-bit floats that prune() reads.
bool to_floats(SEXP x, std::vector<float>& out) {
  try {
    const auto count = static_cast<std::size_t>(XLENGTH(x));
    out.resize(count);
    const double* v = REAL(x);
    for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<float>(v[k]);
    return true;
  } catch (...) {
    return false;
  }
}

// Zeroes in adj (n x n doubles) the links above the diagonal whose q-value
// over all pairs of cor exceeds level, and their mirror cells.
bool filter(const std::vector<float>& cor, std::size_t n, std::uint64_t m, double level,
            double* adj, double* threshold) {
  try {
    std::vector<std::size_t> links;
    std::vector<double> abs_r;
    for (std::size_t j = 1; j < n; ++j) {
      for (std::size_t i = 0; i < j; ++i) {
        if (adj[j * n + i] == 0.0) continue;
        links.push_back(j * n + i);
        abs_r.push_back(std::fabs(static_cast<double>(cor[j * n + i])));
      }
    }
    velk::significance::PairSource source;
    source.cor = cor.data();
    source.n = n;
    const std::size_t budget = std::max<std::size_t>(n * n / 2, std::size_t{1} << 24);
    const velk::significance::QValues q =
        velk::significance::benjamini_hochberg(source, m, abs_r, level, budget);
    for (std::size_t l = 0; l < links.size(); ++l) {
      if (q.q[l] <= level) continue;
      const std::size_t i = links[l] % n, j = links[l] / n;
      adj[j * n + i] = 0.0;
      adj[i * n + j] = 0.0;
    }
    *threshold = q.abs_r_threshold;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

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

extern "C" SEXP velk_r_fdr(SEXP cor, SEXP adj, SEXP observations, SEXP level) {
  const auto n = static_cast<std::size_t>(Rf_nrows(cor));
  const auto m = static_cast<std::uint64_t>(Rf_asReal(observations));  // 3 .. 2^53, checked in R
  const double q = Rf_asReal(level);
  SEXP result = PROTECT(Rf_duplicate(adj));
  double threshold = 0.0;
  bool ok = false;
  {
    std::vector<float> cells;
    ok = to_floats(cor, cells) && filter(cells, n, m, q, REAL(result), &threshold);
  }
  if (!ok) {
    UNPROTECT(1);
    Rf_error("not enough memory for the q-values of %d nodes", static_cast<int>(n));
  }
  UNPROTECT(1);
  return result;
}
