/*
 * Builds the FILE:LINE:COLUMN prefix of error messages and prints warnings to standard error,
 * their text passed through printable() first.
 */
#include "errors.h"

#include <cstdio>

#include "names.h"

namespace velk::cli {

std::string located(const std::string& file, std::size_t line, std::size_t column,
                    const std::string& what) {
  return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + what;
}

void warn(const std::string& what) {
  std::fprintf(stderr, "velk: warning: %s\n", printable(what).c_str());
}

}  // namespace velk::cli
