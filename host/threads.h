// Threads of the host engine: how many a process may use and how they start.
#pragma once

#include <cstddef>
#include <functional>

namespace velk::host {

// Cores this process may run on (its CPU affinity), at least 1.
unsigned usable_cores() noexcept;

// What run_threads could start.
struct ThreadsStarted {
  unsigned threads = 1;  // the calling thread included
  int error = 0;         // errno of the first start that failed, or 0
};

// Runs work(t) for t = 0 .. threads - 1, work(0) on the calling thread and
// the others on threads started for the call, and joins them. When a thread
// cannot start (no memory for its stack, a process limit), the call goes on
// with those that did: the work must not count on a number of threads.
// work must not throw.
ThreadsStarted run_threads(unsigned threads, const std::function<void(unsigned)>& work);

// Runs unit(u) for u = 0 .. count - 1 on up to `threads` threads (no more
// than count), each taking the next u from a shared counter in the order of
// u, in the floating-point environment the library's routines run in. As
// run_threads, it goes on with the threads that started. unit must not
// throw.
ThreadsStarted for_each_unit(unsigned threads, std::size_t count,
                             const std::function<void(std::size_t)>& unit);

}  // namespace velk::host
