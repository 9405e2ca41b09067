// The forms in which `velk prune` reads its input: text tables under every
// separator, gzip-compressed or not, from a file or standard input; 10x
// Genomics directories and Matrix Market files; .h5ad files (written by
// anndata). Every form of one dataset gives the same edge list, every broken
// form a one-line message with its place, and preprocessing matches numpy.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/run_tool.h"

namespace velk::test {
namespace {

// The tool and the fixtures script are given by path through compile-time macros, so the tests run
// the built program as a child process and judge it by exit code, output and error text.
const std::string kVelk = VELK_TOOL_PATH;
const std::string kPython = VELK_TEST_PYTHON;  // "" when no interpreter imports anndata
// Called in two ways below: with "h5ad" to write the .h5ad files from a text table, and with
// "reference" to write the table that preprocessing is compared against.
const std::string kFixtures = VELK_FIXTURES_SCRIPT;

ToolResult velk(const std::vector<std::string>& args) { return run_tool(kVelk, args); }

// Counts line feeds, so a last line without one is not counted. The tests of error messages rely
// on this: a count of 1 means one line, properly ended.
std::size_t count_lines(const std::string& s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

// Counts of n variables on m observations, about a third of them zero (a
// sparse matrix of sorts), in planted groups so that pruning has work to do.
struct Counts {
  // The defaults, 14 variables and 11 observations, are written out in expected messages further
  // down ("outside 1..14", "names 12 barcodes"), so changing them means changing those texts too.
  std::size_t n;
  std::size_t m;
  std::vector<std::vector<int>> value;  // value[v][o]

  // The seed is fixed, so two objects of the same size hold the same values. copy_h5ad_forms
  // depends on that: it builds its own Counts() and its files must match the one a test built
  // separately.
  explicit Counts(std::size_t variables = 14, std::size_t observations = 11)
      : n(variables), m(observations) {
    std::uint64_t state = 12345;
    auto next = [&state] {
      // Unsigned arithmetic wraps modulo 2^64 by definition, so the sequence is the same on every
      // platform. The result comes from the high bits, because the low bits of such a generator
      // repeat after short periods; the remainder gives 0 to 6.
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<int>((state >> 33) % 7);
    };
    // Three profiles of m values each, one per group. They are drawn before the table, and the
    // table row by row, so reordering the draws would give another dataset.
    std::vector<int> factor(3 * m);
    for (int& f : factor) f = next();
    value.assign(n, std::vector<int>(m));
    for (std::size_t v = 0; v < n; ++v) {
      for (std::size_t o = 0; o < m; ++o) {
        // Variables whose index has the same remainder by 3 share a profile and so correlate:
        // gene1, gene4, gene7 and so on. The noise is -3 to 3, so x runs from -3 to 9 and the next
        // line clips negatives to 0. A profile value of 2 with a draw of 0 gives -1, stored as 0.
        const int x = factor[(v % 3) * m + o] + next() - 3;
        value[v][o] = x > 0 ? x : 0;
      }
    }
  }
  // Names count from 1, like Matrix Market indices: row 1 of the matrix is value[0] and is called
  // gene1. Error rows below convert between the two by subtracting 1.
  std::string variable(std::size_t v) const { return "gene" + std::to_string(v + 1); }
  std::string observation(std::size_t o) const { return "cell" + std::to_string(o + 1); }

  // The table with `sep` between fields; `r_style` writes it as R's
  // write.table does: names quoted, no label over the name column.
  std::string table(char sep, bool r_style = false) const {
    auto name = [r_style](const std::string& s) { return r_style ? "\"" + s + "\"" : s; };
    // In R's style the header has m fields while each data row has m + 1, so a reader has to
    // notice that the name column has no label; otherwise the observation names would shift by one
    // column.
    std::string text = r_style ? "" : "gene" + std::string(1, sep);
    for (std::size_t o = 0; o < m; ++o) {
      if (o > 0) text += sep;
      text += name(observation(o));
    }
    text += '\n';
    for (std::size_t v = 0; v < n; ++v) {
      text += name(variable(v));
      for (std::size_t o = 0; o < m; ++o) {
        text += sep;
        text += std::to_string(value[v][o]);
      }
      text += '\n';
    }
    return text;
  }

  // Matrix Market coordinate text, features by barcodes, sorted by column as
  // 10x Genomics writes it.
  std::string matrix_market(std::size_t rows_claimed = 0) const {
    // The entries are built first because the size line in front of them has to announce their
    // number.
    std::string entries;
    std::size_t count = 0;
    for (std::size_t o = 0; o < m; ++o) {
      for (std::size_t v = 0; v < n; ++v) {
        // Zeros are left out, as the coordinate format allows, so a reader has to treat an absent
        // entry as 0 to arrive at the same data as the dense table.
        if (value[v][o] == 0) continue;
        entries += std::to_string(v + 1) + " " + std::to_string(o + 1) + " " +
                   std::to_string(value[v][o]) + "\n";
        ++count;
      }
    }
    return "%%MatrixMarket matrix coordinate integer general\n%metadata_json: {}\n" +
           std::to_string(rows_claimed > 0 ? rows_claimed : n) + " " + std::to_string(m) + " " +
           std::to_string(count) + "\n" + entries;
  }
  std::string features(bool three_columns = true) const {
    std::string text;
    for (std::size_t v = 0; v < n; ++v) {
      // The name is in the second column, and the identifier in the first differs from it (ENSG0
      // belongs to gene1). A reader that took the first column would print other names than the
      // text tables give, and the edge lists would not match.
      text += "ENSG" + std::to_string(v) + "\t" + variable(v) +
              (three_columns ? "\tGene Expression\n" : "\n");
    }
    return text;
  }
  std::string barcodes() const {
    std::string text;
    for (std::size_t o = 0; o < m; ++o) text += observation(o) + "\n";
    return text;
  }
};

// The ASSERT macros return from the enclosing function, which must therefore be void. They leave
// only this helper: the failure is recorded, but the caller carries on.
void write_gzip(const std::string& path, const std::string& text) {
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(gzwrite(f, text.data(), static_cast<unsigned>(text.size())),
            static_cast<int>(text.size()));
  // gzclose writes out what is still buffered and the gzip trailer, so the file is complete only
  // after it returns Z_OK.
  ASSERT_EQ(gzclose(f), Z_OK);
}

// Compresses by way of a scratch file in `dir` and removes it again, so that callers can cut,
// damage or join the bytes without an extra entry staying in the directory.
std::string gzip_bytes(const TempDir& dir, const std::string& text) {
  write_gzip(dir.file("scratch.gz"), text);
  std::string bytes = read_text(dir.file("scratch.gz"));
  std::filesystem::remove(dir.file("scratch.gz"));
  return bytes;
}

// The input files of one dataset in every form, in `dir`.
void write_forms(const TempDir& dir, const Counts& c) {
  const std::vector<std::pair<std::string, std::string>> tables = {
      {"a.tsv", c.table('\t')},
      {"a.csv", c.table(',')},
      {"a.semicolon.csv", c.table(';')},
      {"a.r.txt", c.table(' ', true)}};
  for (const auto& [name, text] : tables) {
    write_text(dir.file(name), text);
    write_gzip(dir.file(name + ".gz"), text);
  }
  // Two gzip members one after the other, as `cat a.gz b.gz` makes.
  const std::string tsv = c.table('\t');
  // The cut goes by byte count and pays no heed to line ends, so a reader has to join the
  // decompressed members before it splits lines; a row may begin in one member and end in the
  // next.
  const std::size_t half = tsv.size() / 2;
  write_text(dir.file("members.gz"),
             gzip_bytes(dir, tsv.substr(0, half)) + gzip_bytes(dir, tsv.substr(half)));
  std::filesystem::create_directory(dir.file("10x"));
  write_text(dir.file("10x/matrix.mtx"), c.matrix_market());
  write_text(dir.file("10x/features.tsv"), c.features());
  write_text(dir.file("10x/barcodes.tsv"), c.barcodes());
  std::filesystem::create_directory(dir.file("10x-gz"));
  write_gzip(dir.file("10x-gz/matrix.mtx.gz"), c.matrix_market());
  // This directory differs from the first in more than compression: the names are in genes.tsv
  // with two columns instead of features.tsv with three, so both layouts of a 10x directory are
  // read.
  write_gzip(dir.file("10x-gz/genes.tsv.gz"), c.features(false));
  write_gzip(dir.file("10x-gz/barcodes.tsv.gz"), c.barcodes());
}

// Needs a.tsv in `dir` already, since the script reads it, and leaves the .h5ad files beside it.
// False means either no interpreter or a failed script; only the second also counts as a test
// failure.
bool write_h5ad_forms(const TempDir& dir) {
  if (kPython.empty()) return false;
  const ToolResult run = run_tool(kPython, {kFixtures, "h5ad", dir.file("a.tsv"), dir.file("")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.exit_code == 0;
}

// The .h5ad forms of the default Counts, written once for the tests that
// share them (starting Python and anndata takes most of a second) and copied
// into `dir`.
bool copy_h5ad_forms(const TempDir& dir) {
  // A function-local static is initialised once per process, on the first call, and lives until
  // exit. A null pointer records that the forms could not be made, so later callers get false
  // without starting Python again.
  static const std::unique_ptr<TempDir> shared = [] {
    auto d = std::make_unique<TempDir>();
    write_text(d->file("a.tsv"), Counts().table('\t'));
    if (!write_h5ad_forms(*d)) d.reset();
    return d;
  }();
  if (!shared) return false;
  for (const std::string& name : shared->entries()) {
    // The length check keeps size() - 5 from wrapping below zero on short names. Only .h5ad files
    // are copied, so the a.tsv of the shared directory does not collide with the caller's own.
    if (name.size() > 5 && name.substr(name.size() - 5) == ".h5ad") {
      // copy_file throws when the target exists, so `dir` must not hold any of these files yet; in
      // practice, call this once per directory.
      std::filesystem::copy_file(shared->file(name), dir.file(name));
    }
  }
  return true;
}

TEST(VelkInputForms, EveryFormOfOneDatasetGivesTheSameEdgeList) {
  TempDir dir;
  const Counts counts;
  write_forms(dir, counts);
  const bool h5ad = copy_h5ad_forms(dir);
  const ToolResult reference = velk({"prune", dir.file("a.tsv"), "--quiet"});
  ASSERT_EQ(reference.exit_code, 0) << reference.err;
  // Guards the comparisons below: if pruning gave an empty or nearly empty list, all forms could
  // agree without showing anything.
  EXPECT_GT(count_lines(reference.out), 10u);

  // The directory as a prefix: names are appended to it directly, so it has to end in a separator.
  const std::string d = dir.file("");
  std::vector<std::vector<std::string>> forms = {
      {d + "a.csv"},
      {d + "a.semicolon.csv"},
      {d + "a.r.txt"},
      {d + "a.tsv", "--sep", "tab"},
      {d + "a.csv", "--sep", "comma"},
      {d + "a.semicolon.csv", "--sep", "semicolon"},
      {d + "a.r.txt", "--sep", "space"},
      {d + "a.tsv.gz"},
      {d + "a.csv.gz"},
      {d + "a.semicolon.csv.gz"},
      {d + "a.r.txt.gz"},
      {d + "members.gz"},
      {d + "10x"},
      {d + "10x-gz"},
      {d + "10x/matrix.mtx", "--features", d + "10x/features.tsv", "--barcodes",
       d + "10x/barcodes.tsv"},
  };
  // Without the .h5ad files the list holds just the text and Matrix Market forms, which are still
  // compared; the skip is reported at the end of the test.
  if (h5ad) {
    for (const char* name : {"dense.h5ad", "csr.h5ad", "csc.h5ad", "csr-gzip.h5ad"}) {
      forms.push_back({d + name});
    }
    forms.push_back({d + "layer.h5ad", "--layer", "counts"});
  }
  // Each form is a path followed by its options. The trace names the path and the first option,
  // which tells a guessed separator from one given with --sep.
  for (const auto& form : forms) {
    std::vector<std::string> args = {"prune", "--quiet"};
    args.insert(args.end(), form.begin(), form.end());
    SCOPED_TRACE(form.front() + (form.size() > 1 ? " " + form[1] : ""));
    const ToolResult run = velk(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, reference.out);
  }
  // Standard input, plain and compressed.
  for (const char* name : {"a.tsv", "a.r.txt.gz", "10x/matrix.mtx"}) {
    SCOPED_TRACE(std::string("standard input: ") + name);
    // The shell is there for the redirection, and exec puts the tool in its place, so the exit
    // code is the tool's own. The single quotes let paths contain spaces.
    std::string command = "exec '" + kVelk + "' prune - --quiet < '" + d + name + "'";
    // A matrix on standard input has no directory in which to look for its names, so they are
    // passed as options.
    if (std::string(name) == "10x/matrix.mtx") {
      command += " --features '" + d + "10x/features.tsv' --barcodes '" + d + "10x/barcodes.tsv'";
    }
    const ToolResult run = run_tool("/bin/sh", {"-c", command});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, reference.out);
  }
  // Comes last because GTEST_SKIP returns from the test: placed earlier, it would also drop the
  // checks of the text forms.
  if (!h5ad)
    GTEST_SKIP() << "no Python with anndata (Debian: python3-anndata): .h5ad forms not run";
}

TEST(VelkInputForms, DuplicateFeatureNamesAreMadeUniqueWithAWarning) {
  TempDir dir;
  const Counts c;
  std::string features = c.features();
  // gene2 and gene3 become gene1; gene5 becomes gene1-1, which the second
  // copy of gene1 must then skip.
  for (const char* from : {"\tgene2\t", "\tgene3\t", "\tgene5\t"}) {
    // The search includes the tabs on both sides, so it matches a whole name field. The names then
    // read gene1, gene1, gene1, gene4, gene1-1, and the row count still fits the matrix.
    features.replace(features.find(from), std::string(from).size(),
                     std::string(from) == "\tgene5\t" ? "\tgene1-1\t" : "\tgene1\t");
  }
  std::filesystem::create_directory(dir.file("10x"));
  write_text(dir.file("10x/matrix.mtx"), c.matrix_market());
  write_text(dir.file("10x/features.tsv"), features);
  write_text(dir.file("10x/barcodes.tsv"), c.barcodes());
  const ToolResult run = velk({"prune", dir.file("10x"), "--quiet", "--nodes", dir.file("n.tsv"),
                               "--edges", dir.file("e")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // One name is reported, not two: gene1 occurs three times, while gene1-1 occurs once and is only
  // an obstacle to the numbering. The warning has to appear in spite of --quiet.
  EXPECT_NE(run.err.find("1 name(s) appear more than once and were made unique by appending -1, "
                         "-2, ...: \"gene1\" (3 times)"),
            std::string::npos)
      << run.err;
  const std::string nodes = read_text(dir.file("n.tsv"));
  // The line feed before and the tab after make each pattern match a complete first field, so
  // "gene1" is not found inside "gene1-2" or "gene10". The second copy became gene1-2 because
  // gene1-1 was taken, the third gene1-3.
  for (const char* name : {"\ngene1\t", "\ngene1-2\t", "\ngene1-3\t", "\ngene1-1\t"}) {
    EXPECT_NE(nodes.find(name), std::string::npos) << name << "\n" << nodes;
  }
}

struct BadInput {
  const char* name;
  std::vector<std::string> args;  // "@D/" stands for the fixture directory
  // In the rows below, 1 goes with input that cannot be used and 2 with options that do not suit
  // the input, such as --layer on a text table.
  int exit_code;
  std::vector<std::string> message;  // parts of the one-line message, in order
  bool needs_python = false;
};

std::string in_dir(std::string s, const TempDir& dir) {
  // The search resumes at the start of the inserted path, so that path must not itself contain
  // "@D/".
  for (std::size_t p = s.find("@D/"); p != std::string::npos; p = s.find("@D/", p)) {
    s.replace(p, 3, dir.file(""));
  }
  return s;
}

TEST(VelkInputForms, BrokenInputsStopWithTheirPlaceAndWriteNothing) {
  TempDir dir;
  const Counts c;
  write_text(dir.file("a.tsv"), c.table('\t'));
  const bool h5ad = copy_h5ad_forms(dir);
  // A gzip stream cut short, and one with a damaged byte in its data.
  const std::string gz = gzip_bytes(dir, c.table('\t'));
  // A gzip stream ends in an 8-byte trailer, so dropping 30 bytes removes the trailer and the end
  // of the compressed data with it.
  write_text(dir.file("cut.tsv.gz"), gz.substr(0, gz.size() - 30));
  std::string damaged = gz;
  // The middle of the stream lies in the compressed data, away from header and trailer, and an XOR
  // with a nonzero value is certain to change the byte. The expected message stops at "corrupt
  // gzip data (" and leaves the reason open.
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
  damaged[damaged.size() / 2 + 1] = static_cast<char>(damaged[damaged.size() / 2 + 1] ^ 0x5a);
  write_text(dir.file("damaged.tsv.gz"), damaged);
  // Places in a compressed table count lines and fields of its text.
  write_gzip(dir.file("bad-value.tsv.gz"), "g\ta\tb\tc\n\nx\t1\t2\t3\ny\t1\t2x\t2\n");
  if (h5ad) write_text(dir.file("cut.h5ad"), read_text(dir.file("csr.h5ad")).substr(0, 900));
  write_text(dir.file("pipes.txt"), "g|a|b\nx|1|2\ny|2|1\n");
  // Matrix Market directories with one thing wrong each.
  auto tenx = [&](const std::string& name, const std::string& matrix, const std::string& features,
                  const std::string& barcodes) {
    // Each call makes a complete directory, so that the one file passed in altered form is the
    // only thing that can stop the tool.
    std::filesystem::create_directory(dir.file(name));
    write_text(dir.file(name + "/matrix.mtx"), matrix);
    write_text(dir.file(name + "/features.tsv"), features);
    write_text(dir.file(name + "/barcodes.tsv"), barcodes);
  };
  const std::string mtx = c.matrix_market();
  const std::string features = c.features();
  const std::string barcodes = c.barcodes();
  // Dropping the first line leaves 13 names for 14 rows. The next call does the opposite for
  // columns, with 12 barcodes for 11. Both are reported at the size line, in the field that holds
  // the count.
  tenx("fewer-features", mtx, features.substr(features.find('\n') + 1), barcodes);
  tenx("more-barcodes", mtx, features, barcodes + "extra\n");
  // Line 4 holds the first entry; the last line the last one.
  const std::size_t first_entry = mtx.find('\n', mtx.find('\n', mtx.find('\n') + 1) + 1) + 1;
  // The search starts one character before the final line feed, so it finds the one that ends the
  // line before. What remains is the matrix without its last entry, though the size line still
  // counts it.
  const std::string without_last = mtx.substr(0, mtx.rfind('\n', mtx.size() - 2) + 1);
  tenx("row-outside", mtx.substr(0, first_entry) + "15 1 3\n" + mtx.substr(first_entry), features,
       barcodes);
  tenx("column-outside", without_last + "1 12 5\n", features, barcodes);
  tenx("short", without_last, features, barcodes);
  tenx("missing", mtx, features, barcodes);
  // This directory serves two cases: as a 10x directory without barcodes, and through its
  // matrix.mtx as a lone Matrix Market file given without names.
  std::filesystem::remove(dir.file("missing/barcodes.tsv"));
  // Text tables with the faults that used to mislead.
  const std::string big(100, 'x');
  // Texts that contain a NUL need care, since a plain literal would end there: nul-name.tsv passes
  // its length of 26 bytes, and long-field.tsv adds the NUL as a string of its own. That field is
  // 100 + 2 = 102 bytes long, the size its message gives.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"cr-name.tsv", "g\ta\tb\tc\n\"x\ry\"\t1\t2\t3\nz\t2\t1\t5\n"},
      {"nul-name.tsv", std::string("g\ta\tb\tc\nx\0y\t1\t2\t3\nz\t2\t1\t5\n", 26)},
      {"lf-name.tsv", "g\ta\tb\tc\n\"x\ny\"\t1\t2\t3\nz\t2\t1\t5\n"},
      {"minus-nan.tsv", "g\ta\tb\tc\nx\t1\t2\t3\nz\t2\t-nan\t5\n"},
      {"plus-nan.tsv", "g\ta\tb\tc\nx\t1\t2\t3\nz\t2\t1\t+NaN\n"},
      {"nan-payload.tsv", "g\ta\tb\tc\nx\tnan(0x7ff)\t2\t3\nz\t2\t1\t5\n"},
      {"long-field.tsv",
       "g\ta\tb\tc\nx\t1\t2\t3\nz\t2\t" + big + std::string(1, '\0') + "\x01\t5\n"},
      {"cor-huge.tsv", "n\ta\tb\na\t1\t1e39\nb\t1e39\t1\n"},
      {"cor-large.tsv", "n\ta\tb\na\t1\t7.5\nb\t7.5\t1\n"},
  };
  for (const auto& [name, text] : texts) write_text(dir.file(name), text);
  // Values a transform would turn into NaN or inf (z-scored, logged, or at
  // the edge of the doubles), dense and sparse.
  const std::vector<std::pair<std::string, std::string>> transformed = {
      {"z-scored.tsv", "g\ts1\ts2\ts3\ts4\na\t1\t-2\t3\t.5\nb\t2\t1\t-4\t3\nc\t5\t3\t2\t-1\n"},
      {"minus-one.tsv", "g\ts1\ts2\ts3\na\t1\t2\t3\nb\t2\t-1\t4\n"},
      {"huge-total.tsv", "g\ts1\ts2\ts3\na\t1\t1.7e308\t3\nb\t2\t1.7e308\t4\nc\t1\t2\t2\n"},
      {"tiny-total.tsv", "g\ts1\ts2\ts3\na\t5e-324\t1\t3\nb\t0\t2\t4\nc\t0\t1\t2\n"},
  };
  for (const auto& [name, text] : transformed) write_text(dir.file(name), text);
  // The first entry of the matrix made negative: a sparse value under --log1p.
  const std::size_t first_end = mtx.find('\n', first_entry);
  // The entry is "row column value" without its line feed. Row and column are read back from the
  // text because the first nonzero cell depends on the generated data, and the expected messages
  // need its names.
  const std::string entry = mtx.substr(first_entry, first_end - first_entry);
  const std::size_t space = entry.find(' ');
  const std::size_t entry_row = std::stoul(entry.substr(0, space));
  const std::size_t entry_column =
      std::stoul(entry.substr(space + 1, entry.rfind(' ') - space - 1));
  tenx("negative",
       mtx.substr(0, first_entry) + entry.substr(0, entry.rfind(' ')) + " -3" +
           mtx.substr(first_end),
       features, barcodes);

  // A place reads file:line:field, both counted from 1. Message parts are split where the text
  // between them is not fixed, such as a line number that depends on the data. Rows that end in
  // `true` need the .h5ad files.
  std::vector<BadInput> cases = {
      {"truncated gzip",
       {"prune", "@D/cut.tsv.gz"},
       1,
       {"@D/cut.tsv.gz:", ": the compressed data ends early (truncated gzip stream)"}},
      {"damaged gzip",
       {"prune", "@D/damaged.tsv.gz"},
       1,
       {"@D/damaged.tsv.gz:", ": corrupt gzip data ("}},
      {"bad value in a compressed table",
       {"prune", "@D/bad-value.tsv.gz"},
       1,
       {"@D/bad-value.tsv.gz:4:3: value \"2x\" is not a number"}},
      {"no separator fits",
       {"prune", "@D/pipes.txt"},
       1,
       {"@D/pipes.txt:1:1: the header and the first data line (line 2) split into a table under "
        "none of the separators tried: tab, comma, semicolon, space"}},
      {"fewer features than rows",
       {"prune", "@D/fewer-features"},
       1,
       {"@D/fewer-features/matrix.mtx:3:1: the matrix has 14 rows but ",
        "fewer-features/features.tsv names 13 features"}},
      {"more barcodes than columns",
       {"prune", "@D/more-barcodes"},
       1,
       {"@D/more-barcodes/matrix.mtx:3:2: the matrix has 11 columns but ",
        "more-barcodes/barcodes.tsv names 12 barcodes"}},
      {"row index outside",
       {"prune", "@D/row-outside"},
       1,
       {"@D/row-outside/matrix.mtx:4:1: row index \"15\" is outside 1..14"}},
      {"column index outside",
       {"prune", "@D/column-outside"},
       1,
       {"@D/column-outside/matrix.mtx:", ":2: column index \"12\" is outside 1..11"}},
      {"fewer entries than announced",
       {"prune", "@D/short"},
       1,
       {"@D/short/matrix.mtx: the matrix ends after "}},
      {"10x directory without barcodes",
       {"prune", "@D/missing"},
       1,
       {"@D/missing: the directory holds no barcodes.tsv[.gz]"}},
      {"Matrix Market file without its names",
       {"prune", "@D/missing/matrix.mtx"},
       2,
       {"matrix.mtx is a Matrix Market file: --features and --barcodes name its rows"}},
      {"carriage return in a name",
       {"prune", "@D/cr-name.tsv"},
       1,
       {"@D/cr-name.tsv:2:1: variable name \"x\\ry\" holds a carriage return"}},
      {"NUL in a name",
       {"prune", "@D/nul-name.tsv"},
       1,
       {"@D/nul-name.tsv:2:1: variable name \"x\\x00y\" holds a NUL byte"}},
      {"line feed in a name",
       {"prune", "@D/lf-name.tsv"},
       1,
       {"@D/lf-name.tsv:2:1: unterminated quoted field"}},
      {"-nan is missing",
       {"prune", "@D/minus-nan.tsv"},
       1,
       {"@D/minus-nan.tsv:3:3: missing value for variable \"z\", observation \"b\""}},
      {"+NaN is missing",
       {"prune", "@D/plus-nan.tsv"},
       1,
       {"@D/plus-nan.tsv:3:4: missing value for variable \"z\", observation \"c\""}},
      {"nan(payload) is missing",
       {"prune", "@D/nan-payload.tsv"},
       1,
       {"@D/nan-payload.tsv:2:2: missing value for variable \"x\", observation \"a\""}},
      {"a long field with control bytes is cut and escaped",
       {"prune", "@D/long-field.tsv"},
       1,
       {"@D/long-field.tsv:3:3: value \"" + std::string(40, 'x') +
        "\"... (102 bytes) is not a number"}},
      {"correlation beyond float",
       {"prune", "@D/cor-huge.tsv", "--input-kind", "correlation"},
       1,
       {"@D/cor-huge.tsv:2:3: value \"1e39\" is out of range [-1, 1] (--allow-any-values"}},
      {"correlation above 1",
       {"prune", "@D/cor-large.tsv", "--input-kind", "correlation"},
       1,
       {"@D/cor-large.tsv:2:3: value \"7.5\" is out of range [-1, 1]"}},
      {"any values, but beyond float",
       {"prune", "@D/cor-huge.tsv", "--input-kind", "correlation", "--allow-any-values"},
       1,
       {"@D/cor-huge.tsv:2:3: value \"1e39\" is beyond the range of 32-bit floats"}},
      {"layer of a text table",
       {"prune", "@D/a.tsv", "--layer", "x"},
       2,
       {"--layer does not apply to text table input"}},
      {"corrupt HDF5",
       {"prune", "@D/cut.h5ad"},
       1,
       {"@D/cut.h5ad: cannot open the HDF5 file (it is damaged or truncated)"},
       true},
      {"h5ad without X",
       {"prune", "@D/nox.h5ad"},
       1,
       {"@D/nox.h5ad: X: missing (an .h5ad file keeps its matrix in X)"},
       true},
      {"h5ad without the layer",
       {"prune", "@D/layer.h5ad", "--layer", "spliced"},
       1,
       {"@D/layer.h5ad: layers/spliced: missing (no layer \"spliced\")"},
       true},
      {"line feed in an h5ad name",
       {"prune", "@D/newline.h5ad"},
       1,
       {"@D/newline.h5ad: var index, entry 1: variable name \"gene1\\nx\" holds a line feed"},
       true},
      // Names follow one rule in every input (see names_test.cpp for the others).
      {"an h5ad name that is not UTF-8",
       {"prune", "@D/latin1.h5ad"},
       1,
       {"@D/latin1.h5ad: var index, entry 2: variable name \"caf\\xe9\" is not UTF-8 text (byte "
        "4); names must be UTF-8"},
       true},
  };
  // Transforms refuse what they cannot turn into finite values, at its place.
  const std::vector<BadInput> transform_cases = {
      {"--log1p of z-scored values",
       {"prune", "@D/z-scored.tsv", "--log1p", "--nodes", "@D/n.tsv"},
       1,
       {"@D/z-scored.tsv: variable \"a\", observation \"s2\": value -2: --log1p needs values > "
        "-1; is the table already logged?"}},
      {"--log1p of -1",
       {"prune", "@D/minus-one.tsv", "--log1p"},
       1,
       {"@D/minus-one.tsv: variable \"b\", observation \"s2\": value -1: --log1p needs"}},
      {"--log1p of a negative sparse value",
       {"prune", "@D/negative", "--log1p"},
       1,
       {"@D/negative: variable \"" + c.variable(entry_row - 1) + "\", observation \"" +
        c.observation(entry_column - 1) + "\": value -3: --log1p needs values > -1"}},
      {"--normalize total of negative values",
       {"prune", "@D/z-scored.tsv", "--normalize", "total", "--log1p"},
       1,
       {"@D/z-scored.tsv: variable \"a\", observation \"s2\": value -2 is negative, but "
        "--normalize total scales counts (values >= 0)"}},
      {"--normalize total of a negative sparse value",
       {"prune", "@D/negative", "--normalize", "total"},
       1,
       {"@D/negative: variable \"" + c.variable(entry_row - 1) + "\"", ": value -3 is negative"}},
      {"--normalize total, a total beyond the doubles",
       {"prune", "@D/huge-total.tsv", "--normalize", "total"},
       1,
       {"@D/huge-total.tsv: observation \"s2\": its total over the variables exceeds the largest "
        "double"}},
      {"--normalize total, a total too small to scale",
       {"prune", "@D/tiny-total.tsv", "--normalize", "total"},
       1,
       {"@D/tiny-total.tsv: observation \"s1\": its total (5e-324) is too small to scale to the "
        "median total"}},
  };
  // Appended to the same table, so these rows pass through the same loop and its checks. The first
  // of them also asks for a --nodes file, which must not appear either.
  cases.insert(cases.end(), transform_cases.begin(), transform_cases.end());
  // .h5ad datasets whose extents claim more than the file stores are refused
  // before anything of their size is allocated.
  const std::vector<BadInput> claim_cases = {
      {"h5ad var index of 2^40 names",
       {"prune", "@D/huge-var-index.h5ad"},
       1,
       {"@D/huge-var-index.h5ad: var/_index: claims 1099511627776 entries of 8 bytes but the file "
        "stores only 0 bytes for it"},
       true},
      {"h5ad names of 4 GiB each",
       {"prune", "@D/huge-names.h5ad"},
       1,
       {"@D/huge-names.h5ad: var/_index: claims 1024 entries of 4294967295 bytes"},
       true},
      {"h5ad X/data of 2^36 values",
       {"prune", "@D/huge-data.h5ad"},
       1,
       {"@D/huge-data.h5ad: X/data: claims 68719476736 entries of 8 bytes"},
       true},
      {"h5ad X/indptr never written",
       {"prune", "@D/empty-indptr.h5ad"},
       1,
       {"@D/empty-indptr.h5ad: X/indptr: claims 12 entries of 8 bytes but the file stores only 0"},
       true},
  };
  // The claimed sizes are 2^40 names, 2^32 - 1 bytes per name and 2^36 values, far beyond what the
  // files store. The 12 entries of indptr are a plausible count, 11 observations plus one, so
  // there only the missing storage gives the file away.
  cases.insert(cases.end(), claim_cases.begin(), claim_cases.end());
  for (const BadInput& row : cases) {
    if (row.needs_python && !h5ad) continue;
    SCOPED_TRACE(row.name);
    // Taken anew for each row, after the fixtures are in place, so the comparison at the end shows
    // what this one run added or removed.
    const auto before = dir.entries();
    std::vector<std::string> args;
    for (const auto& a : row.args) args.push_back(in_dir(a, dir));
    // Every row asks for an edge file, so a run that opened its output before it had checked the
    // input would leave a file behind and fail the last check.
    args.push_back("--edges");
    args.push_back(dir.file("edges.tsv"));
    const ToolResult run = velk(args);
    EXPECT_EQ(run.exit_code, row.exit_code) << run.err;
    std::size_t at = 0;
    for (const auto& part : row.message) {
      const std::size_t found = run.err.find(in_dir(part, dir), at);
      EXPECT_NE(found, std::string::npos) << in_dir(part, dir) << "\n" << run.err;
      // The search goes on from the start of the part just found, not its end, so neighbouring
      // parts may share a character: "cut.tsv.gz:" and ": the compressed data" can both use one
      // colon. After a miss the position stays, and the remaining parts are still checked.
      if (found != std::string::npos) at = found;
    }
    // Also shows that control characters from the input are escaped: a raw line feed from a name
    // would make the count 2.
    EXPECT_EQ(count_lines(run.err), 1u) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(dir.entries(), before);  // nothing written
  }
  if (!h5ad) GTEST_SKIP() << "no Python with anndata (Debian: python3-anndata): .h5ad rows not run";
}

TEST(VelkInputForms, NumbersReadAsStrtodReadsThemAndNaNsOfEveryKindAreMissing) {
  TempDir dir;
  const std::string head = "g\ta\tb\tc\td\n";
  const std::string rest = "y\t2\t1\t5\t0\nz\t0\t4\t1\t3\n";
  // 1e-999 underflows to 0, the long literal to the smallest denormal.
  const std::string long_denormal =
      "4."
      "94065645841246544176568792868221372365059802614324764425585682500675507270208751865299836361"
      "63599237979656469544571773092665671035593979639877479601078187812630071319031140452784581716"
      "78489821036887186360569987307230500063874091535649843873124733972731696151400317153853980741"
      "26238565591171026658556686768187039560310624931945271591492455329305456544401127480129709999"
      "54193198940908041656332452475714786901472678015935523861155013480352649347201937902681071074"
      "91703332226844753335720832431936092382893458368060106011506169809753078342277318329247904982"
      "52473077637592724787465608477820373446969953364701797267771758512566055119913150489110145103"
      "78627381672509558373897335989936648099411642057026370902792427675445652290875386825064197182"
      "6553344726562499999999999e-324";
  // Both literals are outside the range of normal doubles. The tool has to take the nearest value,
  // as strtod does, rather than refuse them, so the second file spells out the values expected: 0
  // and 5e-324.
  write_text(dir.file("tiny.tsv"), head + "x\t1e-999\t" + long_denormal + "\t3\t1\n" + rest);
  write_text(dir.file("plain.tsv"), head + "x\t0\t5e-324\t3\t1\n" + rest);
  const ToolResult tiny = velk({"prune", dir.file("tiny.tsv"), "--quiet"});
  const ToolResult plain = velk({"prune", dir.file("plain.tsv"), "--quiet"});
  ASSERT_EQ(tiny.exit_code, 0) << tiny.err;
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(tiny.out, plain.out);
  // Underflow passes without a warning, too.
  EXPECT_EQ(tiny.err, "");

  // The rows p, q and r each carry one spelling of a missing value: a sign, mixed case, and a
  // payload in parentheses, which may hold letters, digits and underscores. With them dropped, x,
  // y and z remain to be pruned.
  write_text(dir.file("nans.tsv"),
             head + "x\t1\t2\t3\t1\n" + rest +
                 "p\t-nan\t1\t2\t3\nq\t1\t+NaN\t2\t3\nr\t1\t2\tnan(12ab_)\t3\n");
  const ToolResult dropped = velk({"prune", dir.file("nans.tsv"), "--drop-incomplete", "--quiet"});
  ASSERT_EQ(dropped.exit_code, 0) << dropped.err;
  EXPECT_NE(dropped.err.find("dropped 3 variable(s) with missing values: \"p\", \"q\", \"r\""),
            std::string::npos)
      << dropped.err;
}

// Big enough (40 x 1700) for the transforms to split their work into several
// pieces, so that every thread count is checked against the same bits.
TEST(VelkInputForms, PreprocessingMatchesNumpyBitForBit) {
  if (kPython.empty()) GTEST_SKIP() << "no Python with anndata and numpy (Debian: python3-anndata)";
  TempDir dir;
  const Counts c(40, 1700);
  write_text(dir.file("a.tsv"), c.table('\t'));
  // This dataset is not the default size, so the shared copies do not fit and the files are
  // written afresh. a.tsv has to exist by now, because the script reads it.
  ASSERT_TRUE(write_h5ad_forms(dir));
  // The 25 given to the script has to equal the --top-variable value used below.
  const ToolResult reference =
      run_tool(kPython, {kFixtures, "reference", dir.file("a.tsv"), "25", dir.file("numpy.tsv")});
  ASSERT_EQ(reference.exit_code, 0) << reference.err;
  // The tool prunes the script's table without any transform of its own. Later runs start from the
  // raw counts and go through the same pruning, so a difference in edges or nodes points to the
  // preprocessing.
  const ToolResult expected = velk(
      {"prune", dir.file("numpy.tsv"), "--quiet", "--nodes", dir.file("n0.tsv"), "--edges", "-"});
  ASSERT_EQ(expected.exit_code, 0) << expected.err;
  EXPECT_GT(count_lines(expected.out), 20u);
  for (const char* input : {"a.tsv", "dense.h5ad", "csr.h5ad", "csc.h5ad"}) {
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string(input) + " on " + threads + " thread(s)");
      // Here --quiet is left out, and standard error is searched below for the line about the
      // variables kept. n.tsv is written again by each run, so it has to be compared before the
      // next one starts.
      const ToolResult run =
          velk({"prune", dir.file(input), "--nodes", dir.file("n.tsv"), "--edges", "-", "--threads",
                threads, "--normalize", "total", "--log1p", "--top-variable", "25"});
      ASSERT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.out, expected.out);
      EXPECT_EQ(read_text(dir.file("n.tsv")), read_text(dir.file("n0.tsv")));
      EXPECT_NE(run.err.find("kept the 25 of 40 variables of highest variance"), std::string::npos)
          << run.err;
    }
  }
}

}  // namespace
}  // namespace velk::test
