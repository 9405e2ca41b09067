// The report room on its own: the SVG helpers (escaping, number forms,
// axes), the numbers each chart draws from its inputs, read back from the
// SVG by libxml2's parser, empty and one-point inputs, and the network
// drawing's independence from everything but its input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "graph_layout.h"
#include "svg_plot.h"

#if VELK_HAVE_LIBXML2
#include <libxml/parser.h>
#include <libxml/tree.h>
#endif

namespace velk::test {
namespace {

namespace svg = cli::svg;

// Pins the exact text of the small formatting helpers, which the charts use for labels, ticks and
// tooltips.
TEST(SvgText, EscapesMarkupAndWritesNumbersShortly) {
  // All five markup characters are replaced, quotes included, so the result fits in an attribute
  // as well as in text. The bytes of a UTF-8 letter pass unchanged.
  EXPECT_EQ(svg::escape("a<b>&\"c\"'d' \xC3\xA9"),
            "a&lt;b&gt;&amp;&quot;c&quot;&#39;d&#39; \xC3\xA9");
  EXPECT_EQ(svg::escape(""), "");
  struct Grouped {
    std::uint64_t value;
    const char* text;
  };
  // Covers both sides of the first comma and the largest 64-bit value.
  for (const Grouped& g : {Grouped{0, "0"}, Grouped{999, "999"}, Grouped{1000, "1,000"},
                           Grouped{12497500, "12,497,500"},
                           Grouped{18446744073709551615u, "18,446,744,073,709,551,615"}}) {
    EXPECT_EQ(svg::group_digits(g.value), g.text);
  }
  struct Formatted {
    double value;
    int decimals;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Trailing zeros go, but only after the point: 1.0 with three decimals is "1" while 100 keeps
  // its zeros. A value that rounds to zero loses its minus sign, so -0.001 with two decimals is
  // "0".
  for (const Formatted& f :
       {Formatted{0.5, 2, "0.5"}, Formatted{1.0, 3, "1"}, Formatted{-0.001, 2, "0"},
        Formatted{-0.0, 1, "0"}, Formatted{2.345, 1, "2.3"}, Formatted{100.0, 0, "100"},
        Formatted{-1.25, 2, "-1.25"}, Formatted{std::nan(""), 2, "NaN"}, Formatted{inf, 1, "inf"},
        Formatted{-inf, 1, "-inf"}}) {
    EXPECT_EQ(svg::format_number(f.value, f.decimals), f.text) << f.value;
  }
  // Up to 5,000 the digits are written out, and from 10,000 a suffix is used. The unit is chosen
  // after rounding: 999,949 is 999.9k, but 999,999 would round to 1000.0k and becomes 1M. The
  // decimals field plays no part in this loop.
  for (const Formatted& f :
       {Formatted{0, 0, "0"}, Formatted{1, 0, "1"}, Formatted{5000, 0, "5,000"},
        Formatted{10000, 0, "10k"}, Formatted{25000, 0, "25k"}, Formatted{2.5e6, 0, "2.5M"},
        Formatted{1e9, 0, "1G"}, Formatted{999999, 0, "1M"}, Formatted{999949, 0, "999.9k"},
        Formatted{-999999, 0, "-1M"}, Formatted{999999999, 0, "1G"}, Formatted{1.5, 0, "1.5"},
        Formatted{0.25, 0, "0.25"}, Formatted{0.0005, 0, "0.001"}}) {
    EXPECT_EQ(svg::short_count(f.value), f.text) << f.value;
  }
  // The width is reckoned from the number of characters, 7 for each of the three here.
  EXPECT_EQ(svg::text_width("abc"), 21.0);
}

// Checks the ticks by their properties rather than by fixed lists, then the two kinds of scale by
// worked positions.
TEST(SvgAxes, LinearTicksAreRoundStepsThatCoverTheRange) {
  struct Range {
    double lo, hi;
    int count;
  };
  const Range ranges[] = {{0, 1, 5},    {0, 100, 5},      {-1, 1, 8},        {0, 7, 4},
                          {3, 1234, 4}, {-250, -3, 6},    {0.001, 0.002, 3}, {0, 1e12, 5},
                          {0, 1, 1},    {-7.5, 13.25, 10}};
  for (const Range& r : ranges) {
    SCOPED_TRACE(testing::Message() << "[" << r.lo << ", " << r.hi << "] in " << r.count);
    const std::vector<double> ticks = svg::linear_ticks(r.lo, r.hi, r.count);
    ASSERT_GE(ticks.size(), 2u);
    const double step = ticks[1] - ticks[0];
    // The slack is a fraction of the step, because the ranges run from a thousandth to 1e12 and no
    // absolute tolerance would suit them all.
    const double tiny = 1e-9 * step;
    // The first tick lies at or below the range and less than one step away; the same holds above
    // the range for the last. No tick is wasted at either end.
    EXPECT_LE(ticks.front(), r.lo + tiny);
    EXPECT_GT(ticks.front(), r.lo - step - tiny);
    EXPECT_GE(ticks.back(), r.hi - tiny);
    EXPECT_LT(ticks.back(), r.hi + step + tiny);
    // A step of 1, 2 or 5 times a power of ten, at least the range / count.
    const double mantissa = step / std::pow(10.0, std::floor(std::log10(step) + 1e-9));
    EXPECT_TRUE(std::fabs(mantissa - 1) < 1e-9 || std::fabs(mantissa - 2) < 1e-9 ||
                std::fabs(mantissa - 5) < 1e-9 || std::fabs(mantissa - 10) < 1e-9)
        << mantissa;
    // For 0 to 7 in 4 the range over the count is 1.75, so the step must lie from 1.75 up to 8.75:
    // 2 or 5 pass, 1 and 10 do not.
    EXPECT_GE(step, (r.hi - r.lo) / r.count * (1 - 1e-9));
    EXPECT_LT(step, (r.hi - r.lo) / r.count * 5 * (1 + 1e-9));
    for (std::size_t k = 1; k < ticks.size(); ++k) {
      EXPECT_NEAR(ticks[k] - ticks[k - 1], step, tiny);
      // Each tick a whole multiple of the step.
      EXPECT_NEAR(ticks[k] / step, std::round(ticks[k] / step), 1e-6);
    }
  }
  // An empty or reversed range, or no ticks asked for, gives its one end.
  EXPECT_EQ(svg::linear_ticks(2, 2, 5), (std::vector<double>{2}));
  EXPECT_EQ(svg::linear_ticks(3, 1, 5), (std::vector<double>{3}));
  EXPECT_EQ(svg::linear_ticks(0, 1, 0), (std::vector<double>{0}));

  // Only powers of ten inside the range, ends included. From 2 to 9 there is none, so the list is
  // empty and a caller has to cope with that.
  EXPECT_EQ(svg::log_ticks(1, 1000), (std::vector<double>{1, 10, 100, 1000}));
  EXPECT_EQ(svg::log_ticks(2, 999), (std::vector<double>{10, 100}));
  EXPECT_TRUE(svg::log_ticks(2, 9).empty());

  // The fields are the two ends of the values and the two positions they map to: 2.5 is a quarter
  // of the way from 0 to 10 and lands at 125.
  const svg::Scale linear{0, 10, 100, 200};
  EXPECT_EQ(linear(0), 100);
  EXPECT_EQ(linear(2.5), 125);
  EXPECT_EQ(linear(10), 200);
  const svg::Scale down{0, 4, 300, 100};  // a y axis: larger values higher up
  EXPECT_EQ(down(1), 250);
  // With the last field set, the logarithm is interpolated: 10 is one of three decades, a third of
  // 300.
  const svg::Scale log{1, 1000, 0, 300, true};
  EXPECT_NEAR(log(10), 100, 1e-9);
  EXPECT_NEAR(log(std::sqrt(10.0)), 50, 1e-9);
  // A range without width would divide by zero; any value then goes to the middle of the
  // positions, 20 between 10 and 30.
  const svg::Scale flat{5, 5, 10, 30};
  EXPECT_EQ(flat(5), 20);
  EXPECT_EQ(flat(7), 20);
}

// Computes one layout alone and then the same one on four threads at once. Shared state such as a
// global random generator could make the copies differ.
TEST(ForceLayout, DependsOnNothingButItsInputWhateverRunsBesideIt) {
  // Two cliques, a star, a self loop, a doubled link and isolated nodes.
  std::vector<std::pair<std::size_t, std::size_t>> links;
  // Nodes 0 to 5 are linked pairwise, which gives 15 links. Node 6 is the centre of a star with
  // nodes 7 to 14, and nodes 15 to 19 have no link.
  for (std::size_t a = 0; a < 6; ++a) {
    for (std::size_t b = a + 1; b < 6; ++b) links.emplace_back(a, b);
  }
  for (std::size_t b = 7; b < 15; ++b) links.emplace_back(6, b);
  links.emplace_back(3, 3);
  // The second link between 6 and 9, given the other way round.
  links.emplace_back(9, 6);
  const std::size_t nodes = 20;
  const std::vector<cli::Point> alone = cli::force_layout(nodes, links, 200);
  ASSERT_EQ(alone.size(), nodes);
  for (const cli::Point& p : alone) {
    // Coordinates are fractions of a unit square. A NaN fails these comparisons, so the check also
    // catches a division by zero for the isolated nodes or the self loop.
    EXPECT_TRUE(p.x >= 0.0 && p.x <= 1.0 && p.y >= 0.0 && p.y <= 1.0) << p.x << ", " << p.y;
  }
  // Sized before the threads start, so each thread writes to its own element and the vector never
  // reallocates under them.
  std::vector<std::vector<cli::Point>> beside(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < beside.size(); ++t) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] { beside[t] = cli::force_layout(nodes, links, 200); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::vector<cli::Point>& other : beside) {
    // The byte comparison below reads this many points, so the size has to be right first.
    ASSERT_EQ(other.size(), nodes);
    EXPECT_EQ(std::memcmp(other.data(), alone.data(), nodes * sizeof(cli::Point)), 0);
  }
  // Fewer rounds give another picture: the count is an input too.
  const std::vector<cli::Point> shorter = cli::force_layout(nodes, links, 50);
  EXPECT_NE(std::memcmp(shorter.data(), alone.data(), nodes * sizeof(cli::Point)), 0);
}

#if VELK_HAVE_LIBXML2

// The elements of a chart's SVG, read back by an XML parser.
struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;  // the element's text (a <title>'s for shapes with a tooltip)

