/*
 * Builds located messages and keeps the warnings of the process in one list. A single mutex covers
 * both the printing and the append in warn, so stderr and warnings_given agree on the order.
 */
#include "errors.h"

#include <cstdio>
#include <mutex>

#include "names.h"

namespace velk::cli {
namespace {

struct KeptWarnings {
  std::mutex lock;
  std::vector<std::string> list;
};

KeptWarnings& kept_warnings() {
  static KeptWarnings kept;
  return kept;
}

}  // namespace

std::string located(const std::string& file, std::size_t line, std::size_t column,
                    const std::string& what) {
  return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + what;
}

void warn(const std::string& what) {
  KeptWarnings& kept = kept_warnings();
  const std::lock_guard<std::mutex> hold(kept.lock);
  std::fprintf(stderr, "velk: warning: %s\n", printable(what).c_str());
  // The list keeps the raw text, since printable's escapes are only for the printed line.
  kept.list.push_back(what);
}

std::vector<std::string> warnings_given() {
  KeptWarnings& kept = kept_warnings();
  const std::lock_guard<std::mutex> hold(kept.lock);
  return kept.list;
}

void forget_warnings() {
  KeptWarnings& kept = kept_warnings();
  const std::lock_guard<std::mutex> hold(kept.lock);
  kept.list.clear();
}

}  // namespace velk::cli
