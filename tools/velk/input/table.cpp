#include "table.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "errors.h"
#include "text_input.h"

namespace velk::cli {
namespace {

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Splits one line into fields at `sep`. A field that starts with '"' runs to
// the matching '"' ("" inside stands for one quote); unquoted fields lose
// their surrounding spaces. Unescaped copies of quoted fields live in `scratch`.
void split_delimited(std::string_view line, char sep, std::vector<std::string_view>& fields,
                     std::deque<std::string>& scratch, const std::string& file,
                     std::size_t line_no) {
  std::size_t pos = 0;
  while (true) {
    std::size_t start = pos;
    while (start < line.size() && line[start] == ' ') ++start;
    if (start < line.size() && line[start] == '"') {
      std::string unquoted;
      std::size_t i = start + 1;
      bool closed = false;
      for (; i < line.size(); ++i) {
        if (line[i] == '"') {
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

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits one line at runs of spaces and tabs, as R's write.table writes: a
// field that starts with '"' runs to the matching '"', inside which \" (R's
// default escape) and "" stand for one quote.
void split_spaced(std::string_view line, std::vector<std::string_view>& fields,
                  std::deque<std::string>& scratch, const std::string& file, std::size_t line_no) {
  std::size_t pos = 0;
  while (true) {
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    if (pos >= line.size()) return;
    if (line[pos] != '"') {
      std::size_t stop = pos;
      while (stop < line.size() && !is_blank(line[stop])) ++stop;
      fields.push_back(line.substr(pos, stop - pos));
      pos = stop;
      continue;
    }
    std::string unquoted;
    std::size_t i = pos + 1;
    bool closed = false;
    for (; i < line.size(); ++i) {
      const bool escaped_quote =
          (line[i] == '\\' || line[i] == '"') && i + 1 < line.size() && line[i + 1] == '"';
      if (escaped_quote) {
        unquoted.push_back('"');
        ++i;
      } else if (line[i] == '"') {
        closed = true;
        ++i;
        break;
      } else {
        unquoted.push_back(line[i]);
      }
    }
    if (!closed) {
      throw InputError(located(file, line_no, fields.size() + 1, "unterminated quoted field"));
    }
    if (i < line.size() && !is_blank(line[i])) {
      throw InputError(
          located(file, line_no, fields.size() + 1, "unexpected text after a quoted field"));
    }
    scratch.push_back(std::move(unquoted));
    fields.emplace_back(scratch.back());
    pos = i;
  }
}

void split_fields(std::string_view line, Separator sep, std::vector<std::string_view>& fields,
                  std::deque<std::string>& scratch, const std::string& file, std::size_t line_no) {
  fields.clear();
  scratch.clear();
  switch (sep) {
    case Separator::kSpace:
      split_spaced(line, fields, scratch, file, line_no);
      return;
    case Separator::kComma:
      split_delimited(line, ',', fields, scratch, file, line_no);
      return;
    case Separator::kSemicolon:
      split_delimited(line, ';', fields, scratch, file, line_no);
      return;
    case Separator::kTab:
    case Separator::kAuto:
      split_delimited(line, '\t', fields, scratch, file, line_no);
      return;
  }
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char ca = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (ca != b[i]) return false;
  }
  return true;
}

enum class Parsed { kValue, kMissing, kInvalid, kInfinite };

// Empty, NA, or NaN with an optional sign and an optional nan(...) payload,
// in any letter case.
bool is_missing(std::string_view field) {
  if (field.empty() || equals_ignoring_case(field, "na")) return true;
  if (field.front() == '+' || field.front() == '-') field.remove_prefix(1);
  if (field.size() < 3 || !equals_ignoring_case(field.substr(0, 3), "nan")) return false;
  field.remove_prefix(3);
  if (field.empty()) return true;
  if (field.size() < 2 || field.front() != '(' || field.back() != ')') return false;
  for (const char c : field.substr(1, field.size() - 2)) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// One numeric field: a decimal number (optionally with a leading '+'), or a
// missing value. Numbers too small for a double read as strtod reads them
// (0 or a denormal); numbers too large are not finite.
Parsed parse_value(std::string_view field, double& value) {
  if (is_missing(field)) return Parsed::kMissing;
  const char* first = field.data();
  const char* last = field.data() + field.size();
  if (*first == '+') {
    ++first;
    if (first != last && (*first == '-' || *first == '+')) return Parsed::kInvalid;  // "+-1"
  }
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ptr != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Parsed::kInvalid;
  }
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves value alone when the result underflows or overflows;
    // strtod rounds to the nearest double (0 or a denormal, or infinity).
    const std::string text(first, last);
    value = std::strtod(text.c_str(), nullptr);
  }
  if (!std::isfinite(value)) return Parsed::kInfinite;
  return Parsed::kValue;
}

// A number written with a decimal comma, as some locales write them: an
// optional sign, digits, one comma, digits ("1,5", "-0,25").
bool has_decimal_comma(std::string_view field) {
  if (!field.empty() && (field.front() == '-' || field.front() == '+')) field.remove_prefix(1);
  const std::size_t comma = field.find(',');
  if (comma == std::string_view::npos || comma == 0 || comma + 1 == field.size()) return false;
  const auto digits = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(field.substr(0, comma)) && digits(field.substr(comma + 1));
}

[[noreturn]] void throw_bad_value(Parsed kind, std::string_view field, const std::string& file,
                                  std::size_t line, std::size_t column) {
  if (kind == Parsed::kInfinite) {
    throw InputError(located(file, line, column, "value " + shown(field) + " is not finite"));
  }
  std::string message = "value " + shown(field) + " is not a number";
  if (has_decimal_comma(field)) {
    message +=
        " (a decimal comma? numbers need a decimal point: write the table with R's dec = \".\" "
        "or under LC_NUMERIC=C, and name its separator with --sep, e.g. --sep semicolon)";
  }
  throw InputError(located(file, line, column, message));
}

struct NameLocation {
  std::size_t line;
  std::size_t column;
};

void check_unique(const std::vector<std::string>& names, const std::vector<NameLocation>& where,
                  const std::string& file) {
  std::unordered_map<std::string_view, std::size_t> seen;
  seen.reserve(names.size());
  for (std::size_t v = 0; v < names.size(); ++v) {
    const auto [it, fresh] = seen.emplace(names[v], v);
    if (!fresh) {
      const NameLocation& first = where[it->second];
      throw InputError(located(file, where[v].line, where[v].column,
                               "variable name " + shown(names[v]) +
                                   " appears twice (first at line " + std::to_string(first.line) +
                                   ", column " + std::to_string(first.column) + ")"));
    }
  }
}

// The header and the width of data lines: returns the index in the header of
// the first column name (0 when the header leaves out the name column's label).
std::size_t header_offset(std::size_t header_fields, std::size_t row_fields,
                          const std::string& file, std::size_t line) {
  if (row_fields == header_fields) return 1;
  if (row_fields == header_fields + 1) return 0;
  throw InputError(located(file, line, 1,
                           "line has " + std::to_string(row_fields) +
                               " fields but the header has " + std::to_string(header_fields)));
}

// How well a header and a first data line split under `sep`: kTable when
// they look like a table (at least a name and one value, as many fields as
// the header or one more, when the header leaves out the name column's label,
// and numbers or missing values after the name), kHeader when only the header
// splits into two fields or more.
enum class Fit { kNone, kHeader, kTable };

Fit fits(Separator sep, std::string_view header, std::string_view row, const std::string& file) {
  std::vector<std::string_view> fields;
  std::deque<std::string> scratch;
  try {
    split_fields(header, sep, fields, scratch, file, 0);
  } catch (const InputError&) {
    return Fit::kNone;
  }
  const std::size_t header_fields = fields.size();
  if (header_fields < 2) return Fit::kNone;
  try {
    split_fields(row, sep, fields, scratch, file, 0);
  } catch (const InputError&) {
    return Fit::kHeader;
  }
  if (fields.size() < 2) return Fit::kHeader;
  if (fields.size() != header_fields && fields.size() != header_fields + 1) return Fit::kHeader;
  for (std::size_t c = 1; c < fields.size(); ++c) {
    double value = 0.0;
    if (parse_value(fields[c], value) == Parsed::kInvalid) return Fit::kHeader;
  }
  return Fit::kTable;
}

// Bytes a data line of a table may take for each field its header may hold,
// and for the line's name: a line beyond them cannot be part of the table
// (a gzip stream of one endless line stops here, not when memory runs out).
constexpr std::size_t kLineBytesPerField = 256;
constexpr std::size_t kLineBytesForName = std::size_t{1} << 20;

// Bounds the data lines by the header: kLineBytesPerField for each field the
// header can hold under the separator (any of those --sep auto tries, whose
// quoted fields may hide some, which only raises the bound) and one more,
// plus kLineBytesForName.
void limit_line_length(LineReader& lines, std::string_view header, Separator separator) {
  const auto count = [&](char c) {
    return static_cast<std::size_t>(std::count(header.begin(), header.end(), c));
  };
  const std::size_t tabs = count('\t');
  std::size_t separators = 0;
  switch (separator) {
    case Separator::kTab:
      separators = tabs;
      break;
    case Separator::kComma:
      separators = count(',');
      break;
    case Separator::kSemicolon:
      separators = count(';');
      break;
    case Separator::kSpace:
      separators = tabs + count(' ');
      break;
    case Separator::kAuto:
      separators = std::max({tabs + count(' '), count(','), count(';')});
      break;
  }
  const std::size_t fields = separators + 1;
  lines.limit_line_length(kLineBytesPerField * (fields + 1) + kLineBytesForName,
                          "the most a line of a table whose header holds up to " +
                              std::to_string(fields) + " fields may take (" +
                              std::to_string(kLineBytesPerField) + " bytes a field and " +
                              std::to_string(kLineBytesForName) + " for the name)");
}

// A table read line by line: the header first, then each data line split
// into fields.
class TableReader {
 public:
  TableReader(std::unique_ptr<LineReader> lines, const ReadOptions& options)
      : lines_(std::move(lines)), path_(lines_->name()) {
    if (!lines_->next(line_)) throw InputError(path_ + ": the file is empty");
    const std::string header_text(line_);
    header_line_ = lines_->number();
    limit_line_length(*lines_, header_text, options.separator);
    pending_ = lines_->next(line_);
    sep_ = options.separator;
    if (sep_ == Separator::kAuto) sep_ = choose_separator(header_text);
    split_fields(header_text, sep_, fields_, scratch_, path_, header_line_);
    header_.assign(fields_.begin(), fields_.end());
  }
  // Moves to the next data line; false at the end of the file.
  bool next_row() {
    if (pending_) {
      pending_ = false;
    } else if (!lines_->next(line_)) {
      return false;
    }
    split_fields(line_, sep_, fields_, scratch_, path_, lines_->number());
    return true;
  }
  const std::string& path() const noexcept { return path_; }
  const std::vector<std::string>& header() const noexcept { return header_; }
  std::size_t header_line() const noexcept { return header_line_; }
  // The fields of the current line, valid until the next call of next_row().
  const std::vector<std::string_view>& fields() const noexcept { return fields_; }
  std::size_t line_number() const noexcept { return lines_->number(); }
  std::size_t line_length() const noexcept { return line_.size(); }
  std::size_t size_hint() const noexcept { return lines_->size_hint(); }

 private:
  // The first separator of tab, comma, semicolon and space that fits the
  // header and the first data line (the header alone has a tab or not when
  // there is no data line).
  Separator choose_separator(const std::string& header) const {
    if (!pending_) {
      return header.find('\t') != std::string::npos ? Separator::kTab : Separator::kComma;
    }
    // A separator that splits only the header still wins over none: the
    // data line's own error (its width, a bad value) then says more.
    Separator header_only = Separator::kAuto;
    for (const Separator sep :
         {Separator::kTab, Separator::kComma, Separator::kSemicolon, Separator::kSpace}) {
      const Fit fit = fits(sep, header, line_, path_);
      if (fit == Fit::kTable) return sep;
      if (fit == Fit::kHeader && header_only == Separator::kAuto) header_only = sep;
    }
    if (header_only != Separator::kAuto) return header_only;
    throw InputError(located(path_, header_line_, 1,
                             "the header and the first data line (line " +
                                 std::to_string(lines_->number()) +
                                 ") split into a table under none of the separators tried: tab, "
                                 "comma, semicolon, space (--sep names one)"));
  }

  std::unique_ptr<LineReader> lines_;
  std::string path_;
  std::string_view line_;
  bool pending_ = false;  // line_ is the first data line, read but not yet handed out
  Separator sep_ = Separator::kTab;
  std::vector<std::string_view> fields_;
  std::deque<std::string> scratch_;
  std::vector<std::string> header_;
  std::size_t header_line_ = 0;
};

constexpr std::size_t kMaxVariables = std::numeric_limits<std::int32_t>::max();

}  // namespace

ExpressionTable read_expression_table(const std::string& path, const ReadOptions& options) {
  return read_expression_table(std::make_unique<LineReader>(path), options);
}

namespace {

// The data lines of an expression table as read: a grid of values with the
// names along its top and left side and where each name stands in the file.
// Which side names the variables depends on --transpose.
struct Grid {
  std::vector<std::string> column_names;
  std::vector<std::string> row_names;
  std::vector<NameLocation> column_where;
  std::vector<NameLocation> row_where;
  std::size_t width = 0;       // fields per data line (0 until the first one)
  std::vector<double> values;  // rows x columns, row-major
  std::vector<char> row_incomplete;
  std::vector<char> column_incomplete;
};

// Sets the grid's columns from the header and the first data line, which
// decides whether the header has a field above the row names.
void start_grid(Grid& grid, const TableReader& reader) {
  const std::vector<std::string>& header = reader.header();
  const std::size_t width = reader.fields().size();
  const std::size_t offset =
      header_offset(header.size(), width, reader.path(), reader.line_number());
  if (width < 2) {
    throw InputError(located(reader.path(), reader.line_number(), 1, "line has no values"));
  }
  grid.width = width;
  // Room for as many lines as the file would hold if all were as long as this one.
  const std::size_t expected_rows = reader.size_hint() / (reader.line_length() + 1) + 1;
  grid.values.reserve(expected_rows * (width - 1));
  grid.column_names.assign(header.begin() + static_cast<std::ptrdiff_t>(offset), header.end());
  grid.column_incomplete.assign(grid.column_names.size(), 0);
  for (std::size_t c = 0; c < grid.column_names.size(); ++c) {
    grid.column_where.push_back({reader.header_line(), c + offset + 1});
  }
}

// Appends the current data line: its name and its values, a missing value
// marking the variable it belongs to as incomplete (or an error).
void add_row(Grid& grid, const TableReader& reader, const ReadOptions& options) {
  const std::vector<std::string_view>& fields = reader.fields();
  const std::string& path = reader.path();
  if (fields.size() != grid.width) {
    throw InputError(located(path, reader.line_number(), 1,
                             "line has " + std::to_string(fields.size()) +
                                 " fields but the lines above have " + std::to_string(grid.width)));
  }
  grid.row_names.emplace_back(fields[0]);
  grid.row_where.push_back({reader.line_number(), 1});
  char incomplete = 0;
  for (std::size_t c = 1; c < grid.width; ++c) {
    double value = 0.0;
    const Parsed kind = parse_value(fields[c], value);
    if (kind == Parsed::kMissing) {
      if (!options.drop_incomplete) {
        const std::string& column = grid.column_names[c - 1];
        const std::string& var = options.transpose ? column : grid.row_names.back();
        const std::string& obs = options.transpose ? grid.row_names.back() : column;
        throw InputError(located(path, reader.line_number(), c + 1,
                                 "missing value for variable " + shown(var) + ", observation " +
                                     shown(obs) +
                                     " (--drop-incomplete drops variables with missing values)"));
      }
      incomplete = 1;
      if (options.transpose) grid.column_incomplete[c - 1] = 1;
      value = 0.0;
    } else if (kind != Parsed::kValue) {
      throw_bad_value(kind, fields[c], path, reader.line_number(), c + 1);
    }
    grid.values.push_back(value);
  }
  grid.row_incomplete.push_back(incomplete);
}

// Every data line of the table into a grid.
Grid read_grid(TableReader& reader, const ReadOptions& options) {
  Grid grid;
  while (reader.next_row()) {
    if (grid.width == 0) start_grid(grid, reader);
    add_row(grid, reader, options);
  }
  if (grid.width == 0)
    throw InputError(reader.path() + ": the table has a header but no data lines");
  return grid;
}

// The grid as variables x observations: names checked, variables with a
// missing value dropped (and listed), one variable's values contiguous.
ExpressionTable variables_of(Grid& grid, const ReadOptions& options, const std::string& path) {
  const std::size_t rows = grid.row_names.size();
  const std::size_t cols = grid.column_names.size();
  std::vector<std::string>& vars = options.transpose ? grid.column_names : grid.row_names;
  const std::vector<NameLocation>& var_where =
      options.transpose ? grid.column_where : grid.row_where;
  const std::vector<char>& var_incomplete =
      options.transpose ? grid.column_incomplete : grid.row_incomplete;
  for (std::size_t v = 0; v < vars.size(); ++v) {
    check_name(vars[v], path, var_where[v].line, var_where[v].column);
  }
  check_unique(vars, var_where, path);
  ExpressionTable table;
  table.observations = options.transpose ? grid.row_names : grid.column_names;
  const std::size_t m = table.observations.size();
  std::size_t kept = 0;
  for (std::size_t v = 0; v < vars.size(); ++v) kept += var_incomplete[v] ? 0u : 1u;
  if (kept > kMaxVariables) throw InputError(path + ": more than 2^31 - 1 variables");
  std::size_t out = 0;
  if (!options.transpose) {
    // Lines are variables: the grid already has the table's layout, so the
    // kept rows move up in place and the values are held once.
    for (std::size_t v = 0; v < vars.size(); ++v) {
      if (var_incomplete[v]) {
        table.dropped_incomplete.push_back(vars[v]);
        continue;
      }
      if (out != v) {
        std::memmove(grid.values.data() + out * m, grid.values.data() + v * m, m * sizeof(double));
      }
      table.variables.push_back(std::move(vars[v]));
      ++out;
    }
    grid.values.resize(kept * m);
    if (grid.values.capacity() - grid.values.size() > grid.values.size() / 4) {
      grid.values.shrink_to_fit();
    }
    table.values = std::move(grid.values);
    return table;
  }
  table.values.resize(kept * m);
  for (std::size_t v = 0; v < vars.size(); ++v) {
    if (var_incomplete[v]) {
      table.dropped_incomplete.push_back(vars[v]);
      continue;
    }
    double* dst = table.values.data() + out * m;
    for (std::size_t o = 0; o < rows; ++o) dst[o] = grid.values[o * cols + v];
    table.variables.push_back(std::move(vars[v]));
    ++out;
  }
  return table;
}

}  // namespace

ExpressionTable read_expression_table(std::unique_ptr<LineReader> lines,
                                      const ReadOptions& options) {
  TableReader reader(std::move(lines), options);
  Grid grid = read_grid(reader, options);
  return variables_of(grid, options, reader.path());
}

CorrelationTable read_correlation_table(const std::string& input, const ReadOptions& options) {
  TableReader reader(std::make_unique<LineReader>(input), options);
  const std::string path = reader.path();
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
      if (n == 0) throw InputError(located(path, header_line, 1, "the header names no variables"));
      if (n > kMaxVariables) throw InputError(path + ": more than 2^31 - 1 variables");
      for (std::size_t c = 0; c < n; ++c) where.push_back({header_line, c + offset + 1});
      for (std::size_t c = 0; c < n; ++c) {
        check_name(table.variables[c], path, where[c].line, where[c].column);
      }
      check_unique(table.variables, where, path);
      table.cor = MatrixBuffer(static_cast<std::int32_t>(n));
    }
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
                               "row name " + shown(fields[0]) + " differs from column name " +
                                   shown(table.variables[row]) +
                                   ": rows and columns must name the variables in the same order"));
    }
    for (std::size_t c = 0; c < n; ++c) {
      double value = 0.0;
      const Parsed kind = parse_value(fields[c + 1], value);
      if (kind == Parsed::kMissing) {
        throw InputError(located(path, reader.line_number(), c + 2,
                                 "missing correlation between " + shown(table.variables[row]) +
                                     " and " + shown(table.variables[c])));
      }
      if (kind != Parsed::kValue) {
        throw_bad_value(kind, fields[c + 1], path, reader.line_number(), c + 2);
      }
      // The diagonal is not used. Elsewhere a correlation lies in [-1, 1];
      // the slack admits the last-digit excess of rounded output (numpy's
      // corrcoef writes 1.0000000000000002).
      constexpr double kSlack = 1e-6;
      const bool beyond_float =
          !(std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max()));
      if (c != row && !options.allow_any_values && !(std::fabs(value) <= 1.0 + kSlack)) {
        throw InputError(located(path, reader.line_number(), c + 2,
                                 "value " + shown(fields[c + 1]) +
                                     " is out of range [-1, 1] (--allow-any-values reads "
                                     "matrices that are not correlations)"));
      }
      if (c != row && beyond_float) {
        throw InputError(
            located(path, reader.line_number(), c + 2,
                    "value " + shown(fields[c + 1]) + " is beyond the range of 32-bit floats"));
      }
      table.cor.at(row, c) = beyond_float ? 0.0f : static_cast<float>(value);
    }
    ++row;
  }
  if (row == 0) throw InputError(path + ": the matrix has a header but no rows");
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
      if (!(std::fabs(upper - lower) <= kSymmetryTolerance)) {
        throw InputError(path + ": the matrix is not symmetric: row " + shown(table.variables[i]) +
                         ", column " + shown(table.variables[j]) + " holds " +
                         std::to_string(upper) + " but row " + shown(table.variables[j]) +
                         ", column " + shown(table.variables[i]) + " holds " +
                         std::to_string(lower));
      }
      table.cor.at(j, i) = upper;
    }
  }
  return table;
}

}  // namespace velk::cli
