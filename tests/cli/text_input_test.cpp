// The tool's byte and line readers on their own: a file that changes while it
// is read, lines longer than the read buffer, gzip members split anywhere.
#include "text_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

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

std::string gzip_of(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size())) + 64;
  std::string out(size, '\0');
  z_stream z{};
  // 15 + 16: a gzip wrapper.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(size);
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The lines of `text` that lie before byte `bytes`, the last counted when it
// is begun: the line a stream broken there has reached.
std::size_t line_reached(const std::string& text, std::size_t bytes) {
  const std::string head = text.substr(0, bytes);
  const auto ends = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  return ends + (!head.empty() && head.back() != '\n' ? 1 : 0);
}

TEST(LineReader, BrokenStreamsAndEndlessLinesStopAtTheLineReached) {
  TempDir dir;
  std::string text;
  for (int i = 1; i <= 40000; ++i) text += "line " + std::to_string(i) + "\tof the text\n";
  const std::string gz = gzip_of(text);
  // A CRC error: every byte of text arrives, the check after it fails.
  std::string crc = gz;
  crc[crc.size() - 8] = static_cast<char>(crc[crc.size() - 8] ^ 1);
  // Cut in the middle: zlib's own reader says how much text comes out first.
  const std::string cut = gz.substr(0, gz.size() / 2);
  write_text(dir.file("cut.gz"), cut);
  std::size_t cut_text = 0;
  {
    gzFile f = gzopen(dir.file("cut.gz").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[65536];
    int got = 0;
    while ((got = gzread(f, buf, sizeof buf)) > 0) cut_text += static_cast<std::size_t>(got);
    gzclose(f);
  }
  ASSERT_GT(cut_text, 0u);
  ASSERT_LT(cut_text, text.size());
  struct Row {
    const char* name;
    std::string bytes;
    std::size_t limit;  // 0: the reader's own
    std::string message;
  };
  const std::vector<Row> rows = {
      {"cut short", cut, 0,
       std::string(":")
           .append(std::to_string(line_reached(text, cut_text)))
           .append(": the compressed data ends early (truncated gzip stream)")},
      {"CRC error after the last line", crc, 0, ":40000: corrupt gzip data (incorrect data check)"},
      {"zero padding, then a byte", gz + std::string(700, '\0') + "x", 0,
       ":40000: bytes other than zero padding after the end of the gzip data"},
      {"a line past the limit", gzip_of("ab\n" + std::string(5000, 'x') + "\n"), 4096,
       ":2: the line is longer than 4096 bytes, the limit's reason"},
      {"an endless line of NUL bytes", gzip_of(std::string(3 << 20, '\0')), 0,
       ":1: a NUL byte in a line of more than "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_text(dir.file("in.gz"), row.bytes);
    LineReader lines(dir.file("in.gz"));
    if (row.limit > 0) lines.limit_line_length(row.limit, "the limit's reason");
    std::string_view line;
    try {
      while (lines.next(line)) {
      }
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, dir.file("in.gz").size() + row.message.size()),
                dir.file("in.gz") + row.message);
    }
  }
  // Zero padding alone is accepted, as gzip accepts it.
  write_text(dir.file("pad.gz"), gz + std::string(700, '\0'));
  EXPECT_EQ(all_lines(dir.file("pad.gz")).size(), 40000u);
}

// The inputs read are noted with the size and SHA-256 of their bytes as read
// (the FIPS 180-2 example "abc"; a gzip file by its compressed bytes).
TEST(RawInput, InputsReadAreNotedWithTheSha256OfTheirBytes) {
  TempDir dir;
  write_text(dir.file("abc"), "abc");
  const std::string gz = gzip_of("x\n");
  write_text(dir.file("x.gz"), gz);
  velk::cli::take_inputs_read();
  EXPECT_EQ(all_lines(dir.file("abc")), std::vector<std::string>{"abc"});
  all_lines(dir.file("x.gz"));
  const std::vector<velk::cli::InputFacts> read = velk::cli::take_inputs_read();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].path, dir.file("abc"));
  EXPECT_EQ(read[0].size, 3u);
  EXPECT_EQ(read[0].sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(read[1].size, gz.size());
  EXPECT_TRUE(velk::cli::take_inputs_read().empty());
}

TEST(Shown, CutsLongTextAndEscapesControlBytes) {
  using velk::cli::shown;
  EXPECT_EQ(shown("abc"), "\"abc\"");
  EXPECT_EQ(shown(std::string_view("a\0b\t\r\n\"\\\x7f", 9)), "\"a\\x00b\\t\\r\\n\\\"\\\\\\x7f\"");
  // (Expected texts built with append: GCC 12 warns wrongly on "..." + string.)
  EXPECT_EQ(shown(std::string(41, 'y')),
            std::string("\"").append(40, 'y').append("\"... (41 bytes)"));
  // Cut at 40 characters, not bytes: 39 letters, a two-byte letter, then one more.
  EXPECT_EQ(shown(std::string(39, 'y') + "\xC3\xA9z"),
            std::string("\"").append(39, 'y').append("\xC3\xA9\"... (42 bytes)"));
}

}  // namespace
}  // namespace velk::test
