/*
 * Reads delimited text files into an ExpressionTable or a CorrelationTable. MappedFile maps the
 * file, LineReader cuts it into lines, split_fields cuts a line into views, and parse_value turns
 * a field into a number. TableReader ties these together: its constructor consumes the header, and
 * each next_row() then replaces the fields of the line before, so whatever must last is copied
 * first. The first data line settles whether the header labels the name column and how many fields
 * later lines must have. Input that breaks a rule ends the read with an InputError, located by
 * line and column where one cell or line is to blame.
 */
#include "table.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "errors.h"

namespace velk::cli {
namespace {

// The whole input file, mapped read-only.
class MappedFile {
 public:
  // The destructor does not run when a constructor throws, so each failure path after the open
  // closes the descriptor itself. On success it can be closed as well, because a mapping outlives
  // its descriptor.
  explicit MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw InputError("cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    // A directory can be opened read-only and a pipe has no size to map, so both are turned away
    // here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      throw InputError("cannot read " + path + ": not a regular file");
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap rejects a length of zero. An empty file therefore keeps data_ null, text() is empty,
    // and TableReader reports it.
    if (size_ > 0) {
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        // Saved first, because close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        throw InputError("cannot read " + path + ": " + std::strerror(err));
      }
      data_ = static_cast<const char*>(p);
      ::madvise(p, size_, MADV_SEQUENTIAL);
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  // A copy would unmap the same pages a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view text() const noexcept { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Walks the lines of a text, numbering them from 1. Line ends are "\n" or
// "\r\n"; blank lines are passed over.
class LineReader {
 public:
  // A UTF-8 byte-order mark, as spreadsheet programs write, is not part of the first field.
  explicit LineReader(std::string_view text) : text_(text) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
  }
  // When it returns false, line may hold the last blank line and is not meant to be used.
  bool next(std::string_view& line) {
    while (pos_ < text_.size()) {
      const std::size_t end_pos = text_.find('\n', pos_);
      const std::size_t stop = end_pos == std::string_view::npos ? text_.size() : end_pos;
      line = text_.substr(pos_, stop - pos_);
      // A last line without a newline ends exactly at the end of the text, and the position must
      // not step past it.
      pos_ = stop == text_.size() ? stop : stop + 1;
      // Blank lines are counted although they are skipped, so the numbers in messages match what
      // an editor shows.
      ++number_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Tabs count as blank here, so a line of nothing but empty tab-separated fields is skipped
      // rather than read as a row.
      if (line.find_first_not_of(" \t") != std::string_view::npos) return true;
    }
    return false;
  }
  std::size_t number() const noexcept { return number_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t number_ = 0;
};

// Only spaces are removed. A tab inside a field of a comma-separated file stays, and check_name or
// parse_value then rejects it.
std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Splits one line into fields. A field that starts with '"' runs to the
// matching '"' ("" inside stands for one quote); unquoted fields lose their
// surrounding spaces. Unescaped copies of quoted fields live in `scratch`.
void split_fields(std::string_view line, char sep, std::vector<std::string_view>& fields,
                  std::deque<std::string>& scratch, const std::string& file, std::size_t line_no) {
  fields.clear();
  // Ends the life of the quoted fields of the line before. A deque is used because push_back
  // leaves its existing strings in place; in a vector, growth could move them and break the views
  // already in fields.
  scratch.clear();
  std::size_t pos = 0;
  while (true) {
    std::size_t start = pos;
    while (start < line.size() && line[start] == ' ') ++start;
    // A quote is special only at the start of a field; in ab"c it is an ordinary character.
    if (start < line.size() && line[start] == '"') {
      std::string unquoted;
      std::size_t i = start + 1;
      bool closed = false;
      for (; i < line.size(); ++i) {
        if (line[i] == '"') {
          // The field "a""b" yields a"b: the first quote of the pair is stored and the second
          // skipped.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            unquoted.push_back('"');
            ++i;
          } else {
            closed = true;
            ++i;
            break;
          }
        } else {
          unquoted.push_back(line[i]);
        }
      }
      // Lines are cut at the newline before they get here, so a quoted field cannot span two
      // lines.
      if (!closed) {
        throw InputError(located(file, line_no, fields.size() + 1, "unterminated quoted field"));
      }
      while (i < line.size() && line[i] == ' ') ++i;
      if (i < line.size() && line[i] != sep) {
        throw InputError(
            located(file, line_no, fields.size() + 1, "unexpected text after a quoted field"));
      }
      scratch.push_back(std::move(unquoted));
      fields.emplace_back(scratch.back());
      if (i >= line.size()) return;
      // If the separator was the last character, pos now equals the line's length, and the next
      // round adds an empty last field: a line ending in a comma has one more field than it has
      // text for.
      pos = i + 1;
      continue;
    }
    const std::size_t stop = line.find(sep, pos);
    if (stop == std::string_view::npos) {
      fields.push_back(trim_spaces(line.substr(pos)));
      return;
    }
    fields.push_back(trim_spaces(line.substr(pos, stop - pos)));
    pos = stop + 1;
  }
}

// Only a is lowered, and only its ASCII letters, so b must be passed in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char ca = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (ca != b[i]) return false;
  }
  return true;
}

enum class Parsed { kValue, kMissing, kInvalid, kInfinite };

// One numeric field: a decimal number (optionally with a leading '+'), or a
// missing value (empty, NA, NaN in any letter case).
Parsed parse_value(std::string_view field, double& value) {
  // Must come before the conversion, since from_chars accepts "nan" as a number.
  if (field.empty() || equals_ignoring_case(field, "na") || equals_ignoring_case(field, "nan")) {
    return Parsed::kMissing;
  }
  const char* first = field.data();
  const char* last = field.data() + field.size();
  // from_chars takes a leading minus but no plus, so the plus is stepped over. A lone "+" leaves
  // nothing to convert and is invalid.
  if (*first == '+') {
    ++first;
    if (first != last && *first == '-') return Parsed::kInvalid;  // "+-1"
  }
  // from_chars ignores the locale, so the decimal point is a dot on every system.
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) return Parsed::kInfinite;
  // The whole field has to be used up: "1.5x" converts to 1.5 but stops before the x.
  if (ec != std::errc() || ptr != last) return Parsed::kInvalid;
  // from_chars reads "inf" and "infinity" without an error, so they are caught here.
  if (!std::isfinite(value)) return Parsed::kInfinite;
  return Parsed::kValue;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Meant for kInvalid and kInfinite only; callers deal with kMissing first, with messages of their
// own.
[[noreturn]] void throw_bad_value(Parsed kind, std::string_view field, const std::string& file,
                                  std::size_t line, std::size_t column) {
  if (kind == Parsed::kInfinite) {
    throw InputError(located(file, line, column, "value " + quoted(field) + " is not finite"));
  }
  throw InputError(located(file, line, column, "value " + quoted(field) + " is not a number"));
}

char choose_separator(Separator s, std::string_view header) {
  switch (s) {
    case Separator::kTab:
      return '\t';
    case Separator::kComma:
      return ',';
    case Separator::kAuto:
      break;
  }
  // One tab anywhere in the header decides for tabs, so commas inside the names of a tab-separated
  // file do no harm.
  return header.find('\t') != std::string_view::npos ? '\t' : ',';
}

// Variable names end up in tab-separated outputs, so they may hold neither a
// tab nor be empty.
void check_name(std::string_view name, const std::string& file, std::size_t line,
                std::size_t column) {
  if (name.empty()) throw InputError(located(file, line, column, "empty variable name"));
  // In a tab-separated file a tab can only get into a name through a quoted field.
  if (name.find('\t') != std::string_view::npos) {
    throw InputError(
        located(file, line, column, "variable name " + quoted(name) + " holds a tab character"));
  }
}

struct NameLocation {
  std::size_t line;
  std::size_t column;
};

// where runs parallel to names. The map holds views into names, which must not change while it is
// in use.
void check_unique(const std::vector<std::string>& names, const std::vector<NameLocation>& where,
                  const std::string& file) {
  std::unordered_map<std::string_view, std::size_t> seen;
  seen.reserve(names.size());
  for (std::size_t v = 0; v < names.size(); ++v) {
    // emplace leaves an existing entry alone, so it->second is still the first place the name was
    // seen.
    const auto [it, fresh] = seen.emplace(names[v], v);
    if (!fresh) {
      const NameLocation& first = where[it->second];
      throw InputError(located(file, where[v].line, where[v].column,
                               "variable name " + quoted(names[v]) +
                                   " appears twice (first at line " + std::to_string(first.line) +
                                   ", column " + std::to_string(first.column) + ")"));
    }
  }
}

// The header and the width of data lines: returns the index in the header of
// the first column name (0 when the header leaves out the name column's label).
std::size_t header_offset(std::size_t header_fields, std::size_t row_fields,
                          const std::string& file, std::size_t line) {
  // With rows like "g1,1,2" the header "id,a,b" has as many fields and its names start at index 1;
  // the header "a,b" has one fewer and they start at 0.
  if (row_fields == header_fields) return 1;
  if (row_fields == header_fields + 1) return 0;
  throw InputError(located(file, line, 1,
                           "line has " + std::to_string(row_fields) +
                               " fields but the header has " + std::to_string(header_fields)));
}

// A table read line by line: the header first, then each data line split
// into fields.
class TableReader {
 public:
  TableReader(const std::string& path, const ReadOptions& options)
      : path_(path), file_(path), lines_(file_.text()) {
    // A file of blank lines only also counts as empty.
    if (!lines_.next(line_)) throw InputError(path + ": the file is empty");
    sep_ = choose_separator(options.separator, line_);
    split_fields(line_, sep_, fields_, scratch_, path_, lines_.number());
    // Copied into strings of its own, because the next row overwrites fields_ and scratch_.
    header_.assign(fields_.begin(), fields_.end());
    header_line_ = lines_.number();
  }
  // Moves to the next data line; false at the end of the file.
  bool next_row() {
    if (!lines_.next(line_)) return false;
    split_fields(line_, sep_, fields_, scratch_, path_, lines_.number());
    return true;
  }
  const std::vector<std::string>& header() const noexcept { return header_; }
  std::size_t header_line() const noexcept { return header_line_; }
  // The fields of the current line, valid until the next call of next_row().
  const std::vector<std::string_view>& fields() const noexcept { return fields_; }
  std::size_t line_number() const noexcept { return lines_.number(); }
  std::size_t line_length() const noexcept { return line_.size(); }
  std::size_t file_size() const noexcept { return file_.text().size(); }

