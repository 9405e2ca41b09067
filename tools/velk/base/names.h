// Names in the tool's outputs and messages: which names a run accepts, and
// how names and other text from the input or the command line are shown.
//
// A name (of a variable or a regulator) goes into TSV, GraphML (XML 1.0),
// HTML and JSON outputs and into messages on a terminal. It is accepted when
// it is not empty and is UTF-8 text (no overlong form, no encoded surrogate,
// nothing above U+10FFFF) made of characters that every one of those can hold
// as they are: no control character (U+0000-U+001F, U+007F-U+009F, tab, CR
// and LF included) and not U+FFFE or U+FFFF, which XML 1.0 cannot hold.
// Every output then escapes names injectively (XML and HTML entities, JSON
// string escapes), so two different names never read back as one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velk::cli {

// The length of the UTF-8 sequence that starts at text[pos] and the code
// point it encodes, or 0 when the bytes there are not a valid sequence (a
// stray continuation byte, a sequence cut short, an overlong form, a
// surrogate, a value above U+10FFFF).
std::size_t utf8_sequence(std::string_view text, std::size_t pos, char32_t& code_point);

// What is wrong with a name by the rule above ("" when nothing), worded
// with `kind` ("variable name", "regulator name") and the name as messages
// show it.
std::string name_problem(std::string_view name, std::string_view kind = "variable name");

// Throws name_problem as an InputError at FILE:LINE:COLUMN.
void check_name(std::string_view name, const std::string& file, std::size_t line,
                std::size_t column, std::string_view kind = "variable name");

// A field or name of the input as messages show it: in double quotes, at
// most 40 characters (longer ones end in "..." and give their length in
// bytes), with control characters, quotes, backslashes and bytes that are
// not UTF-8 escaped (\t, \n, \r, \", \\, \xNN, \u0085), so that a NUL, a
// newline or a terminal escape in the input cannot cut, split or act on the
// message.
std::string shown(std::string_view text);

// At most `limit` names, each as shown() shows it, joined by ", ", with
// ", ... (K more)" when some are left out.
std::string list_names(const std::vector<std::string>& names, std::size_t limit = 10);

// A whole message (which may hold paths as they were given) made safe for a
// terminal: control characters and bytes that are not UTF-8 become the
// visible escapes of shown(); everything else, backslashes included, stays.
std::string printable(std::string_view message);

// Text from the command line (arguments, paths) as the run record and the
// page hold it: UTF-8 text stays as it is, but each byte that is not part of
// valid UTF-8 or belongs to a control character (U+0000-U+001F,
// U+007F-U+009F) becomes the four characters \xNN (lower-case hex), and a
// backslash is doubled when what follows would otherwise read as an escape
// (a backslash, x and two hex digits, or a byte written as \xNN). The
// escape is visible and lossless: reading "\\" as a backslash, "\xNN" as
// that byte and any other backslash as itself gives back the bytes.
std::string recorded_text(std::string_view text);

// At most `limit` characters of UTF-8 text, cut between characters and
// ending in "…" (U+2026) when cut.
std::string cut_text(std::string_view text, std::size_t limit);

}  // namespace velk::cli
