#include "network_outputs.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <new>

#include "errors.h"
#include "node_statistics.h"
#include "parallel.h"
#include "velk.h"

namespace velk::cli {
namespace {

// Appends a variable's name as a TSV field. A name that holds a double quote
// is quoted as RFC 4180 does ("a""b"): a reader that takes quotes (Python's
// csv module, R's read.delim, pandas) would otherwise begin a quoted field at
// a leading quote and read on across tabs and lines. Other names go as they
// are (the table reader refuses tabs and line breaks in names).
void append_name(std::string& line, const std::string& name) {
  if (name.find('"') == std::string::npos) {
    line += name;
    return;
  }
  line += '"';
  for (const char c : name) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

void append_int(std::string& line, std::int64_t v) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  line.append(buf, result.ptr);
}

}  // namespace

std::uint64_t count_links(const MatrixBuffer& m) {
  const auto n = static_cast<std::size_t>(m.order());
  std::uint64_t links = 0;
  for (std::size_t j = 1; j < n; ++j) {
    for (std::size_t i = 0; i < j; ++i) links += m.at(i, j) != 0.0f ? 1u : 0u;
  }
  return links;
}

void write_edges(const MatrixBuffer& adj, const std::vector<std::string>& names, OutputFile& out,
                 const std::vector<double>* p_values, const std::vector<double>* q_values) {
  const std::int32_t n = adj.order();
  out.write(std::string_view(p_values != nullptr ? "source\ttarget\tcorrelation\tp_value\tq_value\n"
                                                 : "source\ttarget\tcorrelation\n"));
  if (n < 2) return;
  const std::size_t pairs = static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1) / 2;
  std::vector<std::int32_t> from;
  std::vector<std::int32_t> to;
  std::vector<float> weight;
  try {
    from.resize(pairs);
    to.resize(pairs);
    weight.resize(pairs);
  } catch (const std::bad_alloc&) {
    throw InputError("not enough memory for the edge list of " + std::to_string(pairs) + " pairs");
  }
  getedgelist_(adj.data(), &n, from.data(), to.data(), weight.data());
  std::string line;
  std::size_t link = 0;
  for (std::size_t p = 0; p < pairs; ++p) {
    if (weight[p] == 0.0f) continue;  // a removed link, or no link at all
    line.clear();
    append_name(line, names[static_cast<std::size_t>(from[p] - 1)]);
    line += '\t';
    append_name(line, names[static_cast<std::size_t>(to[p] - 1)]);
    line += '\t';
    append_number(line, weight[p]);
    if (p_values != nullptr) {
      line += '\t';
      append_number(line, (*p_values)[link]);
      line += '\t';
      append_number(line, (*q_values)[link]);
    }
    ++link;
    line += '\n';
    out.write(line);
  }
}

NodeStats node_stats(const MatrixBuffer& adj, ClusteringWeights weights, unsigned threads) {
  const std::int32_t n = adj.order();
  const auto size = static_cast<std::size_t>(n);
  NodeStats stats;
  stats.degree.assign(size, 0);
  stats.sumw.assign(size, 0.0f);
  stats.cc.assign(size, 0.0f);
  if (n <= 0) return stats;
  const unsigned wanted = threads_allowed(std::max(threads, 1u));
  note_threads_started(
      host::node_statistics(adj.data(), n, weights == ClusteringWeights::kWeighted, wanted,
                            stats.cc.data(), stats.sumw.data(), stats.degree.data()),
      wanted);
  return stats;
}

void write_nodes(const std::vector<std::string>& names, const NodeStats& stats, OutputFile& out,
                 const std::vector<char>* regulator) {
  out.write(std::string_view(regulator != nullptr ? "name\tdegree\tsumw\tcc\tis_regulator\n"
                                                  : "name\tdegree\tsumw\tcc\n"));
  std::string line;
  for (std::size_t v = 0; v < names.size(); ++v) {
    line.clear();
    append_name(line, names[v]);
    line += '\t';
    append_int(line, stats.degree[v]);
    line += '\t';
    append_number(line, stats.sumw[v]);
    line += '\t';
    append_number(line, stats.cc[v]);
    if (regulator != nullptr) line += (*regulator)[v] ? "\t1" : "\t0";
    line += '\n';
    out.write(line);
  }
}

void write_npy(const MatrixBuffer& m, OutputFile& out) {
  // Format version 1.0: magic, version, little-endian header length, then a
  // Python dict literal padded with spaces and ended by '\n' so that the data
  // start at a multiple of 64 bytes.
  const std::string shape = std::to_string(m.order());
  const char* descr = std::endian::native == std::endian::little ? "<f4" : ">f4";
  std::string dict = std::string("{'descr': '") + descr + "', 'fortran_order': True, 'shape': (" +
                     shape + ", " + shape + "), }";
  const std::size_t preamble = 10;
  const std::size_t total = (preamble + dict.size() + 1 + 63) / 64 * 64;
  dict.append(total - preamble - dict.size() - 1, ' ');
  dict += '\n';
  const auto header_len = static_cast<std::uint16_t>(dict.size());
  const char head[8] = {'\x93', 'N', 'U', 'M', 'P', 'Y', '\x01', '\x00'};
  out.write(head, sizeof head);
  const char len[2] = {static_cast<char>(header_len & 0xff), static_cast<char>(header_len >> 8)};
  out.write(len, sizeof len);
  out.write(dict);
  out.write(m.data(), m.size() * sizeof(float));
}

}  // namespace velk::cli
