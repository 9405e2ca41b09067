/*
 * Turns the adjacency matrix and the per-variable results into GraphML text, handed to the output
 * piece by piece so that memory holds one line and not the whole document. Which optional
 * attributes exist is declared in the header, and the same test later guards their data in the
 * nodes or edges; the two must stay in step, since a data element has to refer to a declared key.
 * Nodes are numbered by position in names and edges refer to those numbers, so the matrix, the
 * names and the per-node vectors must share one order.
 */
#include "graphml.h"

#include <charconv>
#include <cmath>

namespace velk::cli {
namespace {

// Text for an XML attribute or element. Control characters that XML 1.0
// cannot hold at all become U+FFFD.
void append_escaped(std::string& line, const std::string& text) {
  // A single pass that appends to another string, so the ampersand of an entity just added is not
  // escaped again.
  for (const char c : text) {
    switch (c) {
      case '&':
        line += "&amp;";
        break;
      case '<':
        line += "&lt;";
        break;
      case '>':
        line += "&gt;";
        break;
      case '"':
        line += "&quot;";
        break;
      case '\'':
        line += "&apos;";
        break;
      default:
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative,
        // hence below 0x20, and be replaced; as unsigned it is 195 and passes through.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          line += "\xEF\xBF\xBD";
        } else {
          line += c;
        }
    }
  }
}

// Opens a data element; the caller appends the value and the closing tag. The key goes in
// unescaped, so it must be a plain literal.
void append_data(std::string& line, const char* key) {
  line += "<data key=\"";
  line += key;
  line += "\">";
}

}  // namespace

// The per-node vectors are indexed without a bounds check: each one that is given needs an entry
// for every name.
void write_graphml(const MatrixBuffer& adj, const std::vector<std::string>& names,
                   const NodeStats& stats, const std::vector<char>& regulator,
                   const LinkSignificance* significance, OutputFile& out,
                   const std::vector<std::int32_t>* module, const std::vector<std::string>* label) {
  std::string line =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:schemaLocation=\"http://graphml.graphdrawing.org/xmlns "
      "http://graphml.graphdrawing.org/xmlns/1.0/graphml.xsd\">\n"
      "  <key id=\"name\" for=\"node\" attr.name=\"name\" attr.type=\"string\"/>\n"
      "  <key id=\"degree\" for=\"node\" attr.name=\"degree\" attr.type=\"int\"/>\n"
      "  <key id=\"sumw\" for=\"node\" attr.name=\"sumw\" attr.type=\"double\"/>\n"
      "  <key id=\"cc\" for=\"node\" attr.name=\"cc\" attr.type=\"double\"/>\n";
  const bool regulators = !regulator.empty();
  if (regulators) {
    line +=
        "  <key id=\"is_regulator\" for=\"node\" attr.name=\"is_regulator\" "
        "attr.type=\"boolean\"/>\n";
  }
  if (module != nullptr) {
    line += "  <key id=\"module\" for=\"node\" attr.name=\"module\" attr.type=\"int\"/>\n";
  }
  if (label != nullptr) {
    line += "  <key id=\"label\" for=\"node\" attr.name=\"label\" attr.type=\"string\"/>\n";
  }
  line +=
      "  <key id=\"correlation\" for=\"edge\" attr.name=\"correlation\" attr.type=\"double\"/>\n";
  if (significance != nullptr) {
    line +=
        "  <key id=\"p_value\" for=\"edge\" attr.name=\"p_value\" attr.type=\"double\"/>\n"
        "  <key id=\"q_value\" for=\"edge\" attr.name=\"q_value\" attr.type=\"double\"/>\n";
  }
  line += "  <graph id=\"G\" edgedefault=\"undirected\">\n";
  out.write(line);
  for (std::size_t v = 0; v < names.size(); ++v) {
    line = "    <node id=\"n";
    append_number(line, v);
    line += "\">";
    append_data(line, "name");
    append_escaped(line, names[v]);
    line += "</data>";
    append_data(line, "degree");
    append_number(line, stats.degree[v]);
    line += "</data>";
    append_data(line, "sumw");
    append_number(line, stats.sumw[v]);
    line += "</data>";
    append_data(line, "cc");
    append_number(line, stats.cc[v]);
    line += "</data>";
    if (regulators) {
      append_data(line, "is_regulator");
      line += regulator[v] ? "true" : "false";
      line += "</data>";
    }
    if (module != nullptr) {
      append_data(line, "module");
      append_number(line, (*module)[v]);
      line += "</data>";
    }
    if (label != nullptr) {
      append_data(line, "label");
      append_escaped(line, (*label)[v]);
      line += "</data>";
    }
    line += "</node>\n";
    out.write(line);
  }
  const auto n = static_cast<std::size_t>(adj.order());
  // Index into p and q, advanced only when an edge is written. With three nodes and a zero cell
  // for (0, 2), link 0-1 takes entry 0 and link 1-2 takes entry 1.
  std::size_t link = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const float r = adj.at(j, i);  // the mirror cell, read down its column
      // A NaN compares unequal to zero, so it would be written as a link.
      if (r == 0.0f) continue;
      line = "    <edge source=\"n";
      append_number(line, i);
      line += "\" target=\"n";
      append_number(line, j);
      line += "\">";
      append_data(line, "correlation");
      append_number(line, r);
      line += "</data>";
      if (significance != nullptr) {
        append_data(line, "p_value");
        append_number(line, significance->p[link]);
        line += "</data>";
        append_data(line, "q_value");
        append_number(line, significance->q[link]);
        line += "</data>";
      }
      line += "</edge>\n";
      out.write(line);
      ++link;
    }
  }
  out.write(std::string_view("  </graph>\n</graphml>\n"));
}

}  // namespace velk::cli
