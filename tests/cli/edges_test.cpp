// The edge list and the GraphML written by bands of rows on many threads,
// against writers of every pair from getedgelist_'s arrays, formatted on one
// thread. The bytes must be the same for every thread count and every cut
// into bands, with NaN, infinities, -0.0, quoted names and the p/q columns.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "errors.h"
#include "graphml.h"
#include "matrix_buffer.h"
#include "network_outputs.h"
#include "output_file.h"
#include "prune_plan.h"
#include "significance.h"
#include "velk.h"

namespace velk::cli {
namespace {

// A TSV field as RFC 4180 quotes it: in quotes, with quotes doubled, when the
// name holds a quote.
std::string field(const std::string& name) {
  if (name.find('"') == std::string::npos) return name;
  std::string quoted = "\"";
  for (const char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// The edge list as the tool wrote it before: every pair from getedgelist_,
// the links formatted one by one.
std::string reference_edges(const MatrixBuffer& adj, const std::vector<std::string>& names,
                            const std::vector<double>* p, const std::vector<double>* q) {
  std::string text = p != nullptr ? "source\ttarget\tcorrelation\tp_value\tq_value\n"
                                  : "source\ttarget\tcorrelation\n";
  const std::int32_t n = adj.order();
  if (n < 2) return text;
  const std::size_t pairs = static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1) / 2;
  std::vector<std::int32_t> from(pairs);
  std::vector<std::int32_t> to(pairs);
  std::vector<float> weight(pairs);
  getedgelist_(adj.data(), &n, from.data(), to.data(), weight.data());
  std::size_t link = 0;
  for (std::size_t k = 0; k < pairs; ++k) {
    if (weight[k] == 0.0f) continue;
    text += field(names[static_cast<std::size_t>(from[k] - 1)]) + "\t" +
            field(names[static_cast<std::size_t>(to[k] - 1)]) + "\t";
    append_number(text, weight[k]);
    if (p != nullptr) {
      text += '\t';
      append_number(text, (*p)[link]);
      text += '\t';
      append_number(text, (*q)[link]);
    }
    ++link;
    text += '\n';
  }
  return text;
}

std::uint64_t reference_count(const MatrixBuffer& m) {
  std::uint64_t links = 0;
  for (std::size_t j = 1; j < static_cast<std::size_t>(m.order()); ++j) {
    for (std::size_t i = 0; i < j; ++i) links += m.at(i, j) != 0.0f ? 1u : 0u;
  }
  return links;
}

// A pruned-looking matrix: mostly zeros (+0.0 and -0.0), the links ordinary
// correlations with some NaN, infinities, subnormals and ±1; the lower
// triangle and the diagonal differ from the upper one, which alone is read.
MatrixBuffer random_pruned(std::int32_t n, double kept, std::uint64_t seed) {
  MatrixBuffer m(n);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::denorm_min(),
                            1.0f,
                            -1.0f,
                            0.1f,
                            -0.0f};
  for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      float v = unit(rng) < 0.5 ? 0.0f : -0.0f;
      if (i >= j) {
        v = static_cast<float>(unit(rng));  // read by no writer
      } else if (unit(rng) < kept) {
        v = unit(rng) < 0.05 ? specials[rng() % std::size(specials)]
                             : static_cast<float>(2.0 * unit(rng) - 1.0);
      }
      m.at(i, j) = v;
    }
  }
  return m;
}

std::vector<std::string> random_names(std::int32_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const char* forms[] = {"gene_", "\"quoted\"_", "a\"b_", "sp ace_", "\xc3\xa9t\xc3\xa9_", "'"};
  std::vector<std::string> names;
  for (std::int32_t v = 0; v < n; ++v) {
    names.push_back(std::string(forms[rng() % std::size(forms)]) + std::to_string(v));
  }
  return names;
}

// One value per link: tiny, subnormal, NaN, 1, and ordinary p-values.
std::vector<double> random_values(std::uint64_t links, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double specials[] = {0.0, 1.0, 1e-300, std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::quiet_NaN()};
  std::vector<double> values;
  for (std::uint64_t k = 0; k < links; ++k) {
    values.push_back(unit(rng) < 0.1 ? specials[rng() % std::size(specials)]
                                     : std::pow(unit(rng), 8.0));
  }
  return values;
}

class EdgeListTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("velk_edges_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // What write_edges puts in a file.
  std::string written(const MatrixBuffer& adj, const std::vector<std::string>& names,
                      const std::vector<double>* p, const std::vector<double>* q, unsigned threads,
                      const EdgeListBlocks& blocks) {
    const std::string path = (dir_ / "edges.tsv").string();
    {
      OutputFile out(path);
      write_edges(adj, names, out, p, q, threads, blocks);
      commit_all({&out});
    }
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The same, with p- and q-values from `values`.
  std::string written(const MatrixBuffer& adj, const std::vector<std::string>& names,
                      const LinkValues& values, unsigned threads, const EdgeListBlocks& blocks) {
    const std::string path = (dir_ / "edges.tsv").string();
    {
      OutputFile out(path);
      write_edges(adj, names, out, values, threads, blocks);
      commit_all({&out});
    }
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir_;
};

struct Shape {
  std::int32_t n;
  double kept;
  EdgeListBlocks blocks;
  const char* why;
};

TEST_F(EdgeListTest, SameBytesAsEveryPairFromGetedgelistForEveryThreadCountAndBand) {
  // {band cells, part bytes, text budget}
  const EdgeListBlocks tiny{1, 1, 1};          // bands of kBandMinRows rows, one at a time
  const EdgeListBlocks small{200, 64, 4096};   // bands of 16 rows and more, parts of a few rows
  const EdgeListBlocks uneven{1000, 4096, 0};  // the last bands' rows < kBandMinRows apart
  const EdgeListBlocks standard{};             // the tool's bands
  const Shape shapes[] = {
      {0, 0.5, tiny, "no variable: the header only"},
      {1, 0.5, tiny, "one variable, no pair"},
      {2, 1.0, tiny, "one pair"},
      {3, 1.0, small, "three pairs in one band"},
      {16, 0.5, tiny, "one band of kBandMinRows - 1 rows"},
      {17, 0.5, tiny, "one band of kBandMinRows rows"},
      {18, 0.5, tiny, "a band and a band of one row"},
      {33, 0.3, tiny, "two full bands and a row"},
      {100, 0.2, small, "many bands, parts of one band"},
      {101, 0.0, small, "no link at all"},
      {150, 1.0, uneven, "every pair a link"},
      {257, 0.05, uneven, "sparse, bands around 1000 cells"},
      {300, 0.1, standard, "one band of the tool's size"},
      {800, 0.02, standard, "two bands of the tool's size"},
  };
  std::uint64_t seed = 1;
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message()
                 << "n " << s.n << " (" << s.why << "), band cells " << s.blocks.band_cells
                 << ", text bytes " << s.blocks.text_bytes);
    const MatrixBuffer adj = random_pruned(s.n, s.kept, ++seed);
    const std::vector<std::string> names = random_names(s.n, ++seed);
    const std::uint64_t links = reference_count(adj);
    const std::vector<double> p = random_values(links, ++seed);
    const std::vector<double> q = random_values(links, ++seed);
    const std::string plain = reference_edges(adj, names, nullptr, nullptr);
    const std::string with_pq = reference_edges(adj, names, &p, &q);
    // The same values found link by link, as the filters' columns give them.
    const auto size = static_cast<std::size_t>(s.n);
    std::vector<std::size_t> link_of(size * size, 0);
    for (std::size_t i = 0, l = 0; i < size; ++i) {
      for (std::size_t j = i + 1; j < size; ++j) {
        if (adj.at(i, j) != 0.0f) link_of[j * size + i] = l++;
      }
    }
    const LinkValues values = [&](std::size_t i, std::size_t j, double& pv, double& qv) {
      pv = p[link_of[j * size + i]];
      qv = q[link_of[j * size + i]];
    };
    for (const unsigned threads : {1u, 2u, 7u}) {
      SCOPED_TRACE(testing::Message() << threads << " thread(s)");
      EXPECT_EQ(count_links(adj, threads), links);
      EXPECT_EQ(written(adj, names, nullptr, nullptr, threads, s.blocks), plain);
      EXPECT_EQ(written(adj, names, &p, &q, threads, s.blocks), with_pq);
      EXPECT_EQ(written(adj, names, values, threads, s.blocks), with_pq);
    }
  }
}

