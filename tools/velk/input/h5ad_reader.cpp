// AnnData .h5ad files through the HDF5 C library: X (or a layer) dense, CSR
// or CSC, with the obs and var indexes as names.
#include <fcntl.h>
#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "errors.h"
#include "single_cell.h"
#include "text_input.h"

namespace velk::cli {
namespace {

// An HDF5 identifier, closed with its own close function.
class Handle {
 public:
  Handle() = default;
  Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : id_(other.id_), close_(other.close_) { other.id_ = -1; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = other.id_;
      close_ = other.close_;
      other.id_ = -1;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  hid_t get() const noexcept { return id_; }
  bool valid() const noexcept { return id_ >= 0; }

 private:
  void reset() noexcept {
    if (id_ >= 0 && close_ != nullptr) close_(id_);
    id_ = -1;
  }
  hid_t id_ = -1;
  herr_t (*close_)(hid_t) = nullptr;
};

// Reads of one .h5ad file; every failure names the file and the object.
class H5adFile {
 public:
  explicit H5adFile(const std::string& path) : path_(path) {
    // Errors are reported by the tool, not printed by the library.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    file_ = Handle(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    if (!file_.valid()) {
      throw InputError(path + ": cannot open the HDF5 file (it is damaged or truncated)");
    }
  }

  [[noreturn]] void fail(const std::string& object, const std::string& what) const {
    throw InputError(path_ + ": " + object + ": " + what);
  }

  bool exists(const std::string& name) const {
    // Each step of the path must exist before the next can be asked about.
    std::size_t pos = 0;
    while (true) {
      const std::size_t slash = name.find('/', pos);
      const std::string prefix = name.substr(0, slash);
      if (H5Lexists(file_.get(), prefix.c_str(), H5P_DEFAULT) <= 0) return false;
      if (slash == std::string::npos) return true;
      pos = slash + 1;
    }
  }

  // Opens a dataset or a group; sets is_group.
  Handle open_object(const std::string& name, bool& is_group) const {
    Handle object(H5Oopen(file_.get(), name.c_str(), H5P_DEFAULT), H5Oclose);
    if (!object.valid()) fail(name, "cannot be opened (the file is damaged)");
    const H5I_type_t type = H5Iget_type(object.get());
    if (type != H5I_GROUP && type != H5I_DATASET) fail(name, "is neither a dataset nor a group");
    is_group = type == H5I_GROUP;
    return object;
  }

  Handle open_dataset(hid_t parent, const std::string& name, const std::string& shown_name) const {
    if (H5Lexists(parent, name.c_str(), H5P_DEFAULT) <= 0) fail(shown_name, "missing");
    Handle ds(H5Dopen2(parent, name.c_str(), H5P_DEFAULT), H5Dclose);
    if (!ds.valid()) fail(shown_name, "cannot be opened as a dataset (the file is damaged)");
    return ds;
  }

  // Extents of a dataset.
  std::vector<hsize_t> dims(hid_t ds, const std::string& name) const {
    Handle space(H5Dget_space(ds), H5Sclose);
    const int rank = space.valid() ? H5Sget_simple_extent_ndims(space.get()) : -1;
    if (rank < 0) fail(name, "unreadable extent (the file is damaged)");
    std::vector<hsize_t> out(static_cast<std::size_t>(rank));
    H5Sget_simple_extent_dims(space.get(), out.data(), nullptr);
    return out;
  }

