// Threads of the tool: how many to use and a simple shared work queue.
#pragma once

#include <cstddef>
#include <functional>

#include "threads.h"

namespace velk::cli {

// Number of cores this process may run on (its CPU affinity), at least 1.
unsigned usable_cores();

// Under an address-space or data limit (ulimit -v, -d), keeps threads from
// reserving more address space than they need: at most two malloc arenas
// and 1 MB stacks. Call once, early, before any thread starts.
void fit_threads_to_memory_limits();

// At most `wanted`, and no more than started the last time a thread could
// not start.
unsigned threads_allowed(unsigned wanted) noexcept;

// Warns when not every thread of a call started ("could not start thread 37
// of 200: ...; going on with 36"), and caps the threads later calls ask for.
void note_threads_started(const host::ThreadsStarted& started, unsigned wanted);

// Runs task(k) for k = 0 .. count - 1 on `threads` threads that take the next
// k from one shared counter. Blocks until every task has run; if tasks throw,
// the first exception is rethrown here after all threads have stopped. When a
// thread cannot start, it warns ("could not start thread 37 of 200: ...")
// and goes on with the threads that did, and later queues use no more.
void run_queue(unsigned threads, std::size_t count, const std::function<void(std::size_t)>& task);

}  // namespace velk::cli
