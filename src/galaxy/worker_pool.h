// The small pool of computing threads that the integration shares out its
// independent work to: created once (in the background), one job at a time,
// every worker running the job once. How the job divides its work is the
// job's business.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace tirvanox {

class WorkerPool {
 public:
  // No threads for 0 workers: jobs are then never launched. The threads are
  // made in the background; the first launch waits until they are there.
  explicit WorkerPool(unsigned workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The workers asked for (once they are made: those there are).
  unsigned size() const { return planned_.load(); }

  // Every worker calls job(worker_index) once; returns at once. A job runs
  // with the floating-point environment of the thread that made the pool and
  // with clear fault flags. The previous job must have been waited for. An
  // exception that leaves a job ends only that worker's part of it: a job
  // that can fail (std::bad_alloc) leaves what it did not do for the
  // program thread to find.
  void launch(std::function<void(unsigned)> job);
  // Until every worker has returned from the current job (at once if none).
  void wait();
  // Runs body(i) for i in [0, count) on the workers and waits; a pool without
  // workers runs it here. The first exception a body threw is thrown here.
  void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body);

 private:
  struct Shared;
  // Makes the starter thread, which makes the workers.
  void start(unsigned workers);
  // Waits until the threads are made; whether there are any.
  bool has_threads();

  std::atomic<unsigned> planned_{0};
  std::thread starter_;
  // What the workers use; they keep it alive, so that the pool can let them
  // end on their own instead of waiting for each one.
  std::shared_ptr<Shared> shared_;
};

// The number of threads "all cores" means here (at least 1).
unsigned hardware_threads();

}  // namespace tirvanox
