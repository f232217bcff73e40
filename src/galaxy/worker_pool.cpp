#include "galaxy/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cfenv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace tirvanox {

namespace {

// The workers need a few kilobytes of stack. The default of 8 MiB per thread
// costs a quarter millisecond each to give back when a worker ends.
constexpr std::size_t kStackBytes = std::size_t{512} << 10;

// The entry word of a job: its generation in the high half, whether it is
// open, and the workers inside it.
constexpr std::uint32_t kOpen = std::uint32_t{1} << 15;
constexpr std::uint32_t kInside = kOpen - 1;
constexpr std::uint32_t generation_of(std::uint32_t word) { return word >> 16; }

// How long an idle worker looks for the next job before it sleeps. The jobs
// of one run come a fraction of a millisecond apart (the cell grid, the
// passes of a calibration, the sweep after them); waking sleeping workers
// costs the launching thread some ten microseconds a worker, in turn, so the
// last one woken starts a fifth of a millisecond late (a calibration pass on
// the fine grid takes about a millisecond).
// A spinning worker yields its core every few pauses: while the program
// thread adds up the last units of a pass, the producers done with theirs
// spin, and a core they kept would hold it off (by a millisecond or more on
// a busy machine).
constexpr auto kIdleSpin = std::chrono::milliseconds(1);
constexpr int kPausesBetweenYields = 16;

// Where each worker starts. A new thread is queued on the core of the thread
// that made it, and while that one goes on computing, the new thread waits
// there for the scheduler's next tick (up to 4 ms here) instead of moving to
// an idle core. So each worker is made to start on a core of its own, taken
// in turn from those the process may run on other than the pool maker's, and
// lets itself run on all of them again once it runs.
class StartCores {
 public:
  StartCores() {
    CPU_ZERO(&allowed_);
    // A process on more cores than a cpu_set_t holds starts its workers
    // where they are made.
    if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0 || CPU_COUNT(&allowed_) < 2) return;
    // From the core after the maker's on, round to the one before it.
    const int own = sched_getcpu();
    for (int pass = 0; pass < 2; ++pass) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed_) && cpu != own && (pass == 0) == (cpu > own)) cores_.push_back(cpu);
      }
    }
  }
  // The core worker `index` starts on; false to start it anywhere.
  bool core_of(unsigned index, cpu_set_t& core) const {
    if (cores_.empty()) return false;
    CPU_ZERO(&core);
    CPU_SET(cores_[index % cores_.size()], &core);
    return true;
  }
  // Called by a worker that started on core_of: it may run anywhere again.
  void release() const { pthread_setaffinity_np(pthread_self(), sizeof allowed_, &allowed_); }

 private:
  cpu_set_t allowed_;
  std::vector<int> cores_;
};

}  // namespace

unsigned hardware_threads() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

struct WorkerPool::Shared {
  explicit Shared(unsigned count)
      : workers(count), spin(count <= hardware_threads()), planned(count) {
    std::fegetenv(&env);
  }

  const unsigned workers;
  // Idle workers spin a while before they sleep, unless there are more of
  // them than cores (a spinning worker would then keep a busy one waiting).
  const bool spin;
  // Workers compute with the creator's precision and rounding; fault flags
  // are per thread, and every job starts without any.
  std::fenv_t env{};
  std::atomic<unsigned> planned;
  // The next worker to make, and whether making one failed.
  std::atomic<unsigned> to_make{1};
  std::atomic<bool> refused{false};
  const StartCores start_cores;
  std::atomic<bool> stopping{false};
  // Changes at every launch and at the stop; idle workers sleep on it.
  std::atomic<std::uint32_t> signal{0};
  std::atomic<std::uint32_t> entry{0};
  // Written only while the job is closed and nobody is inside it.
  std::function<void(unsigned)> job;

  // Makes worker `index`; false when the thread could not be made.
  static bool spawn(const std::shared_ptr<Shared>& shared, unsigned index);

  // Every worker, once it runs, makes workers not made yet until none is
  // left (making a thread costs its maker 0.1-0.3 ms here, so that many
  // makers have the pool complete sooner than one), then works.
  void run(const std::shared_ptr<Shared>& self, unsigned index) {
    std::fesetenv(&env);
    for (unsigned next = to_make.fetch_add(1); next < workers && !stopping.load(std::memory_order_relaxed);
         next = to_make.fetch_add(1)) {
      // Fewer threads than asked for (no room for more): the pool works
      // with those there are.
      if (refused.load(std::memory_order_relaxed) || !spawn(self, next)) {
        refused.store(true, std::memory_order_relaxed);
        planned.fetch_sub(1);
      }
    }
    // A thread's first allocation makes the allocator's heap for it (a
    // mapping and its first pages, some 0.1 ms here): made now, while the
    // program thread is still setting up, rather than in the worker's first
    // job.
    void* volatile first = std::malloc(1);  // volatile: kept, not optimised away
    std::free(first);
    work(index);
  }

  // Enters the job of a generation not seen yet if it is still open.
  bool enter(std::uint32_t& seen) {
    std::uint32_t word = entry.load(std::memory_order_acquire);
    while (generation_of(word) != seen) {
      if ((word & kOpen) == 0) {
        seen = generation_of(word);
        return false;
      }
      if (entry.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        seen = generation_of(word);
        return true;
      }
    }
    return false;
  }

  // Whether the signal moves on from heard within the idle spin.
  bool changes_soon(std::uint32_t heard) const {
    const auto end = std::chrono::steady_clock::now() + kIdleSpin;
    for (;;) {
      for (int i = 0; i < kPausesBetweenYields; ++i) {
        if (signal.load(std::memory_order_relaxed) != heard) return true;
        spin_pause();
      }
      std::this_thread::yield();
      if (signal.load(std::memory_order_relaxed) != heard) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
    }
  }

