#include "galaxy/worker_pool.h"

#include <pthread.h>

#include <atomic>
#include <cfenv>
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

WorkerPool::WorkerPool(unsigned workers) : planned_(workers) {
  if (workers == 0) return;
  // Making a thread costs a good part of a millisecond here, so the workers
  // are made one after another by a starter thread while the program goes on
  // with its start-up; the first job waits for them.
  starter_ = std::thread([this, workers, env = FloatingPointEnvironment().env] {
    std::vector<std::thread> threads;
    threads.reserve(workers);
    const auto spawn = [&] {
      threads.emplace_back([this, i = static_cast<unsigned>(threads.size()), env] {
        std::fesetenv(&env);
        work(i);
      });
    };
    try {
      {
        const SmallStacks small_stacks;
        try {
          while (threads.size() < workers) spawn();
        } catch (const std::system_error&) {
          // Some thread libraries (a sanitizer's) refuse the small stack.
        }
      }
      while (threads.size() < workers) spawn();
    } catch (const std::system_error&) {
      // Fewer threads than asked for: the pool works with those there are.
    }
    {
      std::lock_guard lock(mutex_);
      threads_ = std::move(threads);
      planned_.store(static_cast<unsigned>(threads_.size()));
      started_ = true;
    }
    job_done_.notify_all();
  });
}

WorkerPool::~WorkerPool() {
  if (starter_.joinable()) starter_.join();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  job_ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::launch(std::function<void(unsigned)> job) {
  if (!has_threads()) return;
  {
    std::lock_guard lock(mutex_);
    job_ = std::move(job);
    running_ = static_cast<unsigned>(threads_.size());
    ++generation_;
  }
  job_ready_.notify_all();
}

void WorkerPool::wait() {
  std::unique_lock lock(mutex_);
  job_done_.wait(lock, [this] { return running_ == 0; });
  job_ = nullptr;
}

void WorkerPool::parallel_for(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (!has_threads()) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  launch([&](unsigned) {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      body(i);
    }
  });
  wait();
}

bool WorkerPool::has_threads() {
  if (planned_.load() == 0) return false;
  std::unique_lock lock(mutex_);
  job_done_.wait(lock, [this] { return started_; });
  return !threads_.empty();
}

void WorkerPool::work(unsigned index) {
  std::uint64_t seen = 0;
  for (;;) {
    std::function<void(unsigned)>* job = nullptr;
    {
      std::unique_lock lock(mutex_);
      job_ready_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      job = &job_;
    }
    std::feclearexcept(FE_ALL_EXCEPT);
    (*job)(index);
    std::feclearexcept(FE_ALL_EXCEPT);
    {
      std::lock_guard lock(mutex_);
      if (--running_ == 0) job_done_.notify_all();
    }
  }
}

}  // namespace tirvanox
