/*
 * velk.h: public interface of the VELK library.
 *
 * VELK prunes and summarises networks built from correlation matrices. The
 * library exports four routines with C linkage. Every argument, scalars
 * included, is passed by address, so the routines can be called directly from
 * C, C++, Fortran (default calling convention), R's .C and Python's ctypes.
 *
 * Conventions shared by all routines
 * ----------------------------------
 * - Square matrix: n x n 32-bit IEEE reals stored column by column (column
 *   major). Rows and columns are numbered from 1; cell (i, j), row i and column
 *   j, is element (j - 1) * n + (i - 1) counted from 0. The matrix is passed as
 *   the address of cell (1, 1). Offsets are computed in 64 bits, so any order
 *   whose matrix fits in memory works (n >= 46341 included).
 * - Order n: a 32-bit signed integer; n <= 0 means an empty matrix.
 * - Node number: a 32-bit signed integer from 1 to n.
 * - Tolerance rule: VELK_RULE_MEAN (1), VELK_RULE_MIN (2) or VELK_RULE_MAX
 *   (3): the mean, minimum or maximum of a triplet's three ratios; any other
 *   code gives a NaN tolerance.
 * - No routine validates its input or reports failure: there are no status
 *   codes, messages or exceptions. Divisions by zero and square roots of
 *   negative numbers give +-inf or NaN silently, as described per routine.
 * - Floating-point environment: every routine computes in the default
 *   environment (round to nearest, no flush-to-zero, all exceptions masked)
 *   whatever the caller has set, raises no floating-point trap, and restores
 *   the caller's modes and exception flags before it returns.
 * - The library keeps no state, starts no threads, reads no files and prints
 *   nothing. Calls that write different arrays may run concurrently, and so
 *   may velk_ calls that share one adj (see velk_).
 */
#ifndef VELK_H
#define VELK_H

#include <stdint.h>

/* Tolerance rule codes (the int32 toltype argument). */
#define VELK_RULE_MEAN 1
#define VELK_RULE_MIN 2
#define VELK_RULE_MAX 3

