#include "galaxy/worker_pool.h"

#include <pthread.h>

#include <atomic>
#include <cfenv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

namespace tirvanox {

namespace {

// Workers compute with the creator's precision and rounding; fault flags are
// per thread, and every job starts without any.
struct FloatingPointEnvironment {
  FloatingPointEnvironment() { std::fegetenv(&env); }
  std::fenv_t env{};
};

// The workers need a few kilobytes of stack. The default of 8 MiB per thread
// costs a quarter millisecond each to give back when the pool is joined, so
// threads made while this lives get a smaller one; the default is restored
// for every thread made afterwards.
class SmallStacks {
 public:
  SmallStacks() {
    if (pthread_getattr_default_np(&saved_) != 0) return;
    pthread_attr_t small;
    if (pthread_getattr_default_np(&small) != 0) return;
    changed_ = pthread_attr_setstacksize(&small, kStackBytes) == 0 && pthread_setattr_default_np(&small) == 0;
    pthread_attr_destroy(&small);
  }
  ~SmallStacks() {
    if (changed_) pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  SmallStacks(const SmallStacks&) = delete;
  SmallStacks& operator=(const SmallStacks&) = delete;

 private:
  static constexpr std::size_t kStackBytes = std::size_t{512} << 10;
  pthread_attr_t saved_{};
  bool changed_ = false;
};

}  // namespace

unsigned hardware_threads() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

struct WorkerPool::Shared {
  std::mutex mutex;
  std::condition_variable job_ready;
  std::condition_variable job_done;
  std::function<void(unsigned)> job;
  std::uint64_t generation = 0;
  unsigned workers = 0;  // made so far
  unsigned running = 0;
  bool started = false;  // every worker made
  bool stopping = false;

  void work(unsigned index) {
    std::uint64_t seen = 0;
    for (;;) {
      std::function<void(unsigned)>* current = nullptr;
      {
        std::unique_lock lock(mutex);
        job_ready.wait(lock, [&] { return stopping || generation != seen; });
        if (stopping) return;
        seen = generation;
        current = &job;
      }
      std::feclearexcept(FE_ALL_EXCEPT);
      try {
        (*current)(index);
      } catch (...) {
        // Out of memory, as a rule. The jobs make up for a worker that gave
        // up (what it left is done on the program thread); the process must
        // not end here with an abort.
      }
      std::feclearexcept(FE_ALL_EXCEPT);
      {
        std::lock_guard lock(mutex);
        if (--running == 0) job_done.notify_all();
      }
    }
  }
};

WorkerPool::WorkerPool(unsigned workers) : planned_(workers), shared_(std::make_shared<Shared>()) {
  if (workers == 0) return;
  // Making a thread costs a good part of a millisecond here, so the workers
  // are made one after another by a starter thread while the program goes on
  // with its start-up; the first job waits for them.
  try {
    start(workers);
  } catch (...) {
    // Not even the starter thread: the program thread computes alone.
    planned_.store(0);
  }
}

void WorkerPool::start(unsigned workers) {
  starter_ = std::thread([shared = shared_, workers, env = FloatingPointEnvironment().env] {
    unsigned made = 0;
    const auto spawn = [&] {
      std::thread([shared, i = made, env] {
        std::fesetenv(&env);
        shared->work(i);
      }).detach();
      ++made;
    };
    try {
      {
        const SmallStacks small_stacks;
        try {
          while (made < workers) spawn();
        } catch (...) {
          // Some thread libraries (a sanitizer's) refuse the small stack.
        }
      }
      while (made < workers) spawn();
    } catch (...) {
      // Fewer threads than asked for (no room for more): the pool works with
      // those there are.
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->workers = made;
      shared->started = true;
    }
    shared->job_done.notify_all();
  });
}

WorkerPool::~WorkerPool() {
  if (starter_.joinable()) starter_.join();
  // Waiting for each worker to end costs tens of microseconds a thread; they
  // end on their own, and what they use lives as long as the last of them.
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->job_ready.notify_all();
}

void WorkerPool::launch(std::function<void(unsigned)> job) {
  if (!has_threads()) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->job = std::move(job);
    shared_->running = shared_->workers;
    ++shared_->generation;
  }
  shared_->job_ready.notify_all();
}

void WorkerPool::wait() {
  std::unique_lock lock(shared_->mutex);
  shared_->job_done.wait(lock, [this] { return shared_->running == 0; });
  shared_->job = nullptr;
}

void WorkerPool::parallel_for(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (!has_threads()) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  launch([&](unsigned) {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      try {
        body(i);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  });
  wait();
  // What a worker could not do fails here, on the calling thread.
  if (failure) std::rethrow_exception(failure);
}

bool WorkerPool::has_threads() {
  if (planned_.load() == 0) return false;
  std::unique_lock lock(shared_->mutex);
  shared_->job_done.wait(lock, [this] { return shared_->started; });
  planned_.store(shared_->workers);
  return shared_->workers > 0;
}

}  // namespace tirvanox
