// End-to-end tests of `--html FILE`: the tools write the page, headless
// Chromium opens it, and the page must load without a console message, show
// every section and load nothing from outside itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "cli/random_table.h"
#include "cli/run_tool.h"

namespace velk::test {
namespace {

const std::string kVelk = VELK_TOOL_PATH;
const std::string kChromium = VELK_CHROMIUM;  // empty when not found
const std::string kTimeout = VELK_TIMEOUT;    // coreutils timeout, to bound a hung browser

const std::vector<std::string> kPruneSections = {"run",  "stages",    "correlations", "degrees",
                                                 "hubs", "hub-table", "hub-network",  "end"};

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// Whether the tool finds modules (a build without igraph says so in --help).
bool tool_finds_modules() {
  static const bool found = [] {
    const ToolResult help = run_tool(kVelk, {"prune", "--help"});
    return help.exit_code == 0 && !contains(help.out, "not in this build");
  }();
  return found;
}

// 12497500 as "12,497,500", as the page writes counts.
std::string grouped(std::size_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    if (k > 0 && (digits.size() - k) % 3 == 0) out += ',';
    out += digits[k];
  }
  return out;
}

// Every construct that could make a browser fetch something: attributes that
// name a resource, CSS url() and @import, and the elements that embed one.
// The page has none of them at all (the test fixtures' variable names hold
// none either), so any hit is a fault.
std::vector<std::string> outside_references(const std::string& page) {
  static const std::regex kFetching(
      R"((\b(src|href|srcset|action|poster|data)\s*=)|url\s*\(|@import|<\s*(link|script|img|iframe|object|embed|image|use|audio|video|source)\b)",
      std::regex::icase);
  std::vector<std::string> hits;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), kFetching);
       it != std::sregex_iterator(); ++it) {
    hits.push_back(it->str());
  }
  return hits;
}

// A copy of the page whose own policy forbids loading anything but its inline
// styles, so that any attempt to fetch (a file next to it or a network
// address) shows as a console message, independently of what the page says.
std::string with_strict_policy(const std::string& page) {
  const std::string policy =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
      "'unsafe-inline'\">";
  const std::size_t head = page.find("<head>");
  if (head == std::string::npos) return policy + page;
  return page.substr(0, head + 6) + policy + page.substr(head + 6);
}

class Chromium {
 public:
  explicit Chromium(const TempDir& dir) : dir_(dir) {}

  // Runs the browser on a local file; its console messages are logged to
  // stderr as lines with "CONSOLE".
  ToolResult open(const std::string& file, const std::vector<std::string>& mode) const {
    std::vector<std::string> args = {"--kill-after=30",
                                     "300",
                                     kChromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-sandbox",  // needed when run as root (CI containers)
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-extensions",
                                     "--disable-dev-shm-usage",
                                     "--hide-scrollbars",
                                     "--user-data-dir=" + dir_.file("browser-profile"),
                                     "--enable-logging=stderr",
                                     "--v=0"};
    args.insert(args.end(), mode.begin(), mode.end());
    args.push_back("file://" + file);
    return run_tool(kTimeout, args, {"HOME=" + dir_.path().string()});
  }

  static std::vector<std::string> console_lines(const std::string& err) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < err.size()) {
      const std::size_t end = std::min(err.find('\n', pos), err.size());
      const std::string line = err.substr(pos, end - pos);
      if (contains(line, "CONSOLE")) lines.push_back(line);
      pos = end + 1;
    }
    return lines;
  }

 private:
  const TempDir& dir_;
};

// Width and height of a PNG file (from its IHDR chunk), or 0 x 0.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(bytes[at + k]);
    return v;
  };
  return {be32(16), be32(20)};
}

