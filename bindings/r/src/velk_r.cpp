// .Call entry points of the R package: R's vectors are handed to the library
// with at most one conversion to 32-bit floats, and prune() runs on the
// threads of the host engine that the velk tool uses (compiled into the
// package by configure; the library itself never starts any).
//
// Memory, beside the caller's matrix (R keeps reals as 8-byte doubles):
//   prune()            8 bytes per cell: the result's own storage holds the
//                      float copy of cor in its first half and the float matrix
//                      being pruned in its second half; once pruned, the floats
//                      are widened to doubles in place.
//   edge_list()        4 bytes per cell for the float copy, plus the three
//                      result columns (16 bytes per pair).
//   local_clustering() 4 bytes per cell for the float copy.
//   modules()          4 bytes per cell for the float copy, and igraph's graph
//                      (about 40 bytes per link).
//
// No R API is called from a worker thread (the engine reports progress on
// the calling thread), and no R error is raised while a C++ object with a
// destructor is alive (Rf_error unwinds with longjmp). prune() can be
// interrupted (Ctrl-C): the engine's threads stop within a fraction of a
// second.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#define R_NO_REMAP
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "dispatch/kernels.h"
#include "fdr_filter.h"
#include "modules.h"
#include "prune_engine.h"
#include "selection.h"
#include "threads.h"
#include "velk.h"

namespace {

// Cells of an n x n matrix, as a size_t.
std::size_t cells(std::int32_t n) {
  return static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
}

// Runs body(first, last) over 0 .. count - 1 in pieces of a million on up to
// `threads` engine threads (on this thread alone when the engine cannot run).
// body must not throw and must call no R API.
template <typename Body>
void in_pieces(std::size_t count, unsigned threads, const Body& body) noexcept {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const std::size_t pieces = (count + kPiece - 1) / kPiece;
  if (threads > 1 && pieces > 1) {
    try {
      velk::host::run_queue(threads, pieces, [&](std::size_t p) {
        body(p * kPiece, std::min(count, (p + 1) * kPiece));
      });
      return;
    } catch (...) {
      // No memory for the queue: the same work on this thread.
    }
  }
  body(0, count);
}

// Converts the `count` cells of x (double, integer or logical) to floats on
// `threads` threads, handing each to store(k, value). NA of an integer or
// logical matrix becomes NaN, as it does for doubles.
template <typename Store>
void convert_cells(SEXP x, std::size_t count, unsigned threads, const Store& store) {
  switch (TYPEOF(x)) {
    case REALSXP: {
      const double* v = REAL(x);
      in_pieces(count, threads, [v, &store](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) store(k, static_cast<float>(v[k]));
      });
      break;
    }
    case INTSXP:
    case LGLSXP: {
      const int* v = TYPEOF(x) == INTSXP ? INTEGER(x) : LOGICAL(x);
      const auto nan = static_cast<float>(R_NaN);
      in_pieces(count, threads, [v, nan, &store](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
          store(k, v[k] == NA_INTEGER ? nan : static_cast<float>(v[k]));
        }
      });
      break;
    }
    default:
      break;  // the R code lets only these three types through
  }
}

// Converts the n x n matrix x to floats at `out`, on `threads` threads.
void to_floats(SEXP x, std::size_t count, float* out, unsigned threads = 1) {
  convert_cells(x, count, threads, [out](std::size_t k, float value) { out[k] = value; });
}

// Converts x to floats at both `first` and `second` in one pass on `threads`
// threads: the matrix's cells are read once, and each thread writes (and so
// maps) the pages of both copies it fills.
void to_floats_twice(SEXP x, std::size_t count, float* first, float* second, unsigned threads) {
  convert_cells(x, count, threads, [first, second](std::size_t k, float value) {
    first[k] = value;
    second[k] = value;
  });
}

