/*
 * Runs a callback in a forked child and turns its fate into a test result. The child writes
 * newline-ended records, tagged by their first character, into a pipe. The parent reads them to
 * end of file, reaps the child and replays them: a fatal signal is judged first, then the exit
 * status, then recorded failures.
 */
#include "properties/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

namespace velk::test {

void ChildLog::send(char kind, std::string_view text) {
  std::string line(1, kind);
  line.append(text);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  // write may accept only part of the line, so the loop resumes at the first unsent byte.
  while (left > 0) {
    const ssize_t written = ::write(fd_, p, left);
    if (written <= 0) return;
    p += written;
    left -= static_cast<std::size_t>(written);
  }
}

void ChildLog::step(std::string_view what) { send('@', what); }
void ChildLog::fail(std::string_view what) { send('!', what); }

::testing::AssertionResult run_in_child(const std::function<void(ChildLog&)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
  // Text still buffered at the fork would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
  if (pid == 0) {
    ::close(fds[0]);
    ChildLog log(fds[1]);
    body(log);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string output;
  char buffer[4096];
  // Drain before waitpid: a child with more output than the pipe holds would block in write while
  // the parent waited for it.
  for (;;) {
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got > 0) {
      output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  std::string last_step = "(start)";
  std::ostringstream failures;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    // Later steps overwrite earlier ones, while failures accumulate.
    if (line[0] == '@') last_step = line.substr(1);
    if (line[0] == '!') failures << "\n  " << line.substr(1);
  }
  if (WIFSIGNALED(status)) {
    return ::testing::AssertionFailure()
           << "child killed by signal " << WTERMSIG(status) << " (" << ::strsignal(WTERMSIG(status))
           << ") during: " << last_step << failures.str();
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return ::testing::AssertionFailure() << "child exited with status " << WEXITSTATUS(status)
                                         << " after: " << last_step << failures.str();
  }
  if (!failures.str().empty()) return ::testing::AssertionFailure() << failures.str();
  return ::testing::AssertionSuccess();
}

}  // namespace velk::test
