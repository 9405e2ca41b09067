// Errors of the command-line tool and how they reach the user.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace velk::cli {

// Exit codes of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitInput = 1;  // bad input, unreadable or unwritable file
inline constexpr int kExitUsage = 2;  // bad command line

// A problem with the input or the outputs: the run stops with exit code 1.
// The message is complete (file, line and column where they apply).
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command line that cannot be run: exit code 2 and a hint to --help.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "FILE:LINE:COLUMN: what", the location form used by input errors. Lines and
// columns count from 1; the column is the field number in the line.
std::string located(const std::string& file, std::size_t line, std::size_t column,
                    const std::string& what);

// Prints "velk: warning: what" on stderr and keeps `what` for the page and
// the run record. Safe to call from several threads.
void warn(const std::string& what);

// The warnings of this run so far, in the order they were given.
std::vector<std::string> warnings_given();

// Forgets the warnings kept so far (for a process that runs more than once).
void forget_warnings();

}  // namespace velk::cli
