/* The host engine: what VELK's own front ends (the velk tool, velk-mpi, the
 * Python and R packages) share beyond the library's four routines.
 *
 * Programs that only need the routines use velk.h alone. This engine starts
 * threads, so that a front end prunes a whole matrix on many cores with one
 * call, sees its progress and can stop it; it reads no files and prints
 * nothing. Every routine is thread-safe and keeps no state between calls.
 *
 * Matrices are those of velk.h: n x n 32-bit floats, column by column. */
#ifndef VELK_HOST_H
#define VELK_HOST_H

#include <stdint.h>

#ifdef __cplusplus
#define VELK_HOST_NOEXCEPT noexcept
extern "C" {
#else
#define VELK_HOST_NOEXCEPT
#endif

/* Status of an engine call. */
#define VELK_HOST_OK 0      /* done */
#define VELK_HOST_STOPPED 1 /* the progress callback asked to stop; adj is partly pruned */
#define VELK_HOST_INVALID 2 /* an argument is out of its range; nothing was written */
#define VELK_HOST_NO_MEMORY \
  3 /* the engine's bookkeeping could not be allocated; nothing was written */
#define VELK_HOST_UNAVAILABLE 4 /* this build lacks what the call needs; nothing was written */

/* The most threads a call takes. */
#define VELK_HOST_MAX_THREADS 4096

/* Progress of a call: `done` of `total` units of work (triplets), called on
 * the calling thread about ten times a second while the call runs, and once
 * with done == total at its end. A non-zero return stops the call: the
 * threads finish the work units they hold (a few milliseconds each) and the
 * call returns VELK_HOST_STOPPED. */
typedef int (*velk_host_progress)(void* context, uint64_t done, uint64_t total);

/* What a pruning call did. */
typedef struct velk_host_prune_facts {
  uint64_t triplets;        /* triplets of the matrix: n(n-1)(n-2)/6 */
  uint32_t threads_asked;   /* threads the call wanted (at most one per work unit) */
  uint32_t threads_started; /* threads that ran, the calling thread included */
  int32_t thread_error;     /* errno of the first thread that could not start, or 0 */
  int32_t linkwise;         /* 1: links decided one by one, 0: triplet by triplet */
} velk_host_prune_facts;

/* Prunes adj as velk_(cor, adj, &n, list, &count, &rule) does with the list
 * of every first node 1 .. n - 2, on `threads` threads (1 to
 * VELK_HOST_MAX_THREADS) that the call starts and joins; the calling thread
 * takes part. adj must not overlap cor. The result is the same bits for
 * every thread count.
 *
 * Each work unit owns a block of links and decides each of them against all
 * its third nodes until one condemns it, so no link is tried twice and each
 * cell of adj is written by the unit that owns it only; units are handed out
 * to the threads as they free up, the largest first. Where a sample of the
 * links shows that few of them are removed, the triplets are decided three
 * links at a time instead, in pieces of the list of equal triplet count.
 *
 * When a thread cannot start, the call goes on with those that did (at
 * least the calling thread) and says so in *facts. progress may be NULL;
 * facts may be NULL. Returns a VELK_HOST_ status. */
int velk_host_prune(const float* cor, float* adj, int32_t n, int32_t rule, uint32_t threads,
                    velk_host_progress progress, void* context,
                    velk_host_prune_facts* facts) VELK_HOST_NOEXCEPT;

/* Prunes adj as velk_(cor, adj, &n, xlist, &nx, &rule) does, on `threads`
 * threads: the list 1 .. n - 2 as velk_host_prune does, any other list cut
 * into contiguous pieces of (nearly) equal triplet count, one per thread
 * over the first 90 % of its triplets and one per two threads over the rest,
 * that the threads take in order. Progress, stop and *facts as for
 * velk_host_prune (facts->triplets counts the list's triplets). */
int velk_host_prune_list(const float* cor, float* adj, int32_t n, const int32_t* xlist, int32_t nx,
                         int32_t rule, uint32_t threads, velk_host_progress progress, void* context,
                         velk_host_prune_facts* facts) VELK_HOST_NOEXCEPT;

/* Two-sided p-values of the correlations cor[0 .. count - 1] over m
 * observations (m >= 3): the t test with m - 2 degrees of freedom, in double
 * (Boost.Math's Student t distribution); |r| >= 1 gives 0, NaN gives NaN. */
void velk_host_significance_p(const float* cor, int64_t count, int64_t m,
                              double* p) VELK_HOST_NOEXCEPT;

/* Benjamini-Hochberg q-values over all pairs of the n x n column-major
 * matrix cor (its cells above the diagonal) of the `count` values |r| in
 * abs_r, each the |r| of one of the pairs; with 0 < level < 1 only q-values
 * at most the level are exact (larger ones may be NaN), and *threshold is the
 * smallest |r| of a pair with q <= level, *within the number of such pairs.
 * Returns VELK_HOST_OK, or VELK_HOST_NO_MEMORY (nothing written). */
int velk_host_significance_q(const float* cor, int64_t n, int64_t m, const double* abs_r,
                             int64_t count, double level, double* q, double* threshold,
                             uint64_t* within) VELK_HOST_NOEXCEPT;

/* The --fdr filter of a pruned network: zeroes both cells of every link of
 * adj (the non-zero cells above the diagonal) whose Benjamini-Hochberg
 * q-value over all pairs of cor exceeds level (0 < level <= 1), with m >= 3
 * observations behind the correlations; the passes over the pairs run on
 * `threads` threads. Sets *threshold, *within as velk_host_significance_q
 * does and *removed to the links removed. Returns VELK_HOST_OK,
 * VELK_HOST_INVALID or VELK_HOST_NO_MEMORY (adj unchanged). */
int velk_host_fdr_filter(const float* cor, float* adj, int32_t n, int64_t m, double level,
                         uint32_t threads, double* threshold, uint64_t* within,
                         uint64_t* removed) VELK_HOST_NOEXCEPT;

/* The selection of a pruned network, as `velk prune --select auto` makes it:
 * every link of adj (its non-zero cells above the diagonal) is tested at
 * first order (its smallest partial correlation given one third node of
 * cor, Fisher's z on m - 4 degrees of freedom, and its correlation on m - 3;
 * the larger p-value counts), and both cells of the links whose
 * p-value exceeds a cut over all n (n - 1) / 2 pairs (those that are
 * not links counting as not discovered) are zeroed: Benjamini-Hochberg's
 * at level (0 < level <= 1), or with level 0 the cut of the largest
 * estimated F1, each test at 0.05; m >= 5 observations. With grow != 0 the pairs
 * that close a triangle of kept links are tested too, and those kept get
 * their cells from cor (pass 0 after a filter such as fdr, whose removed
 * links must stay out). Last, a kept link that two (m >= 6) or three
 * (m >= 7) of its strongest third nodes explain at the level is zeroed. The tests run on
 * `threads` threads; the result is the same for every count. Sets *tested
 * (links and added pairs) and *kept. Returns VELK_HOST_OK,
 * VELK_HOST_INVALID or VELK_HOST_NO_MEMORY (adj unchanged). */
int velk_host_select(const float* cor, float* adj, int32_t n, int64_t m, double level, int32_t grow,
                     uint32_t threads, uint64_t* tested, uint64_t* kept) VELK_HOST_NOEXCEPT;

/* Keeps each node's k strongest links of adj (by |value|, ties to the other
 * end of lower number; a link stays when it is among the k of either end)
 * and zeroes both cells of the others; k >= 1. Sets *kept. Returns
 * VELK_HOST_OK, VELK_HOST_INVALID or VELK_HOST_NO_MEMORY (adj unchanged). */
int velk_host_top_k(float* adj, int32_t n, int64_t k, uint64_t* kept) VELK_HOST_NOEXCEPT;

/* Node statistics of the network adj (n x n), as localcc_(adj, &n, cc, sumw,
 * degree) gives them, bit for bit, on `threads` threads (1 to
 * VELK_HOST_MAX_THREADS): degree[x] neighbours, sumw[x] the sum over the
 * ordered pairs of its neighbours, cc[x] = sumw[x] / (degree[x] (degree[x] -
 * 1)), for x = 0 .. n - 1. weighted = 0: on the 0/1 pattern of adj (cells
 * != 0, NaN included), with the results localcc_ gives on that 0/1 matrix;
 * non-zero: on adj itself. sumw[x] of a node with fewer than two neighbours
 * stays as passed. Scratch: n^2 / 8 bytes of flags, twice that with
 * weighted = 0, and 128 n bytes with weights. n <= 0 writes nothing. When
 * a thread cannot start, the call goes on with those that did. Returns a
 * VELK_HOST_ status. */
int velk_host_node_statistics(const float* adj, int32_t n, int32_t weighted, uint32_t threads,
                              float* cc, float* sumw, int32_t* degree) VELK_HOST_NOEXCEPT;

/* The modules of the network adj (n x n): groups of variables more densely
 * linked among themselves than with the rest, by the Leiden algorithm
 * maximising modularity at `resolution` (> 0; 1 is the classic modularity,
 * larger gives smaller modules) on the links' |value| (non-zero, non-NaN
 * cells above the diagonal). module[v] (v = 0 .. n - 1) is the variable's
 * module, 1 .. *count numbered by size (largest first), or 0 for a variable
 * alone in its module (every variable without a link). The same adj, seed and
 * resolution give the same modules on every call; the call runs on the
 * calling thread and must not run in two threads at once. *modularity (may
 * be NULL) gets the partition's modularity. Returns VELK_HOST_OK,
 * VELK_HOST_INVALID, VELK_HOST_NO_MEMORY, or VELK_HOST_UNAVAILABLE in a build
 * without igraph. */
int velk_host_modules(const float* adj, int32_t n, double resolution, uint64_t seed,
                      int32_t* module, int32_t* count, double* modularity) VELK_HOST_NOEXCEPT;

/* Cores this process may run on (its CPU affinity), at least 1. */
uint32_t velk_host_usable_cores(void) VELK_HOST_NOEXCEPT;

/* The name of the pruning kernels this process runs ("avx2", "portable"):
 * the best of those compiled in that the processor and the system support. */
const char* velk_host_kernel(void) VELK_HOST_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VELK_HOST_H */
