// What the integration engine's three ways of running an integration share:
// the cell cache, the worker pool, the program thread's kernel and scratch
// room, the workers' stop flag and the progress signal, and small pieces.
//
// The words are those of integration_engine.h; the progress signal is what
// the program thread waits on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>

#include "console/arith.h"
#include "model/model_state.h"
#include "galaxy/cell_grid.h"
#include "galaxy/cell_kernel.h"
#include "galaxy/integration_engine.h"
#include "galaxy/plain_rings.h"
#include "galaxy/worker_pool.h"

namespace tirvanox {

class Console;

namespace detail {

using Clock = std::chrono::steady_clock;

// How long the program thread sleeps between looks at the workers, and how
// often it reads keys while no ring poll comes.
inline constexpr auto kWakeInterval = std::chrono::milliseconds(1);
inline constexpr auto kKeyInterval = std::chrono::milliseconds(2);

// A worker waiting for another thread: it yields for a few rounds, then
// sleeps a little each round, so that on a busy machine (or with more
// threads than cores) waiting workers leave the cores to those computing.
class Backoff {
 public:
  void wait() {
    if (rounds_ < kYieldRounds) {
      ++rounds_;
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(kSleep);
    }
  }

 private:
  static constexpr int kYieldRounds = 16;
  static constexpr auto kSleep = std::chrono::microseconds(50);
  int rounds_ = 0;
};

enum class RunEnd { completed, escaped, stopped };

// Where a worker handed a distance back: the ring to go on from, and whether
// its poll was already counted.
struct StopPoint {
  GridKind kind = GridKind::disk;
  double ring = 1;
  bool polled = false;
};

// A worker never meets a plain ring: the cache marks those and the worker
// stops before them. A thin ring here would be a broken cache.
struct UnexpectedThinRing {};

class WorkerObserver final : public RingObserver {
 public:
  explicit WorkerObserver(const std::atomic<bool>& cancel) : cancel_(cancel) {}
  bool interrupted() override { return cancel_.load(std::memory_order_relaxed); }
  [[noreturn]] void thin_ring(double, double) override { throw UnexpectedThinRing{}; }

 private:
  const std::atomic<bool>& cancel_;
};

// The plain ring of the grid that the sums' type names.
inline bool plain_ring(const GridInputs& grid, double ring, double radius_km, double distance_km, DiskSums& sums,
                       RingObserver& observer) {
  return plain_disk_ring(grid, ring, radius_km, distance_km, sums, observer);
}
inline bool plain_ring(const GridInputs& grid, double ring, double radius_km, double distance_km, BulgeSums& sums,
                       RingObserver& observer) {
  return plain_bulge_ring(grid, ring, radius_km, distance_km, sums, observer);
}

// The kernel's ring of the grid that the sums' type names.
template <class Sums>
bool fast_ring(RingKernel& kernel, const RingView& view, double distance_km, Sums& sums, RingObserver& observer) {
  if constexpr (std::is_same_v<Sums, DiskSums>) {
    return kernel.disk_ring(view, distance_km, sums, observer);
  } else {
    return kernel.bulge_ring(view, distance_km, sums, observer);
  }
}

// The loop value after ring, counted as the counted loops count.
inline double next_ring(double ring) { return static_cast<double>(static_cast<ext>(ring) + 1); }

struct EngineCommon {
  EngineCommon(unsigned threads, Evaluation evaluation);

  // Both grids take the fast path everywhere that needs no plain ring.
  bool shared_out() const {
    return cache.shape(GridKind::disk).regular && cache.shape(GridKind::bulge).regular;
  }
  // The workers' current job stops, and they are waited for.
  void stop_workers();
  // Wakes the program thread if it waits in pause.
  void notify_progress();
  // Waits a little for the workers (until ready, at most kWakeInterval);
  // reads keys now and then. False when an Esc was read there. Keys are read
  // only between polls (read_keys): before a distance's first poll the plain
  // run reads none either.
  bool pause(Console& console, ModelState& state, Clock::time_point& last_keys, const std::function<bool()>& ready,
             bool read_keys = true);

  CellGrid cache;
  WorkerPool pool;
  unsigned threads = 1;
  // Evaluation::plain: every ring the plain way, no cache, no workers.
  bool plain = false;
  // The program thread's.
  RingKernel kernel;
  RingScratch scratch;
  std::atomic<bool> cancel{false};

 private:
  std::mutex progress_mutex_;
  std::condition_variable progress_;
};

}  // namespace detail
}  // namespace tirvanox
