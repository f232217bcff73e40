// The program's exit statuses, in one place: what each one means is part of
// the command line's contract (scripts and tests read them). Named with a k:
// the terminal's headers define lower-case capability names as macros.
#pragma once

#include <csignal>

namespace tirvanox::exit_status {

inline constexpr int kSuccess = 0;       // a regular end, or the end after an error report's key
inline constexpr int kRunFailed = 1;     // run: a run ended in a run-time error of the model
inline constexpr int kUsage = 2;         // a bad command line, unreadable input, a resource error
inline constexpr int kScriptRanOut = 3;  // a headless run waited for a key its script did not have

// Ended by a signal (or as if by one): 128 + its number, as a shell reports it.
constexpr int of_signal(int signal_number) { return 128 + signal_number; }
inline constexpr int kHangup = of_signal(SIGHUP);       // 129
inline constexpr int kInterrupt = of_signal(SIGINT);    // 130, also Ctrl+C in the terminal
inline constexpr int kTerminated = of_signal(SIGTERM);  // 143
static_assert(kHangup == 129 && kInterrupt == 130 && kTerminated == 143);

}  // namespace tirvanox::exit_status
