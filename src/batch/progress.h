// The progress line of the batch command on standard error: runs done of the
// total, the distance the latest run has reached, the time left, or what is
// computed before the runs (a single run's grid report).
//
// Shown only on a terminal and without --quiet; other messages clear it before
// they print.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace tirvanox {

class Progress {
 public:
  Progress(std::size_t total_runs, bool shown);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Any thread.
  void distance_reached(double distance_ly);
  void run_done();
  // What is computed before the runs, shown in place of the runs done
  // ("tirvanox: " and the words). Empty words clear the line; the runs done
  // show again at their next change.
  void working_on(std::string words);
  // A line of its own on standard error (the progress line cleared first).
  void message(std::string_view line);
  // Clears the line for good.
  void finish();

  bool shown() const { return shown_; }
  // The line as it would be shown now.
  std::string line() const;

 private:
  void draw_locked(bool force);
  void clear_locked();
  const std::size_t total_;
  const bool shown_;
  mutable std::mutex mutex_;
  std::size_t done_ = 0;
  double distance_ly_ = 0;
  std::string working_on_;
  bool drawn_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
};

// "1:02:03", "4:05" or "6 s".
std::string format_duration(double seconds);

}  // namespace tirvanox
