/*
 * Allocates the cells and turns a failed allocation into an InputError that gives the size.
 */
#include "matrix_buffer.h"

#include <new>
#include <string>

#include "errors.h"

namespace velk::cli {

MatrixBuffer::MatrixBuffer(std::int32_t n) : n_(n < 0 ? 0 : n) {
  const std::size_t cells = size();
  try {
    cells_ = std::make_unique_for_overwrite<float[]>(cells);
  } catch (const std::bad_alloc&) {
    // For n = 65536 there are 2^32 cells of 4 bytes, so 16 GiB.
    const double gib = static_cast<double>(cells) * sizeof(float) / (1024.0 * 1024.0 * 1024.0);
    throw InputError("not enough memory for a " + std::to_string(n_) + " x " + std::to_string(n_) +
                     " matrix (" + std::to_string(gib) + " GiB)");
  }
}

}  // namespace velk::cli
