/*
 * Starts the threads of one call, shares its tasks among them and joins them before returning.
 * run_queue keeps an atomic counter on its own stack and hands run_threads a loop that draws from
 * it, so whichever threads did start finish all the tasks between them. A failed start is reported
 * in ThreadsStarted rather than thrown.
 */
#include "threads.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fp_env.h"

namespace velk::host {

unsigned usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails where the kernel's CPU mask is larger than cpu_set_t; hardware_concurrency then answers,
  // and as it may return 0, the result falls back to 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

namespace {

#if defined(VELK_FAULT_INJECTION)
// Test builds only: VELK_FAIL_THREAD=N makes the start of every thread after
// the first N of a call fail, as it fails when the address space or the
// process limit is exhausted.
void inject_thread_failure(unsigned started) {
  const char* limit = std::getenv("VELK_FAIL_THREAD");
  if (limit != nullptr && started >= std::strtoull(limit, nullptr, 10)) {
    throw std::system_error(EAGAIN, std::generic_category());
  }
}
#else
constexpr void inject_thread_failure(unsigned) {}
#endif

}  // namespace

ThreadsStarted run_threads(unsigned threads, const std::function<void(unsigned)>& work) {
  ThreadsStarted started;
  std::vector<std::jthread> pool;
  try {
    // If even this allocation fails, threads = 1 skips the loop below and the calling thread works
    // alone.
    pool.reserve(threads > 1 ? threads - 1 : 0);
  } catch (const std::bad_alloc&) {
    started.error = ENOMEM;
    threads = 1;
  }
  for (unsigned t = 1; t < threads; ++t) {
    try {
      inject_thread_failure(t);  // t threads run already
      pool.emplace_back(work, t);
      ++started.threads;
    } catch (const std::system_error& e) {
      started.error = e.code().value();
      break;
    } catch (const std::bad_alloc&) {
      started.error = ENOMEM;
      break;
    }
  }
  work(0);
  // Must come before the return: the threads use run_queue's counter and task by reference.
  pool.clear();  // joins
  return started;
}

ThreadsStarted run_queue(unsigned threads, std::size_t count,
                         const std::function<void(std::size_t)>& task) {
  if (count == 0) return {};
  std::atomic<std::size_t> next{0};
  // Compared as size_t, so a huge count is not cut to unsigned first: 8 threads and 3 tasks give
  // 3, 0 threads give 1.
  const auto wanted = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), count));
  return run_threads(wanted, [&](unsigned) {
    const detail::FpEnvGuard env;
    for (std::size_t k = next.fetch_add(1); k < count; k = next.fetch_add(1)) task(k);
  });
}

}  // namespace velk::host