  // Refuses a dataset whose extent claims more elements than the file holds
  // for it, before anything of that size is allocated: `count` elements of
  // the stored type take count * size bytes (at least that for
  // variable-length strings, whose file references are larger than the
  // size reported), or at least 1/kMostCompressed of it after deflate. Data
  // never written (no storage) would read as fill values. Other filters
  // (szip, n-bit, scale-offset, plug-ins) bound nothing; the memory plan
  // still does.
  void check_stored(hid_t ds, hsize_t count, const std::string& name) const {
    constexpr hsize_t kMostCompressed = 2000;  // deflate compresses at most 1032:1
    Handle type(H5Dget_type(ds), H5Tclose);
    const std::size_t size = type.valid() ? H5Tget_size(type.get()) : 0;
    if (size == 0) fail(name, "unreadable type (the file is damaged)");
    Handle plist(H5Dget_create_plist(ds), H5Pclose);
    hsize_t ratio = 1;
    const int filters = plist.valid() ? H5Pget_nfilters(plist.get()) : 0;
    for (int k = 0; k < filters; ++k) {
      unsigned flags = 0;
      std::size_t values = 0;
      unsigned config = 0;
      const H5Z_filter_t filter = H5Pget_filter2(plist.get(), static_cast<unsigned>(k), &flags,
                                                 &values, nullptr, 0, nullptr, &config);
      if (filter == H5Z_FILTER_DEFLATE) {
        ratio = kMostCompressed;
      } else if (filter != H5Z_FILTER_SHUFFLE && filter != H5Z_FILTER_FLETCHER32) {
        return;
      }
    }
    const hsize_t stored = H5Dget_storage_size(ds);
    const bool overflows = count > std::numeric_limits<hsize_t>::max() / size;
    const hsize_t claimed = overflows ? 0 : count * size;
    if (overflows || (claimed + ratio - 1) / ratio > stored) {
      fail(name, "claims " + std::to_string(count) + " entries of " + std::to_string(size) +
                     " bytes but the file stores only " + std::to_string(stored) +
                     " bytes for it (the file is damaged)");
    }
  }

  // Reads count elements from `first` of a one-dimensional dataset, converted
  // to mem_type, into buffer.
  void read_range(hid_t ds, hid_t mem_type, hsize_t first, hsize_t count, void* buffer,
                  const std::string& name) const {
    if (count == 0) return;
    Handle file_space(H5Dget_space(ds), H5Sclose);
    Handle mem_space(H5Screate_simple(1, &count, nullptr), H5Sclose);
    if (!file_space.valid() || !mem_space.valid() ||
        H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, &first, nullptr, &count, nullptr) <
            0 ||
        H5Dread(ds, mem_type, mem_space.get(), file_space.get(), H5P_DEFAULT, buffer) < 0) {
      fail(name, "cannot be read (the file is damaged, or its values do not convert)");
    }
  }

  // Reads rows first .. first + count - 1 of a two-dimensional dataset.
  void read_rows(hid_t ds, hsize_t first, hsize_t count, hsize_t columns, double* buffer,
                 const std::string& name) const {
    const hsize_t start[2] = {first, 0};
    const hsize_t extent[2] = {count, columns};
    Handle file_space(H5Dget_space(ds), H5Sclose);
    Handle mem_space(H5Screate_simple(2, extent, nullptr), H5Sclose);
    if (!file_space.valid() || !mem_space.valid() ||
        H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, extent, nullptr) <
            0 ||
        H5Dread(ds, H5T_NATIVE_DOUBLE, mem_space.get(), file_space.get(), H5P_DEFAULT, buffer) <
            0) {
      fail(name, "cannot be read (the file is damaged, or its values are not numbers)");
    }
  }

  // The numeric type class of a dataset's values: integer or floating point.
  void require_numbers(hid_t ds, const std::string& name) const {
    Handle type(H5Dget_type(ds), H5Tclose);
    const H5T_class_t c = type.valid() ? H5Tget_class(type.get()) : H5T_NO_CLASS;
    if (c != H5T_INTEGER && c != H5T_FLOAT) fail(name, "holds values that are not numbers");
  }

  // A string attribute, or "" when there is none.
  std::string string_attribute(hid_t object, const char* attribute) const {
    if (H5Aexists(object, attribute) <= 0) return "";
    Handle attr(H5Aopen(object, attribute, H5P_DEFAULT), H5Aclose);
    Handle type(attr.valid() ? H5Aget_type(attr.get()) : -1, H5Tclose);
    if (!type.valid() || H5Tget_class(type.get()) != H5T_STRING) return "";
    std::string out;
    if (H5Tis_variable_str(type.get()) > 0) {
      Handle mem(H5Tcopy(H5T_C_S1), H5Tclose);
      H5Tset_size(mem.get(), H5T_VARIABLE);
      H5Tset_cset(mem.get(), H5Tget_cset(type.get()));
      char* text = nullptr;
      if (H5Aread(attr.get(), mem.get(), &text) >= 0 && text != nullptr) {
        out = text;
        H5free_memory(text);
      }
    } else {
      const std::size_t size = H5Tget_size(type.get());
      std::string buffer(size, '\0');
      Handle mem(H5Tcopy(H5T_C_S1), H5Tclose);
      H5Tset_size(mem.get(), size);
      H5Tset_cset(mem.get(), H5Tget_cset(type.get()));  // HDF5 converts no ASCII to UTF-8
      if (H5Aread(attr.get(), mem.get(), buffer.data()) >= 0) {
        out = buffer.substr(0, buffer.find('\0'));
      }
    }
    return out;
  }

