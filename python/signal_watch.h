// Ctrl+C for a computing call: Python's signal handlers run only when the
// interpreter gets to them, and a call that released the GIL keeps it from
// doing so. SignalWatch asks now and then, taking the GIL for a moment.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>

namespace tirvanox::python {

// Used without the GIL, on the thread that called into the module; a signal
// handler's exception (KeyboardInterrupt) stays set on that thread, to be
// raised once the call has stopped: throw py::error_already_set().
class SignalWatch {
 public:
  // How often it looks, at most.
  static constexpr auto kInterval = std::chrono::milliseconds(20);
  // Keyboard polls come once a ring; the clock is read at every 64th.
  static constexpr unsigned kPollsPerClockRead = 64;

  // At a keyboard poll of the run.
  bool raised() {
    if (raised_) return true;
    if (++polls_ % kPollsPerClockRead != 0) return false;
    return look();
  }
  // Every few milliseconds while the run computes without a poll.
  bool look() {
    if (raised_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kInterval) return false;
    last_ = now;
    pybind11::gil_scoped_acquire gil;
    raised_ = PyErr_CheckSignals() != 0;
    return raised_;
  }
  bool was_raised() const { return raised_; }

 private:
  bool raised_ = false;
  unsigned polls_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace tirvanox::python
