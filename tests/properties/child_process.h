// Runs a piece of a test in a forked child, so that a crash, a fault on a
// guard page or a floating-point trap becomes an ordinary test failure with
// a note of what the child was doing.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

namespace velk::test {

// The child's channel to the parent test.
class ChildLog {
 public:
  explicit ChildLog(int fd) : fd_(fd) {}
  // Records what the child is about to do; reported if it dies.
  void step(std::string_view what);
  // Records a failed check; the child carries on.
  void fail(std::string_view what);

 private:
  void send(char kind, std::string_view text);
  int fd_;
};

// Forks, runs body in the child and waits for it. Succeeds when the child
// returned normally without reporting a failure.
::testing::AssertionResult run_in_child(const std::function<void(ChildLog&)>& body);

}  // namespace velk::test
