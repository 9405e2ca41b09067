// `--annotation FILE`: a label (a gene symbol or a short description) for
// each variable id, shown on the page and added to the node table and the
// GraphML.
#pragma once

#include <string>
#include <vector>

namespace velk::cli {

// Reads FILE (plain or gzip text, "-" for standard input): one line per
// variable, its id and its label separated by a tab (or, in a file whose
// first line holds no tab, by a comma); lines that are blank or start with
// '#' are passed over, and a first line whose id is no variable is a header
// and skipped. Returns one label per name of `names` ("" for a variable the
// file does not mention). A line without exactly two fields, an empty id or
// label, an id given twice or text that breaks the rule of names stops the
// run with FILE:LINE (InputError); ids that are not variables are ignored,
// with their count (and the first ten) in a warning; a file that labels no
// variable at all is an error.
std::vector<std::string> read_annotation(const std::string& path,
                                         const std::vector<std::string>& names);

}  // namespace velk::cli