// Widens `count` floats stored from byte offset 4 * count of a buffer of
// `count` doubles into those doubles, in place, on `threads` threads. Double
// k (bytes 8k .. 8k + 7) covers the floats j = 2k - count and 2k - count + 1,
// which double j reads. So the doubles go in phases lo .. hi - 1 with hi =
// (lo + count) / 2: a phase covers only floats below lo, read by the phases
// before, and reads floats lo .. hi - 1, at bytes 4 count + 4 lo and up, which
// it does not cover (8 hi <= 4 count + 4 lo); within a phase the doubles are
// independent. memcpy keeps the byte reuse free of aliasing questions;
// compilers turn it into plain loads and stores.
void widen_upper_half(double* buffer, std::size_t count, unsigned threads = 1) {
  auto* bytes = reinterpret_cast<unsigned char*>(buffer);
  const std::size_t floats_at = count * sizeof(float);
  for (std::size_t lo = 0; lo < count;) {
    const std::size_t hi = std::max(lo + 1, (lo + count) / 2);
    in_pieces(hi - lo, threads, [bytes, floats_at, lo](std::size_t first, std::size_t last) {
      for (std::size_t k = lo + first; k < lo + last; ++k) {
        float f;
        std::memcpy(&f, bytes + floats_at + k * sizeof(float), sizeof f);
        const double d = f;
        std::memcpy(bytes + k * sizeof(double), &d, sizeof d);
      }
    });
    lo = hi;
  }
}

// R_CheckUserInterrupt() leaves by longjmp when the user has pressed Ctrl-C;
// under R_ToplevelExec that jump ends here and the call returns FALSE.
void check_interrupt(void*) { R_CheckUserInterrupt(); }

enum class PruneEnd { kDone, kInterrupted, kNoMemory };

// Prunes adj (with cor, n x n floats) over the list on `threads` engine
// threads, then, with fdr > 0, removes the links whose q-value over all
// pairs of cor exceeds fdr; with select != 0, the links the selection
// removes (BH at level select > 0, or the adaptive cut for select < 0); with top_k > 0, all but
// each node's top_k strongest. The engine reports on this thread about ten times a second, where a
// user interrupt stops it. Never throws.
PruneEnd prune_with_engine(const float* cor, float* adj, std::int32_t n, const int* xlist,
                           std::size_t nx, std::int32_t rule, unsigned threads, double fdr,
                           double observations, double select, double top_k) noexcept {
  try {
    velk::host::PruneFacts facts;
    const velk::host::PruneStatus status = velk::host::prune_list(
        velk::detail::prune_kernels(), cor, adj, n, xlist, nx, rule, threads,
        [](std::uint64_t, std::uint64_t) {
          return R_ToplevelExec(check_interrupt, nullptr) == FALSE;
        },
        facts);
    if (status == velk::host::PruneStatus::kStopped) return PruneEnd::kInterrupted;
    if (fdr > 0.0) {
      velk::significance::PairSource source;
      source.cor = cor;
      source.n = static_cast<std::size_t>(n);
      source.run = [threads](std::size_t count, const std::function<void(std::size_t)>& task) {
        velk::host::run_queue(threads, count, task);
      };
      velk::host::fdr_filter(source, static_cast<std::uint64_t>(observations), fdr, adj);
    }
    if (select != 0.0 || top_k > 0.0) {
      const auto order = static_cast<std::size_t>(n);
      std::vector<velk::selection::Link> links;
      std::vector<float> value;
      velk::selection::gather_links(adj, order, links, value);
      std::vector<char> keep(links.size(), 1);
      const std::size_t given = links.size();
      if (select != 0.0) {
        // The pairs that close a triangle of kept links are tested too,
        // unless fdr removed links that must stay out (as in the tool).
        velk::selection::PairAdmit admit;
        if (!(fdr > 0.0)) admit = [](std::size_t, std::size_t) { return true; };
        velk::selection::select_links(
            cor, order, static_cast<std::uint64_t>(observations), select > 0.0 ? select : 0.0,
            links, keep,
            [threads](std::size_t count, const std::function<void(std::size_t)>& task) {
              velk::host::run_queue(threads, count, task);
            },
            admit);
        value.resize(links.size());
        for (std::size_t l = given; l < links.size(); ++l) {
          value[l] = cor[static_cast<std::size_t>(links[l].j) * order + links[l].i];
        }
      }
      if (top_k > 0.0) {
        velk::selection::top_k_links(order, static_cast<std::uint64_t>(top_k), links, value, keep);
      }
      velk::selection::remove_links(adj, order, links, keep);
      velk::selection::set_added_links(cor, adj, order, links, given, keep);
    }
    return PruneEnd::kDone;
  } catch (const std::bad_alloc&) {
    return PruneEnd::kNoMemory;
  }
}

