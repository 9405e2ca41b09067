#include "text_input.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "errors.h"

namespace velk::cli {
namespace {

// The inputs read to their end, for the run record. The tool reads its inputs
// on one thread, one after another; the lock only keeps the list whole.
std::mutex inputs_read_lock;
std::vector<InputFacts> inputs_read;
std::atomic<bool> hashing{true};

}  // namespace

void hash_inputs(bool on) noexcept { hashing = on; }
bool inputs_hashed() noexcept { return hashing; }

std::vector<InputFacts> take_inputs_read() {
  const std::lock_guard<std::mutex> hold(inputs_read_lock);
  std::vector<InputFacts> out;
  out.swap(inputs_read);
  return out;
}

struct RawInput::Digest {
  sha256_ctx ctx{};
  bool noted = false;  // the end was reached and the input noted
  Digest() { sha256_init(&ctx); }
  void add(const char* data, std::size_t count) {
    sha256_update(&ctx, count, reinterpret_cast<const std::uint8_t*>(data));
  }
  std::string hex() {
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t byte : digest) {
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
    return out;
  }
};

RawInput::RawInput(const std::string& path) : path_(path), digest_(std::make_unique<Digest>()) {
  if (path == "-") {
    name_ = "standard input";
    fd_ = STDIN_FILENO;
  } else {
    name_ = path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw InputError("cannot open " + path + ": " + std::strerror(errno));
    owns_fd_ = true;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    if (owns_fd_) ::close(fd_);
    throw InputError("cannot read " + name_ + ": " + std::strerror(err));
  }
  if (S_ISDIR(st.st_mode)) {
    if (owns_fd_) ::close(fd_);
    throw InputError("cannot read " + name_ + ": it is a directory");
  }
  regular_ = S_ISREG(st.st_mode);
  if (regular_) {
    // Standard input redirected from a file may start past its beginning.
    const off_t start = ::lseek(fd_, 0, SEEK_CUR);
    start_ = start > 0 ? static_cast<std::size_t>(start) : 0;
    file_size_ = static_cast<std::size_t>(st.st_size);
    mtime_sec_ = static_cast<long long>(st.st_mtim.tv_sec);
    mtime_nsec_ = static_cast<long long>(st.st_mtim.tv_nsec);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
}

RawInput::~RawInput() {
  if (owns_fd_) ::close(fd_);
}

std::size_t RawInput::read_fd(char* buffer, std::size_t capacity) {
  while (true) {
    const ssize_t got = ::read(fd_, buffer, capacity);
    if (got > 0) {
      consumed_ += static_cast<std::size_t>(got);
      if (hashing) digest_->add(buffer, static_cast<std::size_t>(got));
      return static_cast<std::size_t>(got);
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    throw InputError("cannot read " + name_ + ": " + std::strerror(errno));
  }
  // At the end of a regular file: the bytes read must be the file as it was
  // when it was opened. A file truncated, grown or rewritten meanwhile would
  // give a table that never existed.
  if (regular_) {
    struct stat st {};
    const bool same = ::fstat(fd_, &st) == 0 && start_ + consumed_ == file_size_ &&
                      static_cast<std::size_t>(st.st_size) == file_size_ &&
                      static_cast<long long>(st.st_mtim.tv_sec) == mtime_sec_ &&
                      static_cast<long long>(st.st_mtim.tv_nsec) == mtime_nsec_;
    if (!same) throw InputError(name_ + " changed while it was read");
  }
  if (!digest_->noted) {  // once, at the first end reached
    digest_->noted = true;
    InputFacts facts{path_, consumed_, hashing ? digest_->hex() : std::string(), {}};
    const std::lock_guard<std::mutex> hold(inputs_read_lock);
    inputs_read.push_back(std::move(facts));
  }
  return 0;
}

void RawInput::check_unchanged() const {
  if (!regular_) return;
  struct stat st {};
  const bool same = ::fstat(fd_, &st) == 0 && static_cast<std::size_t>(st.st_size) == file_size_ &&
                    static_cast<long long>(st.st_mtim.tv_sec) == mtime_sec_ &&
                    static_cast<long long>(st.st_mtim.tv_nsec) == mtime_nsec_;
  if (!same) throw InputError(name_ + " changed while it was read");
}

std::size_t RawInput::trailer_number() const noexcept {
  unsigned char tail[4];
  if (!regular_ || file_size_ < 4 ||
      ::pread(fd_, tail, 4, static_cast<off_t>(file_size_ - 4)) != 4) {
    return 0;
  }
  return static_cast<std::size_t>(tail[0]) | static_cast<std::size_t>(tail[1]) << 8 |
         static_cast<std::size_t>(tail[2]) << 16 | static_cast<std::size_t>(tail[3]) << 24;
}

std::string_view RawInput::peek(std::size_t count) {
  while (pending_.size() < count) {
    char piece[4096];
    const std::size_t got = read_fd(piece, std::min(sizeof piece, count - pending_.size()));
    if (got == 0) break;
    pending_.append(piece, got);
  }
  return std::string_view(pending_).substr(0, count);
}

std::size_t RawInput::read(char* buffer, std::size_t capacity) {
  if (!pending_.empty()) {
    const std::size_t n = std::min(capacity, pending_.size());
    std::memcpy(buffer, pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }
  return read_fd(buffer, capacity);
}

// zlib's inflate over the raw bytes, one gzip member after another.
struct TextInput::Inflater {
  static constexpr std::size_t kInputPiece = std::size_t{1} << 18;
  z_stream stream{};
  std::unique_ptr<char[]> input = std::make_unique<char[]>(kInputPiece);
  bool raw_end = false;
  bool member_open = true;  // inside a gzip member (its end not yet seen)
  bool padding = false;     // in the zero bytes after the last member

  Inflater() {
    // 15 + 16: a window of 2^15 bytes, gzip wrapper only.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&stream); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool refill(RawInput& raw) {
    if (raw_end) return false;
    const std::size_t got = raw.read(input.get(), kInputPiece);
    if (got == 0) {
      raw_end = true;
      return false;
    }
    stream.next_in = reinterpret_cast<Bytef*>(input.get());
    stream.avail_in = static_cast<uInt>(got);
    return true;
  }

  // The text inflated, up to `capacity` bytes. A broken stream throws
  // StreamError, which tells how much text the call inflated before the break.
  std::size_t read(RawInput& raw, char* buffer, std::size_t capacity) {
    try {
      return inflate_into(raw, buffer, capacity);
    } catch (const StreamError& e) {
      throw StreamError(
          e.what(), static_cast<std::size_t>(reinterpret_cast<char*>(stream.next_out) - buffer));
    }
  }

  std::size_t inflate_into(RawInput& raw, char* buffer, std::size_t capacity) {
    constexpr std::size_t kMaxOut = std::numeric_limits<uInt>::max();
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = static_cast<uInt>(std::min(capacity, kMaxOut));
    while (stream.avail_out > 0) {
      if (stream.avail_in == 0 && !refill(raw)) {
        if (member_open) {
          throw StreamError("the compressed data ends early (truncated gzip stream)");
        }
        break;
      }
      if (!member_open) {
        // Zero bytes after a member are padding (as tape and block devices
        // add; gzip ignores them too), and then nothing else may follow.
        if (padding || *stream.next_in == 0) {
          padding = true;
          while (stream.avail_in > 0 && *stream.next_in == 0) {
            ++stream.next_in;
            --stream.avail_in;
          }
          if (stream.avail_in > 0) {
            throw StreamError("bytes other than zero padding after the end of the gzip data");
          }
          continue;
        }
        // More bytes after a complete member: the next member of a
        // concatenated stream (as `cat a.gz b.gz` makes).
        if (inflateReset(&stream) != Z_OK) throw std::bad_alloc();
        member_open = true;
      }
      const int rc = inflate(&stream, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        member_open = false;
      } else if (rc == Z_MEM_ERROR) {
        throw std::bad_alloc();
      } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
        throw StreamError(std::string("corrupt gzip data (") +
                          (stream.msg != nullptr ? stream.msg : "invalid stream") + ")");
      }
      // Z_OK and Z_BUF_ERROR: more input or room needed; the loop provides it.
    }
    return static_cast<std::size_t>(reinterpret_cast<char*>(stream.next_out) - buffer);
  }
};

TextInput::TextInput(std::unique_ptr<RawInput> raw) : raw_(std::move(raw)) {
  const std::string_view magic = raw_->peek(2);
  if (magic == "\x1f\x8b") inflater_ = std::make_unique<Inflater>();
}

TextInput::~TextInput() = default;

std::size_t TextInput::size_hint() const noexcept {
  if (!compressed()) return raw_->file_size();
  const std::size_t stated = raw_->trailer_number();
  return stated >= raw_->file_size() ? stated : 0;
}

std::size_t TextInput::read(char* buffer, std::size_t capacity) {
  if (inflater_) return inflater_->read(*raw_, buffer, capacity);
  return raw_->read(buffer, capacity);
}

namespace {
constexpr std::size_t kFirstBuffer = std::size_t{1} << 20;
}

LineReader::LineReader(const std::string& path) : LineReader(std::make_unique<RawInput>(path)) {}

LineReader::LineReader(std::unique_ptr<RawInput> raw) : input_(std::move(raw)) {
  buffer_.resize(kFirstBuffer);
}

void LineReader::limit_line_length(std::size_t bytes, std::string why) {
  limit_ = bytes;
  limit_why_ = std::move(why);
}

std::size_t LineReader::read_more() {
  try {
    return input_.read(buffer_.data() + end_, buffer_.size() - end_);
  } catch (const StreamError& e) {
    // The line the stream breaks in: the lines handed out, those complete in
    // the buffer, and the one begun, if any (else the last one, whose end is
    // where the stream ends). None of the text read ahead is handed out: it
    // may be the damage itself.
    const char* text = buffer_.data() + begin_;
    const std::size_t count = end_ + e.produced() - begin_;
    const auto lines = static_cast<std::size_t>(std::count(text, text + count, '\n'));
    const bool begun = count > 0 && text[count - 1] != '\n';
    const std::size_t at = std::max<std::size_t>(number_ + lines + (begun ? 1 : 0), 1);
    throw InputError(input_.name() + ":" + std::to_string(at) + ": " + e.what());
  }
}

void LineReader::refuse_line(std::size_t searched, bool binary) const {
  const std::string line = std::to_string(number_ + 1);
  if (binary) {
    throw InputError(input_.name() + ":" + line + ": a NUL byte in a line of more than " +
                     std::to_string(searched) +
                     " bytes without a line end: this is binary data, not a text table");
  }
  throw InputError(input_.name() + ":" + line + ": the line is longer than " +
                   std::to_string(limit_) + " bytes, " + limit_why_);
}

bool LineReader::fill() {
  if (at_end_) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) {  // a line longer than the buffer
    try {
      // Doubled, but to no more than the longest line allowed needs (one
      // byte more tells a line too long).
      const std::size_t doubled = buffer_.size() * 2;
      buffer_.resize(std::max(buffer_.size() + 1, doubled >= limit_ ? limit_ + 1 : doubled));
    } catch (const std::bad_alloc&) {
      throw InputError(input_.name() + ":" + std::to_string(number_ + 1) +
                       ": out of memory for a line of more than " + std::to_string(end_) +
                       " bytes");
    }
  }
  const std::size_t got = read_more();
  if (got == 0) {
    at_end_ = true;
    return false;
  }
  end_ += got;
  if (!started_) {
    while (end_ < 3 && !at_end_) {
      const std::size_t more = read_more();
      if (more == 0) at_end_ = true;
      end_ += more;
    }
    if (std::string_view(buffer_.data(), std::min<std::size_t>(end_, 3)) == "\xEF\xBB\xBF") {
      begin_ = 3;
    }
    started_ = true;
  }
  return true;
}

std::string_view LineReader::peek_first_line(std::size_t limit) {
  while (!started_ || (end_ - begin_ < limit &&
                       std::memchr(buffer_.data() + begin_, '\n', end_ - begin_) == nullptr)) {
    if (!fill()) break;
  }
  std::string_view text(buffer_.data() + begin_, std::min(end_ - begin_, limit));
  return text.substr(0, text.find('\n'));
}

bool LineReader::next(std::string_view& line) {
  std::size_t searched = 0;  // bytes after begin_ known to hold no line end
  bool nul = false;          // a NUL byte among them
  while (true) {
    const char* from = buffer_.data() + begin_ + searched;
    const std::size_t count = end_ - begin_ - searched;
    const auto* nl = static_cast<const char*>(std::memchr(from, '\n', count));
    std::size_t stop = 0;
    if (nl != nullptr) {
      stop = static_cast<std::size_t>(nl - buffer_.data());
      if (stop - begin_ > limit_) refuse_line(stop - begin_, false);
    } else {
      nul = nul || std::memchr(from, '\0', count) != nullptr;
      searched = end_ - begin_;
      if (searched > limit_) refuse_line(searched, false);
      if (nul && searched > kBinaryLine) refuse_line(searched, true);
      if (fill()) continue;
      if (begin_ == end_) return false;
      stop = end_;  // the last line has no line end
    }
    line = std::string_view(buffer_.data() + begin_, stop - begin_);
    begin_ = stop == end_ ? stop : stop + 1;
    searched = 0;
    ++number_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) return true;
  }
}

}  // namespace velk::cli
