// The pieces of the --html page on their own: the correlation counts, the
// choice and layout of the drawn network, and the bound on the page's size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "graph_layout.h"
#include "html_report.h"
#include "matrix_buffer.h"
#include "network_outputs.h"

namespace velk::cli {
namespace {

MatrixBuffer zeros(std::int32_t n) {
  MatrixBuffer m(n);
  for (std::size_t c = 0; c < m.size(); ++c) m.data()[c] = 0.0f;
  return m;
}

void link(MatrixBuffer& m, std::size_t i, std::size_t j, float r) {
  m.at(i, j) = r;
  m.at(j, i) = r;
}

NodeStats stats_of(const MatrixBuffer& adj) {
  return node_stats(adj, ClusteringWeights::kBinary, 2);
}

TEST(CountCorrelations, BinsEdgesAndSkipsNaNTheSameOnEveryThreadCount) {
  // Pairs (0, k) for k = 1..7 hold the values below; pair (1, 2) is NaN and
  // every other pair 0.25. Bins are 0.02 wide from -1: -1 and -0.99 fall in
  // bin 0, 0 in bin 50, 0.5 in bin 75, 0.9999 and 1 in bin 99, and values
  // beyond +-1 (a correlation matrix given as input) in the end bins.
  const float values[] = {-1.0f, -0.99f, 0.0f, 0.5f, 0.9999f, 1.0f, 1.5f};
  const std::size_t bins[] = {0, 0, 50, 75, 99, 99, 99};
  const std::int32_t n = 40;
  MatrixBuffer cor = zeros(n), adj = zeros(n);
  for (std::size_t j = 1; j < 40; ++j) {
    for (std::size_t i = 0; i < j; ++i) link(cor, i, j, 0.25f);
  }
  std::vector<std::uint64_t> all(kCorrelationBins, 0), kept(kCorrelationBins, 0);
  for (std::size_t k = 0; k < 7; ++k) {
    link(cor, 0, k + 1, values[k]);
    ++all[bins[k]];
    if (k == 0 || k == 3 || k == 4 || k == 6) {  // kept: -1, 0.5, 0.9999 and 1.5
      link(adj, 0, k + 1, values[k]);
      ++kept[bins[k]];
    }
  }
  link(cor, 1, 2, std::numeric_limits<float>::quiet_NaN());
  const std::size_t quarter = 62;  // 0.25 lies in bin (0.25 + 1) * 50 = 62.5
  all[quarter] += 40 * 39 / 2 - 7 - 1;
  link(adj, 5, 9, 0.25f);
  ++kept[quarter];
  for (const unsigned threads : {1u, 2u, 7u, 64u}) {
    SCOPED_TRACE(threads);
    const CorrelationCounts counts = count_correlations(cor, adj, threads);
    EXPECT_EQ(counts.all, all);
    EXPECT_EQ(counts.kept, kept);
  }
}

TEST(CountCorrelations, EmptyAndSingleVariableMatricesCountNothing) {
  for (const std::int32_t n : {0, 1}) {
    const MatrixBuffer m = zeros(n);
    const CorrelationCounts counts = count_correlations(m, m, 3);
    EXPECT_EQ(counts.all, std::vector<std::uint64_t>(kCorrelationBins, 0));
    EXPECT_EQ(counts.kept, std::vector<std::uint64_t>(kCorrelationBins, 0));
  }
}

double distance(const Point& a, const Point& b) { return std::hypot(a.x - b.x, a.y - b.y); }

TEST(ForceLayout, SeparatesTwoGroupsInsideTheSquareAndRepeatsExactly) {
  // Two cliques of 12 nodes joined by one link, and one node on its own.
  std::vector<std::pair<std::size_t, std::size_t>> links;
  for (std::size_t group : {0u, 12u}) {
    for (std::size_t a = 0; a < 12; ++a) {
      for (std::size_t b = a + 1; b < 12; ++b) links.emplace_back(group + a, group + b);
    }
  }
  links.emplace_back(0, 12);
  const std::vector<Point> pos = force_layout(25, links);
  ASSERT_EQ(pos.size(), 25u);
  for (const Point& p : pos) {
    EXPECT_TRUE(p.x >= 0.0 && p.x <= 1.0 && p.y >= 0.0 && p.y <= 1.0) << p.x << " " << p.y;
  }
  double within = 0.0, across = 0.0;
  std::size_t n_within = 0, n_across = 0;
  for (std::size_t a = 0; a < 24; ++a) {
    for (std::size_t b = a + 1; b < 24; ++b) {
      if ((a < 12) == (b < 12)) {
        within += distance(pos[a], pos[b]);
        ++n_within;
      } else {
        across += distance(pos[a], pos[b]);
        ++n_across;
      }
    }
  }
  EXPECT_LT(within / static_cast<double>(n_within), 0.4 * across / static_cast<double>(n_across));
  const std::vector<Point> again = force_layout(25, links);
  for (std::size_t v = 0; v < 25; ++v) {
    EXPECT_EQ(again[v].x, pos[v].x);
    EXPECT_EQ(again[v].y, pos[v].y);
  }
}

TEST(ForceLayout, NoNodeOneNodeAndUnlinkedNodes) {
  EXPECT_TRUE(force_layout(0, {}).empty());
  const std::vector<Point> one = force_layout(1, {});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].x, 0.5);
  EXPECT_EQ(one[0].y, 0.5);
  const std::vector<Point> apart = force_layout(5, {});
  for (std::size_t a = 0; a < 5; ++a) {
    EXPECT_TRUE(std::isfinite(apart[a].x) && std::isfinite(apart[a].y));
    for (std::size_t b = a + 1; b < 5; ++b) EXPECT_GT(distance(apart[a], apart[b]), 0.05);
  }
}