  // The first match wins, and an attribute that is missing reads as empty.
  std::string operator[](const std::string& attribute) const {
    for (const auto& [k, v] : attributes) {
      if (k == attribute) return v;
    }
    return "";
  }
  double number(const std::string& attribute) const {
    // A missing attribute gives 0, since strtod finds no number in an empty string.
    return std::strtod((*this)[attribute].c_str(), nullptr);
  }
};

struct Svg {
  bool well_formed = false;
  Element root;
  std::vector<Element> elements;  // in document order, below the root

  std::vector<Element> all(const std::string& name, const std::string& css_class = "") const {
    std::vector<Element> out;
    for (const Element& e : elements) {
      // The class must match as a whole: "bar" does not find an element of class "bar bar-all". An
      // empty class means any.
      if (e.name == name && (css_class.empty() || e["class"] == css_class)) out.push_back(e);
    }
    return out;
  }
};

// Walks a node and its following siblings, adding each element before its children, so the list is
// in document order and the element it starts from comes first.
void collect(xmlNode* node, std::vector<Element>& out) {
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    Element e;
    e.name = reinterpret_cast<const char*>(node->name);
    for (xmlAttr* a = node->properties; a != nullptr; a = a->next) {
      // Joins the pieces of the value with the entities decoded. It can be null for an empty
      // attribute, which is stored as an empty string.
      xmlChar* value = xmlNodeListGetString(node->doc, a->children, 1);
      e.attributes.emplace_back(reinterpret_cast<const char*>(a->name),
                                value != nullptr ? reinterpret_cast<const char*>(value) : "");
      xmlFree(value);
    }
    // The content includes the text of all descendants, so a shape's tooltip appears as the text
    // of the shape itself.
    xmlChar* content = xmlNodeGetContent(node);
    e.text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    // Titles are left out as elements of their own because their text is already with the parent.
    if (e.name != "title") out.push_back(e);
    collect(node->children, out);
  }
}

