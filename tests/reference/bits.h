// Bit-level helpers for comparing floats the way the library promises results:
// by bit pattern, every NaN equal to every other NaN, and distinct canary NaNs
// for cells a routine must leave alone.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace velk::reference {

inline std::uint32_t bits_of(float v) { return std::bit_cast<std::uint32_t>(v); }
inline float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// Equal bit patterns, or both NaN.
inline bool same_value(float a, float b) {
  return bits_of(a) == bits_of(b) || (std::isnan(a) && std::isnan(b));
}

// A signalling NaN whose payload encodes k: any arithmetic on it would quiet
// it or raise an exception, and no routine computes it, so a cell still
// holding it was left untouched.
inline float canary(std::uint32_t k) {
  return from_bits(0x7F800000u | 0x00100000u | (k & 0xFFFFFu));
}

// The bit patterns the routines promise for removals and unknown rules.
inline constexpr std::uint32_t kPositiveZeroBits = 0x00000000u;
inline constexpr std::uint32_t kUnknownRuleBits = 0x7FC00000u;

}  // namespace velk::reference