TEST(DescribeNetwork, HubsByDegreeAndADrawingOfBoundedSizeWithHubsFromEachGroup) {
  // Variables 0..29 form a clique (degree 29 each), 30..49 a smaller one
  // (degree 19), 50 is a star joined to 51..699 (degree 649) and the rest are
  // isolated. The drawing takes 50 first, then a member of each clique, and
  // not several members of the large clique, although they outrank the
  // members of the small one.
  const std::int32_t n = 760;
  MatrixBuffer adj = zeros(n);
  for (std::size_t a = 0; a < 30; ++a) {
    for (std::size_t b = a + 1; b < 30; ++b) link(adj, a, b, 0.9f);
  }
  for (std::size_t a = 30; a < 50; ++a) {
    for (std::size_t b = a + 1; b < 50; ++b) link(adj, a, b, -0.7f);
  }
  for (std::size_t b = 51; b < 700; ++b) link(adj, 50, b, 0.3f + 0.0005f * static_cast<float>(b));
  std::vector<std::string> names;
  for (std::int32_t v = 0; v < n; ++v) {
    // Built by appending: GCC 12 warns wrongly about "v" + std::to_string(v).
    std::string name(1, 'v');
    name += std::to_string(v);
    names.push_back(name);
  }
  HtmlReport report;
  describe_network(adj, stats_of(adj), names, {}, report);

  ASSERT_EQ(report.hubs.size(), 20u);
  EXPECT_EQ(report.hubs[0].name, "v50");
  EXPECT_EQ(report.hubs[0].degree, 649);
  EXPECT_EQ(report.hubs[1].name, "v0");  // ties in input order
  EXPECT_EQ(report.hubs[19].name, "v18");
  EXPECT_FLOAT_EQ(report.hubs[1].cc, 1.0f);
  ASSERT_EQ(report.nodes_by_degree.size(), 650u);
  EXPECT_EQ(report.nodes_by_degree[0], 60u);
  EXPECT_EQ(report.nodes_by_degree[1], 649u);
  EXPECT_EQ(report.nodes_by_degree[19], 20u);
  EXPECT_EQ(report.nodes_by_degree[29], 30u);
  EXPECT_EQ(report.nodes_by_degree[649], 1u);

  std::vector<std::string> hubs;
  for (const DrawnNode& d : report.drawn_nodes) {
    if (d.hub) hubs.push_back(d.name);
  }
  ASSERT_GE(hubs.size(), 3u);
  EXPECT_EQ(hubs[0], "v50");
  EXPECT_EQ(hubs[1], "v0");
  EXPECT_EQ(hubs[2], "v30");
  EXPECT_LE(report.drawn_nodes.size(), 240u);
  EXPECT_LE(report.drawn_links.size(), 2500u);
  // The star's strongest partners are drawn: the last ones, 699 down.
  bool strongest = false;
  for (const DrawnNode& d : report.drawn_nodes) strongest = strongest || d.name == "v699";
  EXPECT_TRUE(strongest);
  for (const DrawnLink& l : report.drawn_links) {
    EXPECT_EQ(adj.at(std::stoul(report.drawn_nodes[l.a].name.substr(1)),
                     std::stoul(report.drawn_nodes[l.b].name.substr(1))),
              l.r);
  }
}

