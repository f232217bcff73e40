/*
 * Keeps one status line on standard error and redraws it in place: a carriage return, the text,
 * then the escape sequence that clears to the end of the line, so a shorter text leaves no
 * remains. Updates happen under one mutex and draw or clear through the _locked methods, which
 * expect it to be held. Once finish() has run, runs are still counted and messages still print,
 * but no line is drawn.
 */
#include "batch/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tirvanox {

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

void write_error_text(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) return;  // nowhere to report a failing standard error
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

std::string format_duration(double seconds) {
  // Rounded before the unit is chosen, so 59.6 gives 1:00 and not 60 s; negative times count as 0.
  const long total = std::lround(std::max(0.0, seconds));
  char text[32];
  if (total < 60) {
    std::snprintf(text, sizeof text, "%ld s", total);
  } else if (total < 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  }
  return text;
}

Progress::Progress(std::size_t total_runs, bool shown)
    : total_(total_runs), shown_(shown), start_(std::chrono::steady_clock::now()) {}

Progress::~Progress() { finish(); }

std::string Progress::line() const {
  if (!working_on_.empty()) return "tirvanox: " + working_on_;
  std::string text = "tirvanox: " + std::to_string(done_) + " of " + std::to_string(total_) + " runs done";
  if (done_ < total_) text += ", at " + std::to_string(std::lround(distance_ly_)) + " ly";
  if (done_ > 0 && done_ < total_) {
    // Mean time per finished run times the runs left: 3 of 12 done after 60 s gives 60 / 3 * 9 =
    // 180 s, shown as 3:00.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    text += ", " + format_duration(elapsed / static_cast<double>(done_) * static_cast<double>(total_ - done_)) +
            " left";
  }
  return text;
}

void Progress::distance_reached(double distance_ly) {
  if (!shown_) return;
  std::lock_guard lock(mutex_);
  distance_ly_ = distance_ly;
  draw_locked(false);
}

void Progress::working_on(std::string words) {
  if (!shown_) return;
  std::lock_guard lock(mutex_);
  // The first words replace the run count at once; later words are held to the redraw interval.
  const bool changed_kind = words.empty() != working_on_.empty();
  working_on_ = std::move(words);
  if (working_on_.empty()) {
    clear_locked();
  } else {
    draw_locked(changed_kind);
  }
}

void Progress::run_done() {
  std::lock_guard lock(mutex_);
  ++done_;
  // The last run is drawn whatever the interval, so the line does not stop short of the total.
  if (shown_) draw_locked(done_ == total_);
}

void Progress::message(std::string_view text) {
  std::lock_guard lock(mutex_);
  clear_locked();
  write_error_text(std::string(text) + "\n");
  if (shown_) draw_locked(true);
}

void Progress::finish() {
  std::lock_guard lock(mutex_);
  clear_locked();
  finished_ = true;
}

void Progress::draw_locked(bool force) {
  if (finished_) return;
  const auto now = std::chrono::steady_clock::now();
  // A line that was just cleared comes back without waiting, since drawn_ is then false.
  if (!force && drawn_ && now - last_draw_ < kRedrawEvery) return;
  last_draw_ = now;
  write_error_text("\r" + line() + "\x1b[K");
  drawn_ = true;
}

void Progress::clear_locked() {
  if (!drawn_) return;
  write_error_text("\r\x1b[K");
  drawn_ = false;
}

}  // namespace tirvanox