SEXP new_list(const char* const* names, int count) {
  SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
  SEXP tags = PROTECT(Rf_allocVector(STRSXP, count));
  for (int k = 0; k < count; ++k) SET_STRING_ELT(tags, k, Rf_mkChar(names[k]));
  Rf_setAttrib(list, R_NamesSymbol, tags);
  UNPROTECT(2);
  return list;
}

}  // namespace

extern "C" {

// tolerance(rxy, rxz, ryz, rule): three double vectors of one length.
SEXP velk_r_tolerance(SEXP rxy, SEXP rxz, SEXP ryz, SEXP rule) {
  const R_xlen_t m = XLENGTH(rxy);
  const std::int32_t code = Rf_asInteger(rule);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, m));
  const double *a = REAL(rxy), *b = REAL(rxz), *c = REAL(ryz);
  double* t = REAL(out);
  for (R_xlen_t k = 0; k < m; ++k) {
    const float x = static_cast<float>(a[k]), y = static_cast<float>(b[k]),
                z = static_cast<float>(c[k]);
    t[k] = tolerance_(&x, &y, &z, &code);
  }
  UNPROTECT(1);
  return out;
}

// prune(cor, nodes, rule, threads, fdr, observations, select, top_k): cor a square double,
// integer or logical matrix of order n; nodes 1-based integers, at most
// INT_MAX of them; threads 1 to 4096, or 0 for every usable core; fdr in
// (0, 1] with observations 3 to 2^53, or fdr 0 for no filter; select the
// level of the selection in (0, 1] (observations at least 5), or 0 for none;
// top_k 1 to 2^32 - 1, or 0 for none (the R code checks them all). Returns a double matrix with
// cor's attributes and a zero diagonal.
SEXP velk_r_prune(SEXP cor, SEXP nodes, SEXP rule, SEXP threads, SEXP fdr, SEXP observations,
                  SEXP select, SEXP top_k) {
  const std::int32_t n = Rf_nrows(cor);
  const std::int32_t code = Rf_asInteger(rule);
  const int wanted = Rf_asInteger(threads);
  const unsigned workers = wanted > 0 ? static_cast<unsigned>(wanted) : velk::host::usable_cores();
  const std::size_t count = cells(n);
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, n, n));
  // The float copy of cor and the float adj share the result's 8 bytes per
  // cell; they are not allowed to overlap, and they do not.
  auto* cor_f = reinterpret_cast<float*>(REAL(result));
  float* adj_f = cor_f + count;
  to_floats_twice(cor, count, cor_f, adj_f, workers);
  for (std::int32_t i = 0; i < n; ++i) adj_f[static_cast<std::size_t>(i) * (n + 1)] = 0.0f;
  const PruneEnd end = prune_with_engine(
      cor_f, adj_f, n, INTEGER(nodes), static_cast<std::size_t>(XLENGTH(nodes)), code, workers,
      Rf_asReal(fdr), Rf_asReal(observations), Rf_asReal(select), Rf_asReal(top_k));
  if (end != PruneEnd::kDone) {
    UNPROTECT(1);
    if (end == PruneEnd::kInterrupted) Rf_error("prune() was interrupted");
    Rf_error("not enough memory to plan the pruning of %d nodes", static_cast<int>(n));
  }
  widen_upper_half(REAL(result), count, workers);
  DUPLICATE_ATTRIB(result, cor);
  UNPROTECT(1);
  return result;
}

