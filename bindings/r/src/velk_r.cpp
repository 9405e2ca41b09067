// .Call entry points of the R package: R's vectors are handed to the library
// with at most one conversion to 32-bit floats, and prune() runs on threads
// started here (the library itself never starts any).
//
// Memory, beside the caller's matrix (R keeps reals as 8-byte doubles):
//   prune()            8 bytes per cell: the result's own storage holds the
//                      float copy of cor in its first half and the float matrix
//                      being pruned in its second half; once pruned, the floats
//                      are widened to doubles in place.
//   edge_list()        4 bytes per cell for the float copy, plus the three
//                      result columns (16 bytes per pair).
//   local_clustering() 4 bytes per cell for the float copy.
//
// No R API is called from a worker thread, and no R error is raised while a
// C++ object with a destructor is alive (Rf_error unwinds with longjmp).
// prune() can be interrupted (Ctrl-C) between two chunks of its work.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#define R_NO_REMAP
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "velk.h"

namespace {

// Cells of an n x n matrix, as a size_t.
std::size_t cells(std::int32_t n) {
  return static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
}

// Converts the n x n matrix x (double, integer or logical) to floats at `out`.
// NA of an integer or logical matrix becomes NaN, as it does for doubles.
void to_floats(SEXP x, std::size_t count, float* out) {
  switch (TYPEOF(x)) {
    case REALSXP: {
      const double* v = REAL(x);
      for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<float>(v[k]);
      break;
    }
    case INTSXP:
    case LGLSXP: {
      const int* v = TYPEOF(x) == INTSXP ? INTEGER(x) : LOGICAL(x);
      for (std::size_t k = 0; k < count; ++k) {
        out[k] = v[k] == NA_INTEGER ? static_cast<float>(R_NaN) : static_cast<float>(v[k]);
      }
      break;
    }
    default:
      break;  // the R code lets only these three types through
  }
}

// Widens `count` floats stored from byte offset 4 * count of a buffer of
// `count` doubles into those doubles, in place. Going forwards, double k
// (bytes 8k .. 8k + 7) only covers floats already read: float j lies at
// 4 count + 4 j >= 8k + 8 for every j > k. memcpy keeps the byte reuse free
// of aliasing questions; compilers turn it into plain loads and stores.
void widen_upper_half(double* buffer, std::size_t count) {
  auto* bytes = reinterpret_cast<unsigned char*>(buffer);
  const std::size_t floats_at = count * sizeof(float);
  for (std::size_t k = 0; k < count; ++k) {
    float f;
    std::memcpy(&f, bytes + floats_at + k * sizeof(float), sizeof f);
    const double d = f;
    std::memcpy(bytes + k * sizeof(double), &d, sizeof d);
  }
}

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

// Triplets visited by list entry x in a matrix of order n.
std::uint64_t triplets_of(std::int64_t n, std::int64_t x) {
  if (x < 1 || x > n - 2) return 0;
  const auto above = static_cast<std::uint64_t>(n - x);
  return above * (above - 1) / 2;
}

// Cuts the list into `pieces` contiguous runs of nearly equal triplet count,
// as the velk tool does: runs grow by whole VELK_LIST_PIECE entries (which
// velk_ takes together at full speed), and run p ends at the first such
// boundary where the running count reaches floor(total * p / pieces).
// Returns the pieces + 1 boundaries.
std::vector<std::size_t> cut_by_triplets(std::int32_t n, const int* xlist, std::size_t nx,
                                         std::size_t pieces) {
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < nx; ++k) total += triplets_of(n, xlist[k]);
  std::vector<std::size_t> bounds{0};
  std::size_t at = 0;
  std::uint64_t done = 0;
  for (std::size_t p = 1; p <= pieces; ++p) {
    const std::uint64_t target = total / pieces * p + total % pieces * p / pieces;
    while (at < nx && (done < target || p == pieces)) {
      const std::size_t end = std::min<std::size_t>(nx, at + VELK_LIST_PIECE);
      for (; at < end; ++at) done += triplets_of(n, xlist[at]);
    }
    bounds.push_back(at);
  }
  return bounds;
}

// R_CheckUserInterrupt() leaves by longjmp when the user has pressed Ctrl-C;
// under R_ToplevelExec that jump ends here and the call returns FALSE.
void check_interrupt(void*) { R_CheckUserInterrupt(); }

