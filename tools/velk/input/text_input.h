// The bytes and lines of an input: a file or standard input, read with read()
// (never mapped, so a file truncated by another process is reported, not a
// crash), gzip streams decompressed on the fly.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "names.h"  // shown(), how messages quote fields and names
#include "run_record.h"

namespace velk::cli {

// The raw bytes of a file ("-" is standard input), read in pieces. A regular
// file that changes size or modification time while it is read is an
// InputError "FILE changed while it was read". Any other file (a pipe, a
// terminal, a character device, /dev/stdin) is read once, as standard input
// is. The bytes are hashed as they are read: an input read to its end is
// noted, with its size and SHA-256, among the inputs read (take_inputs_read).
class RawInput {
 public:
  explicit RawInput(const std::string& path);
  ~RawInput();
  RawInput(const RawInput&) = delete;
  RawInput& operator=(const RawInput&) = delete;

  // The first up to `count` bytes, without consuming them.
  std::string_view peek(std::size_t count);
  // Reads up to `capacity` bytes; 0 only at the end of the input.
  std::size_t read(char* buffer, std::size_t capacity);
  // The name used in messages: the path, or "standard input".
  const std::string& name() const noexcept { return name_; }
  // Size of a regular file at opening, 0 for a pipe or a terminal.
  std::size_t file_size() const noexcept { return file_size_; }
  // The last four bytes of a regular file as a little-endian number (a gzip
  // stream's size mod 2^32), or 0.
  std::size_t trailer_number() const noexcept;
  // True for a regular file (one that can be looked at again).
  bool regular() const noexcept { return regular_; }
  // Throws "FILE changed while it was read" when a regular file's size or
  // modification time differ from those at opening (for inputs that another
  // library reads from the path, such as HDF5).
  void check_unchanged() const;

 private:
  std::size_t read_fd(char* buffer, std::size_t capacity);

  std::string path_;  // as given ("-" for standard input)
  std::string name_;
  int fd_ = -1;
  bool owns_fd_ = false;
  bool regular_ = false;
  std::size_t file_size_ = 0;
  std::size_t start_ = 0;     // offset of the descriptor when opened
  std::size_t consumed_ = 0;  // bytes read from the descriptor
  long long mtime_sec_ = 0;
  long long mtime_nsec_ = 0;
  std::string pending_;  // peeked bytes not yet handed out
  struct Digest;
  std::unique_ptr<Digest> digest_;  // of the bytes read so far
};

// The inputs read to their end since the last call, in the order their ends
// were reached, each with the size and SHA-256 of the bytes read (the
// compressed bytes of a gzip file, the stream of standard input): what the
// run record describes, whatever happens to the files afterwards.
std::vector<InputFacts> take_inputs_read();

// Whether inputs are hashed as they are read (on unless a run makes no record:
// the hash costs about 0.5 s per GB, and an .h5ad file one more pass).
void hash_inputs(bool on) noexcept;
bool inputs_hashed() noexcept;

// The text of an input: its bytes, or the bytes a gzip stream (recognised by
// its first two bytes, 1f 8b, whatever the name) decompresses to, one piece at
// a time; concatenated gzip members are read one after another.
class TextInput {
 public:
  explicit TextInput(std::unique_ptr<RawInput> raw);
  ~TextInput();
  TextInput(const TextInput&) = delete;
  TextInput& operator=(const TextInput&) = delete;

  // Reads up to `capacity` bytes of text; 0 only at its end. A truncated or
  // corrupt gzip stream throws StreamError.
  std::size_t read(char* buffer, std::size_t capacity);
  const std::string& name() const noexcept { return raw_->name(); }
  bool compressed() const noexcept { return inflater_ != nullptr; }
  // Expected size of the text when known (a regular file, or the size a
  // gzip file's trailer gives when it is not below the compressed size, as
  // it is for a single member under 4 GB), else 0. Only a hint for reserving.
  std::size_t size_hint() const noexcept;

 private:
  struct Inflater;
  std::unique_ptr<RawInput> raw_;
  std::unique_ptr<Inflater> inflater_;
};

// A problem in the byte stream itself (truncated or corrupt compressed data),
// found after `produced` bytes of text were put in the caller's buffer by the
// read that throws; the line reader adds the line the text had reached.
class StreamError : public std::runtime_error {
 public:
  explicit StreamError(const std::string& what, std::size_t produced = 0)
      : std::runtime_error(what), produced_(produced) {}
  std::size_t produced() const noexcept { return produced_; }

 private:
  std::size_t produced_;
};

// Walks the lines of a text input, numbering them from 1. Line ends are "\n"
// or "\r\n"; lines holding only spaces and tabs are passed over; a UTF-8
// byte-order mark at the start is not part of the first line.
// A line is at most kMaxFirstLine bytes until limit_line_length() says
// otherwise, and a line that holds a NUL byte and grows past kBinaryLine
// bytes without ending is binary data: both stop the read with the file and
// line (so /dev/zero or a gzip bomb cannot fill the memory).
class LineReader {
 public:
  static constexpr std::size_t kMaxFirstLine = std::size_t{256} << 20;
  static constexpr std::size_t kBinaryLine = std::size_t{64} << 10;

  explicit LineReader(const std::string& path);
  explicit LineReader(std::unique_ptr<RawInput> raw);
  // Lines from here on are at most `bytes` long; `why` ends the message of
  // a longer one ("the most a line of a table of 3 fields may need").
  void limit_line_length(std::size_t bytes, std::string why);
  // The next non-blank line, valid until the next call; false at the end.
  bool next(std::string_view& line);
  // The first line (blank or not) without consuming it, at most `limit` bytes.
  std::string_view peek_first_line(std::size_t limit);
  std::size_t number() const noexcept { return number_; }
  const std::string& name() const noexcept { return input_.name(); }
  std::size_t size_hint() const noexcept { return input_.size_hint(); }

 private:
  bool fill();  // reads more text into the buffer; false at the end
  std::size_t read_more();
  [[noreturn]] void refuse_line(std::size_t searched, bool binary) const;

  TextInput input_;
  std::string buffer_;
  std::size_t begin_ = 0;  // start of the unread text in buffer_
  std::size_t end_ = 0;    // end of the text in buffer_
  std::size_t number_ = 0;
  bool at_end_ = false;
  bool started_ = false;
  std::size_t limit_ = kMaxFirstLine;
  std::string limit_why_ = "the most any line may be";
};

}  // namespace velk::cli
