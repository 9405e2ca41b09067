/*
 * Turns a network into GraphML text and sends it to an output file, from either a matrix or
 * per-row lists of kept links. Both entry points first write the key declarations and the nodes,
 * and get back each node's id already escaped. They then hand a row formatter to a shared row
 * writer, which calls it to append edge elements to a text buffer, and close the document last.
 * The formatters run on several threads, so they read the ids and the significance arrays without
 * changing them. Edges refer to nodes by position in the name list, so the names, statistics and
 * optional columns must share one order.
 */
#include "graphml.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velk::cli {
namespace {

// Text for an XML attribute or element. Control characters that XML 1.0
// cannot hold at all become U+FFFD (names never hold them; see names.h).
void append_escaped(std::string& line, const std::string& text) {
  // Works byte by byte and appends, so whatever the line already holds stays in front. For
  // example, a<b&c becomes a&lt;b&amp;c.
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
        // compare below 0x20 and be replaced. As unsigned it is 195 and passes through, so
        // multi-byte characters stay whole.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          line += "\xEF\xBF\xBD";
        } else {
          line += c;
        }
    }
  }
}

// Opens the element and leaves it open: the caller appends the value and then the closing tag. The
// key goes in unescaped, so it has to be plain text that matches a key id declared in the header.
void append_data(std::string& line, const char* key) {
  line += "<data key=\"";
  line += key;
  line += "\">";
}

// The GraphML up to the edges: the keys and every node. Gives each node's
// id, escaped, for the edges.
std::vector<std::string> write_graphml_nodes(const std::vector<std::string>& names,
                                             const NodeStats& stats,
                                             const std::vector<char>& regulator, bool significance,
                                             OutputFile& out,
                                             const std::vector<std::int32_t>* module,
                                             const std::vector<std::string>* label) {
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
  // An empty vector means no regulator column. A vector that is not empty is read at each node's
  // index, so it needs one mark per name.
  const bool regulators = !regulator.empty();
  if (regulators) {
    line +=
        "  <key id=\"is_regulator\" for=\"node\" attr.name=\"is_regulator\" "
        "attr.type=\"boolean\"/>\n";
  }
  // The declarations for module and label hang on the same null tests as the values in the node
  // loop. Changing one without the other would leave data without a key, or a key without data.
  if (module != nullptr) {
    line += "  <key id=\"module\" for=\"node\" attr.name=\"module\" attr.type=\"int\"/>\n";
  }
  if (label != nullptr) {
    line += "  <key id=\"label\" for=\"node\" attr.name=\"label\" attr.type=\"string\"/>\n";
  }
  line +=
      "  <key id=\"correlation\" for=\"edge\" attr.name=\"correlation\" attr.type=\"double\"/>\n"
      "  <key id=\"weight\" for=\"edge\" attr.name=\"weight\" attr.type=\"double\"/>\n";
  if (significance) {
    line +=
        "  <key id=\"p_value\" for=\"edge\" attr.name=\"p_value\" attr.type=\"double\"/>\n"
        "  <key id=\"q_value\" for=\"edge\" attr.name=\"q_value\" attr.type=\"double\"/>\n";
  }
  line += "  <graph id=\"G\" edgedefault=\"undirected\">\n";
  // The header leaves before the nodes, and the string is then reused as the buffer for one node
  // at a time, so the node section is never held whole in memory.
  out.write(line);
  // Each node's id as an attribute value, escaped once.
  std::vector<std::string> ids(names.size());
  for (std::size_t v = 0; v < names.size(); ++v) append_escaped(ids[v], names[v]);
  for (std::size_t v = 0; v < names.size(); ++v) {
    line = "    <node id=\"";
    line += ids[v];
    line += "\">";
    append_data(line, "name");
    line += ids[v];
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
    // The optional vectors are indexed like the names, without a length check here, so each needs
    // an entry for every node.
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
  return ids;
}

// One edge's element, with p_value and q_value when `significance` is given
// (p and q then hold them).
void append_edge(std::string& text, const std::string& source, const std::string& target, float r,
                 bool significance, double p, double q) {
  // Source and target are expected in escaped form, as write_graphml_nodes returns them; escaping
  // them again would turn &amp; into &amp;amp; and the edge would no longer match its node.
  text += "    <edge source=\"";
  text += source;
  text += "\" target=\"";
  text += target;
  text += "\">";
  append_data(text, "correlation");
  append_number(text, r);
  text += "</data>";
  append_data(text, "weight");
  // The sign survives in the correlation alone: r = -0.8 gives correlation -0.8 and weight 0.8.
  append_number(text, std::fabs(r));
  text += "</data>";
  if (significance) {
    append_data(text, "p_value");
    append_number(text, p);
    text += "</data>";
    append_data(text, "q_value");
    append_number(text, q);
    text += "</data>";
  }
  text += "</edge>\n";
}

constexpr std::string_view kGraphmlEnd = "  </graph>\n</graphml>\n";

}  // namespace