// The kept lists of a pruning by blocks give the matrix's edge list, byte
// for byte, on every thread count: one run of rows, a few, and runs that
// end inside a wave of the threads.
TEST_F(EdgeListTest, KeptListsGiveTheBytesOfTheMatrix) {
  const std::pair<std::int32_t, double> shapes[] = {{0, 0.5},   {1, 0.5},   {2, 1.0},   {40, 0.3},
                                                    {300, 1.0}, {800, 0.5}, {1200, 0.9}};
  std::uint64_t seed = 50;
  for (const auto& [n, kept] : shapes) {
    SCOPED_TRACE(testing::Message() << "n " << n << ", kept " << kept);
    const MatrixBuffer adj = random_pruned(n, kept, ++seed);
    const std::vector<std::string> names = random_names(n, ++seed);
    host::KeptNetwork lists;
    lists.n = n;
    lists.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    for (std::int32_t i = 0; i < n; ++i) {
      for (std::int32_t j = i + 1; j < n; ++j) {
        const float v = adj.at(static_cast<std::size_t>(i), static_cast<std::size_t>(j));
        if (v == 0.0f) continue;
        lists.to.push_back(j + 1);
        lists.weight.push_back(v);
      }
      lists.offsets[static_cast<std::size_t>(i) + 1] = lists.to.size();
    }
    const std::string want = reference_edges(adj, names, nullptr, nullptr);
    for (const unsigned threads : {1u, 2u, 7u}) {
      const std::string path = (dir_ / "kept.tsv").string();
      {
        OutputFile out(path);
        write_kept_edges(lists, names, out, threads);
        commit_all({&out});
      }
      std::ifstream in(path, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                want)
          << threads << " thread(s)";
    }
  }
}

TEST_F(EdgeListTest, TheFormsOfTheValuesAndNames) {
  // Cell by cell: (1,2) NaN, (1,3) -0.0 (no link), (2,3) inf, (1,4) -inf,
  // (2,4) the smallest subnormal, (3,4) 0.1; names with quotes.
  MatrixBuffer adj(4);
  for (std::size_t c = 0; c < adj.size(); ++c) adj.data()[c] = 7.0f;  // lower part, diagonal
  adj.at(0, 1) = std::numeric_limits<float>::quiet_NaN();
  adj.at(0, 2) = -0.0f;
  adj.at(1, 2) = std::numeric_limits<float>::infinity();
  adj.at(0, 3) = -std::numeric_limits<float>::infinity();
  adj.at(1, 3) = std::numeric_limits<float>::denorm_min();
  adj.at(2, 3) = 0.1f;
  const std::vector<std::string> names = {"a", "\"b\"", "c\"d", "e f"};
  const std::vector<double> p = {0.5, 1e-300, 0.0, std::numeric_limits<double>::quiet_NaN(), 1.0};
  const std::vector<double> q = {1.0, 2e-300, 0.25, 0.125, 1.0};
  for (const unsigned threads : {1u, 7u}) {
    EXPECT_EQ(written(adj, names, nullptr, nullptr, threads, {1, 1, 1}),
              "source\ttarget\tcorrelation\n"
              "a\t\"\"\"b\"\"\"\tNaN\n"
              "a\te f\t-inf\n"
              "\"\"\"b\"\"\"\t\"c\"\"d\"\tinf\n"
              "\"\"\"b\"\"\"\te f\t1e-45\n"
              "\"c\"\"d\"\te f\t0.1\n");
    EXPECT_EQ(written(adj, names, &p, &q, threads, {1, 1, 1}),
              "source\ttarget\tcorrelation\tp_value\tq_value\n"
              "a\t\"\"\"b\"\"\"\tNaN\t0.5\t1\n"
              "a\te f\t-inf\t1e-300\t2e-300\n"
              "\"\"\"b\"\"\"\t\"c\"\"d\"\tinf\t0\t0.25\n"
              "\"\"\"b\"\"\"\te f\t1e-45\tNaN\t0.125\n"
              "\"c\"\"d\"\te f\t0.1\t1\t1\n");
    EXPECT_EQ(count_links(adj, threads), 5u);
  }
}

// A name as an XML attribute value or element text.
std::string xml(const std::string& name) {
  std::string text;
  for (const char c : name) {
    switch (c) {
      case '&':
        text += "&amp;";
        break;
      case '<':
        text += "&lt;";
        break;
      case '>':
        text += "&gt;";
        break;
      case '"':
        text += "&quot;";
        break;
      case '\'':
        text += "&apos;";
        break;
      default:
        text += c;
    }
  }
  return text;
}

