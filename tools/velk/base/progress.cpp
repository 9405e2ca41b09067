/*
 * Shows a stage's progress from a display thread that wakes every 200 ms, while workers only add
 * to the atomic done_. start draws the first state and then launches the thread; finish stops and
 * joins it before drawing the last state. The label, total and start time are therefore written
 * only while no display thread runs.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace velk::cli {

ProgressMode choose_progress_mode(bool quiet, bool forced) {
  if (quiet) return ProgressMode::kOff;
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  if (forced) return terminal ? ProgressMode::kTerminal : ProgressMode::kLines;
  return terminal ? ProgressMode::kTerminal : ProgressMode::kOff;
}

void Progress::start(std::string label, std::uint64_t total) {
  if (mode_ == ProgressMode::kOff) return;
  // Must come before the fields change: a display still running reads them without a lock, and its
  // last line needs the old label.
  finish();
  label_ = std::move(label);
  total_ = total;
  done_.store(0);
  tenths_shown_ = -1;
  started_ = std::chrono::steady_clock::now();
  stopping_ = false;
  show(false);
  try {
    display_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; })) {
        show(false);
      }
    });
  } catch (const std::system_error& e) {
    // The work goes on without a display rather than stopping.
    std::fprintf(stderr, "\nvelk: warning: could not start the progress display: %s\n",
                 e.code().message().c_str());
  }
}

void Progress::finish() {
  // Covers a stage never started, already finished, or whose thread could not start; none of these
  // gets a final line.
  if (!display_.joinable()) return;
  {
    // Without the lock, the flag could change between the thread's test and its wait, and the
    // wake-up would be missed until the timeout.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  display_.join();
  show(true);
}

void Progress::show(bool final) {
  const std::uint64_t done = done_.load(std::memory_order_relaxed);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  if (total_ == 0) {
    // A stage without a count: its time so far, once at the start and at the
    // end in lines mode.
    if (mode_ == ProgressMode::kLines && !final && tenths_shown_ >= 0) return;
    tenths_shown_ = 0;
    const char* end = mode_ == ProgressMode::kTerminal && !final ? "\r" : "\n";
    std::fprintf(stderr, "%s%s  %.1f s%s%s", mode_ == ProgressMode::kTerminal ? "\r\033[K" : "",
                 label_.c_str(), seconds, final ? ", done" : "", end);
    std::fflush(stderr);
    return;
  }
  const double fraction =
      total_ > 0 ? static_cast<double>(done) / static_cast<double>(total_) : 1.0;
  // The 100% line is already out, so a final one would repeat it.
  if (mode_ == ProgressMode::kLines && final && tenths_shown_ == 10) return;
  if (mode_ == ProgressMode::kLines && !final) {
    // A line at the start and at each further tenth of the work.
    const int tenths = static_cast<int>(fraction * 10.0);
    // At 57% tenths is 5, and nothing more is printed until 60%; a jump from 20% to 57% gives one
    // line.
    if (tenths <= tenths_shown_) return;
    tenths_shown_ = tenths;
  }
  const double rate = seconds > 0.0 ? static_cast<double>(done) / seconds : 0.0;
  char left[32] = "--:--";
  if (rate > 0.0 && done < total_) {
    // 300 of 1200 units in 60 s is 5 per second, so 900 left take 180 s, shown as 0:03:00. The
    // test above keeps the unsigned subtraction from wrapping.
    const auto secs = static_cast<long long>(static_cast<double>(total_ - done) / rate + 0.5);
    std::snprintf(left, sizeof left, "%lld:%02lld:%02lld", secs / 3600, secs / 60 % 60, secs % 60);
  } else if (done >= total_) {
    std::snprintf(left, sizeof left, "0:00:00");
  }
  const char* end = mode_ == ProgressMode::kTerminal && !final ? "\r" : "\n";
  std::fprintf(stderr, "%s%s %5.1f%%  %.3g triplets/s  %s left%s",
               mode_ == ProgressMode::kTerminal ? "\r\033[K" : "", label_.c_str(), 100.0 * fraction,
               rate, left, end);
  std::fflush(stderr);
}

}  // namespace velk::cli