  // A two-element integer attribute (a sparse matrix's shape).
  bool shape_attribute(hid_t object, const char* attribute, hsize_t shape[2]) const {
    if (H5Aexists(object, attribute) <= 0) return false;
    Handle attr(H5Aopen(object, attribute, H5P_DEFAULT), H5Aclose);
    Handle space(attr.valid() ? H5Aget_space(attr.get()) : -1, H5Sclose);
    if (!space.valid() || H5Sget_simple_extent_npoints(space.get()) != 2) return false;
    long long values[2] = {0, 0};
    if (H5Aread(attr.get(), H5T_NATIVE_LLONG, values) < 0 || values[0] < 0 || values[1] < 0) {
      return false;
    }
    shape[0] = static_cast<hsize_t>(values[0]);
    shape[1] = static_cast<hsize_t>(values[1]);
    return true;
  }

  // The strings of a one-dimensional dataset (variable or fixed length).
  std::vector<std::string> strings(hid_t ds, const std::string& name) const {
    const std::vector<hsize_t> extent = dims(ds, name);
    if (extent.size() != 1) fail(name, "is not a one-dimensional list of names");
    const std::size_t count = extent[0];
    Handle type(H5Dget_type(ds), H5Tclose);
    if (!type.valid() || H5Tget_class(type.get()) != H5T_STRING) {
      fail(name, "holds no strings (an index of names is expected)");
    }
    check_stored(ds, count, name);
    std::vector<std::string> out;
    out.reserve(count);
    if (H5Tis_variable_str(type.get()) > 0) {
      Handle mem(H5Tcopy(H5T_C_S1), H5Tclose);
      H5Tset_size(mem.get(), H5T_VARIABLE);
      H5Tset_cset(mem.get(), H5Tget_cset(type.get()));
      std::vector<char*> texts(count, nullptr);
      if (count > 0 && H5Dread(ds, mem.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, texts.data()) < 0) {
        fail(name, "cannot be read (the file is damaged)");
      }
      for (char* t : texts) out.emplace_back(t != nullptr ? t : "");
      Handle space(H5Dget_space(ds), H5Sclose);
      if (count > 0) H5Dvlen_reclaim(mem.get(), space.get(), H5P_DEFAULT, texts.data());
    } else {
      const std::size_t size = H5Tget_size(type.get());
      Handle mem(H5Tcopy(H5T_C_S1), H5Tclose);
      H5Tset_size(mem.get(), size);
      H5Tset_strpad(mem.get(), H5T_STR_NULLPAD);
      H5Tset_cset(mem.get(), H5Tget_cset(type.get()));
      std::string buffer(count * size, '\0');
      if (count > 0 && H5Dread(ds, mem.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer.data()) < 0) {
        fail(name, "cannot be read (the file is damaged)");
      }
      for (std::size_t k = 0; k < count; ++k) {
        const std::string_view text(buffer.data() + k * size, size);
        out.emplace_back(text.substr(0, text.find('\0')));
      }
    }
    return out;
  }

  // The index of the dataframe group obs or var: the dataset its _index
  // attribute names, and that name.
  Handle dataframe_index(const char* group, std::string& name) const {
    if (!exists(group))
      fail(group, "missing (an .h5ad file names its observations and variables in obs and var)");
    bool is_group = false;
    Handle object = open_object(group, is_group);
    if (!is_group) {
      fail(group, "is a dataset, not a group (files written by anndata before 0.7 are not read)");
    }
    std::string index = string_attribute(object.get(), "_index");
    if (index.empty()) index = "_index";
    name = std::string(group) + "/" + index;
    return open_dataset(object.get(), index, name);
  }

  // The number of names of an index, checked against what the file stores.
  std::size_t index_size(hid_t ds, const std::string& name) const {
    const std::vector<hsize_t> extent = dims(ds, name);
    if (extent.size() != 1) fail(name, "is not a one-dimensional list of names");
    check_stored(ds, extent[0], name);
    return static_cast<std::size_t>(extent[0]);
  }

  hid_t id() const noexcept { return file_.get(); }
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
  Handle file_;
};

constexpr std::size_t kPiece = std::size_t{1} << 20;  // values per read of a sparse matrix

