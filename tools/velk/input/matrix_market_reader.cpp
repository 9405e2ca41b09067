// 10x Genomics directories and Matrix Market coordinate files.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "errors.h"
#include "single_cell.h"
#include "text_input.h"

namespace velk::cli {
namespace {

// stat follows symbolic links, so a link to a regular file counts as present. A directory with the
// wanted name, or a path that stat fails on for whatever reason, counts as absent.
bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first of `names` that exists in `directory`, or "". A directory given
// with trailing slashes ("dir/") gives "dir/name", not "dir//name".
std::string first_present(const std::string& directory, std::initializer_list<const char*> names) {
  std::string base = directory;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The loop stops at one character, so the root directory stays "/" and gives "/name" without a
  // second slash.
  if (base != "/") base += '/';
  for (const char* name : names) {
    const std::string path = base + name;
    if (is_file(path)) return path;
  }
  return "";
}

// Splits at runs of spaces and tabs.
void split_blanks(std::string_view line, std::vector<std::string_view>& tokens) {
  tokens.clear();
  std::size_t pos = 0;
  while (true) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    // Trailing blanks add no empty token, and a line of blanks alone gives no tokens. The tokens
    // are views into `line` and own no text.
    if (pos >= line.size()) return;
    std::size_t stop = pos;
    while (stop < line.size() && line[stop] != ' ' && line[stop] != '\t') ++stop;
    tokens.push_back(line.substr(pos, stop - pos));
    pos = stop;
  }
}

// Each tab ends a field, so "a\t\tb" gives three fields with an empty one in the middle. Even an
// empty line gives one (empty) field, which is why callers may read fields[0] without a size test.
void split_tabs(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  std::size_t pos = 0;
  while (true) {
    const std::size_t stop = line.find('\t', pos);
    fields.push_back(line.substr(pos, stop == std::string_view::npos ? stop : stop - pos));
    if (stop == std::string_view::npos) return;
    pos = stop + 1;
  }
}

// Folds ASCII letters only, independently of the locale, which is enough for the banner keywords
// compared below.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool parse_count(std::string_view token, std::uint64_t& value) {
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // The whole token must be consumed: "12x", "-1", "+1", an empty token and a number beyond 64
  // bits all fail.
  return ec == std::errc() && ptr == token.data() + token.size();
}

bool parse_real(std::string_view token, double& value) {
  const char* first = token.data();
  const char* last = token.data() + token.size();
  // from_chars takes no leading '+', so it is stepped over first.
  if (first != last && *first == '+') ++first;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ptr != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) return false;
  // from_chars reports underflow and overflow with the same code and leaves `value` unset. strtod
  // tells them apart: 1e-400 becomes 0 and is accepted, while 1e400 becomes infinity and fails the
  // last test, as do the words "inf" and "nan". The copy gives strtod the terminating null that a
  // view lacks.
  if (ec == std::errc::result_out_of_range) {
    const std::string text(first, last);
    value = std::strtod(text.c_str(), nullptr);
  }
  return std::isfinite(value);
}

// Feature names: the gene symbol column (the second) when present.
std::vector<std::string> read_features(const std::string& path) {
  LineReader lines(path);
  std::vector<std::string> names;
  std::vector<std::string_view> fields;
  std::string_view line;
  while (lines.next(line)) {
    split_tabs(line, fields);
    // The column is counted from 1 because check_name gets it as a position in the file.
    // "id\tsymbol\ttype" gives column 2, "symbol".
    const std::size_t column = fields.size() >= 2 ? 2 : 1;
    const std::string_view name = fields[column - 1];
    check_name(name, lines.name(), lines.number(), column);
    names.emplace_back(name);
  }
  if (names.empty()) throw InputError(lines.name() + ": no features");
  // Renaming keeps the number and order of the names, so position v still stands for matrix row v
  // + 1.
  make_names_unique(names, lines.name());
  return names;
}

// Keeps the first tab-separated field of each line. Repeated barcodes stay as they are, since a
// barcode is tied to its matrix column by position alone.
std::vector<std::string> read_barcodes(const std::string& path) {
  LineReader lines(path);
  std::vector<std::string> names;
  std::vector<std::string_view> fields;
  std::string_view line;
  while (lines.next(line)) {
    split_tabs(line, fields);
    names.emplace_back(fields[0]);
  }
  if (names.empty()) throw InputError(lines.name() + ": no barcodes");
  return names;
}

}  // namespace

