#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "errors.h"

namespace velk::cli {
namespace {

// Temporary files in progress, for the signal handler: each slot owns a
// malloc'd copy of a path, or null. unlink is async-signal-safe.
constexpr std::size_t kSlots = 16;
std::array<std::atomic<char*>, kSlots> g_temporaries{};

int register_temporary(const std::string& path) {
  char* copy = ::strdup(path.c_str());
  if (copy == nullptr) throw InputError("out of memory");
  for (std::size_t s = 0; s < kSlots; ++s) {
    char* expected = nullptr;
    if (g_temporaries[s].compare_exchange_strong(expected, copy)) return static_cast<int>(s);
  }
  std::free(copy);
  return -1;
}

void unregister_temporary(int slot) {
  if (slot < 0) return;
  std::free(g_temporaries[static_cast<std::size_t>(slot)].exchange(nullptr));
}

extern "C" void remove_temporaries_and_die(int sig) {
  for (auto& slot : g_temporaries) {
    char* path = slot.exchange(nullptr);
    if (path != nullptr) ::unlink(path);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates a unique temporary beside `path`; returns its descriptor.
int create_temporary(const std::string& path, std::string& temp) {
  temp = directory_of(path) + "/." + base_of(path) + ".velk-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw InputError("cannot create " + path + ": " + std::strerror(errno));
  return fd;
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

constexpr std::size_t kBufferSize = 1 << 20;

// Where an output really goes. A symbolic link is followed, so that the file
// it names is replaced and the link stays. An existing file that is not a
// regular one (a terminal, /dev/null, a named pipe) is written directly:
// replacing it by renaming would put a regular file in its place. That holds
// too for the links /dev/stdout and /dev/fd/N (process substitution), which
// name a pipe or terminal that has no path to resolve: stat() follows them
// where realpath() cannot.
struct Target {
  std::string path;
  bool direct = false;
};

Target resolve_target(const std::string& path) {
  Target target{path, false};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return target;  // a new file
  const bool link = S_ISLNK(st.st_mode);
  if (link && ::stat(path.c_str(), &st) != 0) return target;  // a dangling link is replaced
  if (S_ISDIR(st.st_mode)) throw InputError("cannot write " + path + ": it is a directory");
  target.direct = !S_ISREG(st.st_mode);
  if (link && !target.direct) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) throw InputError("cannot write " + path + ": " + std::strerror(errno));
    target.path = real;
    std::free(real);
  }
  return target;
}

}  // namespace

void install_interrupt_cleanup() {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, remove_temporaries_and_die);
}

void check_writable(const std::string& path) {
  if (path == "-") return;
  const Target target = resolve_target(path);
  if (target.direct) {
    if (::access(target.path.c_str(), W_OK) != 0) {
      throw InputError("cannot write " + path + ": " + std::strerror(errno));
    }
    return;
  }
  std::string temp;
  const int fd = create_temporary(target.path, temp);
  ::close(fd);
  ::unlink(temp.c_str());
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  buffer_.reserve(kBufferSize);
  if (path_ == "-") {
    fd_ = STDOUT_FILENO;
    return;
  }
  const Target target = resolve_target(path_);
  if (target.direct) {
    fd_ = ::open(target.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw InputError("cannot write " + path_ + ": " + std::strerror(errno));
    owns_fd_ = true;
    return;
  }
  target_ = target.path;
  fd_ = create_temporary(target_, temp_);
  owns_fd_ = true;
  slot_ = register_temporary(temp_);
  // mkstemp makes the file private; outputs get the usual permissions.
  ::fchmod(fd_, static_cast<mode_t>(0666) & ~current_umask());
}

OutputFile::~OutputFile() {
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
  if (temp_.empty()) return;  // not renamed into place, or already there
  unregister_temporary(slot_);
  ::unlink(temp_.c_str());
}

void OutputFile::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kBufferSize) flush();
  if (bytes.size() >= kBufferSize) {
    write_all(bytes);
  } else {
    buffer_.append(bytes);
  }
}

void OutputFile::write_all(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t wrote = ::write(fd_, p, left);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      throw InputError("cannot write " + (path_ == "-" ? std::string("standard output") : path_) +
                       ": " + std::strerror(errno));
    }
    p += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
}

void OutputFile::flush() {
  write_all(buffer_);
  buffer_.clear();
}

void OutputFile::seal() {
  flush();
  if (temp_.empty() || sealed_) return;
  const bool ok = ::fsync(fd_) == 0;
  const int err = errno;
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  sealed_ = true;
  if (!ok || !closed) throw InputError("cannot write " + path_ + ": " + std::strerror(err));
}

void OutputFile::publish() {
  if (temp_.empty()) return;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    throw InputError("cannot create " + path_ + ": " + std::strerror(errno));
  }
  unregister_temporary(slot_);
  slot_ = -1;
  temp_.clear();
}

void commit_all(const std::vector<OutputFile*>& files) {
  for (OutputFile* f : files) f->seal();
  for (OutputFile* f : files) f->publish();
}

}  // namespace velk::cli
