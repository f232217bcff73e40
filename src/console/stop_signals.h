// The end signals (SIGINT, SIGTERM, SIGHUP) while "run" writes files: caught
// and turned into a stop its computation polls, then the process ended by the
// same signal once every file being written is finished or never begun.
//
// A signal ignored when the catch begins (nohup, a background job) stays
// ignored. The sweep and the grid report both use it.
#pragma once

#include <array>
#include <csignal>

namespace tirvanox {

class StopSignals {
 public:
  StopSignals();   // catches the signals not ignored
  ~StopSignals();  // puts the handlers before back
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Any thread: the signal that came (the first), or 0.
  static int signal_number();
  static bool raised() { return signal_number() != 0; }
  // "SIGINT", "SIGTERM" or "SIGHUP".
  static const char* signal_name(int signal_number);

  // Puts the handlers before back and ends the process by the signal that
  // came; exits with 128 + its number should a handler before return.
  [[noreturn]] void end_by_signal();

 private:
  static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
  void restore();
  std::array<struct sigaction, kSignals.size()> previous_{};
  std::array<bool, kSignals.size()> caught_{};
};

}  // namespace tirvanox
