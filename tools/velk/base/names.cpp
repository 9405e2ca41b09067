/*
 * Decodes text one UTF-8 character at a time and builds on that both the check of names and the
 * escaped forms of text. utf8_sequence is the base: it gives a length, or 0 for bad bytes, and the
 * escaping loops then step by one byte, so they always move on. shown and printable share
 * append_visible, while recorded_text writes escapes of its own that can be undone. name_problem
 * words its refusals with shown, and check_name throws them with their location.
 */
#include "names.h"

#include "errors.h"

namespace velk::cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex_byte(std::string& out, unsigned char c) {
  out += "\\x";
  // The high four bits come first: 0x1B gives \x1b. The byte must be unsigned, or a negative value
  // would index outside kHex.
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

void append_code_point(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }
bool is_xml_nonchar(char32_t cp) { return cp == 0xFFFE || cp == 0xFFFF; }

// Appends text[pos] (one character or one byte that is not UTF-8) with the
// visible escapes of messages; `quoted` also escapes '"' and '\'. Returns
// the number of bytes used.
std::size_t append_visible(std::string& out, std::string_view text, std::size_t pos, bool quoted) {
  char32_t cp = 0;
  const std::size_t length = utf8_sequence(text, pos, cp);
  if (length == 0) {
    append_hex_byte(out, static_cast<unsigned char>(text[pos]));
    return 1;
  }
  switch (cp) {
    case '\t':
      out += "\\t";
      return 1;
    case '\n':
      out += "\\n";
      return 1;
    case '\r':
      out += "\\r";
      return 1;
    case '"':
    case '\\':
      if (quoted) out += '\\';
      out += static_cast<char>(cp);
      return 1;
    default:
      break;
  }
  if (cp < 0x80 && is_control(cp)) {
    append_hex_byte(out, static_cast<unsigned char>(cp));
  } else if (is_control(cp) || is_xml_nonchar(cp)) {
    append_code_point(out, cp);
  } else {
    out.append(text.substr(pos, length));
  }
  return length;
}

// Bytes of the character (or byte that is not UTF-8) at text[pos].
std::size_t character_length(std::string_view text, std::size_t pos) {
  char32_t cp = 0;
  const std::size_t length = utf8_sequence(text, pos, cp);
  return length == 0 ? 1 : length;
}

// The byte offset after the first `limit` characters of text.
std::size_t prefix_bytes(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  // A byte that is not UTF-8 counts as one character, and the offset never falls inside a valid
  // sequence.
  for (std::size_t k = 0; k < limit && pos < text.size(); ++k) {
    pos += character_length(text, pos);
  }
  return pos;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether recorded_text writes the character at text[pos] as \xNN escapes:
// a byte that is not UTF-8, or a control character.
bool is_escaped(std::string_view text, std::size_t pos) {
  char32_t cp = 0;
  return utf8_sequence(text, pos, cp) == 0 || is_control(cp);
}

}  // namespace

std::size_t utf8_sequence(std::string_view text, std::size_t pos, char32_t& code_point) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[pos + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t smallest = 0;  // below it the form is overlong
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1Fu;
    smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0Fu;
    smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07u;
    smallest = 0x10000;
  } else {
    return 0;  // a continuation byte, the lead bytes C0 and C1 (always overlong) or F5-FF
  }
  // Must come before the continuation bytes are read, or a sequence cut short by the end of the
  // text would be read past it. The subtraction cannot wrap because callers pass pos <
  // text.size().
  if (text.size() - pos < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(k) & 0x3Fu);
  }
  // E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 gives the surrogate U+D800; F4
  // 90 80 80 gives 0x110000. On failure code_point keeps the caller's value.
  if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  code_point = cp;
  return length;
}

std::string name_problem(std::string_view name, std::string_view kind) {
  const std::string what(kind);
  if (name.empty()) return "empty " + what;
  // Checked first, with the outputs they would break.
  static constexpr std::pair<char, const char*> kRefused[] = {
      {'\t', "a tab"}, {'\r', "a carriage return"}, {'\n', "a line feed"}, {'\0', "a NUL byte"}};
  // A name that holds both a tab and a bad byte is reported for the tab, since this loop runs
  // before the UTF-8 check.
  for (const auto& [c, holds] : kRefused) {
    if (name.find(c) != std::string_view::npos) {
      return what + " " + shown(name) + " holds " + holds +
             " (names go into tab-separated outputs)";
    }
  }
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t cp = 0;
    const std::size_t length = utf8_sequence(name, pos, cp);
    if (length == 0) {
      return what + " " + shown(name) + " is not UTF-8 text (byte " + std::to_string(pos + 1) +
             "); names must be UTF-8: a Latin-1 file converts with iconv -f latin1 -t utf-8";
    }
    if (is_control(cp) || is_xml_nonchar(cp)) {
      std::string code;
      append_code_point(code, cp);
      code.replace(0, 2, "U+");
      for (char& c : code) c = c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
      return what + " " + shown(name) + " holds " +
             (is_control(cp) ? "the control character " + code +
                                   " (names go into GraphML, HTML and messages on a terminal)"
                             : code + ", which XML cannot hold (names go into GraphML)");
    }
    pos += length;
  }
  return "";
}

void check_name(std::string_view name, const std::string& file, std::size_t line,
                std::size_t column, std::string_view kind) {
  const std::string problem = name_problem(name, kind);
  if (!problem.empty()) throw InputError(located(file, line, column, problem));
}

std::string shown(std::string_view text) {
  constexpr std::size_t kShown = 40;  // characters
  const std::size_t cut = prefix_bytes(text, kShown);
  std::string out = "\"";
  // append_visible steps by the same lengths as prefix_bytes, so pos lands exactly on cut.
  for (std::size_t pos = 0; pos < cut;) pos += append_visible(out, text, pos, true);
  out += '"';
  if (cut < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string list_names(const std::vector<std::string>& names, std::size_t limit) {
  std::string out;
  for (std::size_t k = 0; k < names.size() && k < limit; ++k) {
    if (k > 0) out += ", ";
    out += shown(names[k]);
  }
  if (names.size() > limit) out += ", ... (" + std::to_string(names.size() - limit) + " more)";
  return out;
}

std::string printable(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t pos = 0; pos < message.size();) {
    pos += append_visible(out, message, pos, false);
  }
  return out;
}

std::string recorded_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    const std::size_t length = utf8_sequence(text, pos, cp);
    if (is_escaped(text, pos)) {
      for (const std::size_t end = pos + (length == 0 ? 1 : length); pos < end; ++pos) {
        append_hex_byte(out, static_cast<unsigned char>(text[pos]));
      }
      continue;
    }
    if (cp == '\\') {
      const std::size_t next = pos + 1;
      // The four characters \x41 in the input become \\x41, or they would read back as the letter
      // A. In C:\temp the backslash stays single, as it does at the end of the text. A backslash
      // before a tab is doubled too, because the tab itself is written as \x09.
      const bool starts_escape =
          next < text.size() && (text[next] == '\\' || is_escaped(text, next) ||
                                 (text[next] == 'x' && next + 2 < text.size() &&
                                  is_hex_digit(text[next + 1]) && is_hex_digit(text[next + 2])));
      out += starts_escape ? "\\\\" : "\\";
    } else {
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

std::string cut_text(std::string_view text, std::size_t limit) {
  const std::size_t cut = prefix_bytes(text, limit);
  std::string out(text.substr(0, cut));
  if (cut < text.size()) out += "\u2026";
  return out;
}

}  // namespace velk::cli
