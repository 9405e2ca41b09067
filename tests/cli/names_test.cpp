// Names in the tool's outputs and messages: the rule a name must follow (UTF-8
// text that XML, HTML, JSON and a terminal can hold), the escapes that show
// names and command-line text, and the tool refusing a bad name at its place
// in every kind of input. How accepted names read back from GraphML, the page
// and the run record is checked by read_back_names.py.
#include "names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cli/run_tool.h"

namespace velk::test {
namespace {

using cli::cut_text;
using cli::printable;
using cli::recorded_text;
using cli::utf8_sequence;

// The reference encoder: any value below 2^21 in the shortest form of its
// length class, surrogates and values above U+10FFFF included, so that the
// decoder must refuse them on its own.
std::string encode(char32_t cp, std::size_t length) {
  std::string s;
  if (length == 1) {
    // `length` must be at least shortest_length(cp), or high bits would spill into the lead byte's
    // prefix. U+00E9 gives C3 A9 in two bytes and the overlong E0 83 A9 in three.
    s += static_cast<char>(cp);
  } else if (length == 2) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (length == 3) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

std::size_t shortest_length(char32_t cp) {
  // One to four bytes carry 7, 11, 16 and 21 bits, which sets the limits: 0x7FF still fits in two
  // bytes and 0x800 needs three.
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// Every value up to 2^21 in every length that can hold it: only the shortest
// form of a scalar value (not a surrogate, at most U+10FFFF) is a sequence.
TEST(NamesUtf8, AcceptsExactlyTheShortestFormOfEveryScalarValue) {
  std::size_t wrong = 0;
  for (char32_t cp = 0; cp < (char32_t{1} << 21); ++cp) {
    const bool scalar = cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    // Lengths above the shortest give overlong forms: U+0041 is tried in one to four bytes and
    // only the single byte may pass.
    for (std::size_t length = shortest_length(cp); length <= 4; ++length) {
      const std::string bytes = encode(cp, length);
      // No value tried here equals this start value, so a decoder that returns a length without
      // setting `got` is caught.
      char32_t got = 0xFFFFFFFF;
      const std::size_t used = utf8_sequence(bytes, 0, got);
      const bool want = scalar && length == shortest_length(cp);
      // Refusing means returning 0; `got` is then not looked at.
      if (want ? (used != length || got != cp) : used != 0) {
        // The loop covers about two million values, so only the first five failures are printed
        // while all of them are counted.
        if (++wrong <= 5)
          ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(cp) << " in " << length
                        << " bytes";
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
  // Cut short, continuation bytes alone, and lead bytes that start nothing.
  char32_t cp = 0;
  // C1 BF would be an overlong U+007F, and F5 would start a value above U+10FFFF. In the last
  // entry a lead byte is followed by one that does not continue it.
  for (const std::string_view bad : {"\xC3", "\xE2\x82", "\xF0\x9F\x98", "\x80", "\xBF", "\xC0",
                                     "\xC1\xBF", "\xF5\x80\x80\x80", "\xFF", "\xC3\x28"}) {
    EXPECT_EQ(utf8_sequence(bad, 0, cp), 0u) << bad.size();
  }
}

// The reader the README gives for the record's escape.
std::string read_recorded(std::string_view s) {
  std::string out;
  for (std::size_t k = 0; k < s.size(); ++k) {
    // The second backslash is skipped as well, so that it cannot start an escape of its own: a
    // doubled backslash followed by x41 reads back as the four characters \x41 and not as a
    // backslash and an A.
    if (s[k] == '\\' && k + 1 < s.size() && s[k + 1] == '\\') {
      out += '\\';
      ++k;
    } else if (s[k] == '\\' && k + 3 < s.size() && s[k + 1] == 'x' &&
               std::isxdigit(static_cast<unsigned char>(s[k + 2])) &&
               std::isxdigit(static_cast<unsigned char>(s[k + 3]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(k + 2, 2)), nullptr, 16));
      // Together with the loop's own step this passes the four characters of the escape.
      k += 3;
    } else {
      // A backslash that starts neither form stands for itself, as in C:\data or in \x4 with its
      // single digit.
      out += s[k];
    }
  }
  return out;
}

// Covers the controls below U+0020, DEL and U+0080 to U+009F. A newline counts too, so a caller
// with several lines has to take the newlines out first.
bool holds_control_or_invalid(std::string_view s) {
  for (std::size_t k = 0; k < s.size();) {
    char32_t cp = 0;
    const std::size_t length = utf8_sequence(s, k, cp);
    // An invalid byte returns here with length 0; going on would leave `k` where it is and the
    // loop would never end.
    if (length == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    k += length;
  }
  return false;
}

TEST(NamesRecordedText, IsVisibleAndReadsBackToEveryByteString) {
  // Strings drawn from the pieces that could confuse the escape.
  const std::vector<std::string> pieces = {"\\",           "x",
                                           "x4",           "x4f",
                                           "xg0",          "a",
                                           "\xFF",         "\xC3",
                                           "\xC3\xA9",     "\x1B",
                                           "\xC2\x9B",     "\x7F",
                                           "\xED\xA0\x80", "\xF0\x9F\x98\x80",
                                           "\n",           "0",
                                           "\\\\",         "\xE2\x80\xA6"};
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    // Zero to six pieces, so the empty string is among the cases. Neighbouring pieces can combine,
    // such as a backslash and x4f, which then look like an escape.
    const auto count = random() % 7;
    for (unsigned k = 0; k < count; ++k) s += pieces[random() % pieces.size()];
    const std::string escaped = recorded_text(s);
    ASSERT_EQ(read_recorded(escaped), s) << escaped;
    ASSERT_FALSE(holds_control_or_invalid(escaped)) << escaped;
  }
  // Ordinary text, Windows paths and UTF-8 names stay as they are.
  for (const char* same : {"in.tsv", "C:\\data\\run 1\\t.tsv", "caf\xC3\xA9", "a\\", "\\x4"}) {
    // A backslash is doubled only where the reader would take it for the start of an escape; \x4
    // has one hex digit and a final backslash has nothing after it, so both stay.
    EXPECT_EQ(recorded_text(same), same);
  }
  EXPECT_EQ(recorded_text("b\xE9.tsv"), "b\\xe9.tsv");
  EXPECT_EQ(recorded_text("a\\x41"), "a\\\\x41");
  // The backslash is doubled because the escape for the bad byte follows it. Left single, a\\xff
  // would read back as a backslash and the letters xff.
  EXPECT_EQ(recorded_text("a\\\xFF"), "a\\\\\\xff");
  EXPECT_EQ(recorded_text("\x1B[2J"), "\\x1b[2J");
}

TEST(NamesMessages, ShowControlsAndBytesThatAreNotUtf8Visibly) {
  struct Row {
    std::string_view in;
    std::string shown;      // cli::shown
    std::string printable;  // cli::printable
  };
  const Row rows[] = {
      {"\x1B]0;title\x07", "\"\\x1b]0;title\\x07\"", "\\x1b]0;title\\x07"},
      {"a\xC2\x9B"
       "2J",
       "\"a\\u009b2J\"", "a\\u009b2J"},
      {"caf\xE9", "\"caf\\xe9\"", "caf\\xe9"},
      {"\xEF\xBF\xBE", "\"\\ufffe\"", "\\ufffe"},
      {"say \"hi\" \\", "\"say \\\"hi\\\" \\\\\"", "say \"hi\" \\"},
      {"\xF0\x9F\x98\x80 e\xCC\x81", "\"\xF0\x9F\x98\x80 e\xCC\x81\"",
       "\xF0\x9F\x98\x80 e\xCC\x81"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(cli::shown(row.in), row.shown);
    EXPECT_EQ(printable(row.in), row.printable);
  }
  // 40 characters of a long name, four bytes each here.
  std::string emoji;
  for (int k = 0; k < 100; ++k) emoji += "\xF0\x9F\x98\x80";
  std::string want = "\"";
  // 160 bytes are the 40 characters of four bytes each; the size in the message is that of the
  // whole name, 100 times 4.
  want.append(emoji, 0, 160);
  want += "\"... (400 bytes)";
  EXPECT_EQ(cli::shown(emoji), want);
  EXPECT_EQ(cli::list_names({"a", "b\x1B", "c"}, 2), "\"a\", \"b\\x1b\", ... (1 more)");
}

TEST(NamesPage, CutTextEndsInAnEllipsisBetweenCharacters) {
  EXPECT_EQ(cut_text("abc", 3), "abc");
  EXPECT_EQ(cut_text("abcd", 3), "abc\xE2\x80\xA6");
  // The limit counts characters and not bytes: two of the three two-byte letters stay whole.
  EXPECT_EQ(cut_text("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9\xE2\x80\xA6");
  // The ellipsis marks text that was cut, so an empty text gets none even at limit 0.
  EXPECT_EQ(cut_text("", 0), "");
}

// --- The tool on inputs with a bad name. ---

const std::string kVelk = VELK_TOOL_PATH;

// The search goes on from the start of the inserted path, so the directory's own path must not
// contain the placeholder, or the loop would not end.
std::string in_dir(std::string s, const TempDir& dir) {
  for (std::size_t p = s.find("@D/"); p != std::string::npos; p = s.find("@D/", p)) {
    s.replace(p, 3, dir.file(""));
  }
  return s;
}

std::size_t count_lines(const std::string& s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

// A table whose first variable is named `name`.
std::string table_named(const std::string& name) {
  return "g\ta\tb\tc\td\n" + name + "\t1\t2\t3\t5\ny\t2\t1\t5\t0\nz\t0\t4\t1\t3\n";
}

struct NameCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // written in a fresh directory
  std::vector<std::string> args;                           // "@D/" is the directory
  std::vector<std::string> message;                        // parts of stderr, in order
};

const char* const kIconvHint =
    "names must be UTF-8: a Latin-1 file converts with iconv -f latin1 -t utf-8";

TEST(VelkNames, BadNamesStopWithTheirPlaceAndWriteNothing) {
  // Three features, four barcodes and six entries agree with the size line, so the name is the
  // only thing wrong with the 10x input.
  const std::string mtx =
      "%%MatrixMarket matrix coordinate integer general\n3 4 6\n1 1 1\n2 1 3\n3 2 2\n1 3 4\n"
      "2 4 1\n3 4 5\n";
  const std::string barcodes = "c1\nc2\nc3\nc4\n";
  // Places count from 1, and so do bytes within a name: the bad byte of caf\xE9 is byte 4. In a
  // header the place is the column, in a 10x feature file the second field, and in a regulator
  // list the comment line counts, which gives 3:1.
  const std::vector<NameCase> cases = {
      {"Latin-1 in a text table",
       {{"t.tsv", table_named("caf\xE9")}},
       {"@D/t.tsv"},
       {"@D/t.tsv:2:1: variable name \"caf\\xe9\" is not UTF-8 text (byte 4); ", kIconvHint}},
      {"an overlong form",
       {{"t.tsv", table_named("a\xC0\xAF")}},
       {"@D/t.tsv"},
       {"@D/t.tsv:2:1: variable name \"a\\xc0\\xaf\" is not UTF-8 text (byte 2)"}},
      {"an encoded surrogate",
       {{"t.tsv", table_named("a\xED\xA0\x80")}},
       {"@D/t.tsv"},
       {"@D/t.tsv:2:1: variable name \"a\\xed\\xa0\\x80\" is not UTF-8 text (byte 2)"}},
      {"beyond U+10FFFF",
       {{"t.tsv", table_named("a\xF4\x90\x80\x80")}},
       {"@D/t.tsv"},
       {"@D/t.tsv:2:1: variable name \"a\\xf4\\x90\\x80\\x80\" is not UTF-8 text (byte 2)"}},
      {"U+FFFE",
       {{"t.tsv", table_named("a\xEF\xBF\xBE")}},
       {"@D/t.tsv"},
       {"@D/t.tsv:2:1: variable name \"a\\ufffe\" holds U+FFFE, which XML cannot hold"}},
      {"U+FFFF, transposed: the name is in the header",
       {{"t.tsv", "o\tx\ty\xEF\xBF\xBF\tz\na\t1\t2\t3\nb\t2\t1\t5\nc\t0\t4\t1\n"}},
       {"@D/t.tsv", "--transpose"},
       {"@D/t.tsv:1:3: variable name \"y\\uffff\" holds U+FFFF, which XML cannot hold"}},
      {"a terminal escape",
       {{"t.tsv", table_named("x\x1B]0;title\x07")}},
       {"@D/t.tsv"},
       {"@D/t.tsv:2:1: variable name \"x\\x1b]0;title\\x07\" holds the control character "
        "U+001B"}},
      {"a C1 control",
       {{"t.tsv", table_named("x\xC2\x9B"
                              "2J")}},
       {"@D/t.tsv"},
       {"@D/t.tsv:2:1: variable name \"x\\u009b2J\" holds the control character U+009B"}},
      {"DEL",
       {{"t.tsv", table_named("x\x7F")}},
       {"@D/t.tsv"},
       {"@D/t.tsv:2:1: variable name \"x\\x7f\" holds the control character U+007F"}},
      {"a correlation matrix header",
       {{"c.tsv", "n\ta\tb\xFF\na\t1\t0.5\nb\xFF\t0.5\t1\n"}},
       {"@D/c.tsv", "--input-kind", "correlation"},
       {"@D/c.tsv:1:3: variable name \"b\\xff\" is not UTF-8 text (byte 2)"}},
      {"10x features",
       {{"10x/matrix.mtx", mtx},
        {"10x/features.tsv",
         "E1\tg1\tGene Expression\nE2\tg\xE9\tGene Expression\nE3\tg3\tGene "
         "Expression\n"},
        {"10x/barcodes.tsv", barcodes}},
       {"@D/10x"},
       {"@D/10x/features.tsv:2:2: variable name \"g\\xe9\" is not UTF-8 text (byte 2)"}},
      {"a regulator",
       {{"t.tsv", table_named("x")}, {"r.txt", "y\n# a comment\nz\xE9 # more\n"}},
       {"@D/t.tsv", "--regulators", "@D/r.txt"},
       {"@D/r.txt:3:1: regulator name \"z\\xe9\" is not UTF-8 text (byte 2)"}},
  };
  for (const NameCase& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    for (const auto& [file, text] : row.files) {
      std::filesystem::create_directories(std::filesystem::path(dir.file(file)).parent_path());
      write_text(dir.file(file), text);
    }
    // Taken after the inputs are written and before the run, so the comparison at the end shows up
    // any output file, even an empty or partial one.
    const auto before = dir.entries();
    std::vector<std::string> args = {"prune"};
    for (const auto& a : row.args) args.push_back(in_dir(a, dir));
    // All four outputs are asked for in every case, so a bad name must stop the run before any of
    // them is created.
    for (const char* output : {"--edges", "--graphml", "--html", "--report"}) {
      args.push_back(output);
      args.push_back(dir.file(std::string("out") + output));
    }
    const ToolResult run = run_tool(kVelk, args);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    std::size_t at = 0;
    for (const auto& part : row.message) {
      const std::size_t found = run.err.find(in_dir(part, dir), at);
      EXPECT_NE(found, std::string::npos) << in_dir(part, dir) << "\n" << run.err;
      // The next part is searched from the start of this one, which checks their order while
      // allowing other text in between.
      if (found != std::string::npos) at = found;
    }
    // The whole message must fit on one line, whatever bytes the name holds.
    EXPECT_EQ(count_lines(run.err), 1u) << run.err;
    EXPECT_EQ(dir.entries(), before);
  }
}

// Names and paths in warnings and errors: escaped, names cut at 40
// characters, never a raw control byte or a byte that is not UTF-8.
TEST(VelkNames, MessagesShowNamesAndPathsEscapedAndCut) {
  const std::string long_name(100, 'n');
  // The form that shown() gives: 40 characters in quotes, then the size of the full name in bytes.
  const std::string cut = "\"" + std::string(40, 'n') + "\"... (100 bytes)";
  struct MessageCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> message;
  };
  // Cases with exit code 0 are warnings that let the run finish; only the missing input fails. In
  // the regulator list the line with a comma is one name, so there are three names, of which only
  // x is a variable.
  const std::vector<MessageCase> cases = {
      {"a dropped variable's long name",
       {{"t.tsv", table_named("x") + long_name + "\t1\tNA\t2\t3\n"}},
       {"@D/t.tsv", "--drop-incomplete"},
       0,
       {"velk: warning: dropped 1 variable(s) with missing values: " + cut + "\n"}},
      {"a constant variable's long name",
       {{"t.tsv", table_named("x") + long_name + "\t1\t1\t1\t1\n"}},
       {"@D/t.tsv", "--drop-constant"},
       0,
       {"velk: warning: dropped 1 variable(s) with the same value in every observation: " + cut}},
      {"regulators that are not variables",
       {{"t.tsv", table_named("x")}, {"r.txt", "x\n" + long_name + "\nq, r\n"}},
       {"@D/t.tsv", "--regulators", "@D/r.txt"},
       0,
       {"velk: warning: 2 of 3 regulator(s) are not variables of the input: " + cut +
        ", \"q, r\"\n"}},
      {"a missing input with a terminal escape in its name",
       {},
       {"@D/x\x1B[2J\xFF.tsv"},
       1,
       {"@D/x\\x1b[2J\\xff.tsv"}},
      {"a 10x directory with a terminal escape in its name",
       {{"d\x1B]0;t\x07/matrix.mtx",
         "%%MatrixMarket matrix coordinate integer general\n3 4 3\n1 1 1\n2 2 3\n3 3 2\n"},
        {"d\x1B]0;t\x07/features.tsv", "E1\tg\tG\nE2\tg\tG\nE3\th\tG\n"},
        {"d\x1B]0;t\x07/barcodes.tsv", "c1\nc2\nc3\nc4\n"}},
       {"@D/d\x1B]0;t\x07"},
       0,
       {"velk: warning: @D/d\\x1b]0;t\\x07/features.tsv: 1 name(s) appear more than once",
        ": \"g\" (2 times)"}},
  };
  for (const MessageCase& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    for (const auto& [file, text] : row.files) {
      std::filesystem::create_directories(std::filesystem::path(dir.file(file)).parent_path());
      write_text(dir.file(file), text);
    }
    // The warnings are expected although --quiet is given, so that option must not silence them.
    std::vector<std::string> args = {"prune", "--quiet", "--edges", dir.file("e.tsv")};
    for (const auto& a : row.args) args.push_back(in_dir(a, dir));
    const ToolResult run = run_tool(kVelk, args);
    EXPECT_EQ(run.exit_code, row.exit_code) << run.err;
    std::size_t at = 0;
    for (const auto& part : row.message) {
      const std::size_t found = run.err.find(in_dir(part, dir), at);
      EXPECT_NE(found, std::string::npos) << in_dir(part, dir) << "\n" << run.err;
      if (found != std::string::npos) at = found;
    }
    std::string lines = run.err;
    // The newlines between messages are wanted but count as control characters in the check below,
    // so they are taken out first. Any other control byte stays and fails the test.
    std::erase(lines, '\n');
    EXPECT_FALSE(holds_control_or_invalid(lines)) << printable(run.err);
  }
}

// 300 names of 100 KB each: the page stays below the README's 3 MB, with
// the names cut and ending in an ellipsis.
TEST(VelkNames, PageStaysSmallWithLongNames) {
  TempDir dir;
  std::string text = "g\ta\tb\tc\td\te\tf\n";
  std::uint64_t state = 99;
  for (int v = 0; v < 300; ++v) {
    // The four digits in front make the names distinct, and they stay visible after the cut
    // because it keeps the start of a name.
    text += std::to_string(1000 + v) + std::string(100000, 'n');
    for (int o = 0; o < 6; ++o) {
      // A linear congruential generator from a fixed start, so each run builds the same table; the
      // unsigned product wraps by design.
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      text += '\t';
      // The high bits are used because the low bits of such a generator repeat after short
      // periods.
      text += std::to_string((state >> 33) % 10);
    }
    text += "\n";
  }
  write_text(dir.file("t.tsv"), text);
  const ToolResult run = run_tool(kVelk, {"prune", dir.file("t.tsv"), "--quiet", "--edges",
                                          dir.file("e.tsv"), "--html", dir.file("p.html")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string page = read_text(dir.file("p.html"));
  EXPECT_LT(page.size(), 3000000u);
  // Four digits and 36 letters make the 40 characters that are kept, with the ellipsis straight
  // after them.
  EXPECT_NE(page.find(std::string(36, 'n') + "\xE2\x80\xA6"), std::string::npos);
  // No run of 41 letters may occur anywhere in the page, so a full name hidden in its data would
  // be found as well.
  EXPECT_EQ(page.find(std::string(41, 'n')), std::string::npos);
}

}  // namespace
}  // namespace velk::test
