/*
 * Recognises the form of the expression input, hands it to the matching reader, and brings the
 * result to one dense table through a shared preprocessing path. load_expression() drives it: it
 * refuses options that do not fit the form, lets the caller check a memory plan once the shape of
 * a single-cell matrix is known, and ends in finish_dense() or finish_sparse(). Both of these
 * transform the values first and rank variances afterwards, so the choice of variables depends on
 * the transforms. The sparse path postpones the dense table until that choice is made, which is
 * what keeps its peak low.
 */
#include "expression_input.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>

#include "errors.h"
#include "expression_transforms.h"
#include "option_checks.h"
#include "single_cell.h"
#include "text_input.h"

namespace velk::cli {
namespace {

// Only stat()s: a named pipe or a device given as INPUT is opened once, by
// the reader, which tells its form from its first bytes.
bool is_directory(const std::string& path) {
  // "-" stands for standard input even if a directory has that name. A path that stat() cannot
  // reach counts as no directory and goes on to the file readers.
  struct stat st {};
  return path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Compares without regard to ASCII case and by hand, so the locale has no influence. Only the
// start of the line has to match.
bool starts_matrix_market(std::string_view first_line) {
  constexpr std::string_view kBanner = "%%matrixmarket";
  if (first_line.size() < kBanner.size()) return false;
  for (std::size_t k = 0; k < kBanner.size(); ++k) {
    char c = first_line[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBanner[k]) return false;
  }
  return true;
}

// Asking for 2000 of 500 variables gives 500. The plan and the actual choice both use this count,
// so they agree.
std::size_t kept_count(std::size_t variables, const InputOptions& o) {
  return o.top_variable > 0 ? std::min(variables, o.top_variable) : variables;
}

// The peak of reading and preprocessing a single-cell matrix of this shape.
ExpressionPlan plan_for(const MatrixShape& shape, bool matrix_market, const InputOptions& o) {
  ExpressionPlan plan;
  plan.kept = kept_count(shape.variables, o);
  plan.observations = shape.observations;
  // The 8 is the size of a double; its unsigned 64-bit type keeps the product from being computed
  // in 32 bits.
  const std::uint64_t dense_kept = 8ull * plan.kept * shape.observations;
  // A flat allowance of 64 bytes per name, not a measured size.
  const std::uint64_t names = 64ull * (shape.variables + shape.observations);
  if (shape.sparse) {
    // The sparse table at rest: its stored values with their indices, and one offset per variable
    // plus the closing one.
    const std::uint64_t held = kSparseBytesPerValue * shape.stored + 8ull * (shape.variables + 1);
    const std::uint64_t reading = matrix_market ? kMatrixMarketReadBytesPerValue * shape.stored
                                                : held + 8ull * shape.observations;
    // Reading and expanding follow one another, so the larger counts, not their sum. The sparse
    // table is still held while expand() fills the dense one, hence held + dense_kept.
    plan.expression_peak = std::max(reading, held + dense_kept) + names;
  } else {
    const std::uint64_t all = 8ull * shape.variables * shape.observations;
    // Shrinking the table after the choice can need a second buffer beside the full one. For 20000
    // variables, 5000 observations and 2000 kept that is 800 MB + 80 MB, plus 1.6 MB for names.
    plan.expression_peak = all + (plan.kept < shape.variables ? dense_kept : 0) + names;
  }
  return plan;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Six significant digits, for the description only: 1234567 becomes 1.23457e+06.
std::string format_number(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", x);
  return buf;
}

// Changes the table in place and returns the description of what was done, empty if nothing was.
// Overloads of the transforms let one body serve dense and sparse tables.
template <class Table>
std::string preprocess(Table& table, const InputOptions& o, const std::string& file,
                       unsigned threads) {
  // Checked before any transform; variances() divides by the number of observations minus one,
  // which would be zero for a single one.
  if (table.observations.size() < 2) {
    throw InputError(file + ": correlations need at least two observations, the input has " +
                     std::to_string(table.observations.size()));
  }
  std::string done;
  // Must precede log1p: totals are meant to be sums of counts, and logged values would give other
  // factors.
  if (o.normalize == Normalization::kTotal) {
    const double median = normalize_total(table, threads, file);
    done = "normalized to the median total " + format_number(median);
  }
  if (o.log1p) {
    log1p_values(table, threads, file);
    done += done.empty() ? "log1p" : ", log1p";
  }
  return done;
}

// Appends its step to done and returns the chosen positions in ascending order. keep_variables()
// relies on that order, since it moves rows down in place: for positions 0, 3 and 5, row 3 goes to
// 1 and row 5 to 2, neither overwriting a row still needed.
std::vector<std::size_t> choose_variables(const std::vector<double>& variance,
                                          const std::vector<std::string>& names,
                                          const InputOptions& o, std::string& done) {
  const std::size_t count = kept_count(names.size(), o);
  if (o.top_variable > 0) {
    if (!done.empty()) done += ", ";
    done += "kept the " + std::to_string(count) + " of " + std::to_string(names.size()) +
            " variables of highest variance";
  }
  return most_variable(variance, names, count);
}

ExpressionInput finish_dense(ExpressionTable table, const InputOptions& o, unsigned threads,
                             const std::string& file, std::string format) {
  // The table has been read by now, so the time covers the transforms and the choice but not the
  // reading.
  const auto start = std::chrono::steady_clock::now();
  ExpressionInput out;
  out.preprocessing = preprocess(table, o, file, threads);
  if (o.top_variable > 0) {
    const std::vector<std::size_t> kept =
        choose_variables(variances(table, threads), table.variables, o, out.preprocessing);
    keep_variables(table, kept);
  }
  out.table = std::move(table);
  out.format = std::move(format);
  out.preprocessing_seconds = seconds_since(start);
  return out;
}

ExpressionInput finish_sparse(SparseTable table, const InputOptions& o, unsigned threads,
                              const std::string& file, std::string format) {
  const auto start = std::chrono::steady_clock::now();
  ExpressionInput out;
  out.preprocessing = preprocess(table, o, file, threads);
  std::vector<std::size_t> kept;
  if (o.top_variable > 0) {
    kept = choose_variables(variances(table, threads), table.variables, o, out.preprocessing);
  } else {
    // expand() takes an explicit list of positions, so keeping everything means listing 0, 1, 2
    // and so on.
    kept.resize(table.variables.size());
    for (std::size_t v = 0; v < kept.size(); ++v) kept[v] = v;
  }
  out.table = expand(table, kept, threads);
  out.format = std::move(format);
  out.preprocessing_seconds = seconds_since(start);
  return out;
}

// Called before the matrix is read, so an option that does not fit fails without the wait for a
// large input.
void refuse(bool given, const char* option, const std::string& format) {
  if (given) throw UsageError(std::string(option) + " does not apply to " + format + " input");
}

}  // namespace

// The options are bound by reference and filled during parsing, so o must outlive the parse.
void add_input_options(CLI::App& app, InputOptions& o) {
  app.add_option("--features", o.features,
                 "Features (genes) of a Matrix Market INPUT (.mtx[.gz]), one per line: id, "
                 "symbol, ... (the symbol names the variable)")
      ->check(non_empty("a file name"));
  app.add_option("--barcodes", o.barcodes,
                 "Barcodes (observations) of a Matrix Market INPUT, one per line")
      ->check(non_empty("a file name"));
  app.add_option("--layer", o.layer, "Read layers/NAME of an .h5ad INPUT instead of X")
      ->check(non_empty("a layer name"));
  // Bound as text, so that the run record shows the option as it was typed.
  app.add_option_function<std::string>(
         "--normalize",
         [&o](const std::string& text) {
           // CLI11 runs the IsMember check before this callback, so at() finds its key. A new mode
           // needs an entry in both the map and the check.
           o.normalize =
               std::map<std::string, Normalization>{{"total", Normalization::kTotal}}.at(text);
         },
         "total: scale each observation to the median total over observations (before "
         "--log1p)")
      ->check(CLI::IsMember({"total"}));
  app.add_flag("--log1p", o.log1p, "Replace each value x by log(1 + x) (after --normalize)");
  // The range starts at 1, which leaves 0 to mean that the option was not given.
  app.add_option("--top-variable", o.top_variable,
                 "Keep the N variables of highest variance after the transforms (ties: the name "
                 "that sorts first; more than there are keeps them all); for single-cell and "
                 "bulk tables alike, e.g. 2000 for a network that a browser or networkx opens "
                 "at once")
      ->check(whole_number(1, std::numeric_limits<std::size_t>::max()));
}

// Has to follow the choices of load_expression(): a further file read there must be listed here
// too, or it escapes the comparison with the outputs.
std::vector<NamedPath> expression_input_files(const std::string& path, const InputOptions& o) {
  std::vector<NamedPath> files;
  if (is_directory(path)) {
    const MatrixMarketFiles found = find_10x_files(path);
    files = {{"INPUT's matrix", found.matrix},
             {"INPUT's features", found.features},
             {"INPUT's barcodes", found.barcodes}};
  } else {
    files = {{"INPUT", path}};
  }
  if (!o.features.empty()) files.push_back({"--features", o.features});
  if (!o.barcodes.empty()) files.push_back({"--barcodes", o.barcodes});
  return files;
}

// The tests run from the outside in: directory, HDF5 signature, then the first line of the opened
// stream. A text table is what remains when none of them matches, and only that form accepts
// --transpose.
ExpressionInput load_expression(const std::string& path, const ReadOptions& read,
                                const InputOptions& o, unsigned threads,
                                const ExpressionPlanCheck& plan) {
  const bool mtx_files = !o.features.empty() || !o.barcodes.empty();
  if (is_directory(path)) {
    const std::string format = "10x Genomics directory";
    refuse(!o.layer.empty(), "--layer", format);
    refuse(mtx_files, "--features and --barcodes", format + " (it holds its own)");
    refuse(read.transpose, "--transpose", format);
    const MatrixMarketFiles files = find_10x_files(path);
    SparseTable table = read_matrix_market(
        files, [&](const MatrixShape& shape) { plan(plan_for(shape, true, o)); });
    return finish_sparse(std::move(table), o, threads, path, format);
  }
  if (path != "-" && is_hdf5_file(path)) {
    const std::string format = ".h5ad";
    refuse(mtx_files, "--features and --barcodes", format);
    refuse(read.transpose, "--transpose", format);
    SingleCellMatrix matrix = read_h5ad(
        path, o.layer, [&](const MatrixShape& shape) { plan(plan_for(shape, false, o)); });
    // The file decides between the two paths; a dense matrix gains nothing from the sparse one.
    if (matrix.sparse) {
      return finish_sparse(std::move(matrix.sparse_table), o, threads, path, format + " (sparse)");
    }
    return finish_dense(std::move(matrix.dense_table), o, threads, path, format + " (dense)");
  }
  // Standard input cannot be rewound, so this one reader is opened, peeked at and then moved into
  // the parser that fits, instead of opening the path again.
  auto lines = std::make_unique<LineReader>(path);
  // Kept as a copy, because lines is moved away before the last use of the name.
  const std::string name = lines->name();
  const std::string_view first_line = lines->peek_first_line(64);
  // Standard input skips the signature test on the path above, so HDF5 data piped in is caught
  // here by its first four bytes.
  if (first_line.substr(0, 4) == "\x89HDF") {
    throw InputError(name +
                     ": an HDF5 (.h5ad) file is read from its path, not from a pipe or a "
                     "device (save it to a file and give that file as INPUT)");
  }
  if (starts_matrix_market(first_line)) {
    const std::string format = "Matrix Market";
    refuse(!o.layer.empty(), "--layer", format);
    refuse(read.transpose, "--transpose", format);
    // Either file alone is not enough: the matrix file holds only numbers, and both its rows and
    // its columns need names.
    if (o.features.empty() || o.barcodes.empty()) {
      throw UsageError(name +
                       " is a Matrix Market file: --features and --barcodes name its rows "
                       "and columns (or give the 10x Genomics directory that holds all three)");
    }
    MatrixMarketFiles files{path, o.features, o.barcodes};
    SparseTable table = read_matrix_market(
        files, [&](const MatrixShape& shape) { plan(plan_for(shape, true, o)); }, std::move(lines));
    return finish_sparse(std::move(table), o, threads, name, format);
  }
  const std::string format = "text table";
  refuse(!o.layer.empty(), "--layer", format);
  refuse(mtx_files, "--features and --barcodes", format);
  // The plan is not called on this path; it applies to single-cell inputs, whose shape is known
  // before their values.
  ExpressionTable table = read_expression_table(std::move(lines), read);
  return finish_dense(std::move(table), o, threads, name, format);
}

}  // namespace velk::cli