std::string number(double v) {
  std::string text;
  append_number(text, v);
  return text;
}

// The GraphML of adj formatted pair by pair from getedgelist_'s arrays:
// nodes named by their ids, edges with correlation and its |r| as weight.
std::string reference_graphml(const MatrixBuffer& adj, const std::vector<std::string>& names,
                              const NodeStats& stats, const std::vector<char>& regulator,
                              const LinkSignificance* sig) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:schemaLocation=\"http://graphml.graphdrawing.org/xmlns "
      "http://graphml.graphdrawing.org/xmlns/1.0/graphml.xsd\">\n"
      "  <key id=\"name\" for=\"node\" attr.name=\"name\" attr.type=\"string\"/>\n"
      "  <key id=\"degree\" for=\"node\" attr.name=\"degree\" attr.type=\"int\"/>\n"
      "  <key id=\"sumw\" for=\"node\" attr.name=\"sumw\" attr.type=\"double\"/>\n"
      "  <key id=\"cc\" for=\"node\" attr.name=\"cc\" attr.type=\"double\"/>\n";
  if (!regulator.empty()) {
    text +=
        "  <key id=\"is_regulator\" for=\"node\" attr.name=\"is_regulator\" "
        "attr.type=\"boolean\"/>\n";
  }
  text +=
      "  <key id=\"correlation\" for=\"edge\" attr.name=\"correlation\" attr.type=\"double\"/>\n"
      "  <key id=\"weight\" for=\"edge\" attr.name=\"weight\" attr.type=\"double\"/>\n";
  if (sig != nullptr) {
    text +=
        "  <key id=\"p_value\" for=\"edge\" attr.name=\"p_value\" attr.type=\"double\"/>\n"
        "  <key id=\"q_value\" for=\"edge\" attr.name=\"q_value\" attr.type=\"double\"/>\n";
  }
  text += "  <graph id=\"G\" edgedefault=\"undirected\">\n";
  for (std::size_t v = 0; v < names.size(); ++v) {
    text += "    <node id=\"" + xml(names[v]) + "\"><data key=\"name\">" + xml(names[v]) +
            "</data><data key=\"degree\">" + std::to_string(stats.degree[v]) +
            "</data><data key=\"sumw\">" + number(double{stats.sumw[v]}) +
            "</data><data key=\"cc\">";
    append_number(text, stats.cc[v]);
    text += "</data>";
    if (!regulator.empty()) {
      text += std::string("<data key=\"is_regulator\">") + (regulator[v] ? "true" : "false") +
              "</data>";
    }
    text += "</node>\n";
  }
  const std::int32_t n = adj.order();
  if (n >= 2) {
    const std::size_t pairs = static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1) / 2;
    std::vector<std::int32_t> from(pairs);
    std::vector<std::int32_t> to(pairs);
    std::vector<float> weight(pairs);
    getedgelist_(adj.data(), &n, from.data(), to.data(), weight.data());
    std::size_t link = 0;
    for (std::size_t k = 0; k < pairs; ++k) {
      const float r = weight[k];
      if (r == 0.0f) continue;
      text += "    <edge source=\"" + xml(names[static_cast<std::size_t>(from[k] - 1)]) +
              "\" target=\"" + xml(names[static_cast<std::size_t>(to[k] - 1)]) +
              "\"><data key=\"correlation\">";
      append_number(text, r);
      text += "</data><data key=\"weight\">";
      append_number(text, r < 0.0f ? -r : r);
      text += "</data>";
      if (sig != nullptr) {
        text += "<data key=\"p_value\">" + number(sig->p[link]) + "</data><data key=\"q_value\">" +
                number(sig->q[link]) + "</data>";
      }
      ++link;
      text += "</edge>\n";
    }
  }
  return text + "  </graph>\n</graphml>\n";
}

// Node statistics that need not be true ones: the writer only formats them.
NodeStats random_stats(std::int32_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  NodeStats stats;
  for (std::int32_t v = 0; v < n; ++v) {
    stats.degree.push_back(static_cast<std::int32_t>(rng() % 1000));
    stats.sumw.push_back(static_cast<float>(rng() % 4096) / 64.0f);
    stats.cc.push_back(v % 5 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                  : static_cast<float>(rng() % 1024) / 1024.0f);
  }
  return stats;
}

