// Threads of the tool: how many to use and a simple shared work queue.
#pragma once

#include <cstddef>
#include <functional>

namespace velk::cli {

// Number of cores this process may run on (its CPU affinity), at least 1.
unsigned usable_cores();

// Runs task(k) for k = 0 .. count - 1 on `threads` threads that take the next
// k from one shared counter. Blocks until every task has run; if tasks throw,
// the first exception is rethrown here after all threads have stopped.
void run_queue(unsigned threads, std::size_t count, const std::function<void(std::size_t)>& task);

}  // namespace velk::cli
