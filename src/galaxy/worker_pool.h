// The small pool of computing threads that the integration shares out its
// independent work to: made in the background, one job at a time, each worker
// running a job at most once.
//
// How the job divides its work is the job's business.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace tirvanox {

// One pause of a spin-wait: the pool's idle workers and the engine's
// waiting threads spin with it.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

class WorkerPool {
 public:
  // No threads for 0 workers: jobs are then never launched. The threads are
  // made in the background by those already running (the first one by the
  // caller); a job never waits for them.
  explicit WorkerPool(unsigned workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The workers asked for, less those that could not be made.
  unsigned size() const;

  // Every worker calls job(worker_index) once, from the moment it is free
  // (a worker made later joins the job if it is still open), until the job is
  // closed by wait(): a worker that comes after that leaves it out. Returns
  // at once. A job runs with the floating-point environment of the thread
  // that made the pool and with clear fault flags. The previous job must
  // have been waited for (or is waited for here). So a job must not count on any one worker: it
  // hands its work out as it is asked for, and the program thread finds
  // what none took. An exception that leaves a job ends only that worker's
  // part of it (std::bad_alloc, as a rule).
  void launch(std::function<void(unsigned)> job);
  // Closes the current job and returns once every worker inside it has
  // returned (at once if none is).
  void wait();
  // Runs body(i) for i in [0, count), on the workers and the calling thread,
  // and returns when all are done; a pool without workers runs them here.
  // The first exception a body threw is thrown here once every index was
  // tried.
  void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body);

 private:
  struct Shared;
  // What the workers use; they keep it alive, so that the pool can let them
  // end on their own instead of waiting for each one.
  std::shared_ptr<Shared> shared_;
};

// The number of threads "all cores" means here (at least 1).
unsigned hardware_threads();

}  // namespace tirvanox