void check_finite(const double* values, std::size_t count, std::uint64_t first,
                  const H5adFile& file, const std::string& name) {
  for (std::size_t k = 0; k < count; ++k) {
    if (!std::isfinite(values[k])) {
      file.fail(name, "value " + std::to_string(first + k) + " is not finite");
    }
  }
}

// The offsets of a compressed sparse matrix: n + 1 non-decreasing values
// from 0 to the number of stored values.
std::vector<std::uint64_t> read_indptr(const H5adFile& file, hid_t group, const std::string& name,
                                       std::size_t n, std::uint64_t stored) {
  Handle ds = file.open_dataset(group, "indptr", name + "/indptr");
  const std::vector<hsize_t> extent = file.dims(ds.get(), name + "/indptr");
  if (extent.size() != 1 || extent[0] != n + 1) {
    file.fail(name + "/indptr", "has " + (extent.size() == 1 ? std::to_string(extent[0]) : "?") +
                                    " entries, expected " + std::to_string(n + 1));
  }
  file.check_stored(ds.get(), n + 1, name + "/indptr");
  std::vector<long long> raw(n + 1);
  file.read_range(ds.get(), H5T_NATIVE_LLONG, 0, n + 1, raw.data(), name + "/indptr");
  std::vector<std::uint64_t> out(n + 1);
  for (std::size_t k = 0; k <= n; ++k) {
    if (raw[k] < 0 || (k > 0 && raw[k] < raw[k - 1]) ||
        static_cast<std::uint64_t>(raw[k]) > stored || (k == 0 && raw[k] != 0) ||
        (k == n && static_cast<std::uint64_t>(raw[k]) != stored)) {
      file.fail(name + "/indptr", "entry " + std::to_string(k) +
                                      " is out of order or out of range (the matrix is damaged)");
    }
    out[k] = static_cast<std::uint64_t>(raw[k]);
  }
  return out;
}