void make_names_unique(std::vector<std::string>& names, const std::string& where) {
  // Starting from all the original names keeps a new name from colliding with one that comes
  // later: a, a, a-1 becomes a, a-2, a-1, because a-1 is already taken when the second a is
  // renamed.
  std::unordered_set<std::string> taken(names.begin(), names.end());
  if (taken.size() == names.size()) return;
  struct Seen {
    std::size_t times = 0;   // occurrences so far
    std::size_t suffix = 0;  // the last suffix tried
  };
  std::unordered_map<std::string, Seen> seen;
  std::vector<std::string> report;  // duplicated names, in order of their second copy
  for (std::string& name : names) {
    // Looked up under the original name, before `name` is overwritten below. The first copy keeps
    // its name.
    Seen& s = seen[name];
    if (++s.times == 1) continue;
    if (s.times == 2) report.push_back(name);
    std::string candidate;
    // The suffix is remembered per name, so a further copy goes on from the last number tried and
    // does not search again from 1.
    do {
      candidate = name + "-" + std::to_string(++s.suffix);
    } while (taken.count(candidate) > 0);
    taken.insert(candidate);
    name = std::move(candidate);
  }
  std::string listed;
  // Lists at most ten names: with 12 duplicated names, ten are shown, followed by "(2 more)".
  for (std::size_t k = 0; k < report.size() && k < 10; ++k) {
    if (k > 0) listed += ", ";
    listed += shown(report[k]) + " (" + std::to_string(seen[report[k]].times) + " times)";
  }
  if (report.size() > 10) listed += ", ... (" + std::to_string(report.size() - 10) + " more)";
  warn(where + ": " + std::to_string(report.size()) +
       " name(s) appear more than once and were made unique by appending -1, -2, ...: " + listed);
}

MatrixMarketFiles find_10x_files(const std::string& directory) {
  MatrixMarketFiles files;
  // The order of the names is the order of preference: the compressed file wins when both are
  // there.
  files.matrix = first_present(directory, {"matrix.mtx.gz", "matrix.mtx"});
  // Any features file comes before any genes file, so a plain features.tsv wins over genes.tsv.gz.
  files.features =
      first_present(directory, {"features.tsv.gz", "features.tsv", "genes.tsv.gz", "genes.tsv"});
  files.barcodes = first_present(directory, {"barcodes.tsv.gz", "barcodes.tsv"});
  // Names only the first absent file, in the order matrix, features, barcodes.
  const char* missing = files.matrix.empty()     ? "matrix.mtx[.gz]"
                        : files.features.empty() ? "features.tsv[.gz] or genes.tsv[.gz]"
                        : files.barcodes.empty() ? "barcodes.tsv[.gz]"
                                                 : nullptr;
  if (missing != nullptr) {
    throw InputError(directory + ": the directory holds no " + missing +
                     " (a 10x Genomics directory holds matrix.mtx[.gz], features.tsv[.gz] or "
                     "genes.tsv[.gz], and barcodes.tsv[.gz])");
  }
  return files;
}

