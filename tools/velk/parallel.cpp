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

namespace velk::cli {

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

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

#if defined(VELK_FAULT_INJECTION)
// Test builds only: VELK_FAIL_THREAD=N makes the start of every thread after
// the first N of a queue fail, as it fails when the address space or the
// process limit is exhausted.
void inject_thread_failure(std::size_t started) {
  const char* limit = std::getenv("VELK_FAIL_THREAD");
  if (limit != nullptr && started >= std::strtoull(limit, nullptr, 10)) {
    throw std::system_error(EAGAIN, std::generic_category());
  }
}
#else
constexpr void inject_thread_failure(std::size_t) {}
#endif

}  // namespace

void run_queue(unsigned threads, std::size_t count, const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto worker = [&] {
    try {
      for (std::size_t k = next.fetch_add(1); k < count; k = next.fetch_add(1)) task(k);
    } catch (...) {
      const std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      next.store(count);  // the others stop after their current task
    }
  };
  // After a thread failed to start, later queues ask for no more than
  // started then, so the warning comes once.
  static std::atomic<unsigned> ceiling{std::numeric_limits<unsigned>::max()};
  const std::size_t wanted = std::min<std::size_t>({threads, count, ceiling.load()});
  const std::size_t helpers = wanted > 1 ? wanted - 1 : 0;
  std::vector<std::jthread> pool;
  pool.reserve(helpers);
  for (std::size_t t = 0; t < helpers; ++t) {
    try {
      inject_thread_failure(t + 1);  // this thread and the helpers before
      pool.emplace_back(worker);
    } catch (const std::exception& e) {
      // Out of memory for its stack, or a process limit: the queue needs
      // only the threads that started, so it goes on with those.
      const std::size_t started = t + 1;  // this thread and the helpers before
      ceiling.store(static_cast<unsigned>(started));
      const auto* system = dynamic_cast<const std::system_error*>(&e);
      warn("could not start thread " + std::to_string(t + 2) + " of " + std::to_string(wanted) +
           ": " + (system != nullptr ? system->code().message() : std::string("out of memory")) +
           "; going on with " + std::to_string(started));
      break;
    }
  }
  worker();
  pool.clear();  // joins
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velk::cli
