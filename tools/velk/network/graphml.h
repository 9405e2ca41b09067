// The filtered network as GraphML, for networkx, igraph and Cytoscape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link_filters.h"
#include "matrix_buffer.h"
#include "network_outputs.h"
#include "output_file.h"

namespace velk::cli {

// The multiple of the edge list's text budget that GraphML takes: an edge's
// text is about three times an edge-list line, and with the edge list's
// budget the threads of bench_outputs waited on it beyond two threads.
constexpr std::size_t kGraphmlTextScale = 4;

// Writes the links of adj (non-zero cells above the diagonal, in edge-list
// order) as an undirected GraphML graph. Nodes come in input order, each with
// its variable name as its id (so that networkx and igraph name nodes by it)
// and attributes name, degree, sumw and cc (from `stats`), and is_regulator
// when `regulator` is not empty; edges carry the signed correlation, its
// absolute value as weight (the positive weight that community detection
// and shortest paths expect), and p_value and q_value when `significance` is
// given (one per link, in the same order). Nodes also carry `module` (0 for
// none) and `label` when those are given (one per name). Names are escaped as
// XML needs (&amp; &lt; &gt; &quot; &apos;). Numbers are in their shortest
// round-trip form, NaN as "NaN".
//
// The edges are formatted on `threads` threads, band by band of rows, and
// written in order as write_link_rows writes them: the bytes are the same for
// every thread count. Besides adj it holds
// edge_list_buffer_bytes(n, threads, kGraphmlTextScale).
void write_graphml(const MatrixBuffer& adj, const std::vector<std::string>& names,
                   const NodeStats& stats, const std::vector<char>& regulator,
                   const LinkSignificance* significance, OutputFile& out, unsigned threads = 1,
                   const EdgeListBlocks& blocks = {},
                   const std::vector<std::int32_t>* module = nullptr,
                   const std::vector<std::string>* label = nullptr);

// write_graphml's bytes for the kept network of a pruning by blocks, the
// edges formatted on `threads` threads as write_kept_edges formats its lines
// (the same bytes for every count); `significance` holds one p- and q-value
// per kept link, in the lists' order.
void write_kept_graphml(const host::KeptNetwork& kept, const std::vector<std::string>& names,
                        const NodeStats& stats, const std::vector<char>& regulator,
                        const LinkSignificance* significance, OutputFile& out, unsigned threads = 1,
                        const std::vector<std::int32_t>* module = nullptr,
                        const std::vector<std::string>* label = nullptr);

}  // namespace velk::cli
