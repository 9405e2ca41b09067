// Single-cell count matrices: 10x Genomics / Matrix Market directories and
// files, and AnnData .h5ad files (through the HDF5 C library).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "table.h"

namespace velk::cli {

class LineReader;

// n variables on m observations, stored by variable: the stored values of
// variable v are values[offsets[v] .. offsets[v + 1]), at the observations
// index[...] in ascending order; every other value is 0. 12 bytes per stored
// value (a 32-bit observation and a double) and 8 per variable.
struct SparseTable {
  std::vector<std::string> variables;
  std::vector<std::string> observations;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> index;
  std::vector<double> values;

  std::size_t stored() const noexcept { return values.size(); }
};

// Bytes per stored value while a sparse matrix is read: Matrix Market
// entries are collected as (variable, observation, value) before they are
// sorted by variable; .h5ad sparse matrices go to their place directly.
inline constexpr std::size_t kSparseBytesPerValue = 12;
inline constexpr std::size_t kMatrixMarketReadBytesPerValue = 16 + kSparseBytesPerValue;

// What a single-cell input holds, known before its values are read.
struct MatrixShape {
  std::size_t variables = 0;
  std::size_t observations = 0;
  std::size_t stored = 0;  // stored values (variables x observations when dense)
  bool sparse = true;
};

using ShapeCheck = std::function<void(const MatrixShape&)>;

// A matrix read from a single-cell input: sparse, or dense as .h5ad may store it.
struct SingleCellMatrix {
  bool sparse = true;
  SparseTable sparse_table;
  ExpressionTable dense_table;
};

// Features (genes) and barcodes of a 10x Genomics matrix, and where they are.
struct MatrixMarketFiles {
  std::string matrix;    // matrix.mtx or matrix.mtx.gz
  std::string features;  // features.tsv[.gz] or genes.tsv[.gz]
  std::string barcodes;  // barcodes.tsv[.gz]
};

// The three files of a 10x Genomics directory; throws InputError naming what
// is missing.
MatrixMarketFiles find_10x_files(const std::string& directory);

// Reads a Matrix Market coordinate matrix of features x barcodes (real,
// integer or pattern, general). Variables are the features, named by their
// second column (the gene symbol) or the first when there is only one, made
// unique by appending -1, -2, ... (with a warning); observations are the
// barcodes. `check` is called with the shape once the size line is read,
// before any value is stored.
// `opened`, when given, is the matrix file already open (standard input whose
// first line was looked at).
SparseTable read_matrix_market(const MatrixMarketFiles& files, const ShapeCheck& check,
                               std::unique_ptr<LineReader> opened = nullptr);

// Reads X (or layers/<layer>) of an .h5ad file: dense, CSR or CSC, any
// integer or floating-point type. Variables are named by the var index,
// observations by the obs index. `check` is called with the shape before any
// value is read.
SingleCellMatrix read_h5ad(const std::string& path, const std::string& layer,
                           const ShapeCheck& check);

// Names made unique the way single-cell tools do: the second and later
// copies of a name get -1, -2, ... appended (skipping names already taken),
// with a warning that starts with `where`.
void make_names_unique(std::vector<std::string>& names, const std::string& where);

// True when the file starts with the HDF5 signature.
bool is_hdf5_file(const std::string& path);

}  // namespace velk::cli