Svg parse(const std::string& text) {
  Svg svg;
  xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "chart.svg", nullptr,
                              XML_PARSE_NONET);
  // Text that does not parse leaves well_formed false and everything else empty, so the tests
  // assert that flag before they look further.
  if (doc == nullptr) return svg;
  svg.well_formed = true;
  std::vector<Element> top;
  collect(xmlDocGetRootElement(doc), top);
  // The root leads the list; the elements below it follow, all of them copies that outlive the
  // document.
  svg.root = top.front();
  svg.elements.assign(top.begin() + 1, top.end());
  xmlFreeDoc(doc);
  return svg;
}

std::vector<std::string> texts(const std::vector<Element>& elements) {
  std::vector<std::string> out;
  for (const Element& e : elements) out.push_back(e.text);
  return out;
}

// Reads the bars, labels and ticks of a chart with four values back from the SVG, including values
// with no useful logarithm.
TEST(LogBarChart, BarsReachTheLogOfTheirValueAndLabelsReadBackWhole) {
  const std::vector<svg::Bar> bars = {{"all <pairs> & \"more\"", 10000, "10,000 pairs"},
                                      {"kept", 100, "1%"},
                                      {"one", 1, ""},
                                      {"none", 0, "0"}};
  const Svg chart = parse(svg::log_bar_chart(bars, "links (log)", "bars of 'links'"));
  ASSERT_TRUE(chart.well_formed);
  EXPECT_EQ(chart.root.name, "svg");
  EXPECT_EQ(chart.root["aria-label"], "bars of 'links'");
  const std::vector<Element> rects = chart.all("rect");
  ASSERT_EQ(rects.size(), 4u);
  EXPECT_EQ(rects[0]["class"], "bar bar-all");
  // The axis runs over four decades on 460 px: a decade is 115 px.
  const double widths[] = {460, 230, 0, 0};
  const double left = rects[0].number("x");
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(rects[k].number("x"), left);
    // The tolerance leaves room for coordinates rounded to one decimal, which are off by at most
    // 0.05.
    EXPECT_NEAR(rects[k].number("width"), widths[k], 0.051) << k;
    if (k > 0) {
      EXPECT_EQ(rects[k]["class"], "bar");
    }
  }
  // The tooltip gives the label and the grouped value, not the bar's own note, which here reads
  // "10,000 pairs".
  EXPECT_EQ(rects[0].text, "all <pairs> & \"more\": 10,000");
  EXPECT_EQ(rects[3].text, "none: 0");
  EXPECT_EQ(texts(chart.all("text", "label")),
            (std::vector<std::string>{"all <pairs> & \"more\"", "kept", "one", "none"}));
  EXPECT_EQ(texts(chart.all("text", "tick")),
            (std::vector<std::string>{"1", "10", "100", "1,000", "10k"}));
  EXPECT_EQ(texts(chart.all("text", "axis-title")), (std::vector<std::string>{"links (log)"}));
  // The labels' column is wide enough for the longest label.
  EXPECT_GE(left, svg::text_width(bars[0].label));

  const Svg empty = parse(svg::log_bar_chart({}, "x", "nothing"));
  ASSERT_TRUE(empty.well_formed);
  EXPECT_TRUE(empty.all("rect").empty());
  // The last argument decides whether the first bar is marked as the total; with false it looks
  // like the others.
  const Svg not_total = parse(svg::log_bar_chart({{"a", 5, ""}}, "x", "one", false));
  ASSERT_TRUE(not_total.well_formed);
  ASSERT_EQ(not_total.all("rect").size(), 1u);
  EXPECT_EQ(not_total.all("rect")[0]["class"], "bar");
}