TEST(DescribeNetwork, ANetworkWithoutLinksHasNoHubsAndNoDrawing) {
  const MatrixBuffer adj = zeros(5);
  HtmlReport report;
  describe_network(adj, stats_of(adj), {"a", "b", "c", "d", "e"}, {}, report);
  EXPECT_TRUE(report.hubs.empty());
  EXPECT_TRUE(report.drawn_nodes.empty());
  EXPECT_EQ(report.nodes_by_degree, std::vector<std::uint64_t>{5});
  const std::string page = render_html_report(report);
  EXPECT_NE(page.find("id=\"hub-network\""), std::string::npos);
  EXPECT_NE(page.find("</html>"), std::string::npos);
}

// The page at its largest for 20,000 variables: every degree from 1 to 19,999
// taken, all bins filled, the drawing and the tables full, long names that
// need escaping. It stays far below 3 MB, whatever the number of links.
TEST(RenderHtmlReport, PageForTwentyThousandVariablesStaysSmallAndEscapesNames) {
  HtmlReport r;
  r.title = "velk prune";
  r.run = {{"input", "a<b>&\"c\".tsv"}, {"variables", "20,000"}};
  r.stage_seconds = {{"prune", 1234.5}};
  r.stages = {{"all pairs", 199990000}, {"after pruning", 3000000}, {"after a filter", 12345}};
  r.abs_threshold = 0.42;
  r.threshold_source = "--min-abs";
  r.correlations.all.assign(kCorrelationBins, 1999900);
  r.correlations.kept.assign(kCorrelationBins, 30000);
  r.nodes_by_degree.assign(20000, 1);
  const std::string name(40, 'x');
  for (std::size_t k = 0; k < 20; ++k) r.hubs.push_back({name + "<&>", 19999, 1e9f, 0.5f, "", ""});
  for (std::size_t k = 0; k < 240; ++k) {
    r.drawn_nodes.push_back({name, static_cast<double>(k) / 240.0, 0.5, 19999, k < 8, 0, ""});
  }
  for (std::size_t k = 0; k < 2500; ++k)
    r.drawn_links.push_back({k % 240, (k * 7 + 1) % 240, -0.5f});
  r.drawn_hubs = 8;
  r.partners_per_hub = 29;
  const std::string page = render_html_report(r);
  EXPECT_LT(page.size(), std::size_t{3} << 20);
  EXPECT_EQ(page.find("a<b>"), std::string::npos);
  EXPECT_NE(page.find("a&lt;b&gt;&amp;&quot;c&quot;.tsv"), std::string::npos);
  EXPECT_EQ(page.find("x<&>"), std::string::npos);
  EXPECT_NE(page.find("|r| = 0.42 (--min-abs)"), std::string::npos);
}

}  // namespace
}  // namespace velk::cli
