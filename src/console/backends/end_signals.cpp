// End signals held during snapshot writes, for a bounded time; see
// end_signals.h.
//
// The signal may arrive on any thread (the integration's workers too), so
// blocking it on the writing thread would not do; a handler that holds it back
// during a write, and otherwise ends the program at once as the default action
// would, does. While it holds one, a watchdog thread woken by the handler
// waits kLongestHold_ms for the writes to end; if they have not (a write that
// blocks, as on a stalled network file system), it removes the unfinished
// files and delivers the signal itself.
#include "console/backends/end_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace tirvanox {
namespace {

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> g_writes_in_progress{0};
std::atomic<int> g_held_signal{0};
// Set, for good, just before an end signal is delivered: from then on no
// write may begin (the threads that would start one wait for the end).
std::atomic<bool> g_ending{false};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Posted by the handler when it holds a signal back (sem_post may be called
// from a handler); the watchdog waits on it.
sem_t g_watch;
bool g_watch_made = false;
// The watchdog of this process: none, being made, running. A child made by
// fork has no threads but the one that forked: it makes its own.
enum WatchdogState : int { kNoWatchdog, kMakingWatchdog, kWatchdogRunning };
std::atomic<int> g_watchdog{kNoWatchdog};

// The unfinished files: a slot is free at -1, being filled at -2, listed at a
// folder descriptor; the name is written before the descriptor is published.
struct Slot {
  std::atomic<int> folder_fd{-1};
  char name[kMaxNameLength + 1] = {};
};
constexpr int kSlots = 16;
std::array<Slot, kSlots> g_unfinished;

void remove_unfinished_files() {
  for (Slot& slot : g_unfinished) {
    const int folder = slot.folder_fd.load();
    if (folder >= 0) ::unlinkat(folder, slot.name, 0);
  }
}

void end_with(int number) {
  ::signal(number, SIG_DFL);
  ::raise(number);  // delivered with the default action: the process ends
}

// The handler records the signal before it looks at the count, and the last
// write to end looks at the record after it lowers the count: whichever runs
// second sees the other, so a held signal is never lost. Whoever delivers it
// sets g_ending first; a write that begins raises the count and then looks at
// the record and at g_ending, so it either holds the signal back or sees that
// it is on its way.
void on_end_signal(int number) {
  const int saved_errno = errno;
  g_held_signal.store(number);
  if (g_writes_in_progress.load() == 0) {
    g_ending.store(true);
    if (g_held_signal.exchange(0) != 0) end_with(number);
  } else if (g_watchdog.load() == kWatchdogRunning) {
    ::sem_post(&g_watch);
  }
  errno = saved_errno;
}

[[noreturn]] void watchdog() {
  // The signals go to the other threads; this one only delivers them.
  sigset_t end_signals;
  sigemptyset(&end_signals);
  for (int number : kEndSignals) sigaddset(&end_signals, number);
  ::pthread_sigmask(SIG_BLOCK, &end_signals, nullptr);
  for (;;) {
    while (::sem_wait(&g_watch) != 0) {
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongestHold_ms);
    while (g_held_signal.load() != 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int held = g_held_signal.load();
    if (held == 0) continue;  // the last write delivered it
    g_ending.store(true);
    remove_unfinished_files();
    if (g_held_signal.exchange(0) != 0) {
      ::pthread_sigmask(SIG_UNBLOCK, &end_signals, nullptr);
      end_with(held);
    }
  }
}

// Without the watchdog the hold still works, only without its bound.
void start_watchdog() {
  int state = kNoWatchdog;
  if (!g_watch_made || !g_watchdog.compare_exchange_strong(state, kMakingWatchdog)) return;
  try {
    std::thread(watchdog).detach();
    g_watchdog.store(kWatchdogRunning);
  } catch (...) {
    g_watchdog.store(kNoWatchdog);  // no room for a thread: tried again at the next write
  }
}

void install() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    g_watch_made = ::sem_init(&g_watch, 0, 0) == 0;
    ::pthread_atfork(nullptr, nullptr, [] { g_watchdog.store(kNoWatchdog); });
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_end_signal;
    action.sa_flags = SA_RESTART;
    for (int number : kEndSignals) {
      struct sigaction previous {};
      if (::sigaction(number, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL &&
          (previous.sa_flags & SA_SIGINFO) == 0) {
        ::sigaction(number, &action, nullptr);
      }
    }
  });
}

void leave() {
  if (g_writes_in_progress.fetch_sub(1) != 1 || g_held_signal.load() == 0) return;
  g_ending.store(true);
  if (const int held = g_held_signal.exchange(0); held != 0) end_with(held);
}

}  // namespace

EndSignalHold::EndSignalHold() {
  install();
  start_watchdog();
  g_writes_in_progress.fetch_add(1);
  if (g_held_signal.load() != 0 || g_ending.load()) {
    // An end signal came before this write began: it ends the program now,
    // with nothing of this snapshot on disk.
    leave();
    for (;;) ::pause();
  }
}

EndSignalHold::~EndSignalHold() { leave(); }

bool end_signal_held() { return g_held_signal.load() != 0; }

int UnfinishedFiles::add(int folder_fd, const char* name) {
  if (std::strlen(name) > static_cast<std::size_t>(kMaxNameLength)) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = -1;
    if (g_unfinished[i].folder_fd.compare_exchange_strong(expected, -2)) {
      std::strcpy(g_unfinished[i].name, name);
      g_unfinished[i].folder_fd.store(folder_fd);
      return i;
    }
  }
  return -1;
}

void UnfinishedFiles::rename(int slot, const char* name) {
  if (slot < 0) return;
  const int folder = g_unfinished[slot].folder_fd.exchange(-2);
  if (std::strlen(name) > static_cast<std::size_t>(kMaxNameLength)) {
    g_unfinished[slot].folder_fd.store(-1);
    return;
  }
  std::strcpy(g_unfinished[slot].name, name);
  g_unfinished[slot].folder_fd.store(folder);
}

void UnfinishedFiles::remove(int slot) {
  if (slot >= 0) g_unfinished[slot].folder_fd.store(-1);
}

}  // namespace tirvanox