class GraphMlTest : public EdgeListTest {
 protected:
  std::string graphml(const MatrixBuffer& adj, const std::vector<std::string>& names,
                      const NodeStats& stats, const std::vector<char>& regulator,
                      const LinkSignificance* sig, unsigned threads, const EdgeListBlocks& blocks) {
    const std::string path = (dir_ / "network.graphml").string();
    {
      OutputFile out(path);
      write_graphml(adj, names, stats, regulator, sig, out, threads, blocks);
      commit_all({&out});
    }
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(GraphMlTest, SameBytesAsEveryPairFromGetedgelistForEveryThreadCountAndBand) {
  const Shape shapes[] = {
      {0, 0.5, {1, 1, 1}, "no variable"},
      {2, 1.0, {1, 1, 1}, "one pair"},
      {33, 0.3, {1, 1, 1}, "two full bands and a row"},
      {100, 0.2, {200, 64, 4096}, "many bands, parts of one band"},
      {101, 0.0, {200, 64, 4096}, "no link at all"},
      {150, 1.0, {1000, 4096, 0}, "every pair a link"},
      {800, 0.02, {}, "two bands of the tool's size"},
  };
  std::uint64_t seed = 40;
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << "n " << s.n << " (" << s.why << ")");
    const MatrixBuffer adj = random_pruned(s.n, s.kept, ++seed);
    std::vector<std::string> names = random_names(s.n, ++seed);
    for (std::size_t v = 0; v < names.size(); v += 7) names[v] = "<&>" + names[v];
    const NodeStats stats = random_stats(s.n, ++seed);
    const std::uint64_t links = reference_count(adj);
    const LinkSignificance sig{random_values(links, ++seed), random_values(links, ++seed)};
    std::vector<char> regulator;
    for (std::int32_t v = 0; v < s.n; ++v) regulator.push_back(v % 3 == 0 ? 1 : 0);
    const std::string plain = reference_graphml(adj, names, stats, {}, nullptr);
    const std::string full = reference_graphml(adj, names, stats, regulator, &sig);
    for (const unsigned threads : {1u, 2u, 7u}) {
      SCOPED_TRACE(testing::Message() << threads << " thread(s)");
      EXPECT_EQ(graphml(adj, names, stats, {}, nullptr, threads, s.blocks), plain);
      EXPECT_EQ(graphml(adj, names, stats, regulator, &sig, threads, s.blocks), full);
    }
  }
}

// Ids are the names, escaped; weight is |r| beside the signed correlation.
TEST_F(GraphMlTest, NodesAreNamedByTheirEscapedNamesAndEdgesWeighedByAbsoluteCorrelation) {
  MatrixBuffer adj(3);
  adj.at(0, 1) = -0.5f;
  adj.at(0, 2) = 0.0f;
  adj.at(1, 2) = 0.25f;
  const std::vector<std::string> names = {"a&b", "<\"it's\">", "\xc3\xa9"};
  const NodeStats stats{{1, 2, 1}, {0.0f, 0.0f, 0.0f}, {NAN, 0.0f, NAN}};
  const std::string text = graphml(adj, names, stats, {}, nullptr, 2, {1, 1, 1});
  EXPECT_NE(text.find("<node id=\"a&amp;b\"><data key=\"name\">a&amp;b</data><data "
                      "key=\"degree\">1</data><data key=\"sumw\">0</data><data "
                      "key=\"cc\">NaN</data></node>\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<node id=\"&lt;&quot;it&apos;s&quot;&gt;\">"), std::string::npos) << text;
  EXPECT_NE(
      text.find("<edge source=\"a&amp;b\" target=\"&lt;&quot;it&apos;s&quot;&gt;\"><data "
                "key=\"correlation\">-0.5</data><data key=\"weight\">0.5</data></edge>\n"
                "    <edge source=\"&lt;&quot;it&apos;s&quot;&gt;\" target=\"\xc3\xa9\"><data "
                "key=\"correlation\">0.25</data><data key=\"weight\">0.25</data></edge>\n"
                "  </graph>\n</graphml>\n"),
      std::string::npos)
      << text;
}

