/*
 * Reads a two-column table of ids and labels and lines the labels up with the variables of the
 * input. Each line is split by a small quote-aware parser, checked, and looked up in an index from
 * name to position; the label then lands at that position in the result. Malformed lines stop the
 * reading at once, while ids that match no variable are collected and judged at the end, when it
 * is known whether anything was labelled.
 */
#include "annotation.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "errors.h"
#include "names.h"
#include "text_input.h"

namespace velk::cli {
namespace {

// Carriage returns count as blanks, so a line ending in CR LF leaves none in its last field.
std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The fields of a line split at `separator`, outside double quotes: a field
// that starts with a quote (after spaces) runs to its closing quote, "" inside
// standing for a quote, as spreadsheets and R write them.
std::vector<std::string> fields_of(std::string_view line, char separator) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  while (true) {
    std::string field;
    // Only spaces are passed over before the quote, because a tab may be the separator itself.
    const std::size_t start = line.find_first_not_of(" ", pos);
    if (start != std::string_view::npos && line[start] == '"') {
      std::size_t k = start + 1;
      // A quote that is not closed runs to the end of the line, separators included.
      while (k < line.size()) {
        if (line[k] == '"') {
          if (k + 1 < line.size() && line[k + 1] == '"') {
            field += '"';
            k += 2;
            continue;
          }
          break;
        }
        field += line[k++];
      }
      // Whatever follows the closing quote up to the separator is kept.
      const std::size_t end = std::min(line.find(separator, k), line.size());
      // Here k is at the closing quote: in "a b"x,c it is 4 and the comma is at 6, so x is
      // appended and the field is a bx.
      if (k + 1 < end) field += trimmed(line.substr(k + 1, end - k - 1));
      pos = end;
    } else {
      const std::size_t end = std::min(line.find(separator, pos), line.size());
      field = std::string(trimmed(line.substr(pos, end - pos)));
      pos = end;
    }
    fields.push_back(std::move(field));
    // A separator at the very end still leaves one more, empty field: "id," gives two fields, and
    // the caller can report the empty label.
    if (pos >= line.size()) break;
    ++pos;  // past the separator
  }
  return fields;
}

}  // namespace

std::vector<std::string> read_annotation(const std::string& path,
                                         const std::vector<std::string>& names) {
  LineReader lines(path);  // plain or gzip text, or standard input as "-"
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t v = 0; v < names.size(); ++v) index.emplace(names[v], v);
  std::vector<std::string> label(names.size());
  // Line that labelled each variable, 0 for none yet; it serves to detect a repeated id and to
  // name its first place.
  std::vector<std::size_t> given_at(names.size(), 0);
  std::vector<std::string> unknown;
  std::size_t labelled = 0;
  char separator = 0;
  bool first = true;
  std::string_view text;
  while (lines.next(text)) {
    const std::size_t line = lines.number();
    if (trimmed(text).starts_with('#')) continue;
    // Settled by the first line that is not a comment, a header included, and then kept for the
    // whole file.
    if (separator == 0) separator = text.find('\t') != std::string_view::npos ? '\t' : ',';
    const std::vector<std::string> fields = fields_of(text, separator);
    if (fields.size() != 2) {
      throw InputError(located(lines.name(), line, 1,
                               std::string("expected two fields (id, label) separated by ") +
                                   (separator == '\t' ? "a tab" : "a comma") + ", found " +
                                   std::to_string(fields.size())));
    }
    const std::string& id = fields[0];
    const std::string& value = fields[1];
    // Tested before the check for an empty id, so a first line such as ",label" passes as a
    // header.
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
    // Comes before the duplicate test, so an unknown id that is repeated is counted each time and
    // not refused.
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
