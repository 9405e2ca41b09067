#include "output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errors.h"

namespace velk::cli {
namespace {

// Temporary files in progress, for the signal handler: each slot owns a
// malloc'd copy of a path, or null. unlink is async-signal-safe.
constexpr std::size_t kSlots = 16;
std::array<std::atomic<char*>, kSlots> g_temporaries{};

// What an interrupting signal does depends on the phase of the output:
// while files are written it removes the temporaries and ends the process;
// while commit_all() renames, it is only recorded (g_held_signal), and
// commit_all() puts the old files back before ending the process by it.
constexpr int kWriting = 0;
constexpr int kCommitting = 1;
constexpr int kDying = 2;
std::atomic<int> g_phase{kWriting};
std::atomic<int> g_held_signal{0};
std::atomic<bool> g_ignore_once_committed{false};
static_assert(std::atomic<int>::is_always_lock_free);

int register_temporary(const std::string& path) {
  char* copy = ::strdup(path.c_str());
  if (copy == nullptr) throw InputError("out of memory");
  for (std::size_t s = 0; s < kSlots; ++s) {
    char* expected = nullptr;
    if (!g_temporaries[s].compare_exchange_strong(expected, copy)) continue;
    // A handler running on another thread (MPI starts some) may have swept
    // the registry before this entry: then the temporary goes here, and the
    // process is about to end by the signal.
    if (g_phase.load() == kDying) {
      ::unlink(path.c_str());
      for (;;) ::pause();
    }
    return static_cast<int>(s);
  }
  std::free(copy);
  return -1;
}

void unregister_temporary(int slot) {
  if (slot < 0) return;
  std::free(g_temporaries[static_cast<std::size_t>(slot)].exchange(nullptr));
}

extern "C" void remove_temporaries_and_die(int sig) {
  int phase = kWriting;
  if (!g_phase.compare_exchange_strong(phase, kDying)) {
    if (phase == kCommitting) g_held_signal.store(sig);
    return;  // committing: acted on at its end; dying: already under way
  }
  for (auto& slot : g_temporaries) {
    char* path = slot.exchange(nullptr);
    if (path != nullptr) ::unlink(path);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Blocks the interrupting signals on this thread for its lifetime, so that a
// temporary is never on disk without being registered for removal: a signal
// that arrives meanwhile is delivered when the mask is restored, and the
// handler then finds the temporary in the registry.
class BlockedInterrupts {
 public:
  BlockedInterrupts() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockedInterrupts() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockedInterrupts(const BlockedInterrupts&) = delete;
  BlockedInterrupts& operator=(const BlockedInterrupts&) = delete;

 private:
  sigset_t old_{};
};

// Holds interrupting signals off while commit_all() renames: they are
// recorded and acted on by release().
class HeldInterrupts {
 public:
  HeldInterrupts() {
    int phase = kWriting;
    // A handler already dying on another thread ends the process soon.
    while (!g_phase.compare_exchange_weak(phase, kCommitting)) {
      if (phase == kDying) ::pause();
      phase = kWriting;
    }
  }
  ~HeldInterrupts() { release(); }
  HeldInterrupts(const HeldInterrupts&) = delete;
  HeldInterrupts& operator=(const HeldInterrupts&) = delete;
  bool interrupted() const noexcept { return g_held_signal.load() != 0; }
  // Back to the writing phase; a recorded signal now ends the process (the
  // handler removes the temporaries that are left).
  void release() noexcept {
    if (released_) return;
    released_ = true;
    const int sig = g_held_signal.exchange(0);
    g_phase.store(kWriting);
    if (sig != 0) std::raise(sig);
  }
  // Once the files are in place under ignore_interrupts_once_committed():
  // the signals are ignored from now on, and one that came since the last
  // check is dropped.
  void ignore_from_now() noexcept {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_IGN);
    released_ = true;
    g_held_signal.store(0);
    g_phase.store(kWriting);
  }

 private:
  bool released_ = false;
};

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

// Creates a unique hidden file ".NAME.velk-<kind>XXXXXX" beside `path`;
// returns its descriptor.
int create_temporary(const std::string& path, std::string& temp, const char* kind = "") {
  temp = directory_of(path) + "/." + base_of(path) + ".velk-" + kind + "XXXXXX";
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

// The descriptor an output path names, or -1: "-" and /dev/stdout are 1,
// /dev/stderr is 2, /dev/fd/N and /proc/self/fd/N are N, and so is a symbolic
// link to one of them. Such an output is written through the descriptor the
// process inherited: opening the path instead would truncate a file that a
// shell opened for appending, and renaming over it would replace that file.
int descriptor_named(const std::string& given) {
  if (given == "-") return STDOUT_FILENO;
  std::string path = given;
  for (int depth = 0; depth < 16; ++depth) {
    if (path == "/dev/stdout") return STDOUT_FILENO;
    if (path == "/dev/stderr") return STDERR_FILENO;
    for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
      if (path.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string digits = path.substr(prefix.size());
      if (digits.empty() || digits.size() > 9 ||
          digits.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
      }
      return std::atoi(digits.c_str());
    }
    char target[4096];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) return -1;
    target[length] = '\0';
    path = target[0] == '/' ? std::string(target) : directory_of(path) + "/" + target;
  }
  return -1;
}

// Where an output goes when it is no descriptor. A symbolic link is followed,
// so that the file it names is replaced and the link stays. An existing file
// that is not a regular one (a terminal, /dev/null, a named pipe) is written
// directly: replacing it by renaming would put a regular file in its place.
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

// Checks that descriptor fd is open for writing.
void check_descriptor(int fd, const std::string& path) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) throw InputError("cannot write " + path + ": " + std::strerror(errno));
  if ((flags & O_ACCMODE) == O_RDONLY) {
    throw InputError("cannot write " + path + ": the descriptor is open for reading only");
  }
}

// Which file a path names, for check_distinct_files: an existing regular file
// by device and inode, a new one by its path with the directory resolved;
// `none` for streams that several outputs may share.
struct FileIdentity {
  enum Kind { kNone, kInode, kNewPath } kind = kNone;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
  bool same_as(const FileIdentity& other) const {
    if (kind != other.kind || kind == kNone) return false;
    return kind == kInode ? dev == other.dev && ino == other.ino : path == other.path;
  }
};

FileIdentity identify(const std::string& path, bool output) {
  FileIdentity id;
  struct stat st {};
  // "-" is standard output for an output, standard input for an input.
  const int fd = output ? descriptor_named(path) : path == "-" ? STDIN_FILENO : -1;
  if (fd >= 0 ? ::fstat(fd, &st) == 0 : ::stat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      id.kind = FileIdentity::kInode;
      id.dev = st.st_dev;
      id.ino = st.st_ino;
    }
    return id;
  }
  if (fd >= 0 || !output) return id;  // a closed descriptor, a missing input
  // A new file (or a dangling link, which is replaced): its directory resolved.
  id.kind = FileIdentity::kNewPath;
  char* real = ::realpath(directory_of(path).c_str(), nullptr);
  id.path = real != nullptr ? std::string(real) + "/" + base_of(path) : path;
  std::free(real);
  return id;
}

