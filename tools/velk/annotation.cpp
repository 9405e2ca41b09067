/*
 * Turns two-column text into one label per variable, in the order of `names`; an entry left empty
 * means the variable got no label. A map from name to position places each label, so the order of
 * the lines does not matter. Malformed lines and repeated ids stop the reading with an error. Ids
 * that match no variable are gathered and lead to a warning, provided at least one label was
 * placed.
 */
#include "annotation.h"

#include <string_view>
#include <unordered_map>

#include "errors.h"
#include "names.h"
#include "text_input.h"

namespace velk::cli {
namespace {

// The \r in the set takes care of Windows line endings, and blank text gives an empty view. The
// result points into `text` and lives no longer than it does.
std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// An id or label without the double quotes a spreadsheet or R may put
// around it ("" inside for a quote).
std::string unquoted(std::string_view field) {
  field = trimmed(field);
  if (field.size() < 2 || field.front() != '"' || field.back() != '"') return std::string(field);
  std::string out;
  // The bounds keep the closing quote out: "a""b" gives a"b, the second of the paired quotes being
  // skipped.
  for (std::size_t k = 1; k + 1 < field.size(); ++k) {
    out += field[k];
    if (field[k] == '"' && k + 2 < field.size() && field[k + 1] == '"') ++k;
  }
  return out;
}

}  // namespace

std::vector<std::string> read_annotation(const std::string& path,
                                         const std::vector<std::string>& names) {
  LineReader lines(path);  // plain or gzip text, or standard input as "-"
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t v = 0; v < names.size(); ++v) index.emplace(names[v], v);
  std::vector<std::string> label(names.size());
  // 0 means not labelled yet, which is how a second label for the same variable is noticed.
  std::vector<std::size_t> given_at(names.size(), 0);
  std::vector<std::string> unknown;
  std::size_t labelled = 0;
  char separator = 0;
  bool first = true;
  std::string_view text;
  while (lines.next(text)) {
    const std::size_t line = lines.number();
    if (trimmed(text).starts_with('#')) continue;
    // Chosen once: a tab in the first line that is not a comment decides for tabs, so later labels
    // may then hold commas.
    if (separator == 0) separator = text.find('\t') != std::string_view::npos ? '\t' : ',';
    const std::size_t cut = text.find(separator);
    if (cut == std::string_view::npos || text.find(separator, cut + 1) != std::string_view::npos) {
      throw InputError(located(lines.name(), line, 1,
                               std::string("expected two fields (id, label) separated by ") +
                                   (separator == '\t' ? "a tab" : "a comma")));
    }
    const std::string id = unquoted(text.substr(0, cut));
    const std::string value = unquoted(text.substr(cut + 1));
    // An unknown id passes for a column title on the first line alone; further down it goes to
    // `unknown`. Without a header, a first line with a known id is kept as data.
    const bool header = first && index.find(id) == index.end();
    first = false;
    if (header) continue;
    if (id.empty()) throw InputError(located(lines.name(), line, 1, "empty id"));
    if (value.empty()) {
      throw InputError(located(lines.name(), line, 2, "empty label for " + shown(id)));
    }
    check_name(id, lines.name(), line, 1, "annotated id");
    check_name(value, lines.name(), line, 2, "label");
    const auto it = index.find(id);
    if (it == index.end()) {
      unknown.push_back(id);
      continue;
    }
    if (given_at[it->second] != 0) {
      throw InputError(located(lines.name(), line, 1,
                               shown(id) + " is labelled twice (first at line " +
                                   std::to_string(given_at[it->second]) + ")"));
    }
    given_at[it->second] = line;
    label[it->second] = value;
    ++labelled;
  }
  if (labelled == 0) {
    throw InputError(path + ": the annotation labels none of the " + std::to_string(names.size()) +
                     " variables of the input" +
                     (unknown.empty() ? "" : " (its ids: " + list_names(unknown, 3) + ")"));
  }
  if (!unknown.empty()) {
    warn(
        path + ": " + std::to_string(unknown.size()) +
        " annotated id(s) are not variables of the input and were ignored: " + list_names(unknown));
  }
  return label;
}

}  // namespace velk::cli