// edge_list(x, nonzero): list(source, target, weight) of the pairs above the
// diagonal, row by row, 1-based; nonzero keeps the pairs whose weight is not 0.
SEXP velk_r_edge_list(SEXP x, SEXP nonzero) {
  const std::int32_t n = Rf_nrows(x);
  const R_xlen_t pairs = static_cast<R_xlen_t>(n) * (n - 1) / 2;
  const char* names[] = {"source", "target", "weight"};
  SEXP out = PROTECT(new_list(names, 3));
  // The float copy lives in a raw R vector, released by R's collector even if
  // an allocation below fails.
  SEXP copy = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(cells(n) * sizeof(float))));
  auto* x_f = reinterpret_cast<float*>(RAW(copy));
  to_floats(x, cells(n), x_f);
  SEXP source = PROTECT(Rf_allocVector(INTSXP, pairs));
  SEXP target = PROTECT(Rf_allocVector(INTSXP, pairs));
  SEXP weight = PROTECT(Rf_allocVector(REALSXP, pairs));
  // Floats into the upper half of the weight column, widened in place.
  auto* weight_f = reinterpret_cast<float*>(REAL(weight)) + pairs;
  if (pairs > 0) getedgelist_(x_f, &n, INTEGER(source), INTEGER(target), weight_f);
  widen_upper_half(REAL(weight), static_cast<std::size_t>(pairs));
  if (Rf_asLogical(nonzero) == TRUE) {
    const double* w = REAL(weight);
    R_xlen_t kept = 0;
    for (R_xlen_t p = 0; p < pairs; ++p) kept += w[p] != 0.0;  // NaN is kept
    SEXP s = PROTECT(Rf_allocVector(INTSXP, kept));
    SEXP t = PROTECT(Rf_allocVector(INTSXP, kept));
    SEXP v = PROTECT(Rf_allocVector(REALSXP, kept));
    R_xlen_t at = 0;
    for (R_xlen_t p = 0; p < pairs; ++p) {
      if (w[p] == 0.0) continue;
      INTEGER(s)[at] = INTEGER(source)[p];
      INTEGER(t)[at] = INTEGER(target)[p];
      REAL(v)[at] = w[p];
      ++at;
    }
    SET_VECTOR_ELT(out, 0, s);
    SET_VECTOR_ELT(out, 1, t);
    SET_VECTOR_ELT(out, 2, v);
    UNPROTECT(3);
  } else {
    SET_VECTOR_ELT(out, 0, source);
    SET_VECTOR_ELT(out, 1, target);
    SET_VECTOR_ELT(out, 2, weight);
  }
  UNPROTECT(5);
  return out;
}

// local_clustering(adj, binary): list(cc, sumw, degree), one entry per
// node; with binary, of the 0/1 pattern of adj's non-zero cells (NaN is a
// link, as in the tool's node table).
SEXP velk_r_local_clustering(SEXP adj, SEXP binary) {
  const std::int32_t n = Rf_nrows(adj);
  const char* names[] = {"cc", "sumw", "degree"};
  SEXP out = PROTECT(new_list(names, 3));
  SEXP copy = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(cells(n) * sizeof(float))));
  auto* adj_f = reinterpret_cast<float*>(RAW(copy));
  to_floats(adj, cells(n), adj_f);
  if (Rf_asLogical(binary) == TRUE) {
    for (std::size_t k = 0; k < cells(n); ++k) adj_f[k] = adj_f[k] != 0.0f ? 1.0f : 0.0f;
  }
  // Floats in a raw vector for cc and sumw, widened into the result columns.
  SEXP stats = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(2 * sizeof(float)) * n));
  auto* cc_f = reinterpret_cast<float*>(RAW(stats));
  float* sumw_f = cc_f + n;
  std::fill(sumw_f, sumw_f + n, 0.0f);  // kept for nodes with fewer than two neighbours
  SEXP cc = PROTECT(Rf_allocVector(REALSXP, n));
  SEXP sumw = PROTECT(Rf_allocVector(REALSXP, n));
  SEXP degree = PROTECT(Rf_allocVector(INTSXP, n));
  localcc_(adj_f, &n, cc_f, sumw_f, INTEGER(degree));
  for (std::int32_t i = 0; i < n; ++i) {
    REAL(cc)[i] = cc_f[i];
    REAL(sumw)[i] = sumw_f[i];
  }
  SET_VECTOR_ELT(out, 0, cc);
  SET_VECTOR_ELT(out, 1, sumw);
  SET_VECTOR_ELT(out, 2, degree);
  UNPROTECT(6);
  return out;
}