// Two groups with two series each, with one value above 100 and one below 0 to show the clamping.
TEST(PercentBarChart, BarsAreTheirShareOfTheAxisClampedToIt) {
  const std::vector<svg::PercentGroup> groups = {{"degree < 5", {50, 120}}, {"hubs", {-5, 12.3}}};
  const Svg chart = parse(svg::percent_bar_chart(groups, {"before", "after & more"},
                                                 {"s-before", "s-after"}, "shares"));
  ASSERT_TRUE(chart.well_formed);
  // The legend's squares first, then one bar per group and series.
  const std::vector<Element> before = chart.all("rect", "s-before");
  const std::vector<Element> after = chart.all("rect", "s-after");
  // One legend square and two bars per series, so index 0 is the square and indices 1 and 2 are
  // the groups.
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(before[0].number("width"), 14);
  EXPECT_NEAR(before[1].number("width"), 210, 0.051);  // 50 % of 420 px
  EXPECT_NEAR(after[1].number("width"), 420, 0.051);   // 120 % drawn as 100 %
  EXPECT_NEAR(before[2].number("width"), 0, 0.051);    // -5 % drawn as 0
  // 12.3 % of 420 px is 51.66 px.
  EXPECT_NEAR(after[2].number("width"), 51.66, 0.051);
  EXPECT_EQ(after[1].text, "degree < 5, after & more: 120%");
  // The clamping touches the bar alone; the notes and tooltips keep the true value. The order is
  // group by group, with both series inside each.
  EXPECT_EQ(texts(chart.all("text", "note")),
            (std::vector<std::string>{"50%", "120%", "-5%", "12.3%"}));
  EXPECT_EQ(texts(chart.all("text", "tick")),
            (std::vector<std::string>{"0%", "20%", "40%", "60%", "80%", "100%"}));
  const Svg empty = parse(svg::percent_bar_chart({}, {}, {}, "nothing"));
  ASSERT_TRUE(empty.well_formed);
  EXPECT_TRUE(empty.all("rect").empty());
}

