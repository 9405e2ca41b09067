/*
 * Starts a child with its output on two pipes, gathers both streams in one accumulated result and
 * reaps the child at the end. The constructor spawns, `pump` does one round of reading, and both
 * `wait_for_stderr` and `finish` are loops around it. Output read while waiting therefore still
 * appears in the final result. The rest gives tests a scratch directory and whole-file reads and
 * writes.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace velk::test {

ToolProcess::ToolProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& extra_env) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipe descriptors out of the child; the copies made by the dup2 actions
  // lose that flag and survive as its stdout and stderr.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> storage;
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  // The pointers refer into `storage`, so it must be complete first: a later push_back could move
  // the strings.
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The environment, with the NAME=value entries of extra_env replacing those
  // of the same name.
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // The name keeps its '=', so an extra PATH=x replaces PATH=... but leaves PATHS=... alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    const bool replaced =
        std::any_of(extra_env.begin(), extra_env.end(),
                    [&](const std::string& x) { return x.compare(0, name.size(), name) == 0; });
    if (!replaced) env_storage.push_back(entry);
  }
  env_storage.insert(env_storage.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed next; while they stay open, reading never reaches end of
  // file and `finish` would hang.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // posix_spawnp returns the error number itself. The destructor does not run when a constructor
  // throws, so the read ends are closed here.
  if (rc != 0) {
    ::close(out_fd_);
    ::close(err_fd_);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
}

// After `finish` the pid is -1, so only a child not yet reaped is killed and waited for.
ToolProcess::~ToolProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    finish();
  }
}

// Makes one poll and at most one read per open pipe; a timeout of -1 waits without limit. Serving
// both pipes together keeps the child from blocking on one while the other is read.
bool ToolProcess::pump(int timeout_ms) {
  pollfd fds[2];
  nfds_t count = 0;
  if (out_fd_ >= 0) fds[count++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[count++] = {err_fd_, POLLIN, 0};
  if (count == 0) return false;
  const int ready = ::poll(fds, count, timeout_ms);
  if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
  for (nfds_t k = 0; k < count; ++k) {
    // A hang-up is read too, since bytes may still be buffered; the read returning 0 is what
    // closes the pipe. After an interrupted poll, revents is still 0 and nothing is read.
    if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[65536];
    const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
    // Compared by descriptor, not index: once stdout is closed, stderr moves to slot 0.
    const bool is_out = fds[k].fd == out_fd_;
    if (got > 0) {
      (is_out ? result_.out : result_.err).append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fds[k].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    }
  }
  return true;
}

// Searches all stderr gathered so far, so text split over two reads, or already read earlier, is
// found.
bool ToolProcess::wait_for_stderr(const std::string& text) {
  while (result_.err.find(text) == std::string::npos) {
    if (!pump(-1)) return false;
  }
  return true;
}

void ToolProcess::send(int sig) { ::kill(pid_, sig); }

// Drains before waiting, because a child stuck on a full pipe would never exit.
ToolResult ToolProcess::finish() {
  while (pump(-1)) {
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return result_;
}

ToolResult run_tool(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env) {
  ToolProcess process(program, args, extra_env);
  return process.finish();
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/velk-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// The error_code overload reports a failed removal without throwing from the destructor.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path_)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as empty text; `exists` tells a missing file from an empty
// one.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace velk::test