std::string described(const NamedPath& p) {
  return p.path == "-" ? std::string("standard output") : p.path;
}

std::string described_input(const NamedPath& p) {
  return p.path == "-" ? std::string("standard input") : p.path;
}

// Makes the commits of concurrent runs one after the other: an exclusive
// advisory lock (flock) on the directory of every target, held from before
// the first rename to after the last, so that two runs replacing the same
// files never leave a mix of both. The directories are locked in the order of
// their device and inode, so that two runs never each hold one the other
// waits for. A directory that cannot be opened for reading, or whose file
// system has no such locks, is not locked. Waiting is said once on stderr.
class DirectoryLocks {
 public:
  explicit DirectoryLocks(const std::vector<std::string>& directories) {
    struct Opened {
      dev_t dev;
      ino_t ino;
      int fd;
      const std::string* name;
    };
    std::vector<Opened> opened;
    for (const std::string& dir : directories) {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat st {};
      if (fd < 0) continue;
      if (::fstat(fd, &st) != 0) {
        ::close(fd);
        continue;
      }
      opened.push_back({st.st_dev, st.st_ino, fd, &dir});
    }
    std::sort(opened.begin(), opened.end(), [](const Opened& a, const Opened& b) {
      return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
    });
    for (std::size_t k = 0; k < opened.size(); ++k) {
      const Opened& d = opened[k];
      if (k > 0 && d.dev == opened[k - 1].dev && d.ino == opened[k - 1].ino) {
        ::close(d.fd);
        continue;
      }
      fds_.push_back(d.fd);
      if (::flock(d.fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) continue;
      std::fprintf(stderr, "velk: waiting for another run to finish replacing files in %s\n",
                   d.name->c_str());
      std::fflush(stderr);
      while (::flock(d.fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DirectoryLocks() {
    for (const int fd : fds_) ::close(fd);  // releases the lock
  }
  DirectoryLocks(const DirectoryLocks&) = delete;
  DirectoryLocks& operator=(const DirectoryLocks&) = delete;

 private:
  std::vector<int> fds_;
};

#if defined(VELK_FAULT_INJECTION)
// Test builds only: VELK_FAIL_RENAME=PATH makes the rename of the output
// given as PATH fail; VELK_PAUSE_BEFORE_RENAME=PATH says so on stderr and
// waits for an interrupting signal before renaming it.
bool injected_rename_failure(const std::string& path) {
  const char* pause_at = std::getenv("VELK_PAUSE_BEFORE_RENAME");
  if (pause_at != nullptr && path == pause_at) {
    std::fprintf(stderr, "velk: paused before renaming %s\n", path.c_str());
    std::fflush(stderr);
    while (g_held_signal.load() == 0) ::usleep(1000);
  }
  const char* fail_at = std::getenv("VELK_FAIL_RENAME");
  if (fail_at == nullptr || path != fail_at) return false;
  errno = EIO;
  return true;
}
#else
constexpr bool injected_rename_failure(const std::string&) { return false; }
#endif

}  // namespace

void install_interrupt_cleanup() {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    std::signal(sig, remove_temporaries_and_die);
  }
}

void ignore_interrupts_once_committed() { g_ignore_once_committed.store(true); }

void check_distinct_files(const std::vector<NamedPath>& inputs,
                          const std::vector<NamedPath>& outputs) {
  std::vector<FileIdentity> in_ids;
  for (const NamedPath& p : inputs) in_ids.push_back(identify(p.path, false));
  std::vector<FileIdentity> out_ids;
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const NamedPath& out = outputs[k];
    const FileIdentity id = identify(out.path, true);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (id.same_as(in_ids[i])) {
        throw UsageError(inputs[i].option + " and " + out.option + " name the same file (" +
                         described_input(inputs[i]) + " and " + described(out) +
                         "): an output never replaces an input");
      }
    }
    for (std::size_t j = 0; j < k; ++j) {
      if (id.same_as(out_ids[j])) {
        throw UsageError(outputs[j].option + " and " + out.option + " name the same file (" +
                         described(outputs[j]) + " and " + described(out) + ")");
      }
    }
    out_ids.push_back(id);
  }
}

bool names_standard_output(const std::string& path) {
  return descriptor_named(path) == STDOUT_FILENO;
}

void check_writable(const std::string& path) {
  const int fd = descriptor_named(path);
  if (fd >= 0) {
    check_descriptor(fd, path == "-" ? std::string("standard output") : path);
    return;
  }
  const Target target = resolve_target(path);
  if (target.direct) {
    if (::access(target.path.c_str(), W_OK) != 0) {
      throw InputError("cannot write " + path + ": " + std::strerror(errno));
    }
    return;
  }
  // A probe named apart from the real temporaries.
  std::string probe;
  const BlockedInterrupts blocked;
  const int probe_fd = create_temporary(target.path, probe, "check-");
  ::close(probe_fd);
  ::unlink(probe.c_str());
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  buffer_.reserve(kBufferSize);
  const int descriptor = descriptor_named(path_);
  if (descriptor >= 0) {
    check_descriptor(descriptor, shown());
    fd_ = descriptor;
    stream_ = true;
    return;
  }
  const Target target = resolve_target(path_);
  if (target.direct) {
    fd_ = ::open(target.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw InputError("cannot write " + path_ + ": " + std::strerror(errno));
    owns_fd_ = true;
    stream_ = true;
    return;
  }
  target_ = target.path;
  {
    const BlockedInterrupts blocked;
    fd_ = create_temporary(target_, temp_);
    owns_fd_ = true;
    slot_ = register_temporary(temp_);
  }
  // mkstemp makes the file private: a file that is replaced keeps its owner
  // (where the process may set it) and mode; a new one gets the umask.
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(fd_, st.st_uid, st.st_gid) != 0) {
      [[maybe_unused]] const int ignored = ::fchown(fd_, static_cast<uid_t>(-1), st.st_gid);
    }
    ::fchmod(fd_, st.st_mode & 07777);
  } else {
    ::fchmod(fd_, static_cast<mode_t>(0666) & ~current_umask());
  }
}