SingleCellMatrix read_sparse(const H5adFile& file, hid_t group, const std::string& name,
                             const std::string& encoding, std::vector<std::string> variables,
                             std::vector<std::string> observations, const ShapeCheck& check) {
  const bool csr = encoding == "csr_matrix" || encoding == "csr";
  hsize_t shape[2] = {0, 0};
  if (!file.shape_attribute(group, "shape", shape) &&
      !file.shape_attribute(group, "h5sparse_shape", shape)) {
    file.fail(name, "a sparse matrix without a shape attribute");
  }
  const std::size_t m = observations.size();
  const std::size_t n = variables.size();
  if (shape[0] != m || shape[1] != n) {
    file.fail(name, "is " + std::to_string(shape[0]) + " x " + std::to_string(shape[1]) +
                        " but obs names " + std::to_string(m) + " observations and var " +
                        std::to_string(n) + " variables");
  }
  Handle data = file.open_dataset(group, "data", name + "/data");
  Handle indices = file.open_dataset(group, "indices", name + "/indices");
  file.require_numbers(data.get(), name + "/data");
  const std::vector<hsize_t> data_extent = file.dims(data.get(), name + "/data");
  const std::vector<hsize_t> index_extent = file.dims(indices.get(), name + "/indices");
  if (data_extent.size() != 1 || index_extent.size() != 1 || data_extent[0] != index_extent[0]) {
    file.fail(name, "data and indices differ in length");
  }
  const std::uint64_t stored = data_extent[0];
  file.check_stored(data.get(), stored, name + "/data");
  file.check_stored(indices.get(), stored, name + "/indices");
  check(MatrixShape{n, m, stored, true});
  // Compressed along observations (CSR) or along variables (CSC).
  const std::size_t outer = csr ? m : n;
  const std::size_t inner = csr ? n : m;
  const std::vector<std::uint64_t> indptr = read_indptr(file, group, name, outer, stored);

  SingleCellMatrix result;
  SparseTable& table = result.sparse_table;
  table.variables = std::move(variables);
  table.observations = std::move(observations);
  std::vector<long long> index_piece(std::min<std::uint64_t>(kPiece, stored));
  std::vector<double> value_piece(index_piece.size());
  const std::string index_name = name + "/indices";
  auto read_indices = [&](std::uint64_t first, std::size_t count) {
    file.read_range(indices.get(), H5T_NATIVE_LLONG, first, count, index_piece.data(), index_name);
    for (std::size_t k = 0; k < count; ++k) {
      if (index_piece[k] < 0 || static_cast<std::uint64_t>(index_piece[k]) >= inner) {
        file.fail(index_name, "entry " + std::to_string(first + k) + " is " +
                                  std::to_string(index_piece[k]) + ", outside 0.." +
                                  std::to_string(inner - 1));
      }
    }
  };
  if (!csr) {
    table.offsets = indptr;
  } else {
    // Pass 1: stored values per variable.
    table.offsets.assign(n + 1, 0);
    for (std::uint64_t first = 0; first < stored; first += kPiece) {
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, stored - first));
      read_indices(first, count);
      for (std::size_t k = 0; k < count; ++k)
        ++table.offsets[static_cast<std::size_t>(index_piece[k]) + 1];
    }
    for (std::size_t v = 0; v < n; ++v) table.offsets[v + 1] += table.offsets[v];
  }
  table.index.resize(stored);
  table.values.resize(stored);
  // Pass 2 (the only one for CSC): every value to its place. Observations of
  // a CSR matrix come in order, so each variable's list is ascending.
  std::vector<std::uint64_t> next;
  std::vector<std::size_t> last_row;
  if (csr) {
    next.assign(table.offsets.begin(), table.offsets.end() - 1);
    last_row.assign(n, std::numeric_limits<std::size_t>::max());
  }
  std::size_t row = 0;
  for (std::uint64_t first = 0; first < stored; first += kPiece) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, stored - first));
    read_indices(first, count);
    file.read_range(data.get(), H5T_NATIVE_DOUBLE, first, count, value_piece.data(),
                    name + "/data");
    check_finite(value_piece.data(), count, first, file, name + "/data");
    if (!csr) {
      for (std::size_t k = 0; k < count; ++k) {
        table.index[first + k] = static_cast<std::uint32_t>(index_piece[k]);
        table.values[first + k] = value_piece[k];
      }
      continue;
    }
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint64_t at_file = first + k;
      while (indptr[row + 1] <= at_file) ++row;
      const auto v = static_cast<std::size_t>(index_piece[k]);
      const std::uint64_t at = next[v]++;
      // The last observation of each variable, kept beside `next` (in cache)
      // rather than read back from the scattered index.
      if (last_row[v] == row) {
        file.fail(index_name, "observation " + std::to_string(row) + " stores variable " +
                                  std::to_string(v) + " twice");
      }
      last_row[v] = row;
      table.index[at] = static_cast<std::uint32_t>(row);
      table.values[at] = value_piece[k];
    }
  }
  if (!csr) {
    // A CSC matrix may keep a column's indices unsorted (scipy allows it).
    std::vector<std::pair<std::uint32_t, double>> scratch;
    for (std::size_t v = 0; v < n; ++v) {
      const std::uint64_t begin = table.offsets[v];
      const std::uint64_t end = table.offsets[v + 1];
      bool ascending = true;
      for (std::uint64_t k = begin + 1; k < end; ++k)
        ascending &= table.index[k - 1] < table.index[k];
      if (ascending) continue;
      scratch.clear();
      for (std::uint64_t k = begin; k < end; ++k)
        scratch.emplace_back(table.index[k], table.values[k]);
      std::stable_sort(scratch.begin(), scratch.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t k = 0; k < scratch.size(); ++k) {
        if (k > 0 && scratch[k].first == scratch[k - 1].first) {
          file.fail(index_name, "variable " + std::to_string(v) + " stores observation " +
                                    std::to_string(scratch[k].first) + " twice");
        }
        table.index[begin + k] = scratch[k].first;
        table.values[begin + k] = scratch[k].second;
      }
    }
  }
  return result;
}

