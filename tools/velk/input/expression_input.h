// The expression input of `velk prune`, whatever its form: a text table
// (plain or gzip, a file or standard input), a 10x Genomics directory, a
// Matrix Market file, or an AnnData .h5ad file; then the preprocessing the
// user asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "output_file.h"
#include "table.h"

namespace CLI {
class App;
}

namespace velk::cli {

// Scaling of each observation before the other transforms.
enum class Normalization { kNone, kTotal };

struct InputOptions {
  std::string features;  // features file of a .mtx input
  std::string barcodes;  // barcodes file of a .mtx input
  std::string layer;     // .h5ad: read layers/<layer> instead of X
  Normalization normalize = Normalization::kNone;
  bool log1p = false;
  std::size_t top_variable = 0;  // 0: keep every variable
};

// Adds the single-cell and preprocessing options to `velk prune`.
void add_input_options(CLI::App& app, InputOptions& options);

// Peak bytes of reading and preprocessing, known once a single-cell input's
// header has been read: `expression_peak` for the stage itself, and the
// dense float64 table of `kept` variables x `observations` it hands on.
struct ExpressionPlan {
  std::uint64_t expression_peak = 0;
  std::size_t kept = 0;
  std::size_t observations = 0;
};
using ExpressionPlanCheck = std::function<void(const ExpressionPlan&)>;

// The expression table ready for correlation, and what was done to it.
struct ExpressionInput {
  ExpressionTable table;
  std::string format;                  // "text table", "10x Genomics directory", ...
  std::string preprocessing;           // e.g. "normalized to the median total 2104, log1p", or ""
  double preprocessing_seconds = 0.0;  // of the transforms, the choice and the dense table
};

// Reads `path` in the form its signature shows (a directory: 10x Genomics;
// the HDF5 signature: .h5ad; a first line "%%MatrixMarket": Matrix Market;
// otherwise a text table), applies --normalize, --log1p and --top-variable
// in that order (on `threads` threads), and returns the dense table of the kept variables. Sparse
// inputs stay sparse until the variables are chosen. `plan` is called before
// the values of a single-cell input are read. Throws InputError, or
// UsageError for options that do not fit the input.
ExpressionInput load_expression(const std::string& path, const ReadOptions& read,
                                const InputOptions& options, unsigned threads,
                                const ExpressionPlanCheck& plan);

// The files load_expression() reads for INPUT `path`, each with what names it,
// for checking them against the outputs before anything is read: INPUT
// itself, or the matrix, features and barcodes of a 10x Genomics directory
// as the reader finds them ("INPUT's matrix", ...; throws InputError naming
// what is missing), then --features and --barcodes when given.
std::vector<NamedPath> expression_input_files(const std::string& path, const InputOptions& options);

}  // namespace velk::cli