// Checks the page in the browser: loaded without console messages under a
// policy that blocks every fetch, a real screenshot, every section in the DOM.
void check_in_browser(const TempDir& dir, const std::string& page_path,
                      const std::vector<std::string>& sections) {
  if (kChromium.empty()) {
    GTEST_SKIP() << "chromium was not found when the build was configured (on Debian: "
                    "apt-get install chromium); the page was checked without a browser";
  }
  const std::string strict = page_path + ".strict.html";
  write_text(strict, with_strict_policy(read_text(page_path)));
  const Chromium browser(dir);
  const std::string shot = page_path + ".png";
  const ToolResult screenshot =
      browser.open(strict, {"--window-size=1100,2400", "--screenshot=" + shot});
  ASSERT_EQ(screenshot.exit_code, 0) << screenshot.err;
  EXPECT_EQ(Chromium::console_lines(screenshot.err), std::vector<std::string>{});
  ASSERT_TRUE(exists(shot)) << screenshot.err;
  const auto [width, height] = png_size(read_text(shot));
  EXPECT_EQ(width, 1100u);
  EXPECT_EQ(height, 2400u);

  const ToolResult dom = browser.open(strict, {"--dump-dom"});
  ASSERT_EQ(dom.exit_code, 0) << dom.err;
  EXPECT_EQ(Chromium::console_lines(dom.err), std::vector<std::string>{});
  for (const std::string& id : sections) {
    EXPECT_TRUE(contains(dom.out, "id=\"" + id + "\"")) << id;
  }
  // The browser parsed the drawings as SVG: one per plot.
  EXPECT_GE(static_cast<std::size_t>(std::count(dom.out.begin(), dom.out.end(), '<')), 100u);
  EXPECT_TRUE(contains(dom.out, "</svg>"));
}

// What the browser measures in the drawing of the network, written into the
// page by a script added to a copy of it (the page itself has none):
// circles drawn, circles at no end of a drawn line, labels whose box as laid
// out leaves the picture, and how much of the picture's width and height the
// circles span.
struct DrawingGeometry {
  int nodes = -1;
  int unlinked = -1;
  int labels = -1;
  int outside = -1;
  double width_used = 0.0;
  double height_used = 0.0;
  std::string text;  // as the script wrote it
};

DrawingGeometry measure_drawing(const TempDir& dir, const std::string& page_path) {
  std::string page = read_text(page_path);
  const std::size_t policy = page.find("<meta http-equiv=\"Content-Security-Policy\"");
  if (policy != std::string::npos) page.erase(policy, page.find('>', policy) + 1 - policy);
  const std::string allow =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
      "'unsafe-inline'; script-src 'unsafe-inline'\">";
  page.insert(page.find("<head>") + 6, allow);
  const std::string script = R"(<script>
const svg = document.querySelector('#hub-network svg');
const box = svg.viewBox.baseVal;
const ends = new Set();
for (const l of svg.querySelectorAll('line')) {
  ends.add(l.getAttribute('x1') + ',' + l.getAttribute('y1'));
  ends.add(l.getAttribute('x2') + ',' + l.getAttribute('y2'));
}
let nodes = 0, unlinked = 0, labels = 0, outside = 0;
let xlo = Infinity, xhi = -Infinity, ylo = Infinity, yhi = -Infinity;
for (const c of svg.querySelectorAll('circle')) {
  ++nodes;
  if (!ends.has(c.getAttribute('cx') + ',' + c.getAttribute('cy'))) ++unlinked;
  const x = c.cx.baseVal.value, y = c.cy.baseVal.value, r = c.r.baseVal.value;
  if (x - r < 0 || y - r < 0 || x + r > box.width || y + r > box.height) ++outside;
  xlo = Math.min(xlo, x); xhi = Math.max(xhi, x); ylo = Math.min(ylo, y); yhi = Math.max(yhi, y);
}
for (const t of svg.querySelectorAll('text')) {
  ++labels;
  const b = t.getBBox();
  if (b.width <= 0 || b.x < 0 || b.y < 0 || b.x + b.width > box.width ||
      b.y + b.height > box.height) ++outside;
}
const used = nodes > 0 ? [(xhi - xlo) / box.width, (yhi - ylo) / box.height] : [0, 0];
document.body.insertAdjacentHTML('beforeend', '<pre id="geometry">nodes=' + nodes +
  ' unlinked=' + unlinked + ' labels=' + labels + ' outside=' + outside +
  ' width=' + used[0].toFixed(3) + ' height=' + used[1].toFixed(3) + ' end</pre>');
</script>)";
  page.insert(page.rfind("</body>"), script);
  const std::string copy = page_path + ".measured.html";
  write_text(copy, page);
  const ToolResult dom = Chromium(dir).open(copy, {"--dump-dom"});
  DrawingGeometry g;
  EXPECT_EQ(dom.exit_code, 0) << dom.err;
  EXPECT_EQ(Chromium::console_lines(dom.err), std::vector<std::string>{});
  static const std::regex kGeometry(
      R"(nodes=(\d+) unlinked=(\d+) labels=(\d+) outside=(\d+) width=([0-9.]+) height=([0-9.]+) end)");
  std::smatch m;
  if (std::regex_search(dom.out, m, kGeometry)) {
    g = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]),
         std::stod(m[5]), std::stod(m[6]), m[0].str()};
  } else {
    ADD_FAILURE() << "the script wrote no geometry:\n" << dom.out.substr(0, 2000);
  }
  return g;
}