// Values for another number of links than adj holds are a caller's fault,
// found before any edge is written.
TEST_F(GraphMlTest, SignificanceForAnotherNumberOfLinksIsRefused) {
  const MatrixBuffer adj = random_pruned(40, 0.5, 7);
  const std::vector<std::string> names = random_names(40, 8);
  const NodeStats stats = random_stats(40, 9);
  const LinkSignificance sig{{0.5}, {0.5}};
  EXPECT_THROW(graphml(adj, names, stats, {}, &sig, 2, {}), std::logic_error);
}

// A write that fails part way (a full disk) stops every thread and reaches
// the caller, whichever thread met it.
TEST_F(EdgeListTest, AFailedWriteStopsEveryThread) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const MatrixBuffer adj = random_pruned(400, 1.0, 99);  // some 4 MB of text
  const std::vector<std::string> names = random_names(400, 100);
  for (const unsigned threads : {1u, 2u, 7u}) {
    OutputFile out("/dev/full");
    EXPECT_THROW(write_edges(adj, names, out, nullptr, nullptr, threads, {200, 4096, 65536}),
                 InputError);
  }
}

// Beyond a few thousand variables the edge list and the GraphML no longer
// set the run's peak: their buffers stay below the second matrix that
// pruning holds (the GraphML's on up to 15 threads from 4,000 variables).
TEST(EdgeListMemory, StaysBelowPruningBeyondAFewThousandVariables) {
  for (const std::uint64_t n : {4000u, 22283u, 50000u}) {
    for (const unsigned threads : {1u, 15u, 64u}) {
      SCOPED_TRACE(testing::Message() << "n " << n << ", " << threads << " threads");
      MemoryPlanRequest request;
      request.correlation_input = true;
      request.kept = n;
      request.threads = threads;
      request.edges = true;
      request.graphml = true;
      std::uint64_t pruning = 0;
      std::uint64_t edges = 0;
      std::uint64_t graphml = 0;
      for (const MemoryStage& stage : memory_plan(request)) {
        if (stage.what.find("pruning") != std::string::npos) pruning = stage.bytes;
        if (stage.what.find("edge list") != std::string::npos) edges = stage.bytes;
        if (stage.what.find("GraphML") != std::string::npos) graphml = stage.bytes;
      }
      EXPECT_EQ(edges, 4 * n * n + edge_list_buffer_bytes(static_cast<std::int64_t>(n), threads));
      EXPECT_EQ(graphml, 4 * n * n + edge_list_buffer_bytes(static_cast<std::int64_t>(n), threads,
                                                            kGraphmlTextScale));
      EXPECT_LT(edges, pruning);
      // Four times the edge list's room for text: at 4,000 variables on 64
      // threads it exceeds the second matrix (by 2 %).
      if (n > 4000 || threads <= 15) {
        EXPECT_LT(graphml, pruning);
      }
    }
  }
}

// --max-p and --fdr hold nothing per link: the two matrices, the
// standardised rows and the q-value passes' budget; the correlation matrix,
// which holds the links' q-value codes, stays while the edge list is written.
TEST(EdgeListMemory, FiltersHoldTheMatricesTheRowsAndTheQValueBudget) {
  for (const std::uint64_t n : {300u, 22283u, 50000u}) {
    for (const bool correlation_input : {false, true}) {
      SCOPED_TRACE(testing::Message() << "n " << n << (correlation_input ? ", matrix" : ""));
      MemoryPlanRequest request;
      request.correlation_input = correlation_input;
      request.shape.variables = n;
      request.shape.observations = 57;
      request.kept = n;
      request.threads = 15;
      request.edges = true;
      request.significance = true;
      const std::uint64_t matrix = 4 * n * n;
      const std::uint64_t rows = correlation_input ? 0 : 8 * n * 57;
      std::uint64_t filters = 0;
      std::uint64_t edges = 0;
      for (const MemoryStage& stage : memory_plan(request)) {
        if (stage.what.find("filtering") != std::string::npos) filters = stage.bytes;
        if (stage.what.find("edge list") != std::string::npos) edges = stage.bytes;
      }
      EXPECT_EQ(filters, 2 * matrix + rows + significance::link_q_value_budget(n));
      EXPECT_EQ(edges,
                2 * matrix + rows + edge_list_buffer_bytes(static_cast<std::int64_t>(n), 15));
      // Within a tenth of the two matrices from a few thousand variables on.
      if (n >= 22283) {
        EXPECT_LE(memory_peak(memory_plan(request)), 2 * matrix + 2 * matrix / 10);
      }
    }
  }
}

}  // namespace
}  // namespace velk::cli