// modules(adj, resolution, seed): the engine's modules of adj, an integer
// vector (0 for none). seed is a double holding a whole number in [0, 2^53].
SEXP velk_r_modules(SEXP adj, SEXP resolution, SEXP seed) {
  const std::int32_t n = Rf_nrows(adj);
  SEXP copy = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(cells(n) * sizeof(float))));
  auto* adj_f = reinterpret_cast<float*>(RAW(copy));
  to_floats(adj, cells(n), adj_f);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
  // The C++ objects end before any R error is raised.
  char problem[512] = "";
  {
    try {
      if (!velk::host::modules_available()) {
        std::snprintf(problem, sizeof problem,
                      "no module detection here: %s (Debian: apt-get install libigraph-dev, "
                      "then reinstall the package)",
                      velk::host::modules_problem().c_str());
      } else {
        const velk::host::ModuleResult found = velk::host::find_modules(
            adj_f, n, {Rf_asReal(resolution), static_cast<std::uint64_t>(Rf_asReal(seed))});
        std::copy(found.module.begin(), found.module.end(), INTEGER(out));
      }
    } catch (const std::bad_alloc&) {
      std::snprintf(problem, sizeof problem, "not enough memory to find the modules");
    } catch (const std::exception& e) {
      std::snprintf(problem, sizeof problem, "%s", e.what());
    }
  }
  if (problem[0] != '\0') {
    UNPROTECT(2);
    Rf_error("%s", problem);
  }
  UNPROTECT(2);
  return out;
}

// The tolerance rule codes of velk.h, named mean, min and max.
SEXP velk_r_rule_codes(void) {
  const char* names[] = {"mean", "min", "max"};
  const int codes[] = {VELK_RULE_MEAN, VELK_RULE_MIN, VELK_RULE_MAX};
  SEXP out = PROTECT(Rf_allocVector(INTSXP, 3));
  SEXP tags = PROTECT(Rf_allocVector(STRSXP, 3));
  for (int k = 0; k < 3; ++k) {
    INTEGER(out)[k] = codes[k];
    SET_STRING_ELT(tags, k, Rf_mkChar(names[k]));
  }
  Rf_setAttrib(out, R_NamesSymbol, tags);
  UNPROTECT(2);
  return out;
}

// The number of cores this process may use.
SEXP velk_r_cores(void) { return Rf_ScalarInteger(static_cast<int>(velk::host::usable_cores())); }

extern "C" SEXP velk_r_significance(SEXP cor, SEXP observations);

static const R_CallMethodDef call_methods[] = {
    {"velk_r_tolerance", reinterpret_cast<DL_FUNC>(&velk_r_tolerance), 4},
    {"velk_r_prune", reinterpret_cast<DL_FUNC>(&velk_r_prune), 8},
    {"velk_r_edge_list", reinterpret_cast<DL_FUNC>(&velk_r_edge_list), 2},
    {"velk_r_local_clustering", reinterpret_cast<DL_FUNC>(&velk_r_local_clustering), 2},
    {"velk_r_rule_codes", reinterpret_cast<DL_FUNC>(&velk_r_rule_codes), 0},
    {"velk_r_cores", reinterpret_cast<DL_FUNC>(&velk_r_cores), 0},
    {"velk_r_modules", reinterpret_cast<DL_FUNC>(&velk_r_modules), 3},
    {"velk_r_significance", reinterpret_cast<DL_FUNC>(&velk_r_significance), 2},
    {nullptr, nullptr, 0}};

void attribute_visible R_init_velk(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}

}  // extern "C"