// Every drawn node has a drawn link, every node and label lies inside the
// picture, and the nodes fill most of it.
void check_drawing(const TempDir& dir, const std::string& page_path, int at_least_nodes) {
  if (kChromium.empty()) return;  // check_in_browser says why it skips
  const DrawingGeometry g = measure_drawing(dir, page_path);
  SCOPED_TRACE(g.text);
  EXPECT_GE(g.nodes, at_least_nodes);
  EXPECT_EQ(g.unlinked, 0);
  EXPECT_GE(g.labels, 1);
  EXPECT_EQ(g.outside, 0);
  EXPECT_GT(g.width_used, 0.9);
  EXPECT_GT(g.height_used, 0.85);
}

// The checks on the file itself.
void check_page_file(const std::string& page, const std::vector<std::string>& sections) {
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_TRUE(contains(page, "</html>"));
  EXPECT_EQ(outside_references(page), std::vector<std::string>{});
  for (const std::string& id : sections) {
    EXPECT_TRUE(contains(page, "id=\"" + id + "\"")) << id;
  }
  // A caption under every section.
  std::size_t sections_seen = 0, captions = 0;
  for (std::size_t p = page.find("<section"); p != std::string::npos;
       p = page.find("<section", p + 1)) {
    ++sections_seen;
    const std::size_t end = page.find("</section>", p);
    const std::string body = page.substr(p, end - p);
    captions += contains(body, "class=\"caption\"") ? 1u : 0u;
  }
  EXPECT_GE(sections_seen, 5u);
  EXPECT_EQ(captions, sections_seen);
}