OutputFile::~OutputFile() {
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
  if (temp_.empty()) return;  // a stream, or already renamed into place
  const BlockedInterrupts blocked;
  ::unlink(temp_.c_str());
  unregister_temporary(slot_);
}

std::string OutputFile::shown() const {
  return path_ == "-" ? std::string("standard output") : path_;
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
      throw InputError("cannot write " + shown() + ": " + std::strerror(errno));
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

void commit_all(const std::vector<OutputFile*>& files) {
  for (OutputFile* f : files) f->seal();
  std::vector<OutputFile*> pending;
  for (OutputFile* f : files) {
    if (!f->temp_.empty()) pending.push_back(f);
  }
  if (pending.empty()) return;
  std::vector<std::string> directories;
  for (OutputFile* f : pending) directories.push_back(directory_of(f->target_));
  // Taken before the signals are held: a signal while waiting ends the run
  // as one while writing does, its temporaries removed.
  const DirectoryLocks locked(directories);
  // Every target must still take a rename (another process may have put a
  // directory there since the output was opened).
  for (OutputFile* f : pending) {
    struct stat st {};
    if (::stat(f->target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      throw InputError("cannot write " + f->path_ + ": it is a directory");
    }
  }
  HeldInterrupts held;
  std::string failure;
  // Second names for the files about to be replaced: a hard link where the
  // file system has them (the file stays in place meanwhile), else the file
  // itself moved aside.
  for (OutputFile* f : pending) {
    if (::access(f->target_.c_str(), F_OK) != 0) continue;  // a new file
    f->backup_ = f->temp_ + ".old";
    if (::link(f->target_.c_str(), f->backup_.c_str()) == 0) continue;
    const int err = errno;
    if ((err == EPERM || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS) &&
        ::rename(f->target_.c_str(), f->backup_.c_str()) == 0) {
      f->backup_moved_ = true;
      continue;
    }
    f->backup_.clear();
    failure = "cannot replace " + f->path_ + ": " + std::strerror(err);
    break;
  }
  if (failure.empty()) {
    for (OutputFile* f : pending) {
      if (injected_rename_failure(f->path_) ||
          ::rename(f->temp_.c_str(), f->target_.c_str()) != 0) {
        failure = "cannot create " + f->path_ + ": " + std::strerror(errno);
        break;
      }
      f->replaced_ = true;
    }
  }
  if (failure.empty() && held.interrupted()) failure = "interrupted";
  for (OutputFile* f : pending) {
    const char* backup = f->backup_.empty() ? nullptr : f->backup_.c_str();
    if (failure.empty()) {
      if (backup != nullptr) ::unlink(backup);
    } else if (f->replaced_) {
      // Put the old file back, or remove the new one.
      if (backup != nullptr) {
        ::rename(backup, f->target_.c_str());
      } else {
        ::unlink(f->target_.c_str());
      }
    } else if (backup != nullptr) {
      if (f->backup_moved_) {
        ::rename(backup, f->target_.c_str());
      } else {
        ::unlink(backup);
      }
    }
    f->backup_.clear();
    if (f->replaced_) {
      unregister_temporary(f->slot_);
      f->slot_ = -1;
      f->temp_.clear();
    }
  }
  if (failure.empty() && g_ignore_once_committed.load()) held.ignore_from_now();
  held.release();  // ends the process if a signal came meanwhile
  if (!failure.empty()) throw InputError(failure + " (every old output was kept as it was)");
}

void OutputSet::add(std::string path, Writer writer) {
  entries_.push_back({std::move(path), std::move(writer), nullptr});
}

void OutputSet::open_and_write() {
  // The temporaries of the files first, then the streams: opening a named
  // pipe waits for its reader.
  auto is_stream_path = [](const std::string& path) {
    if (descriptor_named(path) >= 0) return true;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
  };
  for (const bool streams : {false, true}) {
    for (Entry& e : entries_) {
      if (is_stream_path(e.path) == streams) e.file = std::make_unique<OutputFile>(e.path);
    }
  }
  for (Entry& e : entries_) {
    if (!e.file->is_stream()) e.writer(*e.file);
  }
}

void OutputSet::commit() {
  std::vector<OutputFile*> files;
  for (Entry& e : entries_) {
    if (!e.file->is_stream()) files.push_back(e.file.get());
  }
  commit_all(files);
  for (Entry& e : entries_) {
    if (!e.file->is_stream()) continue;
    e.writer(*e.file);
    e.file->seal();
  }
}

}  // namespace velk::cli
