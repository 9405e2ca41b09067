// Progress of a long stage on stderr: percent done, rate and time left.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace velk::cli {

enum class ProgressMode {
  kOff,
  kTerminal,  // one line redrawn in place, a few times a second
  kLines,     // one line at each tenth of the work, for logs
};

// Chooses the mode: off with --quiet, lines or terminal with --progress, else
// terminal when stderr is a terminal and off otherwise.
ProgressMode choose_progress_mode(bool quiet, bool forced);

class Progress {
 public:
  explicit Progress(ProgressMode mode) : mode_(mode) {}
  ~Progress() { finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts showing `label` with `total` units of work (triplets) to go; a
  // total of 0 shows the time the stage has taken instead (a stage whose
  // work is not counted), so that the display moves in every stage.
  void start(std::string label, std::uint64_t total);
  // Records finished work; safe from any thread.
  void advance(std::uint64_t units) noexcept { done_.fetch_add(units, std::memory_order_relaxed); }
  // Records that `done` units are finished in all (never fewer than before).
  void reach(std::uint64_t done) noexcept {
    std::uint64_t seen = done_.load(std::memory_order_relaxed);
    while (seen < done && !done_.compare_exchange_weak(seen, done, std::memory_order_relaxed)) {
    }
  }
  // Stops the display, leaving the final state on its own line.
  void finish();

 private:
  void show(bool final);

  ProgressMode mode_;
  std::string label_;
  std::uint64_t total_ = 0;
  std::atomic<std::uint64_t> done_{0};
  int tenths_shown_ = -1;  // lines mode: the last tenth of the work shown
  std::chrono::steady_clock::time_point started_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread display_;
};

}  // namespace velk::cli
