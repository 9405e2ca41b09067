// Pruning without the n x n matrices: the links are decided by pairs of
// blocks of variables from the correlation rows of the two blocks alone, and
// the kept network is gathered as sorted lists.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "prune_engine.h"
#include "threads.h"

namespace velk::host {

// The kept network of a pruning: for node i (from 1), its links to higher
// nodes j are to[offsets[i - 1] .. offsets[i] - 1], j ascending, with
// weight the correlation (the cell adj(i, j) a full pruning leaves). Nodes
// are read in getedgelist_'s order: (1, 2), (1, 3), ..., (2, 3), ...
struct KeptNetwork {
  std::int64_t n = 0;
  std::vector<std::uint64_t> offsets;  // n + 1 entries, offsets[0] = 0
  std::vector<std::int32_t> to;
  std::vector<float> weight;
  std::uint64_t links_before = 0;  // pairs whose correlation is not zero (NaN included)
  std::uint64_t spilled = 0;       // links that waited in a temporary file while pruning
  std::uint64_t links() const noexcept { return to.size(); }
};

// Fills rows[(z - 1) + (a - first) * n] with the correlation of node a and
// node z, for first <= a < first + count and 1 <= z <= n, with the bits of
// the full matrix's cell (the matrix is symmetric); the cell (a, a) may hold
// anything. Called on the calling thread (it may run threads of its own).
using CorrelationRowsFn = std::function<void(std::int64_t first, std::int64_t count, float* rows)>;

// Block sizes are whole rows of link blocks.
inline constexpr std::int64_t kBlockGrain = 64;

// The bytes prune_by_blocks holds for order n, blocks of `block` variables
// and `threads` threads, the kept network aside: the rows of two blocks
// (8 block n), the removal flags of a block pair (about block^2) and each
// thread's scratch (256 n).
std::uint64_t blocked_bytes(std::int64_t n, std::int64_t block, unsigned threads) noexcept;

// The largest block size (a multiple of kBlockGrain, no larger than n
// rounded up to one) whose blocked_bytes stay within `bytes`; kBlockGrain
// when none does.
std::int64_t block_for_budget(std::int64_t n, unsigned threads, std::uint64_t bytes) noexcept;

// The part (of `parts`) that decides each X block (rows 1 + q block ..
// of blocks of `block` variables, rounded as prune_by_blocks rounds it):
// the blocks taken costliest first (the links of X x Y for every Y >= X,
// and the rows correlated for them), each given to the part with the least
// work so far, the lowest on a tie. The same deal on every process.
std::vector<std::uint32_t> block_deal(std::int64_t n, std::int64_t block, std::uint32_t parts);

// Prunes the correlations of n variables as prune_matrix does (velk_ over
// the full list, the same links kept, bit for bit), never holding more than
// two blocks of rows: blocks X = 1 + q block .. of `block` variables (a
// multiple of kBlockGrain; others are rounded up), for each X the rows of
// X, then for each Y >= X the rows of Y, and the links of X x Y decided on
// up to `threads` threads. Neighbouring pairs share rows: the Y blocks of
// an X are taken ascending or descending so that the first reuses the last
// Y rows correlated, and X + 1 after a descending X (which ends with its
// pair with X + 1) reuses those, which with every X block leaves about
// n / b fewer row blocks correlated than one X and one Y per pair. Fills `kept` with every link
// left that is not zero (NaN is a link), and counts the links before pruning. Progress is reported
// after each block pair, in triplets; a stop leaves `kept` unspecified. The same bits for every
// block size and thread count. Throws std::bad_alloc when its buffers cannot be allocated. With a
// share of parts > 1 only the X blocks block_deal gives to share.part are decided (and their links
// before pruning counted); the rows of the others are left without links, and every part's rows
// together are the whole kept network. While the rows are held, the kept links (those gathered and
// the current X block's) take at most about `links_bytes`: beyond it, the oldest wait in a
// temporary file (in TMPDIR, else /tmp; a std::runtime_error when it cannot be written) and are
// read back once the rows are released. The X block's own links (8 bytes each) always stay.
PruneStatus prune_by_blocks(const detail::PruneKernels& kernels, std::int32_t n, std::int32_t rule,
                            std::int64_t block, unsigned threads, const CorrelationRowsFn& rows,
                            const ProgressFn& progress, PruneFacts& facts, KeptNetwork& kept,
                            WorkShare share = {}, std::uint64_t links_bytes = UINT64_MAX);

// prune_by_blocks with the kernels velk_ runs in this process.
PruneStatus prune_by_blocks(std::int32_t n, std::int32_t rule, std::int64_t block, unsigned threads,
                            const CorrelationRowsFn& rows, const ProgressFn& progress,
                            PruneFacts& facts, KeptNetwork& kept, WorkShare share = {},
                            std::uint64_t links_bytes = UINT64_MAX);

// Removes from the kept network every link l with keep[l] == 0 (one entry
// per link, in the lists' order), keeping the others' order.
void keep_links(KeptNetwork& kept, const std::vector<char>& keep);

// degree, sumw and cc of every node of the kept network (0-based arrays of
// n), with the bits node_statistics gives on the pruned matrix (localcc_'s):
// weighted sums the weights, otherwise the 0/1 pattern. sumw of a node with
// fewer than two neighbours stays as passed. Extra memory: the symmetric
// lists, 8 bytes per link each way, and n bytes per thread with weights,
// the flag matrix (n^2 / 8 bytes) without.
void kept_node_statistics(const KeptNetwork& kept, bool weighted, unsigned threads, float* cc,
                          float* sumw, std::int32_t* degree);

}  // namespace velk::host
