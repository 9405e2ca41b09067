// The filtered network as GraphML, for networkx, igraph and Cytoscape.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link_filters.h"
#include "matrix_buffer.h"
#include "network_outputs.h"
#include "output_file.h"

namespace velk::cli {

// Writes the links of adj (non-zero cells above the diagonal, in edge-list
// order) as an undirected GraphML graph, streamed line by line. Nodes are
// "n0", "n1", ... in input order, with attributes name, degree, sumw and cc
// (from `stats`) and is_regulator when `regulator` is not empty; edges carry
// correlation, and p_value and q_value when `significance` is given (one per
// link, in the same order). Numbers are in their shortest round-trip form,
// NaN as "NaN". Nodes also carry `module` (0 for none) and `label` when
// those are given (one per name).
void write_graphml(const MatrixBuffer& adj, const std::vector<std::string>& names,
                   const NodeStats& stats, const std::vector<char>& regulator,
                   const LinkSignificance* significance, OutputFile& out,
                   const std::vector<std::int32_t>* module = nullptr,
                   const std::vector<std::string>* label = nullptr);

}  // namespace velk::cli
