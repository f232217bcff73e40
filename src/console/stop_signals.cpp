/*
 * A process-wide atomic carries the first caught signal from the handler to whichever thread polls
 * it. Constructing an object clears that number and installs the handler; restore() puts back only
 * what this object replaced, called by the destructor or by end_by_signal(), which then raises the
 * signal again under its former handling.
 */
#include "console/stop_signals.h"

#include <unistd.h>

#include <atomic>

#include "console/exit_status.h"

namespace tirvanox {

namespace {

// What the handler touches: one lock-free atomic.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void note_stop_signal(int signal_number) {
  int none = 0;
  // The exchange succeeds only while the number is still 0, so a SIGTERM that follows a SIGINT
  // leaves SIGINT stored.
  g_signal.compare_exchange_strong(none, signal_number, std::memory_order_relaxed);
}

}  // namespace

StopSignals::StopSignals() {
  g_signal.store(0);
  struct sigaction action {};
  action.sa_handler = note_stop_signal;
  sigemptyset(&action.sa_mask);
  // Restarted calls: a lock wait or a write is not cut short by the signal.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction before {};
    sigaction(kSignals[i], nullptr, &before);
    if (before.sa_handler == SIG_IGN) continue;
    caught_[i] = sigaction(kSignals[i], &action, &previous_[i]) == 0;
  }
}

StopSignals::~StopSignals() { restore(); }

void StopSignals::restore() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (caught_[i]) sigaction(kSignals[i], &previous_[i], nullptr);
    caught_[i] = false;
  }
}

int StopSignals::signal_number() { return g_signal.load(std::memory_order_relaxed); }

const char* StopSignals::signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

void StopSignals::end_by_signal() {
  const int signal_number = g_signal.load();
  restore();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  // Were the signal blocked in this thread, raise() would leave it pending and return, and the
  // process would end through _exit instead.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal_number);
  ::_exit(exit_status::of_signal(signal_number));
}

}  // namespace tirvanox