 private:
  // Only a reference, so the caller's path has to outlive the reader.
  const std::string& path_;
  // Must be declared before lines_: members are built in this order, and lines_ takes its text
  // from the mapping.
  MappedFile file_;
  LineReader lines_;
  std::string_view line_;
  char sep_ = ',';
  std::vector<std::string_view> fields_;
  std::deque<std::string> scratch_;
  std::vector<std::string> header_;
  std::size_t header_line_ = 0;
};

// The largest count a 32-bit signed index can hold; MatrixBuffer is given its size as
// std::int32_t.
constexpr std::size_t kMaxVariables = std::numeric_limits<std::int32_t>::max();

}  // namespace

// Cells are first stored in file order, whichever way the table is turned, because with
// --transpose a variable is only known to be complete after the last line. The variables to keep
// are then copied out one after another. If every variable is dropped, the result has no variables
// and no error is raised.
ExpressionTable read_expression_table(const std::string& path, const ReadOptions& options) {
  TableReader reader(path, options);
  const std::vector<std::string>& header = reader.header();
  const std::size_t header_line = reader.header_line();
  // Refers to the reader's own vector, so it shows the new fields after each next_row().
  const std::vector<std::string_view>& fields = reader.fields();

  // Column names and row names; which of them are variables depends on --transpose.
  std::vector<std::string> column_names;
  std::vector<std::string> row_names;
  std::vector<NameLocation> row_where;
  std::size_t offset = 0;
  std::size_t width = 0;     // fields per data line
  std::vector<double> grid;  // rows x columns, row-major
  std::vector<char> row_incomplete;
  std::vector<char> column_incomplete;
  std::vector<NameLocation> column_where;

  while (reader.next_row()) {
    // width stays 0 until the first data line has been seen, as the test after the loop relies on
    // too.
    if (width == 0) {
      offset = header_offset(header.size(), fields.size(), path, reader.line_number());
      width = fields.size();
      if (width < 2) throw InputError(located(path, reader.line_number(), 1, "line has no values"));
      // Room for as many lines as the file would hold if all were as long as this one.
      const std::size_t expected_rows = reader.file_size() / (reader.line_length() + 1) + 1;
      // Only an estimate to avoid regrowth: 1,000 bytes with a first line of 99 characters gives
      // 1000 / 100 + 1 = 11 rows. A wrong guess costs memory or time, not correctness.
      grid.reserve(expected_rows * (width - 1));
      column_names.assign(header.begin() + static_cast<std::ptrdiff_t>(offset), header.end());
      column_incomplete.assign(column_names.size(), 0);
      for (std::size_t c = 0; c < column_names.size(); ++c) {
        // Columns count from 1, so with a labelled name column (offset 1) the first variable sits
        // in column 2.
        column_where.push_back({header_line, c + offset + 1});
      }
    } else if (fields.size() != width) {
      throw InputError(located(path, reader.line_number(), 1,
                               "line has " + std::to_string(fields.size()) +
                                   " fields but the lines above have " + std::to_string(width)));
    }
    row_names.emplace_back(fields[0]);
    row_where.push_back({reader.line_number(), 1});
    char incomplete = 0;
    for (std::size_t c = 1; c < width; ++c) {
      double value = 0.0;
      const Parsed kind = parse_value(fields[c], value);
      if (kind == Parsed::kMissing) {
        if (!options.drop_incomplete) {
          // The row's name and the column's name swap roles with --transpose.
          const std::string& var = options.transpose ? column_names[c - 1] : row_names.back();
          const std::string& obs = options.transpose ? row_names.back() : column_names[c - 1];
          throw InputError(located(path, reader.line_number(), c + 1,
                                   "missing value for variable " + quoted(var) + ", observation " +
                                       quoted(obs) +
                                       " (--drop-incomplete drops variables with missing values)"));
        }
        incomplete = 1;
        if (options.transpose) column_incomplete[c - 1] = 1;
        // Keeps the grid rectangular. The placeholder does not reach the result, because the
        // variable it belongs to is marked incomplete and dropped.
        value = 0.0;
      } else if (kind != Parsed::kValue) {
        throw_bad_value(kind, fields[c], path, reader.line_number(), c + 1);
      }
      grid.push_back(value);
    }
    row_incomplete.push_back(incomplete);
  }
  if (width == 0) throw InputError(path + ": the table has a header but no data lines");

  const std::size_t rows = row_names.size();
  // Equal to width - 1 under both header forms, which is what makes the index row * cols + column
  // valid.
  const std::size_t cols = column_names.size();
  ExpressionTable table;
  // Not const, because the names kept are moved out of it below.
  std::vector<std::string>& vars = options.transpose ? column_names : row_names;
  const std::vector<NameLocation>& var_where = options.transpose ? column_where : row_where;
  const std::vector<char>& var_incomplete = options.transpose ? column_incomplete : row_incomplete;
  for (std::size_t v = 0; v < vars.size(); ++v) {
    // Runs before incomplete variables are dropped, so a bad or repeated name is an error even on
    // a variable that would not be kept.
    check_name(vars[v], path, var_where[v].line, var_where[v].column);
  }
  check_unique(vars, var_where, path);
  table.observations = options.transpose ? row_names : column_names;
  const std::size_t m = table.observations.size();
  std::size_t kept = 0;
  for (std::size_t v = 0; v < vars.size(); ++v) kept += var_incomplete[v] ? 0u : 1u;
  if (kept > kMaxVariables) throw InputError(path + ": more than 2^31 - 1 variables");
  table.values.resize(kept * m);
  std::size_t out = 0;
  for (std::size_t v = 0; v < vars.size(); ++v) {
    if (var_incomplete[v]) {
      table.dropped_incomplete.push_back(vars[v]);
      continue;
    }
    // out counts kept variables only, so their rows lie next to each other without holes where
    // others were dropped.
    double* dst = table.values.data() + out * m;
    if (options.transpose) {
      // Here a variable is a column of the grid, so its values lie cols cells apart.
      for (std::size_t o = 0; o < rows; ++o) dst[o] = grid[o * cols + v];
    } else {
      std::memcpy(dst, grid.data() + v * cols, m * sizeof(double));
    }
    table.variables.push_back(std::move(vars[v]));
    ++out;
  }
  return table;
}

