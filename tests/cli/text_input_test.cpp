// The tool's byte and line readers on their own: a file that changes while it
// is read, lines longer than the read buffer, gzip members split anywhere.
#include "text_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <string_view>

#include "cli/run_tool.h"
#include "errors.h"

namespace velk::test {
namespace {

using velk::cli::InputError;
using velk::cli::LineReader;
using velk::cli::RawInput;

std::string drain(RawInput& raw) {
  std::string out;
  char buf[4096];
  while (const std::size_t got = raw.read(buf, sizeof buf)) out.append(buf, got);
  return out;
}

TEST(RawInput, AFileTruncatedOrRewrittenWhileItIsReadIsReported) {
  TempDir dir;
  const std::string path = dir.file("in.tsv");
  for (const char* change : {"truncated", "grown", "rewritten"}) {
    SCOPED_TRACE(change);
    write_text(path, std::string(100000, 'a'));
    RawInput raw(path);
    char buf[1000];
    ASSERT_EQ(raw.read(buf, sizeof buf), sizeof buf);
    const std::string c = change;
    if (c == "truncated") {
      ASSERT_EQ(::truncate(path.c_str(), 5000), 0);
    } else if (c == "grown") {
      write_text(path, std::string(200000, 'b'));
    } else {
      // Same size, new contents and a new modification time.
      struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
      write_text(path, std::string(100000, 'c'));
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    try {
      drain(raw);
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()), path + " changed while it was read");
    }
  }
  write_text(path, "unchanged");
  RawInput raw(path);
  EXPECT_EQ(raw.peek(3), "unc");
  EXPECT_EQ(drain(raw), "unchanged");
}

std::vector<std::string> all_lines(const std::string& path) {
  LineReader lines(path);
  std::vector<std::string> out;
  std::string_view line;
  while (lines.next(line)) out.emplace_back(line);
  return out;
}

TEST(LineReader, LongLinesCrlfBlankLinesAndGzipGiveTheSameLines) {
  TempDir dir;
  // A line three times the read buffer, CRLF ends, blank lines, a final line
  // without its end, after a byte-order mark.
  const std::string long_line(3 << 20, 'x');
  const std::string text =
      "\xEF\xBB\xBF"
      "first\r\n\n  \t\n" +
      long_line + "\nlast";
  write_text(dir.file("a.txt"), text);
  gzFile f = gzopen(dir.file("a.txt.gz").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
  gzclose(f);
  const std::vector<std::string> expected = {"first", long_line, "last"};
  EXPECT_EQ(all_lines(dir.file("a.txt")), expected);
  EXPECT_EQ(all_lines(dir.file("a.txt.gz")), expected);
  LineReader numbered(dir.file("a.txt.gz"));
  std::string_view line;
  ASSERT_TRUE(numbered.next(line));
  ASSERT_TRUE(numbered.next(line));
  EXPECT_EQ(numbered.number(), 4u);  // blank lines count
}

TEST(Shown, CutsLongTextAndEscapesControlBytes) {
  using velk::cli::shown;
  EXPECT_EQ(shown("abc"), "\"abc\"");
  EXPECT_EQ(shown(std::string_view("a\0b\t\r\n\"\\\x7f", 9)), "\"a\\x00b\\t\\r\\n\\\"\\\\\\x7f\"");
  EXPECT_EQ(shown(std::string(41, 'y')), "\"" + std::string(40, 'y') + "\"... (41 bytes)");
  // Cut at 40 characters, not bytes: 39 letters, a two-byte letter, then one more.
  EXPECT_EQ(shown(std::string(39, 'y') + "\xC3\xA9z"),
            "\"" + std::string(39, 'y') + "\xC3\xA9\"... (42 bytes)");
}

}  // namespace
}  // namespace velk::test
