// Arrays that sit flush against an inaccessible page, so that a routine
// touching one element past either end faults at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace velk::test {

enum class GuardSide {
  kAfter,   // the array ends where a guard page begins
  kBefore,  // the array begins where a guard page ends
};

// One anonymous mapping: a guard page, the pages holding the array, a guard
// page. The array is zero-filled.
class GuardedBytes {
 public:
  GuardedBytes(std::size_t bytes, GuardSide side);
  ~GuardedBytes();
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  GuardedBytes(GuardedBytes&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)),
        mapped_(std::exchange(other.mapped_, 0)),
        data_(std::exchange(other.data_, nullptr)) {}
  GuardedBytes& operator=(GuardedBytes&&) = delete;
  void* data() const { return data_; }

 private:
  void* base_ = nullptr;
  std::size_t mapped_ = 0;
  void* data_ = nullptr;
};

template <typename T>
class Guarded {
 public:
  Guarded(std::size_t count, GuardSide side) : bytes_(count * sizeof(T), side), count_(count) {}
  T* data() const { return static_cast<T*>(bytes_.data()); }
  std::size_t size() const { return count_; }
  T& operator[](std::size_t k) const { return data()[k]; }

 private:
  GuardedBytes bytes_;
  std::size_t count_;
};

}  // namespace velk::test