/* Used by the declarations below only, and undefined at the end. */
#ifdef __cplusplus
#define VELK_NOEXCEPT noexcept
extern "C" {
#else
#define VELK_NOEXCEPT
#endif

/*
 * tolerance_: tolerance of one triplet of nodes x, y, z.
 *
 *   rxy, rxz, ryz  in   correlations of x with y, x with z, y with z (float);
 *                       no range is enforced. The order matters.
 *   toltype        in   tolerance rule (int32): VELK_RULE_MEAN, VELK_RULE_MIN
 *                       or VELK_RULE_MAX.
 *   returns             the tolerance (float).
 *
 * For each link the first-order partial correlation given the third node is
 *   pxy = (rxy - rxz*ryz) / sqrt((1 - rxz^2) * (1 - ryz^2))   (and likewise),
 * and its ratio to the direct correlation is qxy = |pxy / rxy|. All three
 * ratios are formed, then combined: VELK_RULE_MEAN gives
 * ((qxy + qxz) + qyz) / 3, VELK_RULE_MIN the minimum and VELK_RULE_MAX the
 * maximum, where a NaN ratio is passed over (the result is NaN only when all
 * three ratios are NaN). Any other rule code returns the quiet NaN with bit
 * pattern 0x7FC00000.
 *
 * Arithmetic is carried in double and rounded to float once, at the end.
 * Degenerate input: a zero correlation makes its ratio +inf (NaN when the
 * partial correlation's numerator is zero too); |r| = 1 makes the partial
 * correlations that divide by sqrt(1 - r^2) infinite (NaN for a zero
 * numerator); |r| > 1 can make a square root, hence a ratio, NaN. The mean is
 * NaN as soon as one ratio is NaN.
 *
 * Pure function: thread-safe, O(1).
 */
float tolerance_(const float* rxy, const float* rxz, const float* ryz,
                 const int32_t* toltype) VELK_NOEXCEPT;

/*
 * Number of list entries velk_ takes together. A host that cuts a list into
 * pieces (for threads or processes) gets the full speed when every piece but
 * the last is a multiple of this many contiguous entries.
 */
#define VELK_LIST_PIECE 32

/*
 * velk_: prune a correlation network by triplets.
 *
 *   cor      in   square matrix of order n (float). Only cells above the
 *                 diagonal (row < column) are read; the diagonal and the cells
 *                 below it are never read and may hold anything.
 *   adj      out  square matrix of order n (float), written only, never read.
 *                 Removing the link i-j stores +0.0f into cells (i, j) and
 *                 (j, i); every other cell keeps the caller's value.
 *   n        in   order (int32).
 *   xlist    in   nx node numbers (int32), in any order; each names the
 *                 smallest node x of the triplets to visit. Entries below 1
 *                 name no node and are skipped; entries n - 1 or above visit
 *                 no triplet. Repeated entries change nothing.
 *   nx       in   number of entries in xlist (int32); nx <= 0 is an empty list.
 *   toltype  in   tolerance rule (int32), as for tolerance_.
 *
 * For every listed x and every y, z with x < y < z <= n, let a = cor(x, y),
 * b = cor(x, z), c = cor(y, z) and t = tolerance_(a, b, c, toltype). The link
 * x-y is removed when |a| < |b*t| and |a| < |c*t|; x-z when |b| < |a*t| and
 * |b| < |c*t|; y-z when |c| < |a*t| and |c| < |b*t|. The comparisons are
 * strict and exact (the products of two floats are formed without rounding);
 * a comparison involving NaN is false, so a NaN tolerance or correlation
 * removes nothing. Any other rule code therefore removes nothing.
 *
 * Because adj is only written, and only with zeros, the result does not depend
 * on the order of the list: calls over disjoint pieces of a list give the same
 * adj as one call over the whole list. cor and adj must not overlap.
 *
 * Numerical contract: the decisions are exactly those of the definition above,
 * with t the float that tolerance_ returns, on every input and on every
 * processor, and every build of the library gives bit-identical adj. (The
 * README describes how the fast paths reach this.)
 *
 * Shared adj: calls over any lists may run on several threads at the same
 * time with one shared adj (and the same cor); the result is that of one
 * call over the union of the lists, bit for bit. The only writes are +0.0f
 * stores (relaxed atomic stores) and adj is never read, so such calls do not
 * race. A host can thus use every core on one
 * pair of n x n matrices, giving each thread a piece of the list 1 .. n - 2.
 * Calls writing different adj matrices may of course run concurrently too.
 *
 * Memory: no allocation; the call uses at most 256 KiB of stack, so it runs
 * on threads with small stacks (tested with 512 KiB).
 * Time: an entry x visits (n - x)(n - x - 1)/2 triplets; the list 1..n-2
 * visits all n(n - 1)(n - 2)/6, O(n^3). A link is removed as soon as one
 * triplet condemns it, so when a sample of the call's links shows that most
 * fall early, velk_ decides link by link, trying each link's third nodes
 * until one condemns it; only the links that survive cost all their
 * triplets. Otherwise (few links removed, short lists) it evaluates each
 * triplet once for its three links, taking the list in pieces of
 * VELK_LIST_PIECE entries, each sorted and freed of repeats.
 * A call knows nothing of the others: a link whose third nodes lie in the
 * entries of several calls is tried again in each, so the more pieces a list
 * is cut into, the more link evaluations in all. Hosts that cut a list for
 * threads therefore do best with few, long, contiguous pieces taken in list
 * order (the early pieces try the most links): one piece per thread over the
 * first 90 % of the triplets and one per two threads over the rest. One call
 * over the whole list is the fastest use of one core. (Measured figures: the
 * README, under "Exact and fast" and the pieces of a list.)
 */
void velk_(const float* cor, float* adj, const int32_t* n, const int32_t* xlist, const int32_t* nx,
           const int32_t* toltype) VELK_NOEXCEPT;

/*
 * getedgelist_: flatten the upper triangle of a square matrix into a list.
 *
 *   cor     in   square matrix of order n (float); only cells above the
 *                diagonal are read.
 *   n       in   order (int32).
 *   from    out  int32 array of at least n(n - 1)/2 node numbers.
 *   to      out  int32 array of at least n(n - 1)/2 node numbers.
 *   weight  out  float array of at least n(n - 1)/2 values.
 *
 * Entry p (from 1) is (from(p), to(p), weight(p)) = (i, j, cor(i, j)) for the
 * pairs i < j taken row by row: (1,2), (1,3), ..., (1,n), (2,3), ..., (n-1,n).
 * Every value is copied without a test (zeros, negatives and NaN included).
 * Exactly n(n - 1)/2 entries are written; n <= 1 writes nothing, and elements
 * after the last entry are untouched. Positions are 64-bit. The three arrays
 * and cor must not overlap.
 *
 * Outputs larger than the caches are written with stores that bypass them, so
 * right after the call they are not cache-resident.
 *
 * Thread-safe for different output arrays. O(n^2) time; no allocation, an
 * 8 KiB buffer on the stack.
 */
void getedgelist_(const float* cor, const int32_t* n, int32_t* from, int32_t* to,
                  float* weight) VELK_NOEXCEPT;

/*
 * localcc_: per-node neighbour count, neighbour-value sum and local
 * clustering coefficient.
 *
 *   adj     in      square matrix of order n (float); any cell may be read.
 *   n       in      order (int32).
 *   cc      out     n floats: sumw(i) / (degree(i) * (degree(i) - 1)).
 *   sumw    in/out  n floats. For a node with more than one neighbour,
 *                   sumw(i) is overwritten with the sum of adj(u, v) over all
 *                   ordered pairs (u, v) of its neighbours, u = v included.
 *                   For a node with at most one neighbour the caller's value
 *                   is kept and used for cc(i).
 *   degree  out     n int32: number of neighbours of each node.
 *
 * Node j is a neighbour of node i when adj(i, j) != 0 or adj(j, i) != 0 (NaN
 * counts as non-zero); i is its own neighbour when adj(i, i) != 0. The divisor
 * is formed as a 64-bit integer and converted to float, so a node with 0 or 1
 * neighbours gets the IEEE quotient sumw(i) / 0: NaN for 0 or NaN, +-inf
 * otherwise. A NaN cell turns every sum it enters into NaN, stored as the
 * quiet NaN 0x7FC00000 whatever the NaNs it came from. Weights enter with
 * their sign.
 *
 * Order of the sum: the k^2 values are accumulated in double, in 16 lanes by
 * row: lane l (0..15) holds the running sum of the cells adj(b, a) with
 * (b - 1) mod 16 = l, taken with a ascending and, within a, b ascending,
 * starting from +0.0. The lanes are folded pairwise (lane l plus lane l + h,
 * for h = 8, 4, 2, 1) and the result is rounded once to float. Zero cells add
 * nothing and may be skipped. The result is the same, bit for bit, on every
 * processor and code path; it may differ in the last bits from a single
 * running sum.
 *
 * n <= 0 writes nothing. Scratch of about n^2/8 + 128 n bytes (the neighbour
 * flags as bits and 16 partial sums per node) is obtained once per call and
 * released before return; if it cannot be obtained, the same results are
 * computed with n int32 of scratch, or with none, more slowly.
 *
 * Thread-safe for different output arrays. O(n^2 + sum of degree(i)^2) time;
 * a symmetric 0/1 matrix is summed by counting bits, O(n^2 / 64) per node
 * with more than one neighbour at worst.
 */
void localcc_(const float* adj, const int32_t* n, float* cc, float* sumw,
              int32_t* degree) VELK_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#undef VELK_NOEXCEPT

#endif /* VELK_H */
