// Running a built command-line tool from a test: arguments in, exit status,
// standard output and standard error out.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velk::test {

struct ToolResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;      // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// A started child process whose stdout and stderr are read through pipes;
// extra_env holds NAME=value entries added to (or replacing in) the environment.
class ToolProcess {
 public:
  ToolProcess(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& extra_env = {});
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Reads until `text` shows on stderr; false if the process ends first.
  bool wait_for_stderr(const std::string& text);
  void send(int sig);
  // Reads both pipes to their end and reaps the process.
  ToolResult finish();

 private:
  bool pump(int timeout_ms);  // false when both pipes are closed

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  ToolResult result_;
};

ToolResult run_tool(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env = {});

// A fresh empty directory, removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Names of the entries of the directory, sorted.
  std::vector<std::string> entries() const;

 private:
  std::filesystem::path path_;
};

void write_text(const std::string& path, const std::string& text);
std::string read_text(const std::string& path);
bool exists(const std::string& path);

}  // namespace velk::test
