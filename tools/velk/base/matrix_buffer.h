// An n x n float matrix owned by the tool, stored column by column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velk::cli {

class MatrixBuffer {
 public:
  MatrixBuffer() = default;
  // Allocates without initialising; throws InputError when memory runs out.
  explicit MatrixBuffer(std::int32_t n);

  std::int32_t order() const noexcept { return n_; }
  std::size_t size() const noexcept {
    return static_cast<std::size_t>(n_) * static_cast<std::size_t>(n_);
  }
  float* data() noexcept { return cells_.get(); }
  const float* data() const noexcept { return cells_.get(); }
  // Cell (i, j), 0-based row i and column j.
  float& at(std::size_t i, std::size_t j) noexcept {
    return cells_[j * static_cast<std::size_t>(n_) + i];
  }
  float at(std::size_t i, std::size_t j) const noexcept {
    return cells_[j * static_cast<std::size_t>(n_) + i];
  }
  void release() noexcept {
    cells_.reset();
    n_ = 0;
  }

 private:
  std::int32_t n_ = 0;
  std::unique_ptr<float[]> cells_;
};

}  // namespace velk::cli
