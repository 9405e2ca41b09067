// Output files that appear only when complete, and never in place of an input.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velk::cli {

// Removes unfinished temporary files when the process is stopped by SIGINT,
// SIGTERM or SIGHUP, then ends it by the same signal. A signal that was
// ignored when the process started (nohup, background jobs of a shell) stays
// ignored. Call once, early, before any thread starts.
void install_interrupt_cleanup();

// For velk-mpi, whose job must not report failure once an output is in place:
// after commit_all() has replaced the files, SIGINT, SIGTERM and SIGHUP are
// ignored (one that arrives after the last rename is dropped). Call after
// install_interrupt_cleanup().
void ignore_interrupts_once_committed();

// A file named on the command line: the option that names it ("INPUT",
// "--edges") and its path as given.
struct NamedPath {
  std::string option;
  std::string path;
};

// Refuses, with a UsageError naming both options, an output that is the same
// file as an input or as another output: existing files compare by device and
// inode (so a symbolic or hard link, "./x" or a standard stream redirected to
// the file are all caught), new files by their path with the directory
// resolved; an input "-" is standard input. Streams that are not regular
// files (terminals, pipes, /dev/null) may take several outputs. Call before
// any work.
void check_distinct_files(const std::vector<NamedPath>& inputs,
                          const std::vector<NamedPath>& outputs);

// True when `path` names standard output: "-", /dev/stdout, /dev/fd/1,
// /proc/self/fd/1 or a symbolic link to one of them.
bool names_standard_output(const std::string& path);

// Checks early, before hours of work, that an output can be created at `path`
// (its directory exists and is writable, it is not a directory, a descriptor
// it names is open); throws InputError otherwise.
void check_writable(const std::string& path);

// One output. A file is written under a temporary name ".NAME.velk-XXXXXX"
// (six random characters) in its target's directory and replaced by
// commit_all(); destroying it uncommitted removes the temporary, so a failed
// or interrupted run never leaves a partial output. A symbolic link is
// followed (the file it names is replaced, with its mode and, where the
// process may, its owner). Streams are written directly: "-" and
// /dev/stdout, /dev/stderr, /dev/fd/N (and links to them) through the
// descriptor as it is, so that an append (>>) stays an append; existing files
// that are not regular files (terminals, named pipes) by opening them.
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
  // Flushes the buffer; for a file also makes the data durable and closes it.
  void seal();
  bool is_stream() const noexcept { return stream_; }
  const std::string& path() const noexcept { return path_; }

 private:
  friend void commit_all(const std::vector<OutputFile*>& files);
  void flush();
  void write_all(std::string_view bytes);
  std::string shown() const;

  std::string path_;    // as given, for messages
  std::string target_;  // the file the temporary replaces
  std::string temp_;
  std::string backup_;         // the replaced file's second name while committing
  bool backup_moved_ = false;  // the backup is the target renamed, not a link
  bool replaced_ = false;      // the temporary is in place
  bool stream_ = false;
  int fd_ = -1;
  bool owns_fd_ = false;
  int slot_ = -1;  // in the interrupt clean-up registry
  bool sealed_ = false;
  std::string buffer_;
};

// Seals every file, checks every target (not a directory), keeps each file
// that will be replaced under a hidden second name ".NAME.velk-XXXXXX.old",
// then renames the files into place. If a rename fails, or SIGINT, SIGTERM or
// SIGHUP arrives meanwhile, the files already renamed are put back as they
// were (new ones removed), so a failed run leaves every old file unchanged;
// the second names are removed at the end. Streams are only sealed. The
// renames hold an exclusive advisory lock (flock) on the directory of every
// target, so a second run replacing the same files waits for the first to be
// done ("waiting for another run ..." on stderr), then replaces them all.
void commit_all(const std::vector<OutputFile*>& files);

// Outputs written in two steps, files before streams. open_and_write() opens
// every output in the order added (temporaries for files, then the streams)
// and writes the files; commit() replaces the files (commit_all) and then
// writes the streams, so that a reader closing a pipe early cannot stop the
// files from being completed, and nothing goes into a stream before every file
// is in place.
class OutputSet {
 public:
  using Writer = std::function<void(OutputFile&)>;
  void add(std::string path, Writer writer);
  void open_and_write();
  void commit();

 private:
  struct Entry {
    std::string path;
    Writer writer;
    std::unique_ptr<OutputFile> file;
  };
  std::vector<Entry> entries_;
};

}  // namespace velk::cli
