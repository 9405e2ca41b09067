// The bytes and lines of an input: a file or standard input, read with read()
// (never mapped, so a file truncated by another process is reported, not a
// crash), gzip streams decompressed on the fly.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "names.h"  // shown(), how messages quote fields and names

namespace velk::cli {

// The raw bytes of a file ("-" is standard input), read in pieces. A regular
// file that changes size or modification time while it is read is an
// InputError "FILE changed while it was read".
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

 private:
  std::size_t read_fd(char* buffer, std::size_t capacity);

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
};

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

// A problem in the byte stream itself (truncated or corrupt compressed data);
// the line reader adds the line where it happened.
class StreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Walks the lines of a text input, numbering them from 1. Line ends are "\n"
// or "\r\n"; lines holding only spaces and tabs are passed over; a UTF-8
// byte-order mark at the start is not part of the first line.
class LineReader {
 public:
  explicit LineReader(const std::string& path);
  explicit LineReader(std::unique_ptr<RawInput> raw);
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

  TextInput input_;
  std::string buffer_;
  std::size_t begin_ = 0;  // start of the unread text in buffer_
  std::size_t end_ = 0;    // end of the text in buffer_
  std::size_t number_ = 0;
  bool at_end_ = false;
  bool started_ = false;
};

}  // namespace velk::cli