void write_graphml(const MatrixBuffer& adj, const std::vector<std::string>& names,
                   const NodeStats& stats, const std::vector<char>& regulator,
                   const LinkSignificance* significance, OutputFile& out, unsigned threads,
                   const EdgeListBlocks& blocks, const std::vector<std::int32_t>* module,
                   const std::vector<std::string>* label) {
  const std::vector<std::string> ids =
      write_graphml_nodes(names, stats, regulator, significance != nullptr, out, module, label);
  const std::int64_t n = adj.order();
  const auto format_row = [&](std::string& text, std::int64_t i, const float* r,
                              std::uint64_t& link) {
    const std::string& source = ids[static_cast<std::size_t>(i)];
    // The pointer starts at the cell of column i + 1 and moves in step with j, also past zero
    // cells. The link number moves on non-zero cells alone, as p and q have no entries for the
    // others: with cells 0.5, 0, -0.3 and link at 7, the two edges take entries 7 and 8, and link
    // ends at 9 for the next row.
    for (std::int64_t j = i + 1; j < n; ++j, ++r) {
      if (*r == 0.0f) continue;  // a removed link, or no link at all
      if (significance != nullptr) {
        append_edge(text, source, ids[static_cast<std::size_t>(j)], *r, true, significance->p[link],
                    significance->q[link]);
        ++link;
      } else {
        append_edge(text, source, ids[static_cast<std::size_t>(j)], *r, false, 0.0, 0.0);
      }
    }
  };
  // The caller's blocks are const, so the larger text budget is set on a copy.
  EdgeListBlocks scaled = blocks;
  scaled.text_scale = kGraphmlTextScale;
  write_link_rows(
      adj, out, threads,
      significance != nullptr ? std::optional(std::uint64_t{significance->p.size()}) : std::nullopt,
      format_row, "the GraphML", scaled);
  out.write(kGraphmlEnd);
}

void write_kept_graphml(const host::KeptNetwork& kept, const std::vector<std::string>& names,
                        const NodeStats& stats, const std::vector<char>& regulator,
                        const LinkSignificance* significance, OutputFile& out, unsigned threads,
                        const std::vector<std::int32_t>* module,
                        const std::vector<std::string>* label) {
  const std::vector<std::string> ids =
      write_graphml_nodes(names, stats, regulator, significance != nullptr, out, module, label);
  write_kept_rows(kept, out, threads,
                  [&](std::string& text, std::int64_t i, std::uint64_t e0, std::uint64_t e1) {
                    const std::string& source = ids[static_cast<std::size_t>(i)];
                    for (std::uint64_t e = e0; e < e1; ++e) {
                      // The lists number the target from 1 while ids starts at 0: a stored 5 means
                      // ids[4]. The row number i already counts from 0.
                      const std::string& target = ids[static_cast<std::size_t>(kept.to[e]) - 1];
                      if (significance != nullptr) {
                        // The position e in the lists is also the index into p and q, so no
                        // running link count is needed as in the matrix version.
                        append_edge(text, source, target, kept.weight[e], true, significance->p[e],
                                    significance->q[e]);
                      } else {
                        append_edge(text, source, target, kept.weight[e], false, 0.0, 0.0);
                      }
                    }
                  });
  out.write(kGraphmlEnd);
}

}  // namespace velk::cli
