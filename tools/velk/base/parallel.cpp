#include "parallel.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "errors.h"
#include "threads.h"

namespace velk::cli {

unsigned usable_cores() { return host::usable_cores(); }

void fit_threads_to_memory_limits() {
  struct rlimit as {};
  struct rlimit data {};
  const bool limited = (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) ||
                       (::getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY);
  if (!limited) return;
  // glibc gives each thread that allocates an arena of its own, which takes
  // 64 MB of address space for good, and each thread's stack takes the
  // stack limit (8 MB by default): under a limit, a few of them would leave
  // no room for the matrices. The threads allocate little and run shallow
  // loops, so two arenas and 1 MB stacks do.
  ::mallopt(M_ARENA_MAX, 2);
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return;
  if (::pthread_attr_setstacksize(&attr, std::size_t{1} << 20) == 0) {
    ::pthread_setattr_default_np(&attr);
  }
  ::pthread_attr_destroy(&attr);
}

namespace {

// After a thread failed to start, later calls ask for no more than started
// then, so the warning comes once.
std::atomic<unsigned> ceiling{std::numeric_limits<unsigned>::max()};

}  // namespace

unsigned threads_allowed(unsigned wanted) noexcept { return std::min(wanted, ceiling.load()); }

void note_threads_started(const host::ThreadsStarted& started, unsigned wanted) {
  if (started.error == 0) return;
  ceiling.store(started.threads);
  warn("could not start thread " + std::to_string(started.threads + 1) + " of " +
       std::to_string(wanted) + ": " + std::generic_category().message(started.error) +
       "; going on with " + std::to_string(started.threads));
}

void run_queue(unsigned threads, std::size_t count, const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const auto wanted =
      static_cast<unsigned>(std::min<std::size_t>(threads_allowed(std::max(threads, 1u)), count));
  const host::ThreadsStarted started = host::run_queue(wanted, count, [&](std::size_t k) {
    if (failed.load(std::memory_order_relaxed)) return;  // the others skip what is left
    try {
      task(k);
    } catch (...) {
      const std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      failed.store(true);
    }
  });
  note_threads_started(started, wanted);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velk::cli