struct PageCase {
  const char* name;
  std::size_t variables;
  std::size_t observations;
  bool large;  // run in optimised builds without sanitizers only
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class VelkHtmlPage : public ::testing::TestWithParam<PageCase> {};

TEST_P(VelkHtmlPage, OpensInABrowserWithEverySectionAndNothingFromOutside) {
  const PageCase& c = GetParam();
#if !VELK_TEST_LARGE_RUNS
  if (c.large) {
    GTEST_SKIP() << "pruning " << c.variables
                 << " variables takes minutes without optimisation or under sanitizers; this "
                    "case runs in the release build";
  }
#endif
  TempDir dir;
  write_text(dir.file("t.tsv"), random_table(c.variables, c.observations, 5, 7));
  const std::string page_path = dir.file("report.html");
  const ToolResult run = run_tool(kVelk, {"prune", dir.file("t.tsv"), "--quiet", "--edges",
                                          dir.file("edges.tsv"), "--html", page_path});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(exists(page_path));
  const std::string page = read_text(page_path);
  check_page_file(page, kPruneSections);
  // Bounded by what it plots, not by the number of links.
  EXPECT_LT(page.size(), std::size_t{3} << 20);
  // The counts it shows are the run's: all pairs in the histogram of all
  // pairs, and every kept link of the edge list in the histogram of kept links.
  EXPECT_TRUE(contains(page, "All " + grouped(c.variables * (c.variables - 1) / 2) + " pairs"));
  const std::string edges = read_text(dir.file("edges.tsv"));
  const auto links = static_cast<std::size_t>(std::count(edges.begin(), edges.end(), '\n')) - 1;
  EXPECT_TRUE(contains(page, "The " + grouped(links) + " links kept")) << links;
  check_drawing(dir, page_path, 10);
  check_in_browser(dir, page_path, kPruneSections);
}

INSTANTIATE_TEST_SUITE_P(Runs, VelkHtmlPage,
                         ::testing::Values(PageCase{"Small", 40, 9, false},
                                           PageCase{"FiveThousandVariables", 5000, 20, true}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(VelkHtmlDemo, ShowsHowEachRuleRecoversThePlantedModules) {
  TempDir dir;
  const std::string page_path = dir.file("demo.html");
  const ToolResult run = run_tool(kVelk, {"demo", "--html", page_path});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string page = read_text(page_path);
  std::vector<std::string> sections = kPruneSections;
  sections.insert(sections.end(), {"modules", "recovery-table"});
  check_page_file(page, sections);
  for (const char* rule : {"rule mean", "rule min", "rule max"}) {
    EXPECT_TRUE(contains(page, rule)) << rule;
  }
  // The drawing colours the variables by planted module, and the modules
  // found are listed with how well they recover the planted ones.
  EXPECT_TRUE(contains(page, "node grouped g1"));
  if (tool_finds_modules()) {
    EXPECT_TRUE(contains(page, "id=\"module-table\""));
    EXPECT_TRUE(contains(page, "the adjusted Rand index is "));
  }
  check_drawing(dir, page_path, 100);
  check_in_browser(dir, page_path, sections);
}

// With filters the page shows their stages and marks the |r| cut, and the
// kept links' histogram has nothing inside the cut.
TEST(VelkHtmlPage, FiltersShowAsStagesAndTheirCutIsMarked) {
  TempDir dir;
  write_text(dir.file("t.tsv"), random_table(150, 40, 9, 5));
  const std::string page_path = dir.file("f.html");
  const ToolResult run =
      run_tool(kVelk, {"prune", dir.file("t.tsv"), "--fdr", "0.05", "--min-abs", "0.3", "--html",
                       page_path, "--edges", dir.file("e.tsv"), "--drop-constant"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The summary gives the cut --fdr found: "... i.e. |r| >= 0.70356..."
  const std::size_t at = run.err.find("|r| >= ");
  ASSERT_NE(at, std::string::npos) << run.err;
  const double cut = std::stod(run.err.substr(at + 7));
  const std::string page = read_text(page_path);
  check_page_file(page, kPruneSections);
  for (const char* text : {"after pruning", "after min-abs", "after fdr", "--fdr 0.05", "SHA-256",
                           "pruning kernel", "--min-abs 0.3"}) {
    EXPECT_TRUE(contains(page, text)) << text;
  }
  char label[64];
  std::snprintf(label, sizeof label, "dashed lines: |r| = %.3f", cut);
  std::string expected = label;
  while (expected.back() == '0') expected.pop_back();
  EXPECT_TRUE(contains(page, expected)) << expected;
  // Bars of kept links: "<rect ... class="kept"><title>r from A to B: N".
  const std::regex kept_bar(R"(class="kept"><title>r from (-?[0-9.]+) to (-?[0-9.]+): )");
  std::size_t bars = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), kept_bar);
       it != std::sregex_iterator(); ++it, ++bars) {
    const double lo = std::stod((*it)[1].str()), hi = std::stod((*it)[2].str());
    EXPECT_FALSE(lo >= -cut && hi <= cut) << lo << " to " << hi << ", cut " << cut;
  }
  EXPECT_GT(bars, 0u);
  check_in_browser(dir, page_path, kPruneSections);
}

// The drawing and the plots depend on the network only: the same for every
// thread count (the run's times differ, so only the figures are compared).
TEST(VelkHtmlPage, FiguresAreTheSameForEveryThreadCount) {
  TempDir dir;
  write_text(dir.file("t.tsv"), random_table(120, 10, 11, 5));
  auto figures = [&](const char* threads) {
    const std::string path = dir.file(std::string("p") + threads + ".html");
    const ToolResult run = run_tool(
        kVelk, {"prune", dir.file("t.tsv"), "--quiet", "--threads", threads, "--html", path});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::string page = read_text(path);
    const std::size_t from = page.find("<section id=\"stages\"");
    return from == std::string::npos ? std::string() : page.substr(from);
  };
  const std::string one = figures("1");
  ASSERT_TRUE(contains(one, "id=\"hub-network\""));
  EXPECT_EQ(figures("3"), one);
  EXPECT_EQ(figures("7"), one);
}

TEST(VelkHtmlPage, StandardOutputAndSharedFileNamesAreRefused) {
  TempDir dir;
  write_text(dir.file("t.tsv"), random_table(10, 6, 2, 3));
  struct Refused {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Refused> cases = {
      {{"demo", "--html", "-"}, "velk demo prints its tables on standard output"},
      {{"demo", "--html", "/dev/stdout"}, "velk demo prints its tables on standard output"},
      {{"prune", dir.file("t.tsv"), "--edges", dir.file("x"), "--html", dir.file("x")},
       "--edges and --html name the same file"},
  };
  for (const Refused& c : cases) {
    const ToolResult run = run_tool(kVelk, c.args);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // A directory that does not exist is found before any work, and nothing
  // is written.
  const ToolResult missing = run_tool(
      kVelk, {"prune", dir.file("t.tsv"), "--quiet", "--html", dir.file("no/such/dir/r.html")});
  EXPECT_EQ(missing.exit_code, 1) << missing.err;
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"t.tsv"});
}

TEST(VelkHtmlPage, HelpNamesTheOption) {
  for (const char* command : {"prune", "demo"}) {
    const ToolResult help = run_tool(kVelk, {command, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(contains(help.out, "--html")) << command;
  }
}

// The browser checks above catch real faults: a page that fetches a style
// sheet and an image, and runs a failing script, is reported.
// A run with modules and labels: the page colours the drawing by module,
// lists the modules, names hubs and partners by their labels, shows the
// strongest links, the run's warnings and the time of the output, and long
// labels near the edges stay inside the picture.
TEST(VelkHtmlPage, ModulesLabelsWarningsAndTheStrongestLinks) {
  if (!tool_finds_modules()) GTEST_SKIP() << "this velk was built without igraph: no --modules";
  TempDir dir;
  write_text(dir.file("t.tsv"), random_table(300, 40, 3, 6));
  std::string annotation = "probe\tsymbol\n";
  for (int v = 1; v <= 300; ++v) {
    // Labels of the widest letters, cut on the page at 24 characters.
    // (Built by appending: GCC 12 warns wrongly about "v" + std::to_string(v).)
    annotation += 'v';
    annotation += std::to_string(v);
    annotation += "\tWMWMWMWMWMWMWMWMWMWMWMWMWMWM";
    annotation += std::to_string(v);
    annotation += '\n';
  }
  annotation += "unknown_probe\tNONE\n";
  write_text(dir.file("a.tsv"), annotation);
  const std::string page_path = dir.file("m.html");
  const ToolResult run = run_tool(
      kVelk, {"prune", dir.file("t.tsv"), "--quiet", "--fdr", "0.05", "--modules", "--annotation",
              dir.file("a.tsv"), "--html", page_path, "--nodes", dir.file("n.tsv")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string page = read_text(page_path);
  std::vector<std::string> sections = kPruneSections;
  sections.insert(sections.end(), {"warnings", "strongest", "strongest-table", "modules-found",
                                   "module-table", "hub-partners"});
  check_page_file(page, sections);
  for (const char* text :
       {"1 annotated id(s) are not variables of the input", "output (the files before this page)",
        "<th>label</th>", "<th>module</th>", "node grouped g1", "resolution 1, seed 1",
        "drawn partner(s), strongest first"}) {
    EXPECT_TRUE(contains(page, text)) << text;
  }
  // Hubs are labelled by their symbol in the drawing, cut to 24 characters.
  EXPECT_TRUE(
      std::regex_search(page, std::regex("class=\"hub-label\"[^>]*>WMWMWMWMWMWMWMWMWMWMWMWM…<")));
  check_drawing(dir, page_path, 20);
  check_in_browser(dir, page_path, sections);
}

TEST(VelkHtmlPage, BrowserCheckReportsFetchesAndScriptErrors) {
  if (kChromium.empty()) GTEST_SKIP() << "chromium was not found when the build was configured";
  TempDir dir;
  const std::string bad =
      "<!DOCTYPE html><html><head><style>@import url(\"a.css\");</style></head><body>"
      "<img src=\"b.png\"><script>undefined_function();</script></body></html>";
  EXPECT_EQ(outside_references(bad).size(), 5u);  // url(, @import, <img, src=, <script
  write_text(dir.file("bad.html"), with_strict_policy(bad));
  const ToolResult run = Chromium(dir).open(dir.file("bad.html"), {"--dump-dom"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_GE(Chromium::console_lines(run.err).size(), 2u) << run.err;
}

}  // namespace
}  // namespace velk::test
