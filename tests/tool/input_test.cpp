// The input room on its own: the text table reader (separators, quoting,
// header forms, missing values, numbers, errors with their place), the Matrix
// Market and 10x Genomics reader, the .h5ad reader on files written here with
// the HDF5 C library, and the preprocessing transforms against direct
// computations of what they are documented to compute.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cli/run_tool.h"
#include "errors.h"
#include "expression_input.h"
#include "expression_transforms.h"
#include "single_cell.h"
#include "table.h"
#include "text_input.h"

namespace velk::test {
namespace {

using cli::ExpressionTable;
using cli::InputError;
using cli::MatrixShape;
using cli::ReadOptions;
using cli::Separator;
using cli::SparseTable;

// Compresses text into a gzip file at path. The ASSERT macros return from this helper only, not
// from the calling test, so after a failure here the test goes on and reports the missing or
// incomplete file as well.
void write_gzip(const std::string& path, const std::string& text) {
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // gzwrite returns the number of uncompressed bytes it took, and 0 on an error, so the count is
  // compared with the length of the text rather than with the size of the file.
  ASSERT_EQ(gzwrite(f, text.data(), static_cast<unsigned>(text.size())),
            static_cast<int>(text.size()));
  // gzclose flushes the remaining compressed data and writes the gzip trailer; the file is not
  // complete for a reader before this call.
  gzclose(f);
}

// The message of the InputError that `read` throws, or "" (with a failure).
std::string input_error(const std::function<void()>& read) {
  // Only InputError is caught. An exception of an unrelated type leaves the helper and fails the
  // test through GoogleTest, so a wrong kind of error is not mistaken for a wrong message.
  try {
    read();
  } catch (const InputError& e) {
    return e.what();
  }
  // ADD_FAILURE does not stop the test. The empty string returned after it also differs from the
  // expected message, so a read that succeeds by mistake shows up twice in the log.
  ADD_FAILURE() << "no InputError";
  return "";
}

// ---------------------------------------------------------------------------
// Text tables

// g1, g2, g3 on observations s1, s2 in many spellings.
const std::vector<std::string> kVariables = {"g1", "g 2", "g,\"3\""};
const std::vector<std::string> kObservations = {"s1", "s2"};
// Values lie variable by variable: element v * 2 + o belongs to variable v and observation o. So
// "g 2" holds 0.0 and 1e-3, at positions 2 and 3.
const std::vector<double> kValues = {1.5, -2.0, 0.0, 1e-3, 3e10, -0.25};

// One way to write the table above, with the options needed to read it. The field why serves only
// as the trace label in a failure message.
struct Spelling {
  const char* why;
  std::string text;
  Separator separator;
  bool transpose;
  bool gzip;
};

// Each text must give identical names and bit-equal numbers, so 1e-3, 1E-3 and 0.001 have to parse
// to the same double. Headers come in two forms: three fields with a label above the names, or two
// fields, one fewer than the data lines, without a label. A new spelling must describe the same
// three variables and two observations.
TEST(ReadExpressionTable, EverySeparatorQuotingAndHeaderFormGivesTheSameTable) {
  const Spelling spellings[] = {
      {"tabs, a label above the names",
       "id\ts1\ts2\ng1\t1.5\t-2\ng 2\t0\t1e-3\n\"g,\"\"3\"\"\"\t3e10\t-.25\n", Separator::kAuto,
       false, false},
      {"tabs, no label above the names",
       "s1\ts2\ng1\t1.5\t-2\ng 2\t0\t0.001\n\"g,\"\"3\"\"\"\t30000000000\t-0.25\n", Separator::kTab,
       false, false},
      {"commas, quoted header, spaces around fields",
       "\"id\",\"s1\",\"s2\"\n g1 , 1.5 ,-2\n\"g 2\",+0,1E-3\n\"g,\"\"3\"\"\",3e+10,-0.25\n",
       Separator::kAuto, false, false},
      {"semicolons, CRLF line ends, blank lines and a byte-order mark",
       "\xEF\xBB\xBFid;s1;s2\r\n\r\ng1;1.5;-2\r\n  \t\r\ng "
       "2;0;0.001\r\n\"g,\"\"3\"\"\";3e10;-0.25\r\n",
       Separator::kAuto, false, false},
      {"R's write.table: runs of spaces, \\\" escapes",
       "\"s1\" \"s2\"\n\"g1\"   1.5 -2\n\"g 2\"\t0 0.001\n\"g,\\\"3\\\"\" 3e10 -0.25\n",
       Separator::kAuto, false, false},
      {"observations down the side",
       "id\tg1\tg 2\t\"g,\"\"3\"\"\"\ns1\t1.5\t0\t3e10\ns2\t-2\t0.001\t-0.25\n", Separator::kAuto,
       true, false},
      {"gzip, commas", "id,s1,s2\ng1,1.5,-2\ng 2,0,0.001\n\"g,\"\"3\"\"\",3e10,-0.25\n",
       Separator::kComma, false, true},
  };
  TempDir dir;
  for (const Spelling& s : spellings) {
    SCOPED_TRACE(s.why);
    // The plain spellings share one file name and replace each other's text, so each iteration
    // must write its file before it reads.
    const std::string path = dir.file(s.gzip ? "table.txt.gz" : "table.txt");
    if (s.gzip) {
      write_gzip(path, s.text);
    } else {
      write_text(path, s.text);
    }
    ReadOptions options;
    options.separator = s.separator;
    options.transpose = s.transpose;
    // A transposed spelling must come back in the same order as the others: the lines s1 = 1.5, 0,
    // 3e10 and s2 = -2, 0.001, -0.25 are turned into 1.5, -2, 0, 0.001, 3e10, -0.25.
    const ExpressionTable table = cli::read_expression_table(path, options);
    EXPECT_EQ(table.variables, kVariables);
    EXPECT_EQ(table.observations, kObservations);
    EXPECT_EQ(table.values, kValues);
    EXPECT_TRUE(table.dropped_incomplete.empty());
  }
}

// The reader has to tell a missing value from a malformed one. NA and NaN count in any case, NaN
// also with a sign or a parenthesized payload, and an empty field counts too. Dropped names are
// reported in the order of the file.
TEST(ReadExpressionTable, MissingValuesInEveryFormDropTheirVariablesInFileOrder) {
  TempDir dir;
  const std::string path = dir.file("t.tsv");
  // Each of rows b..h holds one form of a missing value; a and z hold none.
  write_text(path,
             "id\to1\to2\to3\n"
             "a\t1\t2\t3\n"
             "b\tNA\t2\t3\n"
             "c\t1\tna\t3\n"
             "d\t1\t2\t\n"
             "e\t-NaN\t2\t3\n"
             "f\t1\tnan(0x1f)\t3\n"
             "g\t1\t2\t+nAn\n"
             "h\tnan(abc_9)\t2\t3\n"
             "z\t4\t5\t7\n");
  ReadOptions options;
  // Without this option a missing value is an error that names its place, as the test of problems
  // below expects.
  options.drop_incomplete = true;
  const ExpressionTable table = cli::read_expression_table(path, options);
  EXPECT_EQ(table.variables, (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(table.values, (std::vector<double>{1, 2, 3, 4, 5, 7}));
  EXPECT_EQ(table.dropped_incomplete,
            (std::vector<std::string>{"b", "c", "d", "e", "f", "g", "h"}));

  // Observations down the side: a missing value drops the column's variable.
  write_text(path, "id\tx\ty\tz\no1\t1\tNA\t3\no2\t4\t5\t6\n");
  // drop_incomplete is still set from above. Column y holds NA and 5 and is dropped whole, while
  // both observations stay: x gives 1, 4 and z gives 3, 6.
  options.transpose = true;
  const ExpressionTable turned = cli::read_expression_table(path, options);
  EXPECT_EQ(turned.variables, (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(turned.observations, (std::vector<std::string>{"o1", "o2"}));
  EXPECT_EQ(turned.values, (std::vector<double>{1, 4, 3, 6}));
  EXPECT_EQ(turned.dropped_incomplete, (std::vector<std::string>{"y"}));
}

// Covers the ends of the double range. 1e-320 and 4.9e-324 are subnormal, 1e-400 and -1e-400
// underflow to zeros of either sign, and the last field is the largest finite double. Underflow
// must give a value, not an error.
TEST(ReadExpressionTable, NumbersReadAsStrtodReadsThem) {
  TempDir dir;
  const std::string path = dir.file("t.tsv");
  const char* fields[] = {
      "1e-320", "1e-400", "-1e-400", "+7", "0x1p3", "4.9e-324", "1.7976931348623157e308"};
  for (const char* field : fields) {
    SCOPED_TRACE(field);
    write_text(path, std::string("id\to1\to2\nv\t") + field + "\t1\n");
    const std::string text(field);
    // strtod would read this field as 8, so the comparison with strtod below does not apply to it;
    // the table reader must refuse it.
    if (text == "0x1p3") {
      // Hexadecimal floating point is not a decimal number.
      EXPECT_EQ(input_error([&] { cli::read_expression_table(path, {}); }),
                path + ":2:2: value \"0x1p3\" is not a number");
      continue;
    }
    const ExpressionTable table = cli::read_expression_table(path, {});
    ASSERT_EQ(table.values.size(), 2u);
    const double expected = std::strtod(field, nullptr);
    // The bytes are compared because == treats 0.0 and -0.0 as equal; -1e-400 has to come back as
    // -0.0 with its sign bit set.
    EXPECT_EQ(std::memcmp(&table.values[0], &expected, sizeof expected), 0)
        << table.values[0] << " vs " << expected;
  }
}

// One malformed text and the error expected for it. The message is kept without the path, since
// the temporary directory is known only at run time. The default separator lets most cases leave
// out the last member. The tests of the correlation and Matrix Market readers use the same struct.
struct BadTable {
  const char* why;
  std::string text;
  std::string message;  // after "PATH"
  Separator separator = Separator::kAuto;
};

// A place is written as line:column, where the column counts fields, not characters: in the line
// g1, 1, NA the missing value is at 2:3. Blank lines are skipped as data but still count as lines,
// hence 4:1 for a short line after a blank one. Problems of the table as a whole carry no place.
TEST(ReadExpressionTable, ProblemsStopWithTheFileLineAndColumn) {
  const BadTable cases[] = {
      {"empty file", "", ": the file is empty"},
      {"only blank lines", "\n \t\n\n", ": the file is empty"},
      {"header only", "id\ta\tb\n", ": the table has a header but no data lines"},
      {"first data line too wide", "id\ta\tb\nv\t1\t2\t3\t4\n",
       ":2:1: line has 5 fields but the header has 3"},
      {"a later line too short, after a blank line", "id\ta\tb\nv\t1\t2\n\nw\t1\n",
       ":4:1: line has 2 fields but the lines above have 3"},
      {"a name and no value", "a\nv\n",
       ":1:1: the header and the first data line (line 2) split into a table under none of the "
       "separators tried: tab, comma, semicolon, space (--sep names one)"},
      {"missing value", "id\ts1\ts2\ng1\t1\tNA\n",
       ":2:3: missing value for variable \"g1\", observation \"s2\" (--drop-incomplete drops "
       "variables with missing values)"},
      {"not a number", "id\ts1\ts2\ng1\t1\t2x\n", ":2:3: value \"2x\" is not a number"},
      {"two signs", "id\ts1\ts2\ng1\t+-1\t2\n", ":2:2: value \"+-1\" is not a number"},
      {"a payload NaN with a dash", "id\ts1\ts2\ng1\t1\tnan(1-2)\n",
       ":2:3: value \"nan(1-2)\" is not a number"},
      {"too large", "id\ts1\ts2\ng1\t1e400\t2\n", ":2:2: value \"1e400\" is not finite"},
      {"infinity", "id\ts1\ts2\ng1\t1\t-inf\n", ":2:3: value \"-inf\" is not finite"},
      {"a decimal comma", "id;s1;s2\ng1;1,5;2\n",
       ":2:2: value \"1,5\" is not a number (a decimal comma? numbers need a decimal point: write "
       "the table with R's dec = \".\" or under LC_NUMERIC=C, and name its separator with --sep, "
       "e.g. --sep semicolon)",
       Separator::kSemicolon},
      {"unterminated quote", "id,s1,s2\n\"g1,1,2\n", ":2:1: unterminated quoted field",
       Separator::kComma},
      {"text after a quoted field", "id,s1,s2\ng1,\"1\"x,2\n",
       ":2:2: unexpected text after a quoted field", Separator::kComma},
      {"a name twice", "id\ts1\ts2\ng1\t1\t2\ng2\t1\t2\ng1\t3\t4\n",
       ":4:1: variable name \"g1\" appears twice (first at line 2, column 1)"},
      {"an empty name", "id\ts1\ts2\n\t1\t2\n", ":2:1: empty variable name"},
  };
  TempDir dir;
  const std::string path = dir.file("bad.tsv");
  for (const BadTable& c : cases) {
    SCOPED_TRACE(c.why);
    write_text(path, c.text);
    ReadOptions options;
    options.separator = c.separator;
    // The whole message is compared, so a change to its wording, to the quoting of the value or to
    // the hint in parentheses must be made here too.
    EXPECT_EQ(input_error([&] { cli::read_expression_table(path, options); }), path + c.message);
  }
  // An observation name may repeat; only variables must be unique.
  write_text(path, "id\ts\ts\ng\t1\t2\n");
  EXPECT_EQ(cli::read_expression_table(path, {}).observations,
            (std::vector<std::string>{"s", "s"}));
  // With --transpose the header names the variables, and their place is in it.
  write_text(path, "id\tg\th\tg\no1\t1\t2\t3\n");
  ReadOptions transpose;
  transpose.transpose = true;
  EXPECT_EQ(input_error([&] { cli::read_expression_table(path, transpose); }),
            path + ":1:4: variable name \"g\" appears twice (first at line 1, column 2)");
}

// Shows which half wins: a,b holds 0.5 above the diagonal and 0.5000001 below it, and both cells
// come back as 0.5. The pair b,c shows that a value slightly beyond 1 is still accepted, since
// 1.0000001 is read and mirrored over the 1 below.
TEST(ReadCorrelationTable, ReadsASymmetricMatrixAndMirrorsTheUpperHalf) {
  TempDir dir;
  const std::string path = dir.file("cor.csv");
  // The lower half differs from the upper one within the tolerance; the
  // diagonal is not checked.
  write_text(path,
             ",a,b,c\n"
             "a,7,0.5,-0.25\n"
             "b,0.5000001,1,1.0000001\n"
             "c,-0.25,1,1\n");
  const cli::CorrelationTable table = cli::read_correlation_table(path, {});
  EXPECT_EQ(table.variables, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(table.cor.order(), 3);
  // The matrix is addressed from 0 here, as (row, column). The 7 on the diagonal is kept as read,
  // neither refused as out of range nor replaced by 1.
  EXPECT_EQ(table.cor.at(0, 0), 7.0f);
  EXPECT_EQ(table.cor.at(0, 1), 0.5f);
  EXPECT_EQ(table.cor.at(1, 0), 0.5f);
  EXPECT_EQ(table.cor.at(1, 2), 1.0000001f);
  EXPECT_EQ(table.cor.at(2, 1), 1.0000001f);
  EXPECT_EQ(table.cor.at(2, 0), -0.25f);

  // A bad field is reported with its place. Asymmetry involves two cells and a lack of rows
  // involves none, so those messages name rows and columns or counts instead. Names must match in
  // order as well as in content, because cells are paired by position.
  const BadTable cases[] = {
      {"not symmetric", ",a,b\na,1,0.5\nb,0.6,1\n",
       ": the matrix is not symmetric: row \"a\", column \"b\" holds 0.500000 but row \"b\", "
       "column \"a\" holds 0.600000"},
      {"beyond [-1, 1]", ",a,b\na,1,1.5\nb,1.5,1\n",
       ":2:3: value \"1.5\" is out of range [-1, 1] (--allow-any-values reads matrices that are "
       "not correlations)"},
      {"missing", ",a,b\na,1,NA\nb,0,1\n", ":2:3: missing correlation between \"a\" and \"b\""},
      {"rows in another order", ",a,b\nb,1,0\na,0,1\n",
       ":2:1: row name \"b\" differs from column name \"a\": rows and columns must name the "
       "variables in the same order"},
      {"too few rows", ",a,b,c\na,1,0,0\nb,0,1,0\n",
       ": the matrix has 2 rows but the header names 3 variables"},
      {"too many rows", ",a\na,1\nb,1\n",
       ":3:1: the matrix has more rows than the 1 variables named in the header"},
      {"a short row", ",a,b\na,1,0\nb,0\n",
       ":3:1: line has 2 fields, expected 3 (a name and 2 values)"},
      {"no rows", ",a,b\n", ": the matrix has a header but no rows"},
  };
  for (const BadTable& c : cases) {
    SCOPED_TRACE(c.why);
    write_text(path, c.text);
    EXPECT_EQ(input_error([&] { cli::read_correlation_table(path, {}); }), path + c.message);
  }
  // --allow-any-values reads a matrix that is not a correlation matrix, but
  // not one beyond what a float holds.
  ReadOptions any;
  // The option lifts the range check of [-1, 1] and nothing else that is tested here: 1.5 is then
  // read, while 1e39, finite as a double but above the largest float of about 3.4e38, is still
  // refused.
  any.allow_any_values = true;
  write_text(path, ",a,b\na,1,1.5\nb,1.5,1\n");
  EXPECT_EQ(cli::read_correlation_table(path, any).cor.at(0, 1), 1.5f);
  write_text(path, ",a,b\na,1,1e39\nb,1e39,1\n");
  EXPECT_EQ(input_error([&] { cli::read_correlation_table(path, any); }),
            path + ":2:3: value \"1e39\" is beyond the range of 32-bit floats");
}

// ---------------------------------------------------------------------------
// Matrix Market and 10x Genomics

// A dense features x barcodes matrix and a table of it.
std::vector<std::vector<double>> dense_of(const SparseTable& t) {
  // Cells without an entry stay 0.0. Offsets must have one element more than there are variables,
  // because the entries of variable v run from offsets[v] up to, but not including, offsets[v +
  // 1].
  std::vector<std::vector<double>> dense(t.variables.size(),
                                         std::vector<double>(t.observations.size(), 0.0));
  for (std::size_t v = 0; v < t.variables.size(); ++v) {
    for (std::uint64_t k = t.offsets[v]; k < t.offsets[v + 1]; ++k) {
      // The first entry of a variable has no predecessor within it, and the index may well fall
      // between variables, so only later entries are compared. The strict comparison also reports
      // an observation stored twice, which the assignment below would hide by overwriting.
      if (k > t.offsets[v]) {
        EXPECT_LT(t.index[k - 1], t.index[k]) << "variable " << v;
      }
      dense[v][t.index[k]] = t.values[k];
    }
  }
  return dense;
}

// The six entries are shuffled across rows and columns. Grouped by row they number 2, 3 and 1,
// which gives the offsets 0, 2, 5, 6; the indices in the file count from 1 and those in the table
// from 0.
TEST(ReadMatrixMarket, EntriesInAnyOrderComeBackByVariableWithAscendingObservations) {
  TempDir dir;
  const std::string d = dir.path().string();
  // Three features (the second named twice by its symbol), four barcodes;
  // the plain files beside the gzip ones are not read.
  write_gzip(d + "/matrix.mtx.gz",
             "%%MatrixMarket matrix coordinate integer general\n"
             "% written by a test\n"
             "%\n"
             "3 4 6\n"
             "2 4 5\n"
             "1 1 1\n"
             "2 1 7\n"
             "3 3 -2\n"
             "1 3 4\n"
             "2 2 +3\n");
  // This decoy would fail to parse, so the test also shows that the gzip file is preferred when
  // both exist. The barcodes exist only as a plain file, so that form has to be found as well.
  write_text(d + "/matrix.mtx", "not read\n");
  write_gzip(d + "/features.tsv.gz",
             "ENSG1\tTP53\tGene Expression\nENSG2\tCD4\tGene Expression\nENSG3\tCD4\tGene "
             "Expression\n");
  write_text(d + "/barcodes.tsv", "AAA-1\nCCC-1\nGGG-1\nTTT-1\n");
  // The two trailing slashes must not show up in the paths that are returned.
  const cli::MatrixMarketFiles files = cli::find_10x_files(d + "//");
  EXPECT_EQ(files.matrix, d + "/matrix.mtx.gz");
  EXPECT_EQ(files.features, d + "/features.tsv.gz");
  EXPECT_EQ(files.barcodes, d + "/barcodes.tsv");

  // Warnings accumulate across calls, so they are cleared first; otherwise the count checked below
  // would include those of earlier reads.
  cli::forget_warnings();
  MatrixShape seen;
  // The callback receives the matrix's shape and its entry count, which a caller can use to judge
  // the size of the read. The copy is checked against the size line, 3 4 6.
  const SparseTable t =
      cli::read_matrix_market(files, [&](const MatrixShape& shape) { seen = shape; });
  EXPECT_EQ(seen.variables, 3u);
  EXPECT_EQ(seen.observations, 4u);
  EXPECT_EQ(seen.stored, 6u);
  EXPECT_TRUE(seen.sparse);
  // Names come from the second column, the symbol, not from the identifier in the first. CD4
  // occurs twice there, so the later copy becomes CD4-1 and a single warning is given.
  EXPECT_EQ(t.variables, (std::vector<std::string>{"TP53", "CD4", "CD4-1"}));
  EXPECT_EQ(t.observations, (std::vector<std::string>{"AAA-1", "CCC-1", "GGG-1", "TTT-1"}));
  EXPECT_EQ(t.offsets, (std::vector<std::uint64_t>{0, 2, 5, 6}));
  EXPECT_EQ(dense_of(t),
            (std::vector<std::vector<double>>{{1, 0, 4, 0}, {7, 3, 0, 5}, {0, 0, -2, 0}}));
  ASSERT_EQ(cli::warnings_given().size(), 1u);
  EXPECT_NE(cli::warnings_given()[0].find(": 1 name(s) appear more than once"), std::string::npos);

  // A pattern matrix stores ones; features of one column are named by it.
  write_text(d + "/m.mtx", "%%MatrixMarket matrix coordinate pattern general\n2 4 2\n2 3\n1 4\n");
  write_text(d + "/genes.tsv", "a\nb\n");
  const SparseTable p = cli::read_matrix_market(
      {d + "/m.mtx", d + "/genes.tsv", d + "/barcodes.tsv"}, [](const MatrixShape&) {});
  EXPECT_EQ(p.variables, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(dense_of(p), (std::vector<std::vector<double>>{{0, 0, 0, 1}, {0, 0, 1, 0}}));
}

// Compares the reader with a matrix filled cell by cell in memory, so grouping and sorting are
// tested on far more entries than the hand-written file has.
TEST(ReadMatrixMarket, RandomEntriesAgreeWithADenseReference) {
  std::mt19937_64 rng(7);
  TempDir dir;
  const std::size_t rows = 40, cols = 30;
  std::vector<std::vector<double>> dense(rows, std::vector<double>(cols, 0.0));
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      if (rng() % 4 != 0) continue;
      // Values are multiples of 1/8 between -125 and 125. They need at most three decimals, and
      // std::to_string writes six, so the text is exact and the comparison below can be exact too.
      // A drawn 0 is written as an entry as well, and stored() has to count it.
      dense[i][j] = static_cast<double>(static_cast<int>(rng() % 2001) - 1000) / 8.0;
      entries.push_back(std::to_string(i + 1) + " " + std::to_string(j + 1) + " " +
                        std::to_string(dense[i][j]));
    }
  }
  std::shuffle(entries.begin(), entries.end(), rng);
  // The size line mixes a tab and two spaces on purpose: any run of blanks must separate its
  // fields.
  std::string mtx = "%%MatrixMarket matrix coordinate real general\n" + std::to_string(rows) +
                    "\t" + std::to_string(cols) + "  " + std::to_string(entries.size()) + "\n";
  for (const std::string& e : entries) mtx += e + "\n";
  std::string features, barcodes;
  for (std::size_t i = 0; i < rows; ++i) features += "id" + std::to_string(i) + "\n";
  for (std::size_t j = 0; j < cols; ++j) barcodes += "cell" + std::to_string(j) + "\n";
  write_text(dir.file("m.mtx"), mtx);
  write_text(dir.file("f.tsv"), features);
  write_text(dir.file("b.tsv"), barcodes);
  const SparseTable t = cli::read_matrix_market(
      {dir.file("m.mtx"), dir.file("f.tsv"), dir.file("b.tsv")}, [](const MatrixShape&) {});
  EXPECT_EQ(t.stored(), entries.size());
  EXPECT_EQ(dense_of(t), dense);
}

// Covers the banner, the size line, single entries and the count of entries in turn. Whatever
// concerns a line has its number; a file that ends early or repeats an entry has no single line to
// blame and names counts or the cell instead.
TEST(ReadMatrixMarket, ProblemsStopWithTheFileAndLine) {
  TempDir dir;
  write_text(dir.file("f.tsv"), "g1\ng2\n");
  write_text(dir.file("b.tsv"), "c1\nc2\nc3\n");
  const std::string header = "%%MatrixMarket matrix coordinate real general\n";
  const BadTable cases[] = {
      {"empty", "", ": the file is empty"},
      {"not Matrix Market", "2 3 1\n", ":1:1: not a Matrix Market file"},
      {"short banner", "%%MatrixMarket matrix coordinate real\n",
       ":1:1: expected '%%MatrixMarket matrix coordinate FIELD general'"},
      {"dense array", "%%MatrixMarket matrix array real general\n",
       ":1:3: only coordinate (sparse) Matrix Market matrices are read, not \"array\""},
      {"complex values", "%%MatrixMarket matrix coordinate complex general\n",
       ":1:4: values of type \"complex\" are not read (real, integer or pattern)"},
      {"symmetric", "%%MatrixMarket matrix coordinate real symmetric\n",
       ":1:5: a \"symmetric\" matrix cannot be features x barcodes (expected general)"},
      {"no size line", header + "% only a comment\n", ": the file ends before the size line"},
      {"bad size line", header + "2 3\n",
       ":2:1: expected the size line 'ROWS COLUMNS ENTRIES', got \"2 3\""},
      {"rows against features", header + "3 3 1\n1 1 1\n", ""},  // message checked below
      {"columns against barcodes", header + "2 4 1\n1 1 1\n", ""},
      {"more entries than cells", header + "2 3 7\n",
       ":2:3: the matrix claims 7 entries, more than its rows x columns"},
      {"row out of range", header + "2 3 1\n3 1 1\n", ":3:1: row index \"3\" is outside 1..2"},
      {"column zero", header + "2 3 1\n1 0 1\n", ":3:2: column index \"0\" is outside 1..3"},
      {"a value that is not finite", header + "2 3 1\n1 1 nan\n",
       ":3:3: value \"nan\" is not a finite number"},
      {"a missing value field", header + "2 3 1\n1 1\n",
       ":3:1: expected 3 fields (row column value), got 2"},
      {"more entries than said", header + "2 3 1\n1 1 1\n2 2 2\n",
       ":4:1: more entries than the 1 of the size line"},
      {"fewer entries than said", header + "2 3 3\n1 1 1\n2 2 2\n",
       ": the matrix ends after 2 of its 3 entries"},
      {"an entry twice", header + "2 3 3\n2 3 1\n1 1 1\n2 3 2\n",
       ": the entry in row 2, column 3 appears more than once"},
  };
  const std::string path = dir.file("m.mtx");
  for (const BadTable& c : cases) {
    SCOPED_TRACE(c.why);
    write_text(path, c.text);
    // Both name files are valid and fixed at 2 features and 3 barcodes, so an error can come only
    // from the matrix text or from its disagreement with those counts.
    const std::string message = input_error([&] {
      cli::read_matrix_market({path, dir.file("f.tsv"), dir.file("b.tsv")},
                              [](const MatrixShape&) {});
    });
    const std::string why = c.why;
    // Two messages contain the path of a name file, which the table above cannot hold as a
    // constant. These cases are recognized by their why text, so that text must stay the same in
    // both places.
    if (why == "rows against features") {
      EXPECT_EQ(message, path + ":2:1: the matrix has 3 rows but " + dir.file("f.tsv") +
                             " names 2 features");
    } else if (why == "columns against barcodes") {
      EXPECT_EQ(message, path + ":2:2: the matrix has 4 columns but " + dir.file("b.tsv") +
                             " names 3 barcodes");
    } else {
      EXPECT_EQ(message, path + c.message);
    }
  }
  // The shape is checked before any entry is stored.
  write_text(path, header + "2 3 1\n1 1 1\n");
  // The file itself is valid, so the only source of an InputError is the callback. This is how a
  // caller refuses a matrix that is too large, and the reader must let the exception through.
  EXPECT_THROW(cli::read_matrix_market({path, dir.file("f.tsv"), dir.file("b.tsv")},
                                       [](const MatrixShape&) { throw InputError("too large"); }),
               InputError);
  // A features file that names nothing, and a directory without its files.
  write_text(dir.file("none.tsv"), "\n");
  EXPECT_EQ(input_error([&] {
              cli::read_matrix_market({path, dir.file("none.tsv"), dir.file("b.tsv")},
                                      [](const MatrixShape&) {});
            }),
            dir.file("none.tsv") + ": no features");
  // A second directory is needed because it must hold a matrix and no feature names. The message
  // lists every accepted file name, so it changes with the names the search tries.
  TempDir empty;
  write_text(empty.file("matrix.mtx"), header);
  EXPECT_EQ(input_error([&] { cli::find_10x_files(empty.path().string()); }),
            empty.path().string() +
                ": the directory holds no features.tsv[.gz] or genes.tsv[.gz] (a 10x Genomics "
                "directory holds matrix.mtx[.gz], features.tsv[.gz] or genes.tsv[.gz], and "
                "barcodes.tsv[.gz])");
}

TEST(MakeNamesUnique, LaterCopiesTakeTheNextSuffixNotAlreadyTaken) {
  struct Case {
    std::vector<std::string> in, out;
    std::size_t warnings;
  };
  // In the second case a-1 is already a name of its own and keeps it, so the second a moves on to
  // a-2 and the last one to a-3. An empty name is treated like any other: its copy becomes -1.
  const Case cases[] = {
      {{"a", "b", "c"}, {"a", "b", "c"}, 0},
      {{"a", "a", "a-1", "a"}, {"a", "a-2", "a-1", "a-3"}, 1},
      {{"x", "y", "x", "y", "x"}, {"x", "y", "x-1", "y-1", "x-2"}, 1},
      {{"", ""}, {"", "-1"}, 1},
  };
  for (const Case& c : cases) {
    // Cleared in each round, since the expected count is that of one call: a single warning
    // however many names repeat, and none if all are distinct.
    cli::forget_warnings();
    std::vector<std::string> names = c.in;
    cli::make_names_unique(names, "where");
    EXPECT_EQ(names, c.out);
    EXPECT_EQ(cli::warnings_given().size(), c.warnings);
  }
  cli::forget_warnings();
  std::vector<std::string> names = {"x", "y", "x", "y", "x"};
  cli::make_names_unique(names, "F");
  ASSERT_EQ(cli::warnings_given().size(), 1u);
  // The 2 counts the distinct names that repeat, x and y, not the three entries that were renamed;
  // the numbers in parentheses count all occurrences, the first included.
  EXPECT_EQ(cli::warnings_given()[0],
            "F: 2 name(s) appear more than once and were made unique by appending -1, -2, ...: "
            "\"x\" (3 times), \"y\" (2 times)");
  // Leaves no warnings behind for tests that run later in the same process.
  cli::forget_warnings();
}

// ---------------------------------------------------------------------------
// .h5ad files, written with the HDF5 C library as anndata lays them out

class H5Writer {
 public:
  // H5F_ACC_TRUNC replaces an existing file, so a test can write case after case to one path. A
  // failed creation is reported but does not stop the test.
  explicit H5Writer(const std::string& path)
      : file_(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT)) {
    EXPECT_GE(file_, 0);
  }
  // The file is closed here, so a writer has to go out of scope before the file is read. The tests
  // put it in a block of its own for that reason.
  ~H5Writer() { H5Fclose(file_); }
  // The object owns its HDF5 handle; a copy would close the same handle a second time.
  H5Writer(const H5Writer&) = delete;
  H5Writer& operator=(const H5Writer&) = delete;

  void group(const std::string& name) {
    // Intermediate groups are not created with these default properties, so a parent such as
    // "layers" must be created before anything is placed under it.
    const hid_t g = H5Gcreate2(file_, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    EXPECT_GE(g, 0) << name;
    H5Gclose(g);
  }
  // A variable-length UTF-8 string, or a fixed-length one of its own size.
  void string_attribute(const std::string& object, const char* name, const std::string& value,
                        bool fixed = false) {
    const hid_t type = H5Tcopy(H5T_C_S1);
    // A fixed-length value gets exactly its own size, which leaves no room for a terminating NUL,
    // so a reader has to take the length from the type. HDF5 refuses size 0, so a fixed value must
    // not be empty.
    H5Tset_size(type, fixed ? value.size() : H5T_VARIABLE);
    H5Tset_cset(type, H5T_CSET_UTF8);
    const hid_t space = H5Screate(H5S_SCALAR);
    const hid_t attr = H5Acreate_by_name(file_, object.c_str(), name, type, space, H5P_DEFAULT,
                                         H5P_DEFAULT, H5P_DEFAULT);
    const char* text = value.c_str();
    // HDF5 expects different things for the two types: the characters themselves for a
    // fixed-length string, but the address of a char pointer for a variable-length one.
    EXPECT_GE(H5Awrite(attr, type, fixed ? static_cast<const void*>(text) : &text), 0);
    H5Aclose(attr);
    H5Sclose(space);
    H5Tclose(type);
  }
  void shape_attribute(const std::string& object, long long rows, long long cols) {
    // The shape is a one-dimensional array of two numbers, observations first. It is stored as
    // 64-bit little-endian integers whatever the native type is, and HDF5 converts on writing.
    const hsize_t two = 2;
    const hid_t space = H5Screate_simple(1, &two, nullptr);
    const hid_t attr = H5Acreate_by_name(file_, object.c_str(), "shape", H5T_STD_I64LE, space,
                                         H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    const long long values[2] = {rows, cols};
    EXPECT_GE(H5Awrite(attr, H5T_NATIVE_LLONG, values), 0);
    H5Aclose(attr);
    H5Sclose(space);
  }
  // Variable-length strings (fixed = false) or fixed-length ones of 16 bytes.
  void strings(const std::string& name, const std::vector<std::string>& values, bool fixed,
               H5T_cset_t cset = H5T_CSET_UTF8) {
    const hsize_t count = values.size();
    const hid_t space = H5Screate_simple(1, &count, nullptr);
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, fixed ? 16 : H5T_VARIABLE);
    H5Tset_cset(type, cset);
    const hid_t ds =
        H5Dcreate2(file_, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    if (fixed) {
      // Fixed-length strings form one block of 16-byte slots. The zero fill pads shorter names, so
      // "A" is followed by 15 NUL bytes; a name longer than 16 bytes would be cut.
      std::string buffer(16 * values.size(), '\0');
      for (std::size_t k = 0; k < values.size(); ++k) {
        std::memcpy(buffer.data() + 16 * k, values[k].data(),
                    std::min<std::size_t>(16, values[k].size()));
      }
      EXPECT_GE(H5Dwrite(ds, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer.data()), 0);
    } else {
      // The array holds pointers into values, which outlives the write; nothing is copied before
      // HDF5 reads them.
      std::vector<const char*> texts;
      for (const std::string& v : values) texts.push_back(v.c_str());
      EXPECT_GE(H5Dwrite(ds, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, texts.data()), 0);
    }
    H5Dclose(ds);
    H5Tclose(type);
    H5Sclose(space);
  }
  // A dataset of `dims` of file type `file_type`, written from `values`
  // (native doubles converted by the library).
  void numbers(const std::string& name, hid_t file_type, const std::vector<hsize_t>& dims,
               const std::vector<double>& values) {
    // Values are taken in row-major order, the last dimension varying fastest. Their number must
    // equal the product of dims, because H5Dwrite reads that many doubles from the vector.
    const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
    const hid_t ds =
        H5Dcreate2(file_, name.c_str(), file_type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    EXPECT_GE(ds, 0) << name;
    // A matrix without entries has datasets of length 0, for which there is nothing to write; the
    // dataset itself is still created.
    if (!values.empty()) {
      EXPECT_GE(H5Dwrite(ds, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
    }
    H5Dclose(ds);
    H5Sclose(space);
  }
  // obs and var dataframes whose _index attribute names their index: obs
  // in variable-length strings, var in fixed-length ones (UTF-8, or ASCII as
  // h5py writes bytes), its attribute fixed-length too.
  void dataframes(const std::vector<std::string>& obs, const std::vector<std::string>& var,
                  H5T_cset_t var_cset = H5T_CSET_UTF8) {
    group("obs");
    group("var");
    // The attribute names the dataset that holds the row names. For obs it is called _index too,
    // for var gene_ids, so a reader that assumes a fixed dataset name fails on var.
    string_attribute("obs", "_index", "_index");
    string_attribute("var", "_index", "gene_ids", true);
    strings("obs/_index", obs, false);
    strings("var/gene_ids", var, true, var_cset);
  }
  // A CSR (by observation) or CSC (by variable) matrix group of the dense
  // obs x var values.
  void sparse(const std::string& name, const std::vector<std::vector<double>>& obs_by_var, bool csr,
              hid_t data_type, bool reverse_inner = false) {
    const std::size_t m = obs_by_var.size();
    const std::size_t n = m == 0 ? 0 : obs_by_var[0].size();
    // Indices and pointers are collected as doubles because numbers() takes doubles; integers of
    // this size are exact in them. The leading 0 makes indptr one longer than the outer dimension.
    std::vector<double> data, indices, indptr{0};
    // The outer dimension is the one indptr runs over: observations for CSR, variables for CSC.
    // The loops are the same for both forms, and only the lookup of x swaps its two indices.
    const std::size_t outer = csr ? m : n, inner = csr ? n : m;
    for (std::size_t a = 0; a < outer; ++a) {
      std::vector<std::pair<double, double>> piece;
      for (std::size_t b = 0; b < inner; ++b) {
        const double x = csr ? obs_by_var[a][b] : obs_by_var[b][a];
        if (x != 0.0) piece.emplace_back(static_cast<double>(b), x);
      }
      // Reversing puts the indices of each piece in descending order, which the format allows, so
      // the reader has to sort them itself.
      if (reverse_inner) std::reverse(piece.begin(), piece.end());
      for (const auto& [index, x] : piece) {
        indices.push_back(index);
        data.push_back(x);
      }
      // Added once per outer element, empty ones included, so an empty one repeats the previous
      // value. As CSR, kCounts gives 0, 2, 3, 5, 5, 8, where the repeated 5 is the all-zero fourth
      // observation.
      indptr.push_back(static_cast<double>(data.size()));
    }
    group(name);
    // CSC groups carry the encoding as a fixed-length string and CSR groups as a variable-length
    // one, so both attribute types are read in the course of the tests.
    string_attribute(name, "encoding-type", csr ? "csr_matrix" : "csc_matrix", !csr);
    shape_attribute(name, static_cast<long long>(m), static_cast<long long>(n));
    numbers(name + "/data", data_type, {data.size()}, data);
    numbers(name + "/indices", H5T_STD_I32LE, {indices.size()}, indices);
    numbers(name + "/indptr", H5T_STD_I64LE, {indptr.size()}, indptr);
  }

 private:
  hid_t file_;
};

// Five observations x four variables, a zero column included.
const std::vector<std::vector<double>> kCounts = {
    {1, 0, 0, 3}, {0, 0, 2, 0}, {4, 0, 0, 1}, {0, 0, 0, 0}, {5, 0, 6, 2}};
const std::vector<std::string> kCells = {"c1", "c2", "c3", "c4", "c5"};
// A occurs twice on purpose: reading it has to give A-1 for the second copy and one warning.
const std::vector<std::string> kGenes = {"A", "B", "A", "D"};

// The variables x observations values of a matrix read, whatever its form.
std::vector<std::vector<double>> by_variable(const cli::SingleCellMatrix& matrix) {
  // Brings both result forms into one shape for comparison. Sparse tables go through dense_of,
  // which also checks the order of their indices; dense ones are cut into rows of m values.
  if (matrix.sparse) return dense_of(matrix.sparse_table);
  const ExpressionTable& t = matrix.dense_table;
  const std::size_t m = t.observations.size();
  std::vector<std::vector<double>> out(t.variables.size(), std::vector<double>(m));
  for (std::size_t v = 0; v < t.variables.size(); ++v) {
    for (std::size_t o = 0; o < m; ++o) out[v][o] = t.values[v * m + o];
  }
  return out;
}

// Transposes observations x variables into variables x observations, the order in which the reader
// returns a matrix. It needs at least one observation, since the first row gives the number of
// variables.
std::vector<std::vector<double>> turned(const std::vector<std::vector<double>>& obs_by_var) {
  std::vector<std::vector<double>> out(obs_by_var[0].size(),
                                       std::vector<double>(obs_by_var.size()));
  for (std::size_t o = 0; o < obs_by_var.size(); ++o) {
    for (std::size_t v = 0; v < obs_by_var[o].size(); ++v) out[v][o] = obs_by_var[o][v];
  }
  return out;
}

TEST(ReadH5ad, DenseCsrAndCscMatricesOfAnyNumberTypeReadAsTheSameValues) {
  struct Form {
    const char* why;
    std::function<void(H5Writer&)> write;
    std::string layer;
    bool sparse;
  };
  // The rows of kCounts joined end to end: cell (observation o, variable v) is at o * 4 + v, which
  // is the row-major layout of a 5 x 4 dataset.
  std::vector<double> flat;
  for (const auto& row : kCounts) flat.insert(flat.end(), row.begin(), row.end());
  const Form forms[] = {
      {"dense float32 X",
       [&](H5Writer& w) {
         w.numbers("X", H5T_IEEE_F32LE, {5, 4}, flat);
       },
       "", false},
      {"dense int16 X",
       [&](H5Writer& w) {
         w.numbers("X", H5T_STD_I16LE, {5, 4}, flat);
       },
       "", false},
      {"CSR float64 X", [&](H5Writer& w) { w.sparse("X", kCounts, true, H5T_IEEE_F64LE); }, "",
       true},
      {"CSR X, ASCII var names",
       [&](H5Writer& w) {
         w.dataframes(kCells, kGenes, H5T_CSET_ASCII);
         w.sparse("X", kCounts, true, H5T_IEEE_F32LE);
       },
       "", true},
      {"CSC uint8 X, indices unsorted",
       [&](H5Writer& w) { w.sparse("X", kCounts, false, H5T_STD_U8LE, true); }, "", true},
      {"CSR int64 layer beside another X",
       [&](H5Writer& w) {
         // X is filled with 9.0, a value that kCounts does not contain, so a reader that ignores
         // the layer option gives visibly wrong numbers.
         w.numbers("X", H5T_IEEE_F64LE, {5, 4}, std::vector<double>(20, 9.0));
         w.group("layers");
         w.sparse("layers/counts", kCounts, true, H5T_STD_I64LE);
       },
       "counts", true},
  };
  TempDir dir;
  const std::string path = dir.file("cells.h5ad");
  for (const Form& form : forms) {
    SCOPED_TRACE(form.why);
    {
      H5Writer w(path);
      // The ASCII case writes its own dataframes. Writing them here as well would try to create
      // the groups obs and var a second time, which HDF5 refuses.
      if (std::string(form.why) != "CSR X, ASCII var names") w.dataframes(kCells, kGenes);
      form.write(w);
    }
    EXPECT_TRUE(cli::is_hdf5_file(path));
    cli::forget_warnings();
    std::vector<MatrixShape> shapes;
    // The callback collects each shape it is given, so the checks below can tell how often it was
    // called and with what.
    const cli::SingleCellMatrix matrix =
        cli::read_h5ad(path, form.layer, [&](const MatrixShape& s) { shapes.push_back(s); });
    EXPECT_EQ(matrix.sparse, form.sparse);
    const std::vector<std::string>& vars =
        matrix.sparse ? matrix.sparse_table.variables : matrix.dense_table.variables;
    const std::vector<std::string>& obs =
        matrix.sparse ? matrix.sparse_table.observations : matrix.dense_table.observations;
    EXPECT_EQ(vars, (std::vector<std::string>{"A", "B", "A-1", "D"}));
    EXPECT_EQ(obs, kCells);
    EXPECT_EQ(by_variable(matrix), turned(kCounts));
    EXPECT_EQ(cli::warnings_given().size(), 1u);  // the names made unique
    // The names' shape first, then the matrix's with its stored values.
    ASSERT_EQ(shapes.size(), 2u);
    EXPECT_EQ(shapes[0].variables, 4u);
    EXPECT_EQ(shapes[0].observations, 5u);
    // A sparse matrix counts its non-zero cells, 2 + 1 + 2 + 0 + 3 = 8 by observation, and a dense
    // one all 5 x 4 = 20.
    EXPECT_EQ(shapes[1].stored, form.sparse ? 8u : 20u);
    EXPECT_EQ(shapes[1].sparse, form.sparse);
  }
  cli::forget_warnings();
  write_text(dir.file("text.tsv"), "id\ta\nb\t1\n");
  // A text file, a directory and a missing path must all give false and not throw, because the
  // question is asked before the form of the input is known.
  EXPECT_FALSE(cli::is_hdf5_file(dir.file("text.tsv")));
  EXPECT_FALSE(cli::is_hdf5_file(dir.path().string()));
  EXPECT_FALSE(cli::is_hdf5_file(dir.file("absent")));
}

TEST(ReadH5ad, DamagedOrUnusualFilesStopNamingTheObject) {
  struct Bad {
    const char* why;
    std::function<void(H5Writer&)> write;
    std::string layer;
    std::string message;  // after "PATH: "
  };
  std::vector<double> flat;
  for (const auto& row : kCounts) flat.insert(flat.end(), row.begin(), row.end());
  // Builds a writer for a CSR matrix with one of its three arrays replaced. The other two stay
  // valid, so the reported error must come from the replaced one.
  auto sparse_with = [](const std::string& field, const std::vector<double>& values) {
    // Field and values are captured by value: the returned function runs long after the arguments
    // of sparse_with are gone.
    return [field, values](H5Writer& w) {
      w.group("X");
      w.string_attribute("X", "encoding-type", "csr_matrix");
      w.shape_attribute("X", 5, 4);
      // These three arrays are kCounts in CSR form. Observation 0 has the entries 0 to 1, with
      // indices 0 and 3 and values 1 and 3.
      const std::vector<double> data = {1, 3, 2, 4, 1, 5, 6, 2};
      const std::vector<double> indices = {0, 3, 2, 0, 3, 0, 2, 3};
      const std::vector<double> indptr = {0, 2, 3, 5, 5, 8};
      w.numbers("X/data", H5T_IEEE_F64LE, {8}, field == "data" ? values : data);
      w.numbers("X/indices", H5T_STD_I32LE, {8}, field == "indices" ? values : indices);
      w.numbers("X/indptr", H5T_STD_I64LE, {6}, field == "indptr" ? values : indptr);
    };
  };
  const Bad cases[] = {
      {"no X", [](H5Writer&) {}, "", "X: missing (an .h5ad file keeps its matrix in X)"},
      {"no such layer",
       [&](H5Writer& w) {
         w.numbers("X", H5T_IEEE_F64LE, {5, 4}, flat);
       },
       "raw", "layers/raw: missing (no layer \"raw\")"},
      {"X of the wrong shape",
       [&](H5Writer& w) {
         // The 4 x 5 dataset has the same 20 cells as the right one, so a check of the number of
         // cells alone would not notice it.
         w.numbers("X", H5T_IEEE_F64LE, {4, 5}, flat);
       },
       "", "X: is not a matrix of obs (5) x var (4)"},
      {"a value that is not finite",
       [&](H5Writer& w) {
         std::vector<double> values = flat;
         // The position is counted over the whole matrix: 6 is observation 1, variable 2 in rows
         // of 4, and the message gives the flat number.
         values[6] = std::numeric_limits<double>::infinity();
         w.numbers("X", H5T_IEEE_F64LE, {5, 4}, values);
       },
       "", "X: value 6 is not finite"},
      {"X holds strings", [](H5Writer& w) { w.strings("X", {"a"}, false); }, "",
       "X: holds values that are not numbers"},
      {"a group of another encoding",
       [](H5Writer& w) {
         w.group("X");
         w.string_attribute("X", "encoding-type", "coo_matrix");
       },
       "", "X: a group that is not a CSR or CSC matrix (encoding \"coo_matrix\")"},
      {"indptr out of order", sparse_with("indptr", {0, 2, 1, 5, 5, 8}), "",
       "X/indptr: entry 2 is out of order or out of range (the matrix is damaged)"},
      {"indptr ending short", sparse_with("indptr", {0, 2, 3, 5, 5, 7}), "",
       "X/indptr: entry 5 is out of order or out of range (the matrix is damaged)"},
      {"an index beyond the variables", sparse_with("indices", {0, 3, 2, 0, 4, 0, 2, 3}), "",
       "X/indices: entry 4 is 4, outside 0..3"},
      {"an observation storing a variable twice", sparse_with("indices", {0, 0, 2, 0, 3, 0, 2, 3}),
       "", "X/indices: observation 0 stores variable 0 twice"},
      {"a NaN among the data", sparse_with("data", {1, 3, 2, 4, std::nan(""), 5, 6, 2}), "",
       "X/data: value 4 is not finite"},
      {"a var index holding a tab",
       [&](H5Writer& w) {
         // The dataframes are written by hand because one of the names must contain a tab. The
         // message shows it escaped, as backslash and t, so that it stays visible.
         w.group("obs");
         w.group("var");
         w.string_attribute("obs", "_index", "_index");
         w.string_attribute("var", "_index", "_index");
         w.strings("obs/_index", kCells, false);
         w.strings("var/_index", {"A", "B\tC", "E", "F"}, false);
         w.numbers("X", H5T_IEEE_F64LE, {5, 4}, flat);
       },
       "",
       "var index, entry 2: variable name \"B\\tC\" holds a tab (names go into tab-separated "
       "outputs)"},
  };
  TempDir dir;
  const std::string path = dir.file("bad.h5ad");
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.why);
    {
      H5Writer w(path);
      if (std::string(c.why) != "a var index holding a tab") w.dataframes(kCells, kGenes);
      c.write(w);
    }
    cli::forget_warnings();
    EXPECT_EQ(input_error([&] { cli::read_h5ad(path, c.layer, [](const MatrixShape&) {}); }),
              path + ": " + c.message);
  }
  cli::forget_warnings();
  // Not an HDF5 file at all.
  write_text(path, "\x89HDF\r\n\x1a\nand then nothing");
  EXPECT_EQ(input_error([&] { cli::read_h5ad(path, "", [](const MatrixShape&) {}); }),
            path + ": cannot open the HDF5 file (it is damaged or truncated)");
}

// ---------------------------------------------------------------------------
// Preprocessing

// A random count table (variables x observations) with zero observations
// and zero variables, and the same table stored sparse.
struct Tables {
  // The two members must hold the same numbers, since the tests demand bit-equal results from the
  // dense and the sparse form of each transform.
  ExpressionTable dense;
  SparseTable sparse;
};

Tables random_counts(std::size_t n, std::size_t m, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Tables t;
  // Appended, not concatenated: GCC 12 warns wrongly about "v" + std::string.
  for (std::size_t v = 0; v < n; ++v) t.dense.variables.emplace_back("v").append(std::to_string(v));
  for (std::size_t o = 0; o < m; ++o) {
    t.dense.observations.emplace_back("o").append(std::to_string(o));
  }
  t.dense.values.assign(n * m, 0.0);
  for (std::size_t v = 0; v < n; ++v) {
    for (std::size_t o = 0; o < m; ++o) {
      // Variables 3, 10, 17 and so on and observations 5, 16 and so on are zero throughout; of the
      // other cells about a third stay zero. The random number is drawn only if the first two
      // tests fail.
      if (v % 7 == 3 || o % 11 == 5 || rng() % 3 == 0) continue;
      // Counts, and now and then a fraction, so that sums round.
      t.dense.values[v * m + o] = static_cast<double>(rng() % 500) +
                                  (rng() % 5 == 0 ? 0.1 * static_cast<double>(rng() % 10) : 0.0);
    }
  }
  t.sparse.variables = t.dense.variables;
  t.sparse.observations = t.dense.observations;
  t.sparse.offsets.push_back(0);
  for (std::size_t v = 0; v < n; ++v) {
    for (std::size_t o = 0; o < m; ++o) {
      const double x = t.dense.values[v * m + o];
      if (x == 0.0) continue;
      t.sparse.index.push_back(static_cast<std::uint32_t>(o));
      t.sparse.values.push_back(x);
    }
    // Recorded for each variable, empty ones too, so offsets has n + 1 elements. The loop over o
    // ascends, so the indices of a variable do as well.
    t.sparse.offsets.push_back(t.sparse.values.size());
  }
  return t;
}

// The sparse table written out dense, to compare bits.
std::vector<double> densified(const SparseTable& t) {
  const std::size_t m = t.observations.size();
  std::vector<double> out(t.variables.size() * m, 0.0);
  for (std::size_t v = 0; v < t.variables.size(); ++v) {
    for (std::uint64_t k = t.offsets[v]; k < t.offsets[v + 1]; ++k) {
      out[v * m + t.index[k]] = t.values[k];
    }
  }
  return out;
}

TEST(NormalizeTotal, ScalesEachObservationToTheMedianOfTheNonZeroTotals) {
  // Observation 5 is zero in the larger tables, which leaves at most 11 totals of 12 and 12 of 13:
  // a median that is the middle element and one that is a mean of two. One observation is the
  // smallest case.
  for (const std::size_t m : {std::size_t{1}, std::size_t{12}, std::size_t{13}}) {
    SCOPED_TRACE(testing::Message() << m << " observations");
    const Tables original = random_counts(40, m, 10 + m);
    // The totals and their median, written out directly.
    std::vector<double> totals(m, 0.0);
    for (std::size_t v = 0; v < 40; ++v) {
      // The totals are added in the order of the variables. They enter an exact comparison below,
      // and another order could round differently.
      for (std::size_t o = 0; o < m; ++o) totals[o] += original.dense.values[v * m + o];
    }
    std::vector<double> nonzero;
    for (const double t : totals) {
      if (t > 0.0) nonzero.push_back(t);
    }
    std::sort(nonzero.begin(), nonzero.end());
    const std::size_t k = nonzero.size();
    const double median = k % 2 == 1 ? nonzero[k / 2] : (nonzero[k / 2 - 1] + nonzero[k / 2]) / 2;
    for (const unsigned threads : {1u, 4u}) {
      // The transform works in place, so each thread count starts from a fresh copy; both must
      // give the same bits as the values computed above.
      Tables t = original;
      EXPECT_EQ(cli::normalize_total(t.dense, threads, "F"), median);
      EXPECT_EQ(cli::normalize_total(t.sparse, threads, "F"), median);
      for (std::size_t v = 0; v < 40; ++v) {
        for (std::size_t o = 0; o < m; ++o) {
          const double x = original.dense.values[v * m + o];
          // The factor median / total is formed first and then multiplied; x * median / total
          // could differ in the last bit. An observation without counts stays zero, which avoids
          // dividing by zero.
          const double expected = totals[o] == 0.0 ? 0.0 : x * (median / totals[o]);
          ASSERT_EQ(t.dense.values[v * m + o], expected) << v << ", " << o;
        }
      }
      EXPECT_EQ(densified(t.sparse), t.dense.values);
      // Every non-zero observation now sums to the median, up to rounding.
      for (std::size_t o = 0; o < m; ++o) {
        long double sum = 0.0L;
        for (std::size_t v = 0; v < 40; ++v) sum += t.dense.values[v * m + o];
        if (totals[o] != 0.0) {
          EXPECT_NEAR(static_cast<double>(sum), median, 1e-9 * median);
        }
      }
    }
  }
  // Every total zero: nothing to scale to.
  ExpressionTable zeros{{"a", "b"}, {"o1", "o2"}, {0, 0, 0, 0}, {}};
  EXPECT_EQ(cli::normalize_total(zeros, 1, "F"), 0.0);
  EXPECT_EQ(zeros.values, (std::vector<double>{0, 0, 0, 0}));
}

TEST(NormalizeTotal, RefusesValuesThatAreNotCountsAndTotalsBeyondDoubles) {
  ExpressionTable negative{{"a", "b"}, {"o1", "o2"}, {1, 2, 3, -0.5}, {}};
  EXPECT_EQ(input_error([&] { cli::normalize_total(negative, 1, "F"); }),
            "F: variable \"b\", observation \"o2\": value -0.5 is negative, but --normalize total "
            "scales counts (values >= 0); is the table already normalized or logged?");
  // The members after the names are offsets, indices and values. Variable b owns entry 1, whose
  // index is 0, so the -3 belongs to observation o1.
  SparseTable sparse{{"a", "b"}, {"o1", "o2"}, {0, 1, 2}, {1, 0}, {1, -3}};
  EXPECT_EQ(input_error([&] { cli::normalize_total(sparse, 1, "F"); }),
            "F: variable \"b\", observation \"o1\": value -3 is negative, but --normalize total "
            "scales counts (values >= 0); is the table already normalized or logged?");
  const double big = std::numeric_limits<double>::max();
  // The values are finite, but o1 sums to twice the largest double, which is infinite, whereas o2
  // sums to 2. The message has to name o1.
  ExpressionTable huge{{"a", "b"}, {"o1", "o2"}, {big, 1, big, 1}, {}};
  EXPECT_EQ(input_error([&] { cli::normalize_total(huge, 1, "F"); }),
            "F: observation \"o1\": its total over the variables exceeds the largest double "
            "(1.8e308), so --normalize total cannot scale it");
  // The median total is 1e300, and dividing it by 4.9e-324 overflows, so the factor for o1 is not
  // finite although every total is.
  ExpressionTable tiny{{"a"}, {"o1", "o2", "o3"}, {4.9e-324, 1e300, 1e300}, {}};
  EXPECT_EQ(input_error([&] { cli::normalize_total(tiny, 1, "F"); }),
            "F: observation \"o1\": its total (5e-324) is too small to scale to the median total "
            "(1e+300) within the range of doubles (--normalize total)");
}

TEST(Log1pValues, IsLog1pOfEveryValueAndRefusesValuesAtOrBelowMinusOne) {
  Tables t = random_counts(30, 17, 3);
  // Taken before the two cells below are changed: the sparse tables in the loop are generated anew
  // from the same seed and do not contain those changes.
  const std::vector<double> before = t.dense.values;
  // Both cells belong to variable 0. -0.5 is negative but above -1 and so allowed, and 1e300 shows
  // that a huge value gives an ordinary logarithm.
  t.dense.values[5] = -0.5;
  t.dense.values[6] = 1e300;
  std::vector<double> expected;
  for (const double x : t.dense.values) expected.push_back(std::log1p(x));
  for (const unsigned threads : {1u, 3u}) {
    Tables u = t;
    cli::log1p_values(u.dense, threads, "F");
    EXPECT_EQ(u.dense.values, expected);
    Tables s = random_counts(30, 17, 3);
    cli::log1p_values(s.sparse, threads, "F");
    std::vector<double> dense_log = before;
    for (double& x : dense_log) x = std::log1p(x);
    EXPECT_EQ(densified(s.sparse), dense_log);
    // log1p(0) is 0, so cells that are not stored need no entry afterwards; the transform changes
    // stored values but not their number.
    EXPECT_EQ(s.sparse.stored(), random_counts(30, 17, 3).sparse.stored());
  }
  // The value at -1 is refused with its place, and nothing is changed.
  ExpressionTable bad{{"a", "b"}, {"o1", "o2", "o3"}, {1, 2, 3, 4, -1, 6}, {}};
  const std::vector<double> kept = bad.values;
  EXPECT_EQ(input_error([&] { cli::log1p_values(bad, 2, "F"); }),
            "F: variable \"b\", observation \"o2\": value -1: --log1p needs values > -1; is the "
            "table already logged?");
  // The values before the bad one must be unchanged too, so checking has to finish before the
  // first logarithm is written.
  EXPECT_EQ(bad.values, kept);
  // The offsets 0, 1, 3 give variable b the entries 1 and 2. The -7 is entry 2 with index 2,
  // observation o3; the 5 before it is valid.
  SparseTable sparse{{"a", "b"}, {"o1", "o2", "o3"}, {0, 1, 3}, {2, 0, 2}, {1, 5, -7}};
  EXPECT_EQ(input_error([&] { cli::log1p_values(sparse, 1, "F"); }),
            "F: variable \"b\", observation \"o3\": value -7: --log1p needs values > -1; is the "
            "table already logged?");
}

TEST(Variances, AgreeWithALongDoubleTwoPassVarianceAndSparseGivesTheDenseBits) {
  const Tables t = random_counts(50, 23, 5);
  const std::size_t m = 23;
  for (const unsigned threads : {1u, 4u}) {
    const std::vector<double> dense = cli::variances(t.dense, threads);
    const std::vector<double> sparse = cli::variances(t.sparse, threads);
    ASSERT_EQ(dense.size(), 50u);
    // Compared exactly: the sparse computation has to account for the cells it does not store in a
    // way that rounds just like the dense one.
    EXPECT_EQ(sparse, dense);
    for (std::size_t v = 0; v < 50; ++v) {
      // The first pass finds the mean and the second sums the squared deviations; dividing by m -
      // 1 gives the sample variance.
      long double mean = 0.0L;
      for (std::size_t o = 0; o < m; ++o) mean += t.dense.values[v * m + o];
      mean /= m;
      long double squares = 0.0L;
      for (std::size_t o = 0; o < m; ++o) {
        const long double d = t.dense.values[v * m + o] - mean;
        squares += d * d;
      }
      const double expected = static_cast<double>(squares / (m - 1));
      // The bound is relative, and the small constant keeps it above zero for variables without
      // variance, such as the all-zero variable 3.
      EXPECT_NEAR(dense[v], expected, 1e-12 * expected + 1e-300) << "variable " << v;
    }
  }
  // Values near the largest double: equal ones have no variance (a plain sum
  // would overflow to inf - inf); spread ones beyond the largest double are +inf.
  const double big = 1.5e308;
  // The first variable holds 1.5e308 three times and must give exactly 0. The second has mean 0
  // and squared deviations far beyond the range of doubles, so its variance is +inf.
  ExpressionTable edge{{"flat", "spread"}, {"o1", "o2", "o3"}, {big, big, big, big, -big, 0}, {}};
  const std::vector<double> v = cli::variances(edge, 1);
  EXPECT_EQ(v[0], 0.0);
  EXPECT_EQ(v[1], std::numeric_limits<double>::infinity());
}

// The result lists positions in ascending order, so the chosen variables keep the order of the
// table; the ranking decides only which ones are in it. A count beyond the number of variables
// keeps them all.
TEST(MostVariable, KeepsTheLargestVariancesTiesByNameInTheirOwnOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::string> names = {"e", "d", "c", "b", "a", "f"};
  const std::vector<double> variance = {1.0, 3.0, nan, 3.0, 0.5, inf};
  struct Case {
    std::size_t count;
    std::vector<std::size_t> kept;
  };
  const Case cases[] = {
      {0, {}},
      {1, {5}},     // +inf ranks first
      {2, {3, 5}},  // then 3.0, and of the two 3.0s "b" sorts before "d"
      {3, {1, 3, 5}},
      {5, {0, 1, 3, 4, 5}},  // the NaN ranks last
      {6, {0, 1, 2, 3, 4, 5}},
      {9, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli::most_variable(variance, names, c.count), c.kept) << c.count;
  }
}

TEST(KeepAndExpand, TheKeptVariablesOfTheDenseAndSparseTablesAgree) {
  const Tables t = random_counts(30, 9, 8);
  // Includes the first and the last variable and two that are zero throughout, 3 and 17, for which
  // the sparse table has no entries to copy.
  const std::vector<std::size_t> kept = {0, 3, 4, 17, 29};
  for (const unsigned threads : {1u, 4u}) {
    ExpressionTable dense = t.dense;
    // The dense table is reduced in place, while expand builds a new dense table from the sparse
    // one and leaves its source alone.
    cli::keep_variables(dense, kept);
    const ExpressionTable expanded = cli::expand(t.sparse, kept, threads);
    EXPECT_EQ(dense.variables, (std::vector<std::string>{"v0", "v3", "v4", "v17", "v29"}));
    EXPECT_EQ(expanded.variables, dense.variables);
    EXPECT_EQ(expanded.observations, t.dense.observations);
    EXPECT_EQ(expanded.values, dense.values);
    for (std::size_t k = 0; k < kept.size(); ++k) {
      for (std::size_t o = 0; o < 9; ++o) {
        ASSERT_EQ(dense.values[k * 9 + o], t.dense.values[kept[k] * 9 + o]);
      }
    }
  }
  ExpressionTable none = t.dense;
  // Keeping nothing is valid and leaves a table without variables and values.
  cli::keep_variables(none, {});
  EXPECT_TRUE(none.variables.empty());
  EXPECT_TRUE(none.values.empty());
}

// ---------------------------------------------------------------------------
// The expression input in each of its forms

TEST(LoadExpression, EveryFormOfOneCountTableGivesTheSameBitsAfterThePreprocessing) {
  // All four names differ, so no form has to rename one and the variable names can be compared
  // directly.
  const std::vector<std::string> genes = {"A", "B", "C", "D"};
  TempDir dir;
  // The counts as a text table, a 10x directory, a bare Matrix Market file
  // and .h5ad files, CSR and dense.
  std::string text = "gene";
  for (const std::string& c : kCells) text.append("\t").append(c);
  text += "\n";
  std::string mtx;
  std::size_t stored = 0;
  for (std::size_t v = 0; v < genes.size(); ++v) {
    text += genes[v];
    for (std::size_t o = 0; o < kCells.size(); ++o) {
      // Appended piece by piece: GCC 12 warns wrongly about "\t" + std::string.
      const std::string count = std::to_string(static_cast<int>(kCounts[o][v]));
      text.append("\t").append(count);
      // The text table lists zeros and the Matrix Market file leaves them out. kCounts is indexed
      // by observation first, but both files have a row per gene, hence the swapped indices.
      if (kCounts[o][v] == 0.0) continue;
      mtx.append(std::to_string(v + 1)).append(" ").append(std::to_string(o + 1));
      mtx.append(" ").append(count).append("\n");
      ++stored;
    }
    text += "\n";
  }
  // The size line needs the number of entries, which is known only after the loop, so the header
  // is put in front of the finished text.
  mtx = "%%MatrixMarket matrix coordinate integer general\n4 5 " + std::to_string(stored) + "\n" +
        mtx;
  std::string features, barcodes;
  for (const std::string& g : genes) features += "id_" + g + "\t" + g + "\tGene Expression\n";
  for (const std::string& c : kCells) barcodes += c + "\n";
  write_text(dir.file("counts.tsv"), text);
  ASSERT_TRUE(std::filesystem::create_directory(dir.path() / "tenx"));
  write_gzip(dir.file("tenx/matrix.mtx.gz"), mtx);
  write_gzip(dir.file("tenx/features.tsv.gz"), features);
  write_gzip(dir.file("tenx/barcodes.tsv.gz"), barcodes);
  write_text(dir.file("bare.mtx"), mtx);
  write_text(dir.file("features.tsv"), features);
  write_text(dir.file("barcodes.tsv"), barcodes);
  std::vector<double> flat;
  for (const auto& row : kCounts) flat.insert(flat.end(), row.begin(), row.end());
  {
    H5Writer w(dir.file("csr.h5ad"));
    w.dataframes(kCells, genes);
    w.sparse("X", kCounts, true, H5T_IEEE_F32LE);
  }
  {
    H5Writer w(dir.file("dense.h5ad"));
    w.dataframes(kCells, genes);
    w.numbers("X", H5T_STD_I32LE, {5, 4}, flat);
  }

  // With these options each input is normalized, logged and then reduced to 3 variables. The
  // variances are taken after the logarithm, so the order of the steps decides which variables are
  // kept.
  cli::InputOptions options;
  options.normalize = cli::Normalization::kTotal;
  options.log1p = true;
  options.top_variable = 3;
  // The transforms by hand on the text table.
  ExpressionTable expected = cli::read_expression_table(dir.file("counts.tsv"), {});
  // The totals of the five cells are 4, 2, 5, 0 and 13. Without the zero their median is (4 + 5) /
  // 2 = 4.5, the number that appears in the description of the preprocessing.
  const double median = cli::normalize_total(expected, 1, "F");
  cli::log1p_values(expected, 1, "F");
  // The inner calls read the names and values before keep_variables changes the table, as
  // arguments are evaluated before the call.
  cli::keep_variables(expected,
                      cli::most_variable(cli::variances(expected, 1), expected.variables, 3));
  EXPECT_EQ(expected.variables, (std::vector<std::string>{"A", "C", "D"}));  // B is all zero
  char median_text[32];
  std::snprintf(median_text, sizeof median_text, "%.6g", median);

  struct Form {
    std::string path, format;
    bool mtx_files;
  };
  const Form forms[] = {
      {dir.file("counts.tsv"), "text table", false},
      {dir.file("tenx"), "10x Genomics directory", false},
      {dir.file("bare.mtx"), "Matrix Market", true},
      {dir.file("csr.h5ad"), ".h5ad (sparse)", false},
      {dir.file("dense.h5ad"), ".h5ad (dense)", false},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.path);
    cli::InputOptions o = options;
    // Only the bare matrix needs its name files given; the directory holds its own, and setting
    // these options for the other forms is an error, as the misfits below show.
    if (form.mtx_files) {
      o.features = dir.file("features.tsv");
      o.barcodes = dir.file("barcodes.tsv");
    }
    std::vector<cli::ExpressionPlan> plans;
    const cli::ExpressionInput input = cli::load_expression(
        form.path, {}, o, 3, [&](const cli::ExpressionPlan& plan) { plans.push_back(plan); });
    EXPECT_EQ(input.format, form.format);
    EXPECT_EQ(input.preprocessing, std::string("normalized to the median total ") + median_text +
                                       ", log1p, kept the 3 of 4 variables of highest variance");
    EXPECT_EQ(input.table.variables, expected.variables);
    EXPECT_EQ(input.table.observations, expected.observations);
    // Compared exactly across text, sparse and dense sources, also for counts stored as float32,
    // which holds such small integers without loss.
    EXPECT_EQ(input.table.values, expected.values);
    // A single-cell input is planned before its values are read.
    if (form.format != "text table") {
      // The assertion comes first because back() must not be called on an empty vector. The last
      // plan already knows how many variables will be kept.
      ASSERT_FALSE(plans.empty());
      EXPECT_EQ(plans.back().kept, 3u);
      EXPECT_EQ(plans.back().observations, 5u);
      EXPECT_GT(plans.back().expression_peak, 0u);
    }
  }

  // The files each form reads, named for the check against the outputs.
  const std::vector<cli::NamedPath> tenx = cli::expression_input_files(dir.file("tenx"), {});
  // The size is asserted before the elements are used. The checks at 0 and 2 fix the order: matrix
  // first, barcodes last.
  ASSERT_EQ(tenx.size(), 3u);
  EXPECT_EQ(tenx[0].option, "INPUT's matrix");
  EXPECT_EQ(tenx[0].path, dir.file("tenx") + "/matrix.mtx.gz");
  EXPECT_EQ(tenx[2].option, "INPUT's barcodes");
  // Only --features is set, so the list has two entries: an option left empty does not appear in
  // it.
  cli::InputOptions bare;
  bare.features = "f.tsv";
  const std::vector<cli::NamedPath> mtx_files = cli::expression_input_files("m.mtx", bare);
  ASSERT_EQ(mtx_files.size(), 2u);
  EXPECT_EQ(mtx_files[0].option, "INPUT");
  EXPECT_EQ(mtx_files[1].option, "--features");

  // Options that do not fit the input's form.
  struct Misfit {
    std::string path;
    std::function<void(cli::InputOptions&, ReadOptions&)> set;
    std::string message;
  };
  const Misfit misfits[] = {
      {dir.file("counts.tsv"), [](cli::InputOptions& o, ReadOptions&) { o.layer = "raw"; },
       "--layer does not apply to text table input"},
      {dir.file("counts.tsv"), [](cli::InputOptions& o, ReadOptions&) { o.barcodes = "b"; },
       "--features and --barcodes does not apply to text table input"},
      {dir.file("tenx"), [](cli::InputOptions&, ReadOptions& r) { r.transpose = true; },
       "--transpose does not apply to 10x Genomics directory input"},
      {dir.file("tenx"), [](cli::InputOptions& o, ReadOptions&) { o.features = "f"; },
       "--features and --barcodes does not apply to 10x Genomics directory (it holds its own) "
       "input"},
      {dir.file("csr.h5ad"), [](cli::InputOptions&, ReadOptions& r) { r.transpose = true; },
       "--transpose does not apply to .h5ad input"},
      {dir.file("bare.mtx"), [](cli::InputOptions& o, ReadOptions&) { o.features = "f"; },
       dir.file("bare.mtx") +
           " is a Matrix Market file: --features and --barcodes name its rows and columns (or "
           "give the 10x Genomics directory that holds all three)"},
  };
  for (const Misfit& m : misfits) {
    cli::InputOptions o;
    ReadOptions r;
    m.set(o, r);
    // A UsageError is expected here, for a wrong combination of options rather than bad contents,
    // so the helper input_error, which catches InputError, does not serve.
    try {
      cli::load_expression(m.path, r, o, 1, [](const cli::ExpressionPlan&) {});
      ADD_FAILURE() << "no UsageError: " << m.message;
    } catch (const cli::UsageError& e) {
      EXPECT_EQ(std::string(e.what()), m.message);
    }
  }
  // The table is well formed but has a single observation, which is refused even when no
  // preprocessing is asked for.
  write_text(dir.file("one.tsv"), "gene\tc1\nA\t1\nB\t2\n");
  EXPECT_EQ(input_error([&] {
              cli::load_expression(dir.file("one.tsv"), {}, {}, 1,
                                   [](const cli::ExpressionPlan&) {});
            }),
            dir.file("one.tsv") + ": correlations need at least two observations, the input has 1");
}

}  // namespace
}  // namespace velk::test