// The velk tool's cut for `threads` threads: one chunk per thread over the
// first 90 % of the list's triplets, then one per two threads over the rest
// (velk_ decides each link against its third nodes until one condemns it, and
// a link whose third nodes lie in several chunks is tried again in each, so
// fewer, longer chunks do less work; taken in order they come heaviest first,
// and the light last chunks even out the threads). Returns the boundaries of
// the chunks that hold entries: prune_on_threads starts one thread per chunk
// at most, none for an empty one.
std::vector<std::size_t> cut_for_threads(std::int32_t n, const int* xlist, std::size_t nx,
                                         unsigned threads) {
  const std::size_t head_chunks = std::max(1u, threads);
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < nx; ++k) total += triplets_of(n, xlist[k]);
  const auto head_triplets = static_cast<std::uint64_t>(static_cast<double>(total) * 0.9);
  std::size_t split = 0;
  for (std::uint64_t done = 0; split < nx && done < head_triplets;) {
    const std::size_t end = std::min<std::size_t>(nx, split + VELK_LIST_PIECE);
    for (; split < end; ++split) done += triplets_of(n, xlist[split]);
  }
  std::vector<std::size_t> bounds = cut_by_triplets(n, xlist, split, head_chunks);
  const std::vector<std::size_t> tail =
      cut_by_triplets(n, xlist + split, nx - split, (head_chunks + 1) / 2);
  for (std::size_t b = 1; b < tail.size(); ++b) bounds.push_back(split + tail[b]);
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  return bounds;
}

// Prunes with the list cut into chunks (cut_for_threads)
// that `threads` worker threads take from a shared queue, all writing one
// adj. velk_ only ever stores +0.0f into adj, so the result is the same for
// every thread count and every order of the chunks. Meanwhile the calling
// thread, the only one that touches R, looks for a user interrupt every 100
// ms; on one, the workers take no new chunk, and the function returns false
// once they have finished their current ones. If fewer threads can be
// started, those that are share the queue; if none can, the calling thread
// prunes alone, without looking for interrupts. Never throws.
bool prune_on_threads(const float* cor, float* adj, std::int32_t n, const int* xlist,
                      std::size_t nx, std::int32_t rule, unsigned threads) noexcept {
  if (nx == 0) return true;
  std::vector<std::size_t> bounds;
  try {
    bounds = cut_for_threads(n, xlist, nx, threads);
  } catch (...) {
    bounds = {0, nx};  // no memory for the plan: one piece
  }
  const std::size_t count = bounds.size() - 1;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> running{0};
  std::mutex mutex;
  std::condition_variable finished;
  auto work = [&]() noexcept {
    for (std::size_t k = next.fetch_add(1); k < count; k = next.fetch_add(1)) {
      const auto length = static_cast<std::int32_t>(bounds[k + 1] - bounds[k]);
      if (length > 0) velk_(cor, adj, &n, xlist + bounds[k], &length, &rule);
    }
  };
  auto worker = [&]() noexcept {
    work();
    const std::lock_guard lock(mutex);
    running.fetch_sub(1);
    finished.notify_one();
  };
  std::vector<std::thread> pool;
  const std::size_t wanted = std::min<std::size_t>(std::max(1u, threads), count);
  try {
    pool.reserve(wanted);
    for (std::size_t t = 0; t < wanted; ++t) {
      running.fetch_add(1);
      try {
        pool.emplace_back(worker);
      } catch (...) {
        running.fetch_sub(1);
        throw;
      }
    }
  } catch (...) {
    // Fewer threads than asked for: the same result, later.
  }
  if (pool.empty()) {
    work();
    return true;
  }
  bool interrupted = false;
  {
    std::unique_lock lock(mutex);
    while (running.load() > 0) {
      if (finished.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout &&
          !interrupted) {
        lock.unlock();
        if (R_ToplevelExec(check_interrupt, nullptr) == FALSE) {
          interrupted = true;
          next.store(count);  // the workers stop after their current chunk
        }
        lock.lock();
      }
    }
  }
  for (std::thread& thread : pool) thread.join();
  return !interrupted;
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

// prune(cor, nodes, rule, threads): cor a square double, integer or logical
// matrix of order n; nodes 1-based integers, at most INT_MAX of them; threads
// 1 to 4096, or 0 for every usable core (the R code checks all three).
// Returns a double matrix with cor's attributes and a zero diagonal.
SEXP velk_r_prune(SEXP cor, SEXP nodes, SEXP rule, SEXP threads) {
  const std::int32_t n = Rf_nrows(cor);
  const std::int32_t code = Rf_asInteger(rule);
  const int wanted = Rf_asInteger(threads);
  const unsigned workers = wanted > 0 ? static_cast<unsigned>(wanted) : usable_cores();
  const std::size_t count = cells(n);
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, n, n));
  // The float copy of cor and the float adj share the result's 8 bytes per
  // cell; they are not allowed to overlap, and they do not.
  auto* cor_f = reinterpret_cast<float*>(REAL(result));
  float* adj_f = cor_f + count;
  to_floats(cor, count, cor_f);
  std::memcpy(adj_f, cor_f, count * sizeof(float));
  for (std::int32_t i = 0; i < n; ++i) adj_f[static_cast<std::size_t>(i) * (n + 1)] = 0.0f;
  if (!prune_on_threads(cor_f, adj_f, n, INTEGER(nodes), static_cast<std::size_t>(XLENGTH(nodes)),
                        code, workers)) {
    UNPROTECT(1);
    Rf_error("prune() was interrupted");
  }
  widen_upper_half(REAL(result), count);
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

