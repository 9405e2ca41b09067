// The pieces of the --html page on their own: the correlation counts, the
// choice and layout of the drawn network, and the bound on the page's size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>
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
  // The tables and lists at their longest too: labels of 40 characters on
  // every name, the strongest links, every hub's partners, the modules and
  // warnings.
  r.names.assign(20000, name);
  r.labels.assign(20000, std::string(40, 'L'));
  for (std::size_t k = 0; k < 240; ++k) r.drawn_nodes[k].label = std::string(40, 'L');
  for (std::size_t k = 0; k < 20; ++k) r.strongest.push_back({k, k + 1, 0.99f});
  for (std::size_t h = 0; h < 8; ++h) {
    std::vector<std::size_t> partners;
    for (std::size_t k = 8; k < 240; ++k) partners.push_back(k);
    r.hub_partners.emplace_back(h, partners);
  }
  r.has_modules = true;
  r.module_of.assign(20000, 1);
  r.module_count = 10000;
  for (std::int32_t m = 1; m <= 30; ++m) {
    r.modules.push_back({m, 2, {0, 1, 2}, 1, 0.5, 19999, {{2, 5}, {3, 4}, {4, 3}}});
  }
  r.warnings.assign(10, std::string(3000, 'w'));
  const std::string page = render_html_report(r);
  EXPECT_LT(page.size(), std::size_t{3} << 20);
  EXPECT_EQ(page.find("a<b>"), std::string::npos);
  EXPECT_NE(page.find("a&lt;b&gt;&amp;&quot;c&quot;.tsv"), std::string::npos);
  EXPECT_EQ(page.find("x<&>"), std::string::npos);
  EXPECT_NE(page.find("|r| = 0.42 (--min-abs)"), std::string::npos);
}

TEST(DescribeNetwork, EveryDrawnVariableKeepsALinkWhenStrongerLinksFillTheCap) {
  // Variable 0 is a star of weak links (0.1) to 1..100, the best-connected
  // variable, so a hub; 200..279 form a clique of strong links (3,160 of
  // them), more than the drawing takes. Each drawn variable keeps its
  // strongest link, so the star and its partners stay linked; no drawn
  // variable is without a link; the layout fills the unit square.
  const std::int32_t n = 300;
  MatrixBuffer adj = zeros(n);
  for (std::size_t b = 1; b <= 100; ++b) link(adj, 0, b, 0.1f);
  // Strengths from 0.5 to 0.9 in a scrambled order, so that each hub of the
  // clique has strongest partners of its own and most of it is drawn.
  for (std::size_t a = 200; a < 280; ++a) {
    for (std::size_t b = a + 1; b < 280; ++b) {
      link(adj, a, b, 0.5f + 0.4f * static_cast<float>((a * 37 + b * 91) % 101) / 101.0f);
    }
  }
  std::vector<std::string> names;
  for (std::int32_t v = 0; v < n; ++v) names.push_back(std::to_string(v));
  HtmlReport report;
  describe_network(adj, stats_of(adj), names, {}, report);
  ASSERT_FALSE(report.drawn_nodes.empty());
  EXPECT_EQ(report.drawn_nodes[0].name, "0");
  EXPECT_TRUE(report.drawn_nodes[0].hub);
  EXPECT_LE(report.drawn_links.size(), 2500u);
  EXPECT_GT(report.links_among_drawn, 2500u);
  std::vector<int> links_of(report.drawn_nodes.size(), 0);
  for (const DrawnLink& l : report.drawn_links) {
    ++links_of[l.a];
    ++links_of[l.b];
  }
  for (std::size_t k = 0; k < links_of.size(); ++k) {
    EXPECT_GT(links_of[k], 0) << report.drawn_nodes[k].name;
  }
  EXPECT_EQ(links_of[0], 29);  // the star's drawn partners
  double x_lo = 1.0, x_hi = 0.0, y_lo = 1.0, y_hi = 0.0;
  for (const DrawnNode& d : report.drawn_nodes) {
    x_lo = std::min(x_lo, d.x);
    x_hi = std::max(x_hi, d.x);
    y_lo = std::min(y_lo, d.y);
    y_hi = std::max(y_hi, d.y);
  }
  EXPECT_DOUBLE_EQ(x_lo, 0.0);
  EXPECT_DOUBLE_EQ(x_hi, 1.0);
  EXPECT_DOUBLE_EQ(y_lo, 0.0);
  EXPECT_DOUBLE_EQ(y_hi, 1.0);
  // The list under the drawing names the star's partners, strongest first.
  ASSERT_FALSE(report.hub_partners.empty());
  EXPECT_EQ(report.hub_partners[0].first, 0u);
  EXPECT_EQ(report.hub_partners[0].second.size(), 29u);
}

