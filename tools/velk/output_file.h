// Output files that appear only when complete.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velk::cli {

// Removes unfinished temporary files when the process is stopped by SIGINT,
// SIGTERM or SIGHUP, then ends it by the same signal. Call once, early.
void install_interrupt_cleanup();

// Checks early, before hours of work, that an output can be created at `path`
// (its directory exists and is writable); throws InputError otherwise.
void check_writable(const std::string& path);

// A file written under a temporary name in the target's directory and renamed
// to its path by commit_all(). Destroying it uncommitted removes the temporary, so
// a failed or interrupted run never leaves a partial output. A symbolic link
// is followed (the file it names is replaced). The path "-" and existing
// files that are not regular files (devices, named pipes) are written
// directly, as streams.
class OutputFile {
 public:
  explicit OutputFile(std::string path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view bytes);
  void write(const void* data, std::size_t size) {
    write(std::string_view(static_cast<const char*>(data), size));
  }
  // Flushes the buffer and makes the data durable (first step of commit_all).
  void seal();
  // Renames the sealed file into place (second step of commit_all).
  void publish();
  const std::string& path() const noexcept { return path_; }

 private:
  void flush();
  void write_all(std::string_view bytes);

  std::string path_;    // as given, for messages
  std::string target_;  // the file the temporary replaces
  std::string temp_;
  int fd_ = -1;
  bool owns_fd_ = false;
  int slot_ = -1;  // in the interrupt clean-up registry
  bool sealed_ = false;
  std::string buffer_;
};

// Seals every file, then renames them all into place: a write error in any of
// them leaves none of the outputs.
void commit_all(const std::vector<OutputFile*>& files);

}  // namespace velk::cli