// The matrix is filled row by row while reading, with the names taken from the header. Missing
// values are always an error here: drop_incomplete and transpose are not consulted.
CorrelationTable read_correlation_table(const std::string& path, const ReadOptions& options) {
  TableReader reader(path, options);
  const std::vector<std::string>& header = reader.header();
  const std::size_t header_line = reader.header_line();
  const std::vector<std::string_view>& fields = reader.fields();

  CorrelationTable table;
  std::vector<NameLocation> where;
  std::size_t n = 0;
  std::size_t offset = 0;
  std::size_t row = 0;
  while (reader.next_row()) {
    if (row == 0) {
      offset = header_offset(header.size(), fields.size(), path, reader.line_number());
      table.variables.assign(header.begin() + static_cast<std::ptrdiff_t>(offset), header.end());
      n = table.variables.size();
      // Happens when both the header and the first row hold a single field, which is then taken as
      // the label of the name column.
      if (n == 0) throw InputError(located(path, header_line, 1, "the header names no variables"));
      if (n > kMaxVariables) throw InputError(path + ": more than 2^31 - 1 variables");
      for (std::size_t c = 0; c < n; ++c) where.push_back({header_line, c + offset + 1});
      for (std::size_t c = 0; c < n; ++c) {
        check_name(table.variables[c], path, where[c].line, where[c].column);
      }
      check_unique(table.variables, where, path);
      table.cor = MatrixBuffer(static_cast<std::int32_t>(n));
    }
    // Must precede the name comparison below, which indexes the variables by row.
    if (row >= n) {
      throw InputError(located(path, reader.line_number(), 1,
                               "the matrix has more rows than the " + std::to_string(n) +
                                   " variables named in the header"));
    }
    if (fields.size() != n + 1) {
      throw InputError(located(path, reader.line_number(), 1,
                               "line has " + std::to_string(fields.size()) + " fields, expected " +
                                   std::to_string(n + 1) + " (a name and " + std::to_string(n) +
                                   " values)"));
    }
    if (fields[0] != table.variables[row]) {
      throw InputError(located(path, reader.line_number(), 1,
                               "row name " + quoted(fields[0]) + " differs from column name " +
                                   quoted(table.variables[row]) +
                                   ": rows and columns must name the variables in the same order"));
    }
    for (std::size_t c = 0; c < n; ++c) {
      double value = 0.0;
      const Parsed kind = parse_value(fields[c + 1], value);
      if (kind == Parsed::kMissing) {
        throw InputError(located(path, reader.line_number(), c + 2,
                                 "missing correlation between " + quoted(table.variables[row]) +
                                     " and " + quoted(table.variables[c])));
      }
      if (kind != Parsed::kValue)
        throw_bad_value(kind, fields[c + 1], path, reader.line_number(), c + 2);
      table.cor.at(row, c) = static_cast<float>(value);
    }
    ++row;
  }
  // Without a data row n is still 0 and the row count test below would pass, so this case needs
  // its own check.
  if (row == 0) throw InputError(path + ": the matrix has a header but no rows");
  // Surplus rows were refused inside the loop, so this catches a matrix that stops early.
  if (row != n) {
    throw InputError(path + ": the matrix has " + std::to_string(row) +
                     " rows but the header names " + std::to_string(n) + " variables");
  }
  // Pruning reads the cells above the diagonal; the outputs read both halves,
  // so the lower half is made an exact mirror once it has been checked.
  constexpr float kSymmetryTolerance = 1e-6f;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      const float upper = table.cor.at(i, j);
      const float lower = table.cor.at(j, i);
      // Written as a negated <= so that a NaN difference would fail as well. 0.5 against 0.5000005
      // passes, 0.5 against 0.50001 does not.
      if (!(std::fabs(upper - lower) <= kSymmetryTolerance)) {
        throw InputError(path + ": the matrix is not symmetric: row " + quoted(table.variables[i]) +
                         ", column " + quoted(table.variables[j]) + " holds " +
                         std::to_string(upper) + " but row " + quoted(table.variables[j]) +
                         ", column " + quoted(table.variables[i]) + " holds " +
                         std::to_string(lower));
      }
      // i < j throughout, so only cells below the diagonal are written and no upper cell changes
      // before it is compared; the diagonal stays as read.
      table.cor.at(j, i) = upper;
    }
  }
  return table;
}

}  // namespace velk::cli