  void work(unsigned index) {
    std::uint32_t seen = 0;
    for (;;) {
      const std::uint32_t heard = signal.load(std::memory_order_acquire);
      if (stopping.load(std::memory_order_acquire)) {
        // The next sleeping worker ends too: the pool's owner wakes one
        // worker only (waking all at once costs it a few microseconds each).
        signal.notify_one();
        return;
      }
      if (!enter(seen)) {
        if (!spin || !changes_soon(heard)) signal.wait(heard, std::memory_order_acquire);
        continue;
      }
      std::feclearexcept(FE_ALL_EXCEPT);
      try {
        job(index);
      } catch (...) {
        // Out of memory, as a rule. The jobs make up for a worker that gave
        // up (what it left is done on the program thread); the process must
        // not end here with an abort.
      }
      std::feclearexcept(FE_ALL_EXCEPT);
      const std::uint32_t left = entry.fetch_sub(1, std::memory_order_acq_rel) - 1;
      if ((left & (kOpen | kInside)) == 0) entry.notify_all();
    }
  }
};

namespace {

// A detached thread with the small stack on the core given (where given), or
// started anywhere, or with the default stack where the thread library
// refuses the small one (a sanitizer's does). placed: whether it started on
// the core given.
bool start_detached(void* (*start)(void*), void* argument, const cpu_set_t* core, bool& placed) {
  struct Try {
    bool small;
    bool on_core;
  };
  for (const Try attempt : {Try{true, true}, Try{true, false}, Try{false, false}}) {
    if (attempt.on_core && core == nullptr) continue;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    bool made = false;
    placed = attempt.on_core;
    if (pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
        (!attempt.small || pthread_attr_setstacksize(&attributes, kStackBytes) == 0) &&
        (!attempt.on_core || pthread_attr_setaffinity_np(&attributes, sizeof *core, core) == 0)) {
      pthread_t thread;
      made = pthread_create(&thread, &attributes, start, argument) == 0;
    }
    pthread_attr_destroy(&attributes);
    if (made) return true;
  }
  return false;
}

}  // namespace

bool WorkerPool::Shared::spawn(const std::shared_ptr<Shared>& shared, unsigned index) {
  struct Start {
    std::shared_ptr<Shared> shared;
    unsigned index = 0;
    bool placed = false;
  };
  const auto thread_main = [](void* argument) -> void* {
    std::shared_ptr<Shared> self;
    unsigned worker = 0;
    {
      const std::unique_ptr<Start> start(static_cast<Start*>(argument));
      self = std::move(start->shared);
      worker = start->index;
      if (start->placed) self->start_cores.release();
    }
    self->run(self, worker);
    return nullptr;
  };
  Start* start = new (std::nothrow) Start{shared, index};
  if (start == nullptr) return false;
  cpu_set_t core;
  const bool on_core = shared->start_cores.core_of(index, core);
  if (start_detached(thread_main, start, on_core ? &core : nullptr, start->placed)) return true;
  delete start;
  return false;
}

WorkerPool::WorkerPool(unsigned workers) {
  if (workers == 0) return;
  shared_ = std::make_shared<Shared>(workers);
  // Making a thread costs tens of microseconds here: the program thread
  // makes the first worker only and goes on with its start-up; no job waits
  // for the others.
  if (!Shared::spawn(shared_, 0)) shared_.reset();  // the program thread computes alone
}

WorkerPool::~WorkerPool() {
  if (!shared_) return;
  // Waiting for each worker to end costs tens of microseconds a thread; they
  // end on their own, and what they use lives as long as the last of them.
  shared_->stopping.store(true, std::memory_order_release);
  shared_->signal.fetch_add(1, std::memory_order_release);
  shared_->signal.notify_one();
}

unsigned WorkerPool::size() const { return shared_ ? shared_->planned.load(std::memory_order_relaxed) : 0; }

void WorkerPool::launch(std::function<void(unsigned)> job) {
  if (!shared_) return;
  // Were the previous job left running, its workers would be counted out of
  // this one's entry word.
  wait();
  shared_->job = std::move(job);
  std::uint32_t generation = (generation_of(shared_->entry.load(std::memory_order_relaxed)) + 1) & 0xffff;
  // A worker not made yet has seen generation 0.
  if (generation == 0) generation = 1;
  shared_->entry.store(generation << 16 | kOpen, std::memory_order_release);
  shared_->signal.fetch_add(1, std::memory_order_release);
  shared_->signal.notify_all();
}

void WorkerPool::wait() {
  if (!shared_) return;
  std::uint32_t word = shared_->entry.fetch_and(~kOpen, std::memory_order_acq_rel) & ~kOpen;
  while ((word & kInside) != 0) {
    shared_->entry.wait(word, std::memory_order_acquire);
    word = shared_->entry.load(std::memory_order_acquire);
  }
  shared_->job = nullptr;
}

void WorkerPool::parallel_for(std::size_t count, const std::function<void(std::size_t)>& body) {
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto take = [&] {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      try {
        body(i);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  if (size() == 0) {
    take();
  } else {
    launch([&](unsigned) { take(); });
    // The calling thread takes its share as a worker would.
    std::fenv_t own;
    std::fegetenv(&own);
    std::fesetenv(&shared_->env);
    std::feclearexcept(FE_ALL_EXCEPT);
    take();
    std::fesetenv(&own);
    wait();
  }
  // What a body could not do fails here, on the calling thread.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tirvanox
