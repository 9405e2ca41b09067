// Checks of option values as they are typed, for the options whose unset
// value is also a value that can be typed (NaN for the link filters, "" for
// file and layer names, 0 for counts), so that a typed NaN, an empty name or
// a count out of range stops the run instead of switching the option off.
#pragma once

#include <CLI/CLI.hpp>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace velk::cli {

// Refuses a number that reads as NaN or an infinity (1e999 included); text
// that is no number at all is left to the option's own conversion.
inline CLI::Validator finite_number() {
  return CLI::Validator(
      [](std::string& text) {
        char* end = nullptr;
        const double x = std::strtod(text.c_str(), &end);
        if (end != text.c_str() && !std::isfinite(x)) {
          return "expected a finite number, got '" + text + "'";
        }
        return std::string();
      },
      "", "finite number");
}

// Refuses an empty value, as an unset shell variable gives; `what` names
// what is needed ("a file name").
inline CLI::Validator non_empty(const std::string& what) {
  return CLI::Validator(
      [what](std::string& text) {
        return text.empty() ? what + " is needed, not an empty one" : std::string();
      },
      "", what);
}

// A count typed in decimal digits, from `least` to `most`: no sign, no
// fraction, no exponent, nothing beyond `most` (which the option's own
// conversion would wrap or saturate).
inline CLI::Validator whole_number(std::uint64_t least, std::uint64_t most) {
  return CLI::Validator(
      [least, most](std::string& text) {
        const std::string range = std::to_string(least) + " to " + std::to_string(most);
        std::uint64_t value = 0;
        bool fits = !text.empty();
        for (const char c : text) {
          if (!std::isdigit(static_cast<unsigned char>(c))) {
            return "expected a whole number from " + range + ", got '" + text + "'";
          }
          const auto digit = static_cast<std::uint64_t>(c - '0');
          if (digit > most || value > (most - digit) / 10) fits = false;
          if (fits) value = value * 10 + digit;
        }
        if (!fits || value < least) {
          return "expected a whole number from " + range + ", got '" + text + "'";
        }
        return std::string();
      },
      "", "N");
}

}  // namespace velk::cli