SingleCellMatrix read_dense(const H5adFile& file, hid_t ds, const std::string& name,
                            std::vector<std::string> variables,
                            std::vector<std::string> observations, const ShapeCheck& check) {
  file.require_numbers(ds, name);
  const std::vector<hsize_t> extent = file.dims(ds, name);
  const std::size_t m = observations.size();
  const std::size_t n = variables.size();
  if (extent.size() != 2 || extent[0] != m || extent[1] != n) {
    file.fail(name, "is not a matrix of obs (" + std::to_string(m) + ") x var (" +
                        std::to_string(n) + ")");
  }
  file.check_stored(ds, static_cast<hsize_t>(n) * m, name);
  check(MatrixShape{n, m, n * m, false});
  SingleCellMatrix result;
  result.sparse = false;
  ExpressionTable& table = result.dense_table;
  table.variables = std::move(variables);
  table.observations = std::move(observations);
  table.values.resize(n * m);
  // Rows (observations) in pieces, each turned round into the by-variable layout.
  const std::size_t rows = std::max<std::size_t>(1, kPiece / std::max<std::size_t>(n, 1));
  std::vector<double> piece(std::min(rows, m) * n);
  for (std::size_t first = 0; first < m; first += rows) {
    const std::size_t count = std::min(rows, m - first);
    file.read_rows(ds, first, count, n, piece.data(), name);
    check_finite(piece.data(), count * n, first * n, file, name);
    for (std::size_t r = 0; r < count; ++r) {
      for (std::size_t v = 0; v < n; ++v) table.values[v * m + first + r] = piece[r * n + v];
    }
  }
  return result;
}

SingleCellMatrix read_h5ad_file(const std::string& path, const std::string& layer,
                                const ShapeCheck& check);

}  // namespace

bool is_hdf5_file(const std::string& path) {
  // Only a regular file is looked at: a pipe or a device is read once, by
  // the reader. A named pipe is never opened here (stat first), since an
  // open would let its writer start into a reader that then goes away; and
  // O_NONBLOCK keeps one swapped in meanwhile from being waited for.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  char head[8];
  const ssize_t got = ::read(fd, head, sizeof head);
  ::close(fd);
  return got == 8 && std::memcmp(head, "\x89HDF\r\n\x1a\n", 8) == 0;
}

SingleCellMatrix read_h5ad(const std::string& path, const std::string& layer,
                           const ShapeCheck& check) {
  // The HDF5 library reads the file where it likes: the bytes are hashed
  // first, in one pass (which notes the file among the inputs read) when a
  // record is made, and the file must be the same when the matrix is read.
  RawInput raw(path);
  if (inputs_hashed()) {
    std::vector<char> piece(std::size_t{1} << 20);
    while (raw.read(piece.data(), piece.size()) > 0) {
    }
  }
  SingleCellMatrix matrix = read_h5ad_file(path, layer, check);
  raw.check_unchanged();
  return matrix;
}

namespace {

SingleCellMatrix read_h5ad_file(const std::string& path, const std::string& layer,
                                const ShapeCheck& check) {
  H5adFile file(path);
  const std::string name = layer.empty() ? "X" : "layers/" + layer;
  if (!file.exists(name)) {
    if (layer.empty()) file.fail("X", "missing (an .h5ad file keeps its matrix in X)");
    file.fail(name, "missing (no layer " + shown(layer) + ")");
  }
  std::string var_name;
  std::string obs_name;
  const Handle var_index = file.dataframe_index("var", var_name);
  const Handle obs_index = file.dataframe_index("obs", obs_name);
  const std::size_t n = file.index_size(var_index.get(), var_name);
  const std::size_t m = file.index_size(obs_index.get(), obs_name);
  if (m > std::numeric_limits<std::uint32_t>::max()) {
    file.fail("obs", "more than 2^32 - 1 observations");
  }
  // The names and the dense table of the variables kept, before the names
  // are read: the matrix's own size is checked once it is known.
  check(MatrixShape{n, m, 0, true});
  std::vector<std::string> variables = file.strings(var_index.get(), var_name);
  std::vector<std::string> observations = file.strings(obs_index.get(), obs_name);
  for (std::size_t v = 0; v < variables.size(); ++v) {
    const std::string problem = name_problem(variables[v]);
    if (!problem.empty()) file.fail("var index, entry " + std::to_string(v + 1), problem);
  }
  make_names_unique(variables, path + ": var index");
  bool is_group = false;
  Handle object = file.open_object(name, is_group);
  if (!is_group) {
    return read_dense(file, object.get(), name, std::move(variables), std::move(observations),
                      check);
  }
  std::string encoding = file.string_attribute(object.get(), "encoding-type");
  if (encoding.empty()) encoding = file.string_attribute(object.get(), "h5sparse_format");
  if (encoding != "csr_matrix" && encoding != "csc_matrix" && encoding != "csr" &&
      encoding != "csc") {
    file.fail(name, "a group that is not a CSR or CSC matrix (encoding " + shown(encoding) + ")");
  }
  return read_sparse(file, object.get(), name, encoding, std::move(variables),
                     std::move(observations), check);
}

}  // namespace

}  // namespace velk::cli