SparseTable read_matrix_market(const MatrixMarketFiles& files, const ShapeCheck& check,
                               std::unique_ptr<LineReader> opened) {
  // Reading goes on from where the reader stands, so a reader passed in must still give the banner
  // as its next line.
  if (!opened) opened = std::make_unique<LineReader>(files.matrix);
  LineReader& lines = *opened;
  const std::string& file = lines.name();
  std::string_view line;
  std::vector<std::string_view> tokens;
  if (!lines.next(line)) throw InputError(file + ": the file is empty");
  split_blanks(line, tokens);
  if (tokens.empty() || lower(tokens[0]) != "%%matrixmarket") {
    throw InputError(located(file, lines.number(), 1, "not a Matrix Market file"));
  }
  if (tokens.size() != 5 || lower(tokens[1]) != "matrix") {
    throw InputError(located(file, lines.number(), 1,
                             "expected '%%MatrixMarket matrix coordinate FIELD general'"));
  }
  if (lower(tokens[2]) != "coordinate") {
    throw InputError(located(
        file, lines.number(), 3,
        "only coordinate (sparse) Matrix Market matrices are read, not " + shown(tokens[2])));
  }
  const std::string field = lower(tokens[3]);
  if (field != "real" && field != "integer" && field != "double" && field != "pattern") {
    throw InputError(
        located(file, lines.number(), 4,
                "values of type " + shown(tokens[3]) + " are not read (real, integer or pattern)"));
  }
  const bool pattern = field == "pattern";
  // The symmetric kinds list one triangle and leave the mirrored entries implied. The loop below
  // stores just the entries it reads, so accepting them would lose values.
  if (lower(tokens[4]) != "general") {
    throw InputError(located(
        file, lines.number(), 5,
        "a " + shown(tokens[4]) + " matrix cannot be features x barcodes (expected general)"));
  }
  bool more = lines.next(line);
  while (more && line.front() == '%') more = lines.next(line);
  if (!more) throw InputError(file + ": the file ends before the size line");
  split_blanks(line, tokens);
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::uint64_t entries = 0;
  if (tokens.size() != 3 || !parse_count(tokens[0], rows) || !parse_count(tokens[1], cols) ||
      !parse_count(tokens[2], entries)) {
    throw InputError(located(file, lines.number(), 1,
                             "expected the size line 'ROWS COLUMNS ENTRIES', got " + shown(line)));
  }

  SparseTable table;
  table.variables = read_features(files.features);
  table.observations = read_barcodes(files.barcodes);
  // Once this and the next test pass, rows and cols equal the numbers of names actually read, so a
  // false size line cannot inflate the arrays sized by rows.
  if (rows != table.variables.size()) {
    throw InputError(located(file, lines.number(), 1,
                             "the matrix has " + std::to_string(rows) + " rows but " +
                                 files.features + " names " +
                                 std::to_string(table.variables.size()) + " features"));
  }
  if (cols != table.observations.size()) {
    throw InputError(located(file, lines.number(), 2,
                             "the matrix has " + std::to_string(cols) + " columns but " +
                                 files.barcodes + " names " +
                                 std::to_string(table.observations.size()) + " barcodes"));
  }
  // Observations are stored as 32-bit indices counted from 0.
  if (cols > std::numeric_limits<std::uint32_t>::max()) {
    throw InputError(file + ": more than 2^32 - 1 barcodes");
  }
  // entries > rows x columns, without the product (which may overflow).
  if (entries > 0 && (cols == 0 || (entries - 1) / cols >= rows)) {
    // With 3 rows and 4 columns, 12 entries give 11 / 4 = 2, which is below 3 and passes; 13 give
    // 12 / 4 = 3 and are refused. Testing cols == 0 first avoids a division by zero.
    throw InputError(located(
        file, lines.number(), 3,
        "the matrix claims " + std::to_string(entries) + " entries, more than its rows x columns"));
  }
  // `check` returns nothing, so it can stop the read only by throwing. It runs before any memory
  // in proportion to `entries` is reserved.
  check(MatrixShape{rows, cols, entries, true});

  // Entries as they come, then sorted by variable.
  std::vector<std::uint32_t> var;
  std::vector<std::uint32_t> obs;
  std::vector<double> val;
  // The three arrays take 4 + 4 + 8 = 16 bytes per entry, the part that
  // kMatrixMarketReadBytesPerValue adds to the 12 of the finished table.
  var.reserve(entries);
  obs.reserve(entries);
  val.reserve(entries);
  const std::size_t width = pattern ? 2 : 3;
  while (lines.next(line)) {
    split_blanks(line, tokens);
    if (tokens.size() != width) {
      throw InputError(located(file, lines.number(), 1,
                               "expected " + std::to_string(width) + " fields (" +
                                   (pattern ? "row column" : "row column value") + "), got " +
                                   std::to_string(tokens.size())));
    }
    // Tested before the entry is added, so the arrays never outgrow what was reserved.
    if (var.size() == entries) {
      throw InputError(
          located(file, lines.number(), 1,
                  "more entries than the " + std::to_string(entries) + " of the size line"));
    }
    std::uint64_t i = 0;
    std::uint64_t j = 0;
    // Indices in the file start at 1. Refusing 0 here keeps i - 1 below from wrapping around.
    if (!parse_count(tokens[0], i) || i < 1 || i > rows) {
      throw InputError(
          located(file, lines.number(), 1,
                  "row index " + shown(tokens[0]) + " is outside 1.." + std::to_string(rows)));
    }
    if (!parse_count(tokens[1], j) || j < 1 || j > cols) {
      throw InputError(
          located(file, lines.number(), 2,
                  "column index " + shown(tokens[1]) + " is outside 1.." + std::to_string(cols)));
    }
    // A pattern matrix lists positions only, and each listed position gets the value 1.
    double value = 1.0;
    if (!pattern && !parse_real(tokens[2], value)) {
      throw InputError(located(file, lines.number(), 3,
                               "value " + shown(tokens[2]) + " is not a finite number"));
    }
    var.push_back(static_cast<std::uint32_t>(i - 1));
    obs.push_back(static_cast<std::uint32_t>(j - 1));
    // A 0 written in the file is stored like any other value, so stored() equals the size line's
    // entry count.
    val.push_back(value);
  }
  // Only too few entries can get here, as with a truncated file; a surplus was refused in the
  // loop.
  if (var.size() != entries) {
    throw InputError(file + ": the matrix ends after " + std::to_string(var.size()) + " of its " +
                     std::to_string(entries) + " entries");
  }

  // A stable counting sort by variable keeps the file's order of observations
  // within a variable; a variable whose observations are not ascending is
  // sorted on its own.
  table.offsets.assign(rows + 1, 0);
  // Counting one place up makes the running sum yield start positions. Entries of variables 0, 2,
  // 0 among 3 variables count as 0, 2, 0, 1 and sum to 0, 2, 2, 3: variable 1 is empty, and
  // variable 2 holds slot 2.
  for (const std::uint32_t v : var) ++table.offsets[v + 1];
  for (std::size_t v = 0; v < rows; ++v) table.offsets[v + 1] += table.offsets[v];
  table.index.resize(entries);
  table.values.resize(entries);
  {
    // A separate copy of the starts serves as write positions, because the offsets themselves must
    // stay unchanged. The three entries of that example go to slots 0, 2 and 1.
    std::vector<std::uint64_t> next(table.offsets.begin(), table.offsets.end() - 1);
    for (std::size_t k = 0; k < entries; ++k) {
      const std::uint64_t at = next[var[k]]++;
      table.index[at] = obs[k];
      table.values[at] = val[k];
    }
  }
  var = {};
  obs = {};
  val = {};
  std::vector<std::pair<std::uint32_t, double>> scratch;
  for (std::size_t v = 0; v < rows; ++v) {
    const std::uint64_t begin = table.offsets[v];
    const std::uint64_t end = table.offsets[v + 1];
    const auto* first = table.index.data() + begin;
    const auto* last = table.index.data() + end;
    // Finds a neighbour that is not strictly greater, so a repeated observation such as 1, 3, 3
    // also takes the slow path and meets the duplicate test. Variables with no entry or a single
    // one are skipped.
    if (std::adjacent_find(first, last, std::greater_equal<>()) == last) continue;
    scratch.clear();
    // Index and value are paired so that each value moves along with its observation.
    for (std::uint64_t k = begin; k < end; ++k) {
      scratch.emplace_back(table.index[k], table.values[k]);
    }
    std::stable_sort(scratch.begin(), scratch.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // After sorting, equal observations are neighbours, so comparing adjacent pairs finds every
    // duplicate. The message adds 1 to return to the file's numbering.
    for (std::size_t k = 0; k + 1 < scratch.size(); ++k) {
      if (scratch[k].first == scratch[k + 1].first) {
        throw InputError(file + ": the entry in row " + std::to_string(v + 1) + ", column " +
                         std::to_string(scratch[k].first + 1) + " appears more than once");
      }
    }
    // The number of entries is unchanged, so they go back into the same slots and the offsets
    // still hold.
    for (std::size_t k = 0; k < scratch.size(); ++k) {
      table.index[begin + k] = scratch[k].first;
      table.values[begin + k] = scratch[k].second;
    }
  }
  return table;
}

}  // namespace velk::cli
