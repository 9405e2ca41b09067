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

// Runs task(k) for k = 0 .. count - 1 on up to `threads` threads (no more
// than count), each taking the next k from a shared counter in the order of
// k, the calling thread among them, in the floating-point environment the
// library's routines run in; returns what run_threads could start (it goes
// on with the threads that started). task must not throw.
ThreadsStarted run_queue(unsigned threads, std::size_t count,
                         const std::function<void(std::size_t)>& task);

}  // namespace velk::host