// Checks the geometry of the bins, the threshold lines, and the cases with tiny counts, no
// threshold or no panel.
TEST(CorrelationHistograms, BinsSpanTheirShareOfMinusOneToOneAndRiseWithTheirCounts) {
  const std::vector<svg::HistogramPanel> panels = {{"all <pairs>", "h-all", {0, 3, 10, 1}},
                                                   {"kept", "h-kept", {0, 0, 0, 0}}};
  const Svg chart =
      parse(svg::correlation_histograms(panels, 0.5, "|r| = 0.5 & more", "r", "histograms"));
  ASSERT_TRUE(chart.well_formed);
  const std::vector<Element> bins = chart.all("rect", "h-all");
  ASSERT_EQ(bins.size(), 3u);  // the empty bin is not drawn
  // x from 80 px (r = -1) to 640 px (r = 1); bins of 140 px. The count axis
  // ends at the last tick, 10, 150 px above the axis.
  const double x[] = {220, 360, 500};
  // Counts 3, 10 and 1 on an axis of 10 and 150 px give 45, 150 and 15.
  const double heights[] = {45, 150, 15};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(bins[k].number("x"), x[k], 0.051) << k;
    EXPECT_NEAR(bins[k].number("width"), 140, 0.051) << k;
    EXPECT_NEAR(bins[k].number("height"), heights[k], 0.051) << k;
    // Every bar stands on the axis.
    EXPECT_NEAR(bins[k].number("y") + bins[k].number("height"), 174, 0.051) << k;
  }
  EXPECT_EQ(bins[0].text, "r from -0.5 to 0: 3");
  // A panel whose counts are all 0 has no bars, yet it still gets its title and dashed lines.
  EXPECT_TRUE(chart.all("rect", "h-kept").empty());
  const std::vector<Element> dashed = chart.all("line", "threshold");
  ASSERT_EQ(dashed.size(), 4u);  // at -0.5 and 0.5 in each panel
  // r = -0.5 is a quarter of the way along the axis: 80 + 560 / 4 = 220, and 0.5 lies at 500.
  EXPECT_NEAR(dashed[0].number("x1"), 220, 0.051);
  EXPECT_NEAR(dashed[1].number("x1"), 500, 0.051);
  // One legend line serves both panels.
  EXPECT_EQ(texts(chart.all("text", "threshold-label")),
            (std::vector<std::string>{"dashed lines: |r| = 0.5 & more"}));
  EXPECT_EQ(texts(chart.all("text", "panel-title")),
            (std::vector<std::string>{"all <pairs>", "kept"}));
  // A bin of one pair among millions still shows: at least a pixel high.
  const Svg few = parse(svg::correlation_histograms({{"p", "h", {5000000, 1}}}, 0, "", "r", "few"));
  ASSERT_TRUE(few.well_formed);
  ASSERT_EQ(few.all("rect", "h").size(), 2u);
  // In proportion this bar would be about 0.00003 px high, so it is raised to the minimum.
  EXPECT_EQ(few.all("rect", "h")[1].number("height"), 1);
  // No threshold (0, or beyond 1): no dashed line and no legend of one.
  for (const double threshold : {0.0, 1.5}) {
    const Svg plain = parse(svg::correlation_histograms(panels, threshold, "t", "r", "plain"));
    ASSERT_TRUE(plain.well_formed);
    EXPECT_TRUE(plain.all("line", "threshold").empty());
    EXPECT_TRUE(plain.all("text", "threshold-label").empty());
  }
  const Svg none = parse(svg::correlation_histograms({}, 0.5, "t", "r", "none"));
  ASSERT_TRUE(none.well_formed);
  EXPECT_TRUE(none.all("rect").empty());
}

