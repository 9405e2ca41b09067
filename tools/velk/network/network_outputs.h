// What the tool writes about a pruned network: edge list, node table, matrix.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "blocked_prune.h"
#include "matrix_buffer.h"
#include "output_file.h"
#include "upper_rows.h"

namespace velk::cli {

// Appends the shortest decimal form of v that reads back to the same value
// (integers as they are); NaN is written "NaN" and infinities "inf" / "-inf",
// which R, pandas, networkx and igraph all read.
template <class T>
void append_number(std::string& line, T v) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(v)) {
      line += "NaN";
      return;
    }
  }
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  line.append(buf, result.ptr);
}

// Links of a symmetric matrix: non-zero cells above the diagonal (NaN
// included), counted by bands of rows on `threads` threads.
std::uint64_t count_links(const MatrixBuffer& m, unsigned threads = 1);

// How write_edges cuts its work. The defaults suit every matrix; tests take
// small ones to reach the bands' edges with small matrices.
struct EdgeListBlocks {
  std::uint64_t band_cells = host::kBandCells;  // see host::row_bands
  // How often a band's text is counted against the budget (after the row
  // that brings it this much further) and, for the band whose turn it is,
  // written.
  std::size_t part_bytes = std::size_t{64} << 10;
  // The texts held at once, or 0 for text_scale times an eighth of the
  // matrix, between text_scale x 1 MB and text_scale x 32 MB, raised to
  // 4 MB per thread where an eighth of the matrix allows: a band's thread
  // waits while they exceed it, unless its band is the next to be written.
  std::size_t text_bytes = 0;
  // For outputs whose text per link is longer than the edge list's, so that
  // as many bands are in flight (see kGraphmlTextScale).
  std::size_t text_scale = 1;
};

// Appends the text of row i's links to `text`: `cells` holds adj's cells
// (i, i + 1), ..., (i, n - 1) and `link` numbers the row's first link (the
// links before it in edge-list order, when write_link_rows numbers them);
// the formatter advances it by the links it writes.
using LinkRowFormatter =
    std::function<void(std::string& text, std::int64_t i, const float* cells, std::uint64_t& link)>;

// The text of adj's links, row by row in edge-list order, formatted on
// `threads` threads and written to `out` in order: adj is read by bands of
// rows (host::row_bands), each band formatted by one thread into a text of
// its own, and the texts are written band after band, so the bytes are the
// same for every thread count. With numbered_links, each band first counts
// its links so that `link` runs on across bands, and adj must hold that many
// links (a std::logic_error otherwise, before anything is written). Holds
// edge_list_buffer_bytes(n, threads) besides adj; a failed allocation is an
// InputError naming `what` ("the edge list").
void write_link_rows(const MatrixBuffer& adj, OutputFile& out, unsigned threads,
                     std::optional<std::uint64_t> numbered_links,
                     const LinkRowFormatter& format_row, std::string_view what,
                     const EdgeListBlocks& blocks = {});

// The TSV edge list of the links of adj (header source, target, correlation),
// one line per non-zero cell above the diagonal in getedgelist_'s order:
// (1,2), (1,3), ..., (2,3), ... Values are written in the shortest
// form that reads back to the same float. A name that holds a double quote
// is written quoted, as RFC 4180 does ("a""b"), here and in the node table.
// With p-values and q-values (one per link, in the same order), columns
// p_value and q_value follow correlation, in the shortest form that reads
// back to the same double.
//
// adj is read by bands of rows (host::row_bands), each formatted on one of
// `threads` threads into a text of its own and written in order: the bytes
// are the same for every thread count. Besides adj it holds
// edge_list_buffer_bytes(n, threads), never an array of all pairs.
void write_edges(const MatrixBuffer& adj, const std::vector<std::string>& names, OutputFile& out,
                 const std::vector<double>* p_values = nullptr,
                 const std::vector<double>* q_values = nullptr, unsigned threads = 1,
                 const EdgeListBlocks& blocks = {});

