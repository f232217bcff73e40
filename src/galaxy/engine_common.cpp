/*
 * Sets up the worker pool and cell arithmetic for the chosen evaluation, and carries the stop and
 * wake signals between the program thread and its workers.
 */
#include "galaxy/engine_common.h"

#include "galaxy/plain_rings.h"

namespace tirvanox::detail {

EngineCommon::EngineCommon(unsigned threads_asked, Evaluation evaluation)
    : pool(threads_asked <= 1 || evaluation == Evaluation::plain ? 0 : threads_asked),
      threads(pool.size() == 0 ? 1 : threads_asked),
      plain(evaluation == Evaluation::plain),
      kernel(cache, RingKernel::kMemoBytes) {
  cache.set_arithmetic(evaluation == Evaluation::x87 ? CellArithmetic::x87 : CellArithmetic::best);
}

void EngineCommon::stop_workers() {
  cancel.store(true);
  pool.wait();
  // Lowered only after the wait; sooner, a worker yet to look would miss the stop.
  cancel.store(false);
}

// Passing through the mutex ensures a pause that just found ready false is already waiting when
// notified.
void EngineCommon::notify_progress() {
  { std::lock_guard lock(progress_mutex_); }
  progress_.notify_all();
}

bool EngineCommon::pause(Console& console, ModelState& state, Clock::time_point& last_keys,
                         const std::function<bool()>& ready, bool read_keys) {
  {
    std::unique_lock lock(progress_mutex_);
    progress_.wait_for(lock, kWakeInterval, ready);
  }
  if (!read_keys || Clock::now() - last_keys < kKeyInterval) return true;
  last_keys = Clock::now();
  return !escape_waiting(console, state.loop);
}

}  // namespace tirvanox::detail