// Five points go in and three come out: a value of 0 or below has no logarithm, so (0, 5) and (3,
// -1) are dropped and the others keep their order.
TEST(LogLogPoints, PointsSitAtTheLogsOfTheirValuesAndOthersAreLeftOut) {
  // Axes of one decade (x to 10) and two (y to 100) on 520 x 300 px.
  const Svg chart = parse(svg::log_log_points({{1, 1}, {10, 100}, {0, 5}, {3, -1}, {2, 10}},
                                              "links <k>", "variables", "degrees"));
  ASSERT_TRUE(chart.well_formed);
  const std::vector<Element> points = chart.all("circle", "point");
  ASSERT_EQ(points.size(), 3u);
  const double cx[] = {80, 600, 80 + 520 * std::log10(2.0)};
  // y grows downwards in SVG: 1 lies on the axis at 314, 100 at 14, and 10 halfway between them at
  // 164.
  const double cy[] = {314, 14, 164};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(points[k].number("cx"), cx[k], 0.051) << k;
    EXPECT_NEAR(points[k].number("cy"), cy[k], 0.051) << k;
  }
  EXPECT_EQ(points[1].text, "100 variable(s) with 10 link(s)");
  EXPECT_EQ(texts(chart.all("text", "axis-title")),
            (std::vector<std::string>{"links <k>", "variables"}));
  // One point, and none: the axes still span a decade.
  const Svg one = parse(svg::log_log_points({{1, 1}}, "x", "y", "one"));
  ASSERT_TRUE(one.well_formed);
  ASSERT_EQ(one.all("circle").size(), 1u);
  // An axis of a single decade also labels 2 and 5. They come before the powers of ten in the
  // document, one pair for each axis.
  EXPECT_EQ(texts(one.all("text", "tick")),
            (std::vector<std::string>{"2", "5", "2", "5", "1", "10", "1", "10"}));
  const Svg none = parse(svg::log_log_points({}, "x", "y", "none"));
  ASSERT_TRUE(none.well_formed);
  EXPECT_TRUE(none.all("circle").empty());
}

#else

// Takes the place of all chart tests when the parser is absent, so the run shows that they were
// skipped. The tests of text, ticks and layout need no parser and run in either build.
TEST(Charts, ReadBackByAnXmlParser) {
  GTEST_SKIP() << "built without libxml2 (Debian: libxml2-dev)";
}

#endif

}  // namespace
}  // namespace velk::test