// The p- and q-value of link (i, j), i < j, found as the edge list is
// written; called from write_edges' threads at once.
using LinkValues = std::function<void(std::size_t i, std::size_t j, double& p, double& q)>;

// The same edge list, with p_value and q_value columns from `values`.
void write_edges(const MatrixBuffer& adj, const std::vector<std::string>& names, OutputFile& out,
                 const LinkValues& values, unsigned threads = 1, const EdgeListBlocks& blocks = {});

// Appends the text of row i's kept links (to[e0 .. e1 - 1]) to `text`.
using KeptRowFormatter =
    std::function<void(std::string& text, std::int64_t i, std::uint64_t e0, std::uint64_t e1)>;

// The text of the kept network's links, row by row in edge-list order,
// formatted on `threads` threads in runs of whole rows of about 8,192 links
// and written to `out` in order: the same bytes for every thread count.
// Holds the text of about 2 x 8,192 links per thread.
void write_kept_rows(const host::KeptNetwork& kept, OutputFile& out, unsigned threads,
                     const KeptRowFormatter& format_row);

// write_edges' bytes for the kept network of a pruning by blocks: the same
// header and lines, in the same order, with the same numbers (p_values and
// q_values: one per kept link, in the lists' order), formatted by
// write_kept_rows.
void write_kept_edges(const host::KeptNetwork& kept, const std::vector<std::string>& names,
                      OutputFile& out, unsigned threads = 1,
                      const std::vector<double>* p_values = nullptr,
                      const std::vector<double>* q_values = nullptr);

// What write_edges holds besides the matrix (order n) on `threads` threads:
// each thread's band of floats (a band has fewer than 2^16 + n cells, or 16
// rows), the texts' budget and, per thread, four times a part: 88 MB at n =
// 22,283 on 15 threads; with a text_scale (GraphML's), what write_link_rows
// holds with that scale.
std::uint64_t edge_list_buffer_bytes(std::int64_t n, unsigned threads, std::size_t text_scale = 1);

enum class ClusteringWeights { kBinary, kWeighted };

struct NodeStats {
  std::vector<std::int32_t> degree;
  std::vector<float> sumw;
  std::vector<float> cc;
};

// What localcc_ gives on the pruned network adj (zero diagonal), bit for bit,
// computed by the host engine on up to `threads` threads: on the 0/1 pattern
// of its links (from their flag bits, without a 0/1 matrix) or on the pruned
// correlations themselves. A node with fewer than two neighbours gets sumw 0
// and cc NaN (0/0). Scratch: n^2 / 4 bytes (binary), n^2 / 8 + 128 n bytes
// (weighted).
NodeStats node_stats(const MatrixBuffer& adj, ClusteringWeights weights, unsigned threads);

// node_stats' bits for the kept network of a pruning by blocks.
NodeStats kept_node_stats(const host::KeptNetwork& kept, ClusteringWeights weights,
                          unsigned threads);

// The TSV node table: name, degree, sumw, cc, then is_regulator (0 or 1) when
// `regulator` is given, module (its number, 0 for none) when `module` is
// given and label ("" for none) when `label` is given. degree is the number of the
// variable's neighbours (surviving links); sumw the sum of the matrix that
// localcc_ summarised over all ordered pairs (u, v) of those neighbours:
// twice the number of links among them on the 0/1 pattern, twice the sum of
// their pruned correlations with weighted clustering; cc = sumw / (degree
// (degree - 1)), so on the 0/1 pattern the fraction of linked neighbour pairs.
void write_nodes(const std::vector<std::string>& names, const NodeStats& stats, OutputFile& out,
                 const std::vector<char>* regulator = nullptr,
                 const std::vector<std::int32_t>* module = nullptr,
                 const std::vector<std::string>* label = nullptr);

// The matrix as a NumPy .npy file: float32, Fortran (column-major) order.
void write_npy(const MatrixBuffer& m, OutputFile& out);

}  // namespace velk::cli