TEST(DescribeNetwork, TheStrongestLinksAreTheFirstOfAFullSort) {
  // Random links with many ties in |r| (multiples of 1/8, both signs).
  const std::int32_t n = 70;
  MatrixBuffer adj = zeros(n);
  std::uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  };
  struct Link {
    std::size_t a, b;
    float r;
  };
  std::vector<Link> all;
  for (std::size_t j = 1; j < 70; ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      if (next() % 4 != 0) continue;
      const float r = static_cast<float>(next() % 8 + 1) / 8.0f * (next() % 2 ? -1.0f : 1.0f);
      link(adj, i, j, r);
      all.push_back({i, j, r});
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const Link& p, const Link& q) {
    if (std::fabs(p.r) != std::fabs(q.r)) return std::fabs(p.r) > std::fabs(q.r);
    return p.a != q.a ? p.a < q.a : p.b < q.b;
  });
  std::vector<std::string> names;
  for (std::int32_t v = 0; v < n; ++v) names.push_back(std::to_string(v));
  HtmlReport report;
  describe_network(adj, stats_of(adj), names, {}, report);
  ASSERT_EQ(report.strongest.size(), 20u);
  for (std::size_t k = 0; k < 20; ++k) {
    EXPECT_EQ(report.strongest[k].a, all[k].a) << k;
    EXPECT_EQ(report.strongest[k].b, all[k].b) << k;
    EXPECT_EQ(report.strongest[k].r, all[k].r) << k;
  }
  EXPECT_EQ(report.links, all.size());
}

TEST(RenderHtmlReport, DegreesAreCountedInBinsThatDouble) {
  // Degrees 0 (3 variables), 1 (4), 2 (1), 3 (2), 5 (7) and 9 (1): bins
  // 1, 2-3, 4-7 and 8-15.
  HtmlReport r;
  r.title = "velk prune";
  r.nodes_by_degree = {3, 4, 1, 2, 0, 7, 0, 0, 0, 1};
  const std::string page = render_html_report(r);
  const std::size_t from = page.find("<section id=\"degrees\"");
  const std::string degrees = page.substr(from, page.find("</section>", from) - from);
  for (const char* bar : {"<title>1: 4</title>", "<title>2-3: 3</title>", "<title>4-7: 7</title>",
                          "<title>8-15: 1</title>"}) {
    EXPECT_NE(degrees.find(bar), std::string::npos) << bar << "\n" << degrees;
  }
  EXPECT_EQ(degrees.find("16-"), std::string::npos);
  EXPECT_NE(degrees.find("3 variable(s) kept no link at all"), std::string::npos);
}

TEST(RenderHtmlReport, HubLabelsStayInsideTheDrawingAtEveryEdge) {
  // Hubs with long labels at the four corners, the middle of each edge and
  // the centre. Each label's box, taken at 9 px per character (wider than
  // the widest letters of the page's 11.5 px bold) and 12 px above the
  // baseline, lies inside the 760 x 600 picture.
  HtmlReport r;
  r.title = "velk prune";
  const std::string wide(30, 'W');
  const double places[][2] = {{0, 0},   {1, 0},   {0, 1},   {1, 1},    {0.5, 0},
                              {0.5, 1}, {0, 0.5}, {1, 0.5}, {0.5, 0.5}};
  for (const auto& p : places) r.drawn_nodes.push_back({"h", p[0], p[1], 9, true, 0, wide});
  r.drawn_nodes.push_back({"p", 0.5, 0.5, 1, false, 0, ""});
  for (std::size_t k = 0; k < 9; ++k) r.drawn_links.push_back({k, 9, 0.5f});
  const std::string page = render_html_report(r);
  const std::regex label(
      R"re(<text x="([0-9.]+)" y="([0-9.]+)" class="hub-label"( text-anchor="end")?>([^<]*)</text>)re");
  std::size_t labels = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), label);
       it != std::sregex_iterator(); ++it, ++labels) {
    const double x = std::stod((*it)[1].str()), y = std::stod((*it)[2].str());
    const double width = 9.0 * 25;  // 24 characters and the ellipsis
    const double left = (*it)[3].matched ? x - width : x;
    EXPECT_GE(left, 0.0) << it->str();
    EXPECT_LE(left + width, 760.0) << it->str();
    EXPECT_GE(y - 12.0, 0.0) << it->str();
    EXPECT_LE(y + 4.0, 600.0) << it->str();
  }
  EXPECT_EQ(labels, 9u);
}

}  // namespace
}  // namespace velk::cli
