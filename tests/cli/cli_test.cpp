// End-to-end tests of the velk command-line tool: each runs the built
// executable on small files and checks its outputs, messages and exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "cli/random_table.h"
#include "cli/run_tool.h"

namespace velk::test {
namespace {

// Checks the tool from outside in three ways: against a three-variable table worked out by hand,
// against correlations computed here by separate code, and against other runs whose options or
// layout must not change the result. velk() runs the tool to its end and hands back exit code,
// standard output and standard error; the signal tests use ToolProcess instead, so that they can
// interrupt the tool at a known point. The helpers before the tests turn table text into values,
// ranks and a correlation matrix, or read results back. Tests share no files: one that needs files
// makes its own TempDir.
const std::string kVelk = VELK_TOOL_PATH;

// Returns after the tool has ended and asserts nothing itself, so each caller checks the exit
// code, mostly with ASSERT and the error text, before it reads the outputs.
ToolResult velk(const std::vector<std::string>& args) { return run_tool(kVelk, args); }

// Three variables whose correlations are exact: with u1 = (1, 1, -1, -1),
// u2 = (1, -1, 1, -1), u3 = (1, -1, -1, 1), X = 10 + u1, Y = u1 + u2,
// Z = u1 + u2 + u3. Then r(X,Y) = 1/sqrt(2), r(X,Z) = 1/sqrt(3),
// r(Y,Z) = 2/sqrt(6), and X and Z are independent given Y. For the triplet
// (X, Y, Z) the ratios of partial to direct correlation are
// qxy = 0.5 / 0.7071 = 0.7071, qxz = 0 and qyz = 0.7071 / 0.8165 = 0.8660, so
// the tolerance is 0.5244 (mean), 0 (min) or 0.8660 (max). X-Z is removed when
// 0.5774 < 0.7071 t and 0.5774 < 0.8165 t: under max (0.612 and 0.707) but not
// under mean (0.371) or min; X-Y and Y-Z survive every rule.
const char* const kChainTable =
    "gene\ts1\ts2\ts3\ts4\n"
    "X\t11\t11\t9\t9\n"
    "Y\t2\t0\t0\t-2\n"
    "Z\t3\t-1\t-1\t-1\n";

// The digits are those of the float nearest to the exact value, not of the value itself: 1/sqrt(2)
// = 0.70710678... appears as 0.70710677. Comparisons with this text are byte for byte, so the
// header, the order of the links and the final newline count too.
const char* const kChainAll =
    "source\ttarget\tcorrelation\n"
    "X\tY\t0.70710677\n"
    "X\tZ\t0.57735026\n"
    "Y\tZ\t0.8164966\n";

// The surviving links keep their correlations unchanged; pruning takes out the X-Z line and
// rescales nothing.
const char* const kChainMax =
    "source\ttarget\tcorrelation\n"
    "X\tY\t0.70710677\n"
    "Y\tZ\t0.8164966\n";

// "v12" and the like. (Built by appending: GCC 12 warns wrongly about
// label('v', k).)
std::string label(char prefix, std::size_t k) {
  // The count constructor makes a string of one character; the number is then appended in decimal
  // without padding.
  std::string s(1, prefix);
  s += std::to_string(k);
  return s;
}

// Returns one vector per data line, without the header and without the name in the first field.
// Each line, the last one included, must end in a newline, because end + 1 is what carries pos to
// the end of the text and stops the loop.
std::vector<std::vector<double>> parse_values(const std::string& table, char sep) {
  std::vector<std::vector<double>> rows;
  std::size_t pos = table.find('\n') + 1;
  while (pos < table.size()) {
    const std::size_t end = table.find('\n', pos);
    const std::string line = table.substr(pos, end - pos);
    std::vector<double> row;
    // Starts at the first separator, which ends the name. strtod reads from the character after a
    // separator and stops by itself at the next one, so no field has to be cut out.
    std::size_t p = line.find(sep);
    while (p != std::string::npos) {
      row.push_back(std::strtod(line.c_str() + p + 1, nullptr));
      p = line.find(sep, p + 1);
    }
    rows.push_back(row);
    pos = end + 1;
  }
  return rows;
}

// Ranks from 1, with tied values sharing the mean of the ranks they cover, as Spearman's
// correlation needs. For x = (3, 1, 3) the sorted order is (1, 0, 2): the 1 gets rank 1, and the
// two 3s cover ranks 2 and 3 and get 2.5 each, so the result is (2.5, 1, 2.5).
std::vector<double> ranks_of(const std::vector<double>& x) {
  std::vector<std::size_t> order(x.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts positions rather than values, so the ranks can be written back in the order of the
  // input. The order among equal values does not matter, since they all get the same rank.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
  std::vector<double> r(x.size());
  // Each pass handles one run of equal values, the sorted positions i to j - 1, and then jumps to
  // j; this is why the loop header has no increment.
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i;
    while (j < order.size() && x[order[j]] == x[order[i]]) ++j;
    // The run covers ranks i + 1 to j, whose mean is (i + j + 1) / 2. For i = 1 and j = 3 that is
    // 5 / 2 = 2.5; a value without ties has j = i + 1 and gets i + 1.
    for (std::size_t k = i; k < j; ++k) r[order[k]] = (static_cast<double>(i + j) + 1.0) / 2.0;
    i = j;
  }
  return r;
}

// Textbook two-pass Pearson correlation, an independent check of the tool's.
double pearson(const std::vector<double>& x, const std::vector<double>& y) {
  // The first pass finds both means, the second sums the products of the deviations. x and y must
  // have the same length, as the second loop runs over x and indexes both.
  const double mx = std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(x.size());
  const double my = std::accumulate(y.begin(), y.end(), 0.0) / static_cast<double>(y.size());
  double sxy = 0.0, sxx = 0.0, syy = 0.0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    sxy += (x[k] - mx) * (y[k] - my);
    sxx += (x[k] - mx) * (x[k] - mx);
    syy += (y[k] - my) * (y[k] - my);
  }
  // The sums are not divided by the number of observations, because that factor cancels in the
  // quotient. A constant row would make it 0 / 0 = NaN, so the tables given to this function need
  // variation in every row.
  return sxy / std::sqrt(sxx * syy);
}

// The named correlation matrix of a table, as the tool reads it.
std::string correlation_file(const std::string& table, bool spearman) {
  // Spearman's correlation is Pearson's on the ranks, so replacing each row by its ranks is the
  // whole difference between the two methods here.
  std::vector<std::vector<double>> rows = parse_values(table, '\t');
  if (spearman) {
    for (auto& row : rows) row = ranks_of(row);
  }
  std::string text = "name";
  for (std::size_t v = 0; v < rows.size(); ++v) {
    text += '\t';
    text += label('v', v + 1);
  }
  text += '\n';
  char buf[32];
  for (std::size_t i = 0; i < rows.size(); ++i) {
    text += label('v', i + 1);
    for (std::size_t j = 0; j < rows.size(); ++j) {
      // The correlation is computed in double and rounded once to float, and the diagonal is set
      // to exactly 1. Swapping the two rows gives the same products and sums, so cells (i, j) and
      // (j, i) get the same text and the matrix is exactly symmetric, which the tool demands of a
      // correlation input.
      const float r = i == j ? 1.0f : static_cast<float>(pearson(rows[i], rows[j]));
      // Nine significant digits are enough to get back the same float on reading, so the text
      // loses nothing. The longest form, such as a tab and -1.23456789e-10, has 16 characters and
      // fits the buffer.
      std::snprintf(buf, sizeof buf, "\t%.9g", static_cast<double>(r));
      text += buf;
    }
    text += '\n';
  }
  return text;
}

// The data of a .npy file written by the tool, after checking its header.
std::vector<float> read_npy(const std::string& path, std::size_t n) {
  // The checks here are EXPECT and not ASSERT, because gtest's fatal assertions need a function
  // that returns void, and this one returns the data.
  const std::string bytes = read_text(path);
  EXPECT_GE(bytes.size(), 10u);
  // The length 8 is given explicitly since the version ends in a zero byte, at which a plain C
  // string would stop.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  // Version 1.0 of the format stores the header's length in two bytes, the low one first. The
  // casts matter where char is signed: a byte of 0x80 or more would otherwise count as negative.
  const std::size_t header_len =
      static_cast<unsigned char>(bytes[8]) + 256u * static_cast<unsigned char>(bytes[9]);
  // The ten fixed bytes and the header together fill a multiple of 64, so that the data start
  // aligned: a header of 118 bytes gives 128.
  EXPECT_EQ((10 + header_len) % 64, 0u);
  const std::string header = bytes.substr(10, header_len);
  std::string shape = "(";
  shape += std::to_string(n);
  shape += ", ";
  shape += std::to_string(n);
  shape += ")";
  EXPECT_NE(header.find("'descr': '<f4'"), std::string::npos) << header;
  EXPECT_NE(header.find("'fortran_order': True"), std::string::npos) << header;
  EXPECT_NE(header.find(shape), std::string::npos) << header;
  std::vector<float> data(n * n);
  // Four bytes per cell and nothing after them. If the size is wrong the test has already failed,
  // the copy below is skipped and the caller gets n * n zeros, so its indexing stays in range.
  EXPECT_EQ(bytes.size(), 10 + header_len + data.size() * sizeof(float));
  if (bytes.size() == 10 + header_len + data.size() * sizeof(float)) {
    std::memcpy(data.data(), bytes.data() + 10 + header_len, data.size() * sizeof(float));
  }
  return data;
}

// Counts newline characters, so a last line without one is not counted. A count of 1 on an error
// text therefore means one line that was properly ended, and a count on an edge list includes its
// header.
std::size_t count_lines(const std::string& s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

// ---------------------------------------------------------------------------

TEST(VelkDemo, ShowsRulesHubsAndModuleRecoveryTheSameEveryTime) {
  // Both runs must exit with 0 and print identical text although the second fixes the number of
  // threads, so the report can hold neither timings nor anything that depends on how the work is
  // divided.
  const ToolResult first = velk({"demo"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  for (const char* text :
       {"Links surviving the pruning", "Links kept when a filter follows", "--fdr 0.05", "mean",
        "min", "max", "Top hubs", "inside a module", "modules held together"}) {
    EXPECT_NE(first.out.find(text), std::string::npos) << text << "\n" << first.out;
  }
  const ToolResult second = velk({"demo", "--threads", "3"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(first.out, second.out);
}

TEST(VelkDemo, SavedTableIsPrunedByVelkPrune) {
  TempDir dir;
  // The saved table goes through the ordinary prune command with no output named, so the edge list
  // comes back on standard output.
  ASSERT_EQ(velk({"demo", "--save-table", dir.file("demo.tsv")}).exit_code, 0);
  const ToolResult run = velk({"prune", dir.file("demo.tsv"), "--quiet"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // rfind with start position 0 can match at the beginning and nowhere else, which makes it a test
  // for a prefix. The same idiom is used further down.
  EXPECT_EQ(run.out.rfind("source\ttarget\tcorrelation\n", 0), 0u);
  EXPECT_GT(count_lines(run.out), 100u);
  // Pruning alone keeps 9 % of the demo's pairs: the one line on stderr is
  // the warning that the network is dense.
  EXPECT_EQ(run.err.rfind("velk: warning: the network is dense (", 0), 0u) << run.err;
  // One line in all: --quiet leaves out the summary but not this warning.
  EXPECT_EQ(count_lines(run.err), 1u) << run.err;
}

// Holds the exact text expected for one pruning rule, both the edge list and the node table.
struct RuleCase {
  const char* rule;
  const char* edges;
  const char* nodes;
};

// Runs the chain table under each rule and compares three views of the network: edge list, node
// table and matrix. Under mean and min all three links stay, so each variable has two neighbours
// that are linked to each other; that link counts once per ordered pair, which gives sumw = 2 and
// cc = 2 / (2 * 1) = 1.
TEST(VelkPrune, ChainOfThreeVariablesPrunesAsWorkedOutByHand) {
  // X-Y-Z under max: degrees 1, 2, 1; Y's two neighbours are not linked, so
  // its clustering is 0 / (2 * 1) = 0; X and Z have one neighbour (0 / 0).
  const RuleCase cases[] = {
      {"mean", kChainAll, "name\tdegree\tsumw\tcc\nX\t2\t2\t1\nY\t2\t2\t1\nZ\t2\t2\t1\n"},
      {"min", kChainAll, "name\tdegree\tsumw\tcc\nX\t2\t2\t1\nY\t2\t2\t1\nZ\t2\t2\t1\n"},
      {"max", kChainMax, "name\tdegree\tsumw\tcc\nX\t1\t0\tNaN\nY\t2\t0\t0\nZ\t1\t0\tNaN\n"},
  };
  // One directory serves all three rules, so the second and third runs also have to replace the
  // node table and matrix left by the run before.
  TempDir dir;
  write_text(dir.file("chain.tsv"), kChainTable);
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.rule);
    // "--edges -" is needed here: once --nodes or --matrix is named, the edge list no longer goes
    // to standard output by itself.
    const ToolResult run =
        velk({"prune", dir.file("chain.tsv"), "--rule", c.rule, "--nodes", dir.file("nodes.tsv"),
              "--matrix", dir.file("m.npy"), "--edges", "-"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, c.edges);
    EXPECT_EQ(read_text(dir.file("nodes.tsv")), c.nodes);
    const std::vector<float> m = read_npy(dir.file("m.npy"), 3);
    // Column-major, zero diagonal, symmetric; X-Z is cell (1, 3).
    EXPECT_EQ(m[0], 0.0f);
    // With three variables, the cell at row r and column c, both from 0, is element r + 3c.
    // Element 3 is X-Y and element 1 its mirror, element 7 = 1 + 3 * 2 is Y-Z, and element 6 = 0 +
    // 3 * 2 is X-Z with its mirror at 2.
    EXPECT_EQ(m[3], 0.70710677f);
    EXPECT_EQ(m[1], 0.70710677f);
    EXPECT_EQ(m[7], 0.8164966f);
    // A pruned link is stored as exactly 0, so the comparison needs no tolerance.
    EXPECT_EQ(m[6], std::string(c.rule) == "max" ? 0.0f : 0.57735026f);
    EXPECT_EQ(m[2], m[6]);
    EXPECT_NE(run.err.find("3 variables x 4 observations"), std::string::npos) << run.err;
  }
}

// Goes through the combinations of output options. Without any, the edge list is printed; naming a
// file for any output stops that, unless "--edges -" asks for it again.
TEST(VelkPrune, EdgesGoToStandardOutputOnlyWhenNoOtherOutputIsNamed) {
  struct StdoutCase {
    std::vector<std::string> outputs;  // "@DIR/" is replaced by the scratch directory
    bool edges_on_stdout;
  };
  const StdoutCase cases[] = {
      {{}, true},
      {{"--matrix", "@DIR/m.npy"}, false},
      {{"--nodes", "@DIR/n.tsv"}, false},
      {{"--nodes", "@DIR/n.tsv", "--matrix", "@DIR/m.npy"}, false},
      {{"--matrix", "@DIR/m.npy", "--edges", "-"}, true},
      {{"--edges", "@DIR/e.tsv"}, false},
  };
  TempDir dir;
  write_text(dir.file("chain.tsv"), kChainTable);
  for (const StdoutCase& c : cases) {
    std::vector<std::string> args = {"prune", dir.file("chain.tsv"), "--quiet"};
    std::string trace;
    for (const std::string& a : c.outputs) {
      // The placeholder has five characters, which substr(5) drops to leave the bare file name.
      // Options and the "-" pass through unchanged.
      args.push_back(a.rfind("@DIR/", 0) == 0 ? dir.file(a.substr(5)) : a);
      trace += a + " ";
    }
    SCOPED_TRACE(trace);
    const ToolResult run = velk(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Where no edge list is expected, standard output has to be completely empty, not merely free
    // of links.
    EXPECT_EQ(run.out, c.edges_on_stdout ? kChainAll : "");
  }
  // The last row is the one that names e.tsv, so this shows that the list missing from standard
  // output did reach the file.
  EXPECT_EQ(read_text(dir.file("e.tsv")), kChainAll);
}

// Scaling a variable by a positive factor leaves its correlations unchanged, so both tables must
// give the plain chain's output. In the first, two values of 1.1e308 already add up to more than
// the largest double, about 1.8e308. In the second, the deviations are 1e-170 and their squares,
// 1e-340, lie below the smallest subnormal double, about 5e-324.
TEST(VelkPrune, ValuesOfExtremeMagnitudeCorrelateLikeOrdinaryOnes) {
  // X of the chain, scaled: near 1e308 its sum overflows and near 1e-170 the
  // squares of its deviations underflow, unless the tool rescales it first.
  const std::pair<const char*, const char*> tables[] = {
      {"near 1e308",
       "gene\ts1\ts2\ts3\ts4\nX\t11e307\t11e307\t9e307\t9e307\n"
       "Y\t2\t0\t0\t-2\nZ\t3\t-1\t-1\t-1\n"},
      {"near 1e-170",
       "gene\ts1\ts2\ts3\ts4\nX\t11e-170\t11e-170\t9e-170\t9e-170\n"
       "Y\t2\t0\t0\t-2\nZ\t3\t-1\t-1\t-1\n"},
  };
  TempDir dir;
  write_text(dir.file("plain.tsv"), kChainTable);
  const std::string plain = velk({"prune", dir.file("plain.tsv"), "--quiet"}).out;
  // Pins the reference run to the known answer first, so that the loop cannot pass by comparing
  // two equally wrong outputs.
  ASSERT_EQ(plain, kChainAll);
  for (const auto& [name, table] : tables) {
    SCOPED_TRACE(name);
    write_text(dir.file("t.tsv"), table);
    const ToolResult run = velk({"prune", dir.file("t.tsv"), "--quiet"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, plain);
  }
}

TEST(VelkPrune, WeightedClusteringUsesThePrunedCorrelations) {
  TempDir dir;
  write_text(dir.file("chain.tsv"), kChainTable);
  const ToolResult run = velk({"prune", dir.file("chain.tsv"), "--quiet", "--nodes",
                               dir.file("nodes.tsv"), "--cc", "weighted"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // sumw(X) = 2 r(Y,Z) over the ordered pairs of its neighbours Y and Z, in
  // double and rounded once: 2 * 0.8164966f; cc = sumw / 2.
  const std::string nodes = read_text(dir.file("nodes.tsv"));
  EXPECT_NE(nodes.find("X\t2\t1.6329932\t0.8164966\n"), std::string::npos) << nodes;
  // Y's neighbours are X and Z, so sumw = 2 * 0.57735026 = 1.1547005. In the same way Z's
  // neighbours X and Y give 2 * 0.70710677 = 1.4142135 in the next check.
  EXPECT_NE(nodes.find("Y\t2\t1.1547005\t0.57735026\n"), std::string::npos) << nodes;
  EXPECT_NE(nodes.find("Z\t2\t1.4142135\t0.70710677\n"), std::string::npos) << nodes;
}

// Prunes the same data twice, once from the expression table and once from the matrix that
// correlation_file() computes. The outputs are compared byte for byte, so the tool's correlations
// must round to the same floats as the textbook formula for every link shown.
TEST(VelkPrune, CorrelationInputGivesTheSameNetworkAsTheExpressionTable) {
  TempDir dir;
  for (const bool spearman : {false, true}) {
    SCOPED_TRACE(spearman ? "spearman" : "pearson");
    // The last argument turns on whole numbers with ties for Spearman, so that the averaging of
    // tied ranks is tested as well.
    const std::string table = random_table(40, 15, 7, 8, '\t', spearman);
    write_text(dir.file("expr.tsv"), table);
    write_text(dir.file("cor.tsv"), correlation_file(table, spearman));
    const ToolResult from_table =
        velk({"prune", dir.file("expr.tsv"), "--quiet", "--method",
              spearman ? "spearman" : "pearson", "--nodes", dir.file("n1.tsv"), "--edges", "-"});
    const ToolResult from_cor =
        velk({"prune", dir.file("cor.tsv"), "--quiet", "--input-kind", "correlation", "--nodes",
              dir.file("n2.tsv"), "--edges", "-"});
    ASSERT_EQ(from_table.exit_code, 0) << from_table.err;
    ASSERT_EQ(from_cor.exit_code, 0) << from_cor.err;
    // Equal outputs would prove little if both were nearly empty, so the network must have a fair
    // number of links.
    EXPECT_GT(count_lines(from_table.out), 20u);
    EXPECT_EQ(from_table.out, from_cor.out);
    EXPECT_EQ(read_text(dir.file("n1.tsv")), read_text(dir.file("n2.tsv")));
  }
}

// Writes one table in several layouts, a plain comma version, a quoted one and a transposed one,
// and expects the edge list of the tab version from each of them.
TEST(VelkPrune, TabAndCommaTablesInEveryLayoutGiveTheSameOutput) {
  TempDir dir;
  const std::string tsv = random_table(30, 10, 3, 8, '\t');
  // The arguments are those of the tab version apart from the separator, so both texts hold the
  // same table.
  std::string csv = random_table(30, 10, 3, 8, ',');
  write_text(dir.file("a.tsv"), tsv);
  write_text(dir.file("a.csv"), csv);
  // As spreadsheets and R's write.csv write it: a byte-order mark, quoted
  // names, CRLF line ends, a quoted empty corner label.
  std::string quoted;
  for (std::size_t pos = 0; pos < csv.size();) {
    const std::size_t end = csv.find('\n', pos);
    std::string line = csv.substr(pos, end - pos);
    const std::size_t comma = line.find(',');
    // The first line has its corner label replaced by nothing, which comes out as "" once quoted;
    // the other lines keep their variable name.
    const std::string first = pos == 0 ? "" : line.substr(0, comma);
    // The rest keeps its leading comma, so it can be appended directly after the quoted first
    // field.
    std::string rest = line.substr(comma);
    // The header needs each observation name quoted on its own, whereas data lines keep their
    // numbers bare. p starts at 1 to step over the leading comma.
    if (pos == 0) {
      std::string header;
      std::size_t p = 1;
      while (p <= rest.size()) {
        const std::size_t next = rest.find(',', p);
        // For the last name, next is npos and next - p is a huge count, which substr cuts at the
        // end of the text; the break then ends the loop.
        header += ",\"" + rest.substr(p, next - p) + "\"";
        if (next == std::string::npos) break;
        p = next + 1;
      }
      rest = header;
    }
    quoted += "\"" + first + "\"" + rest + "\r\n";
    pos = end + 1;
  }
  write_text(dir.file("quoted.csv"), "\xEF\xBB\xBF" + quoted);
  // The same table turned round, with a header that leaves out the corner.
  const auto values = parse_values(tsv, '\t');
  // The header lists the variable names and nothing for the corner, so it has one field fewer than
  // the lines below it.
  std::string turned;
  for (std::size_t v = 0; v < values.size(); ++v) {
    if (v > 0) turned += '\t';
    turned += label('v', v + 1);
  }
  turned += '\n';
  // Builds one line per observation by walking through all lines of the tab table and copying one
  // field from each. Copying the text instead of printing the parsed values keeps the digits as
  // they were, so the numbers cannot change on the way.
  for (std::size_t o = 0; o < values[0].size(); ++o) {
    turned += label('s', o + 1);
    std::string row_text;
    std::size_t line_start = tsv.find('\n') + 1;
    for (std::size_t v = 0; v < values.size(); ++v) {
      const std::size_t line_end = tsv.find('\n', line_start);
      const std::string line = tsv.substr(line_start, line_end - line_start);
      std::size_t p = 0;
      // Steps over o + 1 tabs, since field 0 is the variable's name: for o = 0 one tab leads to
      // the first value. In the last field no tab follows, and substr takes the rest of the line.
      for (std::size_t f = 0; f <= o; ++f) p = line.find('\t', p) + 1;
      turned += '\t';
      turned += line.substr(p, line.find('\t', p) - p);
      line_start = line_end + 1;
    }
    turned += '\n';
  }
  write_text(dir.file("turned.tsv"), turned);

  const ToolResult reference = velk({"prune", dir.file("a.tsv"), "--quiet"});
  ASSERT_EQ(reference.exit_code, 0) << reference.err;
  EXPECT_GT(count_lines(reference.out), 10u);
  // The two runs with --sep name the separator that the runs without it have to find for
  // themselves.
  const std::vector<std::vector<std::string>> variants = {
      {dir.file("a.csv")},
      {dir.file("a.csv"), "--sep", "comma"},
      {dir.file("quoted.csv")},
      {dir.file("turned.tsv"), "--transpose"},
      {dir.file("turned.tsv"), "--transpose", "--sep", "tab"},
  };
  for (const auto& variant : variants) {
    std::vector<std::string> args = {"prune", "--quiet"};
    args.insert(args.end(), variant.begin(), variant.end());
    const ToolResult run = velk(args);
    SCOPED_TRACE(variant.front() + (variant.size() > 1 ? " " + variant[1] : ""));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, reference.out);
  }
}

// The outputs of the first run, with one thread, become the reference for the runs with two and
// seven, so neither the division of the work nor the order in which parts finish may show in a
// single byte.
TEST(VelkPrune, EveryThreadCountGivesIdenticalOutputs) {
  TempDir dir;
  write_text(dir.file("t.tsv"), random_table(150, 12, 11, 8));
  std::string edges, nodes, matrix;
  for (const char* threads : {"1", "2", "7"}) {
    SCOPED_TRACE(threads);
    const ToolResult run =
        velk({"prune", dir.file("t.tsv"), "--quiet", "--threads", threads, "--edges",
              dir.file("e.tsv"), "--nodes", dir.file("n.tsv"), "--matrix", dir.file("m.npy")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    // An empty reference marks the first run. Afterwards it is non-empty, as the two EXPECT lines
    // on its length confirm.
    if (edges.empty()) {
      edges = read_text(dir.file("e.tsv"));
      nodes = read_text(dir.file("n.tsv"));
      matrix = read_text(dir.file("m.npy"));
      EXPECT_GT(count_lines(edges), 50u);
      // There are 150 * 149 / 2 = 11175 pairs. Staying below that shows that pruning removed
      // links, so the comparison covers more than the full network.
      EXPECT_LT(count_lines(edges), 150u * 149u / 2u);
    } else {
      EXPECT_EQ(read_text(dir.file("e.tsv")), edges);
      EXPECT_EQ(read_text(dir.file("n.tsv")), nodes);
      EXPECT_EQ(read_text(dir.file("m.npy")), matrix);
    }
  }
}

TEST(VelkPrune, SummaryAndProgressGoToStderr) {
  TempDir dir;
  // 60 variables have 60 * 59 / 2 = 1770 pairs, which is the number of links before pruning looked
  // for in the summary.
  write_text(dir.file("t.tsv"), random_table(60, 8, 5, 8));
  const ToolResult run =
      velk({"prune", dir.file("t.tsv"), "--progress", "--edges", dir.file("e.tsv")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  for (const char* text : {"pruning", "100.0%", "60 variables x 8 observations (pearson)",
                           "links: 1770 before pruning", "triplets/s"}) {
    EXPECT_NE(run.err.find(text), std::string::npos) << text << "\n" << run.err;
  }
  const ToolResult quiet =
      velk({"prune", dir.file("t.tsv"), "--quiet", "--edges", dir.file("e.tsv")});
  ASSERT_EQ(quiet.exit_code, 0);
  // Nothing at all may appear, so this table must also be one whose network draws no warning.
  EXPECT_EQ(quiet.err, "");
}

// A run whose network ends without a link says so, naming the stage that
// left none; a run that keeps links says nothing of the kind.
TEST(VelkPrune, AnEmptyNetworkIsAnnounced) {
  TempDir dir;
  write_text(dir.file("t.tsv"), random_table(60, 8, 5, 8));
  // A threshold of 1e-300 is one that no link of this small table meets. --quiet shows that the
  // warning is printed even when the summary is not.
  const ToolResult none = velk(
      {"prune", dir.file("t.tsv"), "--quiet", "--fdr", "1e-300", "--edges", dir.file("e.tsv")});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_NE(none.err.find("warning: no link is left after the fdr filter (of 1770 before pruning)"),
            std::string::npos)
      << none.err;
  // An empty network still gets a valid file with its header, and filtering by --fdr adds the
  // columns for p and q values.
  EXPECT_EQ(read_text(dir.file("e.tsv")), "source\ttarget\tcorrelation\tp_value\tq_value\n");
  // The same table without the filter keeps links, so the silence here shows that the warning
  // depends on the result and not on the table.
  const ToolResult some =
      velk({"prune", dir.file("t.tsv"), "--quiet", "--edges", dir.file("e.tsv")});
  ASSERT_EQ(some.exit_code, 0) << some.err;
  EXPECT_EQ(some.err, "");
}

// --progress to a pipe: the pruning's percentages as lines, at most one per
// tenth and rising to 100 %, then a line as each later stage starts and ends.
TEST(VelkPrune, ProgressToALogPrintsTenthsAndEveryStage) {
  TempDir dir;
  write_text(dir.file("t.tsv"), random_table(400, 8, 5, 8));
  const ToolResult run = velk(
      {"prune", dir.file("t.tsv"), "--progress", "--fdr", "0.5", "--edges", dir.file("e.tsv")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<double> percent;
  std::vector<std::string> stages;
  std::size_t at = 0;
  // Sorts the lines of standard error into percentages and stage messages and ignores the others.
  // A last line without a newline is still read, after which at is set to the end of the text.
  while (at < run.err.size()) {
    const std::size_t end = run.err.find('\n', at);
    const std::string line = run.err.substr(at, end - at);
    at = end == std::string::npos ? run.err.size() : end + 1;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;  // no redrawing in a log
    if (line.rfind("velk: pruning ", 0) == 0) {
      // "velk: pruning " is 14 characters long, so the number starts at 14; stod stops at the
      // percent sign.
      percent.push_back(std::stod(line.substr(14)));
    } else if (line.find(" s, done") != std::string::npos || line.ends_with(" s")) {
      // Cuts the line at the first double space, dropping the time that follows. The start and the
      // end of a stage then leave the same name, which is why each name is expected twice.
      stages.push_back(line.substr(0, line.find("  ")));
    }
  }
  ASSERT_GE(percent.size(), 2u) << run.err;
  // The tenths from 0 to 100 % make 11 lines, and the limit leaves room for one more.
  EXPECT_LE(percent.size(), 12u) << run.err;
  EXPECT_TRUE(std::is_sorted(percent.begin(), percent.end())) << run.err;
  EXPECT_EQ(percent.back(), 100.0) << run.err;
  const std::vector<std::string> expected = {
      "velk: filters", "velk: filters", "velk: writing the outputs", "velk: writing the outputs"};
  EXPECT_EQ(stages, expected) << run.err;
}

// Describes one failing call. A null input means that in.tsv is not created, while an empty string
// creates an empty file; the two lead to different messages. The message may be any part of the
// error text.
struct ErrorCase {
  const char* name;
  const char* input;              // contents of in.tsv, or null for none
  std::vector<std::string> args;  // "@IN" stands for the input path, "@DIR/" for the directory
  int exit_code;
  const char* message;  // expected part of the one-line message ("@IN" as above)
};

// Puts real paths in place of the placeholders, in arguments and expected messages alike. "@DIR/"
// is replaced together with its slash, so dir.file("") has to supply one.
std::string substitute(std::string s, const TempDir& dir) {
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"@IN", dir.file("in.tsv")}, {"@DIR/", dir.file("")}}) {
    // The search goes on behind the inserted path, so a path that happened to contain a
    // placeholder would not be expanded again and the loop ends.
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
      s.replace(p, from.size(), to);
    }
  }
  return s;
}

// Runs every failing call in a directory of its own and holds each to the same rules: the listed
// exit code, one line on standard error, nothing on standard output and no file left behind.
TEST(VelkPrune, ErrorsNameTheProblemAndExitWithTheirCode) {
  // A valid table of three variables, so that a case using it can fail because of its options or
  // output paths and not because of the data.
  const char* const good = "g\ta\tb\tc\nx\t1\t2\t3\ny\t2\t1\t5\nz\t0\t1\t1\n";
  // In positions such as "@IN:3:3" the second number counts fields from 1, not characters: in the
  // line y, 1, NA, 2 the missing value is field 3 although it is the fifth character. For
  // transposed tables the position still refers to the file as written.
  const std::vector<ErrorCase> cases = {
      // Usage errors: exit 2, one line, a pointer to --help.
      {"no command", nullptr, {}, 2, "velk: error: A subcommand is required (see 'velk --help')"},
      {"no input", nullptr, {"prune"}, 2, "INPUT is required (see 'velk prune --help')"},
      {"unknown option", good, {"prune", "@IN", "--fast"}, 2, "--fast"},
      {"bad rule", good, {"prune", "@IN", "--rule", "median"}, 2, "--rule: median not in"},
      {"bad threads",
       good,
       {"prune", "@IN", "--threads", "0"},
       2,
       "--threads: expected a positive number"},
      {"bad cc", good, {"prune", "@IN", "--nodes", "@DIR/n", "--cc", "soft"}, 2, "--cc"},
      {"quiet and progress", good, {"prune", "@IN", "--quiet", "--progress"}, 2, "excludes"},
      {"transpose of a matrix",
       good,
       {"prune", "@IN", "--input-kind", "correlation", "--transpose"},
       2,
       "--transpose applies to expression tables only"},
      {"same output twice",
       good,
       {"prune", "@IN", "--edges", "@DIR/o", "--nodes", "@DIR/o"},
       2,
       "--edges and --nodes name the same file"},
      // Values that read as the option left out (NaN, "", 0) or that would
      // wrap or saturate are refused as typed, naming the option.
      {"--fdr nan", good, {"prune", "@IN", "--fdr", "nan"}, 2, "--fdr: expected a finite number"},
      {"--max-p NaN", good, {"prune", "@IN", "--max-p", "NaN"}, 2, "--max-p: expected a finite"},
      {"--min-abs -nan", good, {"prune", "@IN", "--min-abs", "-nan"}, 2, "--min-abs: expected a"},
      {"--min-abs 1e999", good, {"prune", "@IN", "--min-abs", "1e999"}, 2, "--min-abs: expected"},
      {"--regulators empty",
       good,
       {"prune", "@IN", "--regulators", ""},
       2,
       "--regulators: a file name is needed, not an empty one"},
      {"--layer empty",
       good,
       {"prune", "@IN", "--layer", ""},
       2,
       "--layer: a layer name is needed"},
      {"--features empty", good, {"prune", "@IN", "--features", ""}, 2, "--features: a file name"},
      {"--top-variable 0",
       good,
       {"prune", "@IN", "--top-variable", "0"},
       2,
       "--top-variable: expected a whole number from 1 to 18446744073709551615, got '0'"},
      {"--top-variable 2^64",
       good,
       {"prune", "@IN", "--top-variable", "18446744073709551616"},
       2,
       "--top-variable: expected a whole number"},
      {"--top-variable -1", good, {"prune", "@IN", "--top-variable", "-1"}, 2, "--top-variable:"},
      {"--observations -1",
       good,
       {"prune", "@IN", "--input-kind", "correlation", "--observations", "-1", "--fdr", "0.1"},
       2,
       "--observations: expected a whole number from 1 to"},
      {"--observations 2^64",
       good,
       {"prune", "@IN", "--input-kind", "correlation", "--observations", "18446744073709551616"},
       2,
       "--observations: expected a whole number"},
      {"--seed 2^64", nullptr, {"demo", "--seed", "18446744073709551616"}, 2, "--seed: expected a"},
      // Dropping that leaves fewer than two variables is no network to report.
      {"every variable dropped",
       "g\ta\tb\tc\nx\t1\t1\t1\ny\t2\tNA\t3\n",
       {"prune", "@IN", "--drop-constant", "--drop-incomplete"},
       1,
       "@IN: every variable was dropped (1 constant, 1 with missing values): nothing to prune"},
      {"one variable left",
       "g\ta\tb\tc\nx\t1\t1\t1\ny\t2\t0\t3\n",
       {"prune", "@IN", "--drop-constant"},
       1,
       "@IN: only 1 variable is left after dropping 1 (1 constant, 0 with missing values): a "
       "network needs at least 2"},
      // Input errors: exit 1, file, line and column.
      {"missing file",
       nullptr,
       {"prune", "@DIR/none.tsv"},
       1,
       "cannot open @DIR/none.tsv: No such file"},
      {"empty file", "", {"prune", "@IN"}, 1, "@IN: the file is empty"},
      {"header only",
       "g\ta\tb\n",
       {"prune", "@IN"},
       1,
       "@IN: the table has a header but no data lines"},
      {"missing value",
       "g\ta\tb\tc\nx\t1\t2\t3\ny\t1\tNA\t2\n",
       {"prune", "@IN"},
       1,
       "@IN:3:3: missing value for variable \"y\", observation \"b\" (--drop-incomplete"},
      {"empty value",
       "g\ta\tb\tc\nx\t1\t\t3\ny\t1\t0\t2\n",
       {"prune", "@IN"},
       1,
       "@IN:2:3: missing value for variable \"x\", observation \"b\""},
      {"missing value, turned",
       "g\tx\ty\na\t1\t2\nb\t2\tnan\nc\t0\t1\n",
       {"prune", "@IN", "--transpose"},
       1,
       "@IN:3:3: missing value for variable \"y\", observation \"b\""},
      {"not a number",
       "g\ta\tb\tc\nx\t1\t2\t3\ny\t1\t2x\t2\n",
       {"prune", "@IN"},
       1,
       "@IN:3:3: value \"2x\" is not a number"},
      {"decimal commas, split at tabs",
       "g\ta\tb\tc\nx\t1,5\t2,25\t3\ny\t1\t2\t-0,5\n",
       {"prune", "@IN"},
       1,
       "@IN:2:2: value \"1,5\" is not a number (a decimal comma? numbers need a decimal point: "
       "write the table with R's dec = \".\" or under LC_NUMERIC=C, and name its separator with "
       "--sep, e.g. --sep semicolon)"},
      {"decimal commas, split at semicolons",
       "g;a;b;c\nx;1;2;3\ny;1;2;-0,5\n",
       {"prune", "@IN"},
       1,
       "@IN:3:4: value \"-0,5\" is not a number (a decimal comma?"},
      {"a comma that is no decimal comma gets no hint",
       "g\ta\tb\tc\nx\t1\t2\t3\ny\t1\t1,2,3\t2\n",
       {"prune", "@IN"},
       1,
       "@IN:3:3: value \"1,2,3\" is not a number\n"},
      {"two signs",
       "g\ta\tb\tc\nx\t1\t2\t3\ny\t1\t+-2\t2\n",
       {"prune", "@IN"},
       1,
       "@IN:3:3: value \"+-2\" is not a number"},
      {"infinite",
       "g\ta\tb\tc\nx\t1\t2\t3\ny\t1\tinf\t2\n",
       {"prune", "@IN"},
       1,
       "@IN:3:3: value \"inf\" is not finite"},
      {"short line",
       "g\ta\tb\tc\nx\t1\t2\t3\ny\t1\t2\n",
       {"prune", "@IN"},
       1,
       "@IN:3:1: line has 3 fields but the lines above have 4"},
      {"header mismatch",
       "g\ta\tb\tc\td\nx\t1\t2\n",
       {"prune", "@IN"},
       1,
       "@IN:2:1: line has 3 fields but the header has 5"},
      {"constant variable",
       "g\ta\tb\tc\nx\t1\t2\t3\ny\t4\t4\t4\n",
       {"prune", "@IN"},
       1,
       "@IN: variable \"y\" has the same value in every observation, so its correlation is not "
       "defined (--drop-constant"},
      {"duplicate name",
       "g\ta\tb\tc\nx\t1\t2\t3\nx\t1\t0\t2\n",
       {"prune", "@IN"},
       1,
       "@IN:3:1: variable name \"x\" appears twice (first at line 2, column 1)"},
      {"one observation",
       "g\ta\nx\t1\ny\t2\n",
       {"prune", "@IN"},
       1,
       "@IN: correlations need at least two observations, the input has 1"},
      {"unterminated quote",
       "g,a,b\n\"x,1,2\n",
       {"prune", "@IN"},
       1,
       "@IN:2:1: unterminated quoted field"},
      {"matrix not square",
       "n\ta\tb\na\t1\t0.5\n",
       {"prune", "@IN", "--input-kind", "correlation"},
       1,
       "@IN: the matrix has 1 rows but the header names 2 variables"},
      {"matrix not symmetric",
       "n\ta\tb\na\t1\t0.5\nb\t0.4\t1\n",
       {"prune", "@IN", "--input-kind", "correlation"},
       1,
       "@IN: the matrix is not symmetric: row \"a\", column \"b\" holds 0.500000 but row \"b\", "
       "column \"a\" holds 0.400000"},
      {"matrix names",
       "n\ta\tb\na\t1\t0.5\nc\t0.5\t1\n",
       {"prune", "@IN", "--input-kind", "correlation"},
       1,
       "@IN:3:1: row name \"c\" differs from column name \"b\""},
      {"matrix missing",
       "n\ta\tb\na\t1\tNA\nb\t0.5\t1\n",
       {"prune", "@IN", "--input-kind", "correlation"},
       1,
       "@IN:2:3: missing correlation between \"a\" and \"b\""},
      {"output directory missing",
       good,
       {"prune", "@IN", "--edges", "@DIR/no/e.tsv"},
       1,
       "cannot create @DIR/no/e.tsv: No such file or directory"},
      {"output is a directory", good, {"prune", "@IN", "--nodes", "@DIR/"}, 1, "it is a directory"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Compared with null and not tested for emptiness, so that the case of an empty file still
    // gets its file.
    if (c.input != nullptr) write_text(dir.file("in.tsv"), c.input);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(substitute(a, dir));
    const ToolResult run = velk(args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    // An expected text that ends in a newline also proves that nothing follows it, which is how
    // the case without a decimal-comma hint works.
    EXPECT_NE(run.err.find(substitute(c.message, dir)), std::string::npos) << run.err;
    EXPECT_EQ(count_lines(run.err), 1u) << run.err;
    EXPECT_EQ(run.out, "");
    // Nothing is left behind but the input.
    const std::vector<std::string> left = dir.entries();
    // Covers failures before and after the outputs are checked: neither a temporary nor a
    // half-written output may remain. The last entry is printed to help find the culprit.
    EXPECT_EQ(left.size(), c.input != nullptr ? 1u : 0u) << (left.empty() ? "" : left.back());
  }
}

TEST(VelkPrune, DropOptionsRemoveTheirVariablesWithAWarning) {
  TempDir dir;
  // Adds to the chain a constant variable C and a variable M with a missing value, so each drop
  // option has exactly one variable to remove.
  write_text(dir.file("in.tsv"), std::string(kChainTable) + "C\t5\t5\t5\t5\nM\t1\tNA\t2\t3\n");
  // With --drop-constant alone, M must still be refused: one option does not imply the other.
  const ToolResult refused = velk({"prune", dir.file("in.tsv"), "--drop-constant"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("missing value for variable \"M\""), std::string::npos) << refused.err;
  const ToolResult run =
      velk({"prune", dir.file("in.tsv"), "--drop-constant", "--drop-incomplete", "--rule", "max"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The result equals that of the chain without C and M, so dropped variables have no influence on
  // the pruning of those that stay.
  EXPECT_EQ(run.out, kChainMax);
  EXPECT_NE(run.err.find("velk: warning: dropped 1 variable(s) with missing values: \"M\""),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("velk: warning: dropped 1 variable(s) with the same value in every "
                         "observation: \"C\""),
            std::string::npos)
      << run.err;
}

// A samples x genes table read without --transpose: a warning, not an error,
// only when the table is far wider than long and the names down the side
// look like cells or samples while those across do not.
TEST(VelkPrune, AWideTableNamedLikeCellsDownTheSideGetsATransposeHint) {
  // Builds a table with one line per name and numbered columns, for example column_name "GENE"
  // gives GENE1, GENE2 and so on.
  auto table = [](const std::vector<std::string>& lines, std::size_t columns,
                  const std::string& column_name) {
    std::string text = "id";
    for (std::size_t c = 0; c < columns; ++c) {
      text += '\t';
      text += column_name;
      text += std::to_string(c + 1);
    }
    text += "\n";
    for (std::size_t l = 0; l < lines.size(); ++l) {
      text += lines[l];
      for (std::size_t c = 0; c < columns; ++c) {
        text += '\t';
        text += std::to_string(10 * l + (c * (l + 2)) % 7);
      }
      text += "\n";
    }
    return text;
  };
  const std::vector<std::string> barcodes = {"AAACCTGAGAAACCAT-1", "AAACCTGAGAAACCGC-1",
                                             "TTTGTCATCTTTCCTC-1"};
  const std::vector<std::string> samples = {"sample1", "Sample_2", "sample-3"};
  const std::vector<std::string> genes = {"CD3E", "MS4A1", "LYZ"};
  // Kept as one constant because the loop uses it both to demand the hint and to demand its
  // absence.
  const char* const kHint = "if each line is an observation, --transpose reads the table";
  // Each case without a warning takes away one condition of the hint. The limit on width lies at
  // ten times the three lines: 31 columns are enough, exactly 30 are not.
  const struct {
    const char* name;
    std::string text;
    bool transpose;
    bool warned;
  } cases[] = {
      {"barcodes down, genes across", table(barcodes, 31, "GENE"), false, true},
      {"samples down, genes across", table(samples, 40, "ENSG000"), false, true},
      {"read with --transpose", table(barcodes, 31, "GENE"), true, false},
      {"genes down, cells across", table(genes, 40, "cell"), false, false},
      {"barcodes both ways", table(barcodes, 40, "AAACCTGAGAAACC"), false, false},
      {"ten times as many columns, not more", table(barcodes, 30, "GENE"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir.file("in.tsv"), c.text);
    std::vector<std::string> args = {"prune", dir.file("in.tsv"), "--quiet", "--edges",
                                     dir.file("e.tsv")};
    if (c.transpose) args.push_back("--transpose");
    const ToolResult run = velk(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The exit code is 0 with or without the hint; comparing the search result with the flag
    // checks both directions in one line.
    EXPECT_EQ(run.err.find(kHint) != std::string::npos, c.warned) << run.err;
    if (c.warned) {
      EXPECT_NE(run.err.find("velk: warning: " + dir.file("in.tsv") + ": 3 lines of "),
                std::string::npos)
          << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
  }
}

TEST(VelkPrune, HelpAndVersion) {
  // Help that was asked for is a success and goes to standard output, unlike the pointer to --help
  // in usage errors, which goes to standard error with exit code 2.
  const ToolResult help = velk({"prune", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* option :
       {"--sep", "--transpose", "--input-kind", "--method", "--drop-constant", "--drop-incomplete",
        "--rule", "--threads", "--progress", "--quiet", "--edges", "--nodes", "--cc", "--matrix",
        "--html", "=mean", "=all", "=binary", "sumw (sum over ordered pairs"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  const ToolResult top = velk({"--help"});
  EXPECT_EQ(top.exit_code, 0);
  EXPECT_NE(top.out.find("prune"), std::string::npos);
  EXPECT_NE(top.out.find("demo"), std::string::npos);
  const ToolResult version = velk({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // Checks the prefix and not the number, so a new version does not break the test.
  EXPECT_EQ(version.out.rfind("velk ", 0), 0u) << version.out;
}

TEST(VelkPrune, OutputsFollowLinksAndStreamIntoPipesWithoutReplacingThem) {
  TempDir dir;
  write_text(dir.file("chain.tsv"), kChainTable);
  // A symbolic link: the file it names gets the output, the link stays.
  write_text(dir.file("target.tsv"), "old contents\n");
  // The link's target is a relative name, which counts from the directory of the link and not from
  // the one the tool runs in.
  std::filesystem::create_symlink("target.tsv", dir.file("link.tsv"));
  // A named pipe (like /dev/stdout or a process substitution): written as a
  // stream, and still a pipe afterwards.
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  std::string from_pipe;
  // Opening a named pipe for writing waits until someone opens it for reading, so the reader has
  // to run beside the tool and start first. It reads until the tool closes its end.
  std::thread reader([&] { from_pipe = read_text(dir.file("pipe")); });
  const ToolResult run = velk({"prune", dir.file("chain.tsv"), "--quiet", "--rule", "max",
                               "--edges", dir.file("link.tsv"), "--nodes", dir.file("pipe")});
  // Joins before the first assertion for two reasons: from_pipe may be read only after the thread
  // has ended, and a failed ASSERT leaves the function, where destroying a thread that was not
  // joined would end the whole test program.
  reader.join();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.tsv")));
  EXPECT_EQ(read_text(dir.file("target.tsv")), kChainMax);
  EXPECT_EQ(std::filesystem::status(dir.file("pipe")).type(), std::filesystem::file_type::fifo);
  EXPECT_EQ(from_pipe, "name\tdegree\tsumw\tcc\nX\t1\t0\tNaN\nY\t2\t0\t0\nZ\t1\t0\tNaN\n");
  // The full list shows that no temporary was left beside the link or the pipe.
  EXPECT_EQ(dir.entries(),
            (std::vector<std::string>{"chain.tsv", "link.tsv", "pipe", "target.tsv"}));
}

TEST(VelkPrune, OutputsThroughLinksToAPipeWithoutAPathStreamIntoIt) {
  // /dev/stdout and the /dev/fd/N of process substitution are links that
  // name a pipe with no path to resolve; a link in the directory to this
  // process's standard output (the tests' pipe) behaves the same.
  TempDir dir;
  write_text(dir.file("chain.tsv"), kChainTable);
  // The process that opens /proc/self is the one it refers to, so when the tool follows this link
  // it reaches its own standard output, the one whose text comes back in run.out.
  std::filesystem::create_symlink("/proc/self/fd/1", dir.file("stdout"));
  const ToolResult run = velk({"prune", dir.file("chain.tsv"), "--quiet", "--rule", "max",
                               "--edges", dir.file("e.tsv"), "--nodes", dir.file("stdout")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The node table arrives alone, as the edge list has a file of its own.
  EXPECT_EQ(run.out, "name\tdegree\tsumw\tcc\nX\t1\t0\tNaN\nY\t2\t0\t0\nZ\t1\t0\tNaN\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("stdout")));
  EXPECT_EQ(read_text(dir.file("e.tsv")), kChainMax);
}

// The parameter is the signal to send. The fixture holds nothing else, and the instantiation near
// the end supplies the values.
class VelkInterrupted : public ::testing::TestWithParam<int> {};

TEST_P(VelkInterrupted, LeavesNoOutputFile) {
  TempDir dir;
  // 2000 variables pruned by one thread keep the tool busy long enough for the signal to arrive
  // while it is still pruning.
  write_text(dir.file("big.tsv"), random_table(2000, 10, 13, 8));
  ToolProcess process(
      kVelk, {"prune", dir.file("big.tsv"), "--threads", "1", "--progress", "--edges",
              dir.file("e.tsv"), "--nodes", dir.file("n.tsv"), "--matrix", dir.file("m.npy")});
  // Sending the signal before this point could hit the tool while it is still starting. --progress
  // is on the command line so that there is a text to wait for.
  ASSERT_TRUE(process.wait_for_stderr("pruning"));
  process.send(GetParam());
  const ToolResult result = process.finish();
  // The tool must end by the signal itself and not by an ordinary exit code, so that a calling
  // shell or script can tell that it was interrupted.
  EXPECT_EQ(result.signal, GetParam()) << result.err;
  // SIGKILL gives the tool no chance to clean up, so for that signal this holds because no output
  // exists yet during pruning.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"big.tsv"});
}

// Stopped while writing: the tool creates the temporaries of its files
// (".n.tsv.velk-" and six characters; the probe made while checking the
// outputs is named apart) before it opens its streams, so once the node
// table's temporary shows, the tool stays blocked opening the named pipe that
// nobody reads, with the temporary in place. SIGINT and SIGTERM remove the
// temporary before the process ends (SIGKILL cannot be caught, which is why
// outputs are created only after pruning).
class VelkInterruptedWhileWriting : public ::testing::TestWithParam<int> {};

TEST_P(VelkInterruptedWhileWriting, RemovesTheTemporaryFiles) {
  TempDir dir;
  write_text(dir.file("chain.tsv"), kChainTable);
  // Nobody opens this pipe for reading, so the tool's attempt to open it for writing waits and
  // holds the run at that point.
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  ToolProcess process(kVelk, {"prune", dir.file("chain.tsv"), "--quiet", "--nodes",
                              dir.file("n.tsv"), "--edges", dir.file("pipe")});
  const std::string prefix = ".n.tsv.velk-";
  auto has_temporary = [&] {
    for (const std::string& name : dir.entries()) {
      // The length must match too: 12 characters of prefix and 6 more make 18, which keeps any
      // other name with the same beginning from being taken for the temporary.
      if (name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  // Waits for the stable state, up to 60 s, and checks it once.
  bool blocked = false;
  // Looks every 10 ms and at most 6000 times, which makes the 60 s. A fixed delay would be either
  // too short on a slow machine or wasted on a fast one.
  for (int wait = 0; wait < 6000 && !blocked; ++wait) {
    blocked = has_temporary();
    if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(blocked) << "the node table's temporary did not appear within 60 s";
  process.send(GetParam());
  const ToolResult result = process.finish();
  EXPECT_EQ(result.signal, GetParam()) << result.err;
  // Neither the temporary nor a finished n.tsv may be there, while the pipe, which the test made,
  // has to stay.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"chain.tsv", "pipe"}));
}

// Gives the test instances readable names in place of numbers. A further signal needs its own
// case: the default answers SIGKILL, and gtest requires the names within one instantiation to be
// unique.
std::string signal_name(const ::testing::TestParamInfo<int>& param_info) {
  switch (param_info.param) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "SIGKILL";
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, VelkInterrupted, ::testing::Values(SIGINT, SIGTERM, SIGKILL),
                         signal_name);
// SIGKILL is missing from this list because the test expects the temporary to be removed, which
// takes a handler that runs.
INSTANTIATE_TEST_SUITE_P(Signals, VelkInterruptedWhileWriting, ::testing::Values(SIGINT, SIGTERM),
                         signal_name);

}  // namespace
}  // namespace velk::test