// local_clustering(adj): list(cc, sumw, degree), one entry per node.
SEXP velk_r_local_clustering(SEXP adj) {
  const std::int32_t n = Rf_nrows(adj);
  const char* names[] = {"cc", "sumw", "degree"};
  SEXP out = PROTECT(new_list(names, 3));
  SEXP copy = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(cells(n) * sizeof(float))));
  auto* adj_f = reinterpret_cast<float*>(RAW(copy));
  to_floats(adj, cells(n), adj_f);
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
SEXP velk_r_cores(void) { return Rf_ScalarInteger(static_cast<int>(usable_cores())); }

// The boundaries of the chunks prune(cor, nodes = nodes, threads = threads)
// cuts its list into for a matrix of order n, 0-based (for the tests).
SEXP velk_r_thread_chunks(SEXP n, SEXP nodes, SEXP threads) {
  const std::int32_t order = Rf_asInteger(n);
  const auto wanted = static_cast<unsigned>(Rf_asInteger(threads));
  const auto nx = static_cast<std::size_t>(XLENGTH(nodes));
  // At most nx + 1 boundaries, since no chunk is empty; allocated before the
  // cut's vector exists, and cut to length after it is gone.
  SEXP all = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(nx + 1)));
  std::size_t count = 0;
  bool cut = false;
  try {
    const std::vector<std::size_t> bounds = cut_for_threads(order, INTEGER(nodes), nx, wanted);
    count = bounds.size();
    if (count <= nx + 1) {
      for (std::size_t b = 0; b < count; ++b) REAL(all)[b] = static_cast<double>(bounds[b]);
    }
    cut = true;
  } catch (...) {
  }
  if (!cut) {
    UNPROTECT(1);
    Rf_error("not enough memory for the chunks");
  }
  if (count == 0 || count > nx + 1) {
    UNPROTECT(1);
    Rf_error("the cut has %.0f boundaries for %.0f entries: some chunk is empty",
             static_cast<double>(count), static_cast<double>(nx));
  }
  SEXP out = Rf_lengthgets(all, static_cast<R_xlen_t>(count));
  UNPROTECT(1);
  return out;
}

extern "C" SEXP velk_r_significance(SEXP cor, SEXP observations);
extern "C" SEXP velk_r_fdr(SEXP cor, SEXP adj, SEXP observations, SEXP level);

static const R_CallMethodDef call_methods[] = {
    {"velk_r_tolerance", reinterpret_cast<DL_FUNC>(&velk_r_tolerance), 4},
    {"velk_r_prune", reinterpret_cast<DL_FUNC>(&velk_r_prune), 4},
    {"velk_r_edge_list", reinterpret_cast<DL_FUNC>(&velk_r_edge_list), 2},
    {"velk_r_local_clustering", reinterpret_cast<DL_FUNC>(&velk_r_local_clustering), 1},
    {"velk_r_rule_codes", reinterpret_cast<DL_FUNC>(&velk_r_rule_codes), 0},
    {"velk_r_cores", reinterpret_cast<DL_FUNC>(&velk_r_cores), 0},
    {"velk_r_thread_chunks", reinterpret_cast<DL_FUNC>(&velk_r_thread_chunks), 3},
    {"velk_r_significance", reinterpret_cast<DL_FUNC>(&velk_r_significance), 2},
    {"velk_r_fdr", reinterpret_cast<DL_FUNC>(&velk_r_fdr), 4},
    {nullptr, nullptr, 0}};

void attribute_visible R_init_velk(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}

}  // extern "C"
