#include "galaxy/integration_engine.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "console/arith.h"
#include "galaxy/cell_grid.h"
#include "galaxy/cell_kernel.h"
#include "galaxy/cell_kernel_avx2.h"
#include "galaxy/plain_rings.h"
#include "galaxy/worker_pool.h"

namespace tirvanox {

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

// How long the program thread sleeps between looks at the workers, and how
// often it reads keys while no ring poll comes.
constexpr auto kWakeInterval = std::chrono::milliseconds(1);
constexpr auto kKeyInterval = std::chrono::milliseconds(2);
// How long the program thread spins for a piece of a shared-out pass before
// it sleeps.
constexpr auto kSpinInterval = std::chrono::microseconds(500);

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// A calibration pass is shared out only when its cells' pulls fit this buffer.
constexpr std::uint64_t kMaxPassCells = std::uint64_t{8} << 20;
// Cells of one piece of a shared-out pass: enough pieces for every worker to
// take several (a small grid's pass is over before some workers wake), none
// so small that taking it costs more than forming it.
constexpr std::uint64_t kUnitCells = 1 << 12;
constexpr std::uint64_t kMinUnitCells = 1 << 9;
constexpr std::uint64_t kUnitsPerWorker = 8;
// Slots for the pulls of the units under way: enough that a producer seldom
// waits for the program thread to go past a unit.
constexpr std::size_t kMinSlots = 64;
constexpr std::size_t kSlotsPerWorker = 4;

enum class RunEnd { completed, escaped, stopped };

// Where a worker handed a distance back: the ring to go on from, and whether
// its poll was already counted.
struct StopPoint {
  GridKind kind = GridKind::disk;
  double ring = 1;
  bool polled = false;
};

enum class TaskStatus : int { waiting, done, stopped, failed, cancelled };

// How far a helper got with a disk ring it took over.
enum class HelpedRing : std::uint8_t { pending, clean, faulted, plain, abandoned };

struct DistanceTask {
  double distance_km = 0;
  bool with_bulge = false;
  // Rings begun: the polls the program thread makes before it takes the result.
  std::atomic<std::uint64_t> polls{0};
  std::atomic<TaskStatus> status{TaskStatus::waiting};
  DiskSums disk;
  BulgeSums bulge;
  StopPoint stop;
  // When the other distances are done, idle workers may take over the disk
  // rings its owner has not reached, one by one from the back: span holds the
  // owner's next ring index (high half) and the first ring index taken over
  // (low half). The owner takes rings from the front until it meets the
  // helpers, then adds the helpers' pulls in order. The first helper makes
  // room for the pulls of the rings from helper_first on (help_stage: none
  // yet, being made, made, or never for this sweep).
  std::atomic<std::uint64_t> span{0};
  std::atomic<int> help_stage{0};
  std::uint64_t helper_first = 0;
  Unwritten<double> helper_pulls;
  std::unique_ptr<std::atomic<HelpedRing>[]> helper_state;
};

constexpr int kNoHelpYet = 0;
constexpr int kHelpBeingMade = 1;
constexpr int kHelpOpen = 2;
constexpr int kNoHelp = 3;

constexpr std::uint64_t kFrontShift = 32;
constexpr std::uint64_t kBackMask = (std::uint64_t{1} << kFrontShift) - 1;
// A helper takes over rings only when at least this many cells remain.
constexpr std::uint64_t kMinHelpCells = std::uint64_t{1} << 16;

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

// The grid follows from the sums' type.
bool plain_ring(const ModelState& grid, double ring, double radius_km, double distance_km, DiskSums& sums,
                RingObserver& observer) {
  return plain_disk_ring(grid, ring, radius_km, distance_km, sums, observer);
}
bool plain_ring(const ModelState& grid, double ring, double radius_km, double distance_km, BulgeSums& sums,
                RingObserver& observer) {
  return plain_bulge_ring(grid, ring, radius_km, distance_km, sums, observer);
}

template <class Sums>
bool fast_ring(RingKernel& kernel, const RingView& view, double distance_km, Sums& sums, RingObserver& observer) {
  if constexpr (std::is_same_v<Sums, DiskSums>) {
    return kernel.disk_ring(view, distance_km, sums, observer);
  } else {
    return kernel.bulge_ring(view, distance_km, sums, observer);
  }
}

double next_ring(double ring) { return static_cast<double>(static_cast<ext>(ring) + 1); }

// The terms' sum in plain double arithmetic, in any grouping: an estimate.
double rough_total(const double* terms, std::size_t count) {
  double lanes[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    for (std::size_t k = 0; k < 4; ++k) lanes[k] += terms[i + k];
  }
  for (; i < count; ++i) lanes[0] += terms[i];
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

}  // namespace

class EngineState {
 public:
  EngineState(unsigned threads, Evaluation evaluation)
      : pool_(threads <= 1 || evaluation == Evaluation::plain ? 0 : threads),
        threads_(pool_.size() == 0 ? 1 : threads),
        plain_(evaluation == Evaluation::plain),
        kernel_(cache_) {
    cache_.set_arithmetic(evaluation == Evaluation::x87 ? CellArithmetic::x87 : CellArithmetic::best);
  }

  ~EngineState() { end_sweep(); }

  unsigned threads() const { return threads_; }
  std::size_t cache_bytes() const { return cache_.bytes(); }
  void set_cache_budget(std::size_t bytes) { cache_.set_budget(bytes); }

  void begin_sweep(const ModelState& state) {
    if (already_running(state)) return;
    end_sweep();
    if (plain_) return;
    // A calibration pass integrates one distance: the program thread forms
    // its rings' mass sums as it adds the rings up.
    cache_.prepare(state, pool_, state.calibration_pass < 1);
    if (pool_.size() == 0 || !shared_out()) return;
    if (state.calibration_pass >= 1) return;
    start_distance_tasks(state);
  }

  void end_sweep() {
    cancel_.store(true);
    pool_.wait();
    cancel_.store(false);
    tasks_.clear();
    next_commit_ = 0;
  }

  IntegrationResult integrate(Console& console, ModelState& state, double distance_km, bool with_bulge) {
    if (next_commit_ < tasks_.size()) {
      DistanceTask& task = *tasks_[next_commit_++];
      if (task.distance_km == distance_km && task.with_bulge == with_bulge) return commit(console, state, task);
      // Not the distance computed ahead: nothing ahead is of use any more.
      end_sweep();
    }
    if (!plain_ && !cache_.prepared_for(state)) {
      // Called without begin_sweep for these parameters.
      end_sweep();
      cache_.prepare(state, pool_, state.calibration_pass < 1);
    }
    if (pool_.size() > 0 && shared_out() && pass_fits()) return shared_pass(console, state, distance_km, with_bulge);
    std::uint64_t skip_polls = 0;
    return sequential(console, state, distance_km, with_bulge, DiskSums{}, BulgeSums{}, StopPoint{}, skip_polls);
  }

 private:
  // The full sweep for these parameters was begun early and nothing of it
  // has been taken yet.
  bool already_running(const ModelState& state) const {
    const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    return !tasks_.empty() && next_commit_ == 0 && !cancel_.load() && state.calibration_pass < 1 &&
           cache_.prepared_for(state) && same(sweep_step_km_, state.distance_step_km) &&
           same(sweep_end_km_, state.max_distance_km) && same(sweep_bulge_km_, state.bulge_radius_km);
  }

  // Both grids take the fast path everywhere that needs no plain ring.
  bool shared_out() const { return cache_.shape(GridKind::disk).regular && cache_.shape(GridKind::bulge).regular; }

  bool pass_fits() const {
    std::uint64_t cells = 0;
    for (GridKind kind : {GridKind::disk, GridKind::bulge}) {
      const GridShape& shape = cache_.shape(kind);
      if (shape.rings == kEndless || cache_.cached_rings(kind) != shape.rings) return false;
      if (shape.cells_per_ring() > 0 && shape.rings > kMaxPassCells / shape.cells_per_ring()) return false;
      cells += shape.rings * shape.cells_per_ring();
    }
    return cells <= kMaxPassCells;
  }

  // ---- the program thread's own evaluation ----

  // Rings of one grid from first_ring on, polls included; skip_polls polls
  // were already made. fast(view, sums, observer) evaluates a ring after its
  // poll and returns false when interrupted.
  template <class Sums, class Fast>
  RunEnd program_rings(Console& console, ModelState& state, GridKind kind, double distance_km, Sums& sums,
                       double first_ring, std::uint64_t& skip_polls, Fast&& fast) {
    const GridShape& shape = cache_.shape(kind);
    const double ring_limit = kind == GridKind::disk ? state.disk_ring_count : state.bulge_ring_count;
    ConsoleRingObserver observer(console, state);
    const auto polled = [&] {
      if (skip_polls > 0) {
        --skip_polls;
        return true;
      }
      return !escape_read(console, state);
    };
    for (double ring = first_ring; !(ring > ring_limit); ring = next_ring(ring)) {
      bool plain = plain_ || !shape.regular || faults_pending();
      RingView view;
      if (!plain) {
        view = cache_.ring(kind, ring, scratch_);
        plain = view.values->plain;
      }
      if (plain) {
        const double radius_km = ring_radius_km(state, ring);
        if (!polled()) return RunEnd::escaped;
        if (!plain_ring(state, ring, radius_km, distance_km, sums, observer)) return RunEnd::escaped;
        continue;
      }
      if (!polled()) return RunEnd::escaped;
      const Sums before = sums;
      if (!fast(view, sums, observer)) return RunEnd::escaped;
      if (faults_pending()) {
        // The written order decides what the fault is and where it shows.
        sums = before;
        clear_faults();
        const double radius_km = ring_radius_km(state, ring);
        if (!plain_ring(state, ring, radius_km, distance_km, sums, observer)) return RunEnd::escaped;
      }
    }
    return RunEnd::completed;
  }

  IntegrationResult sequential(Console& console, ModelState& state, double distance_km, bool with_bulge, DiskSums disk,
                               BulgeSums bulge, StopPoint from, std::uint64_t& skip_polls) {
    const auto run = [&](GridKind kind, auto& sums, double first_ring) {
      return program_rings(console, state, kind, distance_km, sums, first_ring, skip_polls,
                           [&](const RingView& view, auto& ring_sums, RingObserver& observer) {
                             return fast_ring(kernel_, view, distance_km, ring_sums, observer);
                           });
    };
    if (from.kind == GridKind::disk) {
      const RunEnd end = run(GridKind::disk, disk, from.ring);
      store_sums(state, disk);
      if (end != RunEnd::completed) return IntegrationResult::escaped;
      if (!with_bulge) return IntegrationResult::completed;
      bulge = BulgeSums{};
      from = StopPoint{GridKind::bulge, 1, false};
    }
    const RunEnd end = run(GridKind::bulge, bulge, from.ring);
    store_sums(state, bulge);
    return end == RunEnd::completed ? IntegrationResult::completed : IntegrationResult::escaped;
  }

  // Waits a little for the workers; reads keys now and then. False when an
  // Esc was read there.
  // Keys are read only between polls (read_keys): before a distance's first
  // poll the plain run reads none either.
  bool pause(Console& console, ModelState& state, Clock::time_point& last_keys, const std::function<bool()>& ready,
             bool read_keys = true) {
    {
      std::unique_lock lock(progress_mutex_);
      progress_.wait_for(lock, kWakeInterval, ready);
    }
    if (!read_keys || Clock::now() - last_keys < kKeyInterval) return true;
    last_keys = Clock::now();
    return !escape_waiting(console, state);
  }

  void notify_progress() {
    { std::lock_guard lock(progress_mutex_); }
    progress_.notify_all();
  }

  // ---- the distances of a full sweep, computed ahead ----

  void start_distance_tasks(const ModelState& state) {
    sweep_step_km_ = state.distance_step_km;
    sweep_end_km_ = state.max_distance_km;
    sweep_bulge_km_ = state.bulge_radius_km;
    double distance_km = 0;
    PreservedFaultFlags preserved;
    counted_loop(distance_km, state.distance_step_km, state.max_distance_km, state.distance_step_km, [&] {
      auto task = std::make_unique<DistanceTask>();
      task->distance_km = distance_km;
      task->with_bulge = distance_km < state.bulge_radius_km;
      task->span.store(helpable() ? cache_.shape(GridKind::disk).rings : 0);
      task->help_stage.store(helpable() ? kNoHelpYet : kNoHelp);
      tasks_.push_back(std::move(task));
      // A sweep that never ends is computed as it goes.
      return tasks_.size() < 1024;
    });
    next_task_.store(0);
    pool_.launch([this](unsigned) { run_distance_tasks(); });
  }

  void run_distance_tasks() {
    RingKernel kernel(cache_);
    RingScratch scratch;
    WorkerObserver observer(cancel_);
    for (std::size_t j = next_task_.fetch_add(1); j < tasks_.size() && !cancel_.load(); j = next_task_.fetch_add(1)) {
      DistanceTask& task = *tasks_[j];
      TaskStatus status = TaskStatus::failed;
      try {
        status = worker_distance(kernel, scratch, observer, task);
      } catch (...) {
        status = TaskStatus::failed;
      }
      clear_faults();
      task.status.store(status, std::memory_order_release);
      notify_progress();
    }
    // No distance left to begin: help the unfinished ones.
    while (!cancel_.load() && help_a_distance(kernel, scratch)) {
    }
  }

  // Every disk ring is cached and the ring indices fit the span's halves.
  bool helpable() const {
    const GridShape& disk = cache_.shape(GridKind::disk);
    return pool_.size() > 1 && disk.regular && disk.rings != kEndless && disk.rings < kBackMask &&
           cache_.cached_rings(GridKind::disk) == disk.rings && disk.cells_per_ring() > 0;
  }

  // Takes over disk rings from the back of the unfinished distance with the
  // most rings left, until its owner meets them. False when none is worth it.
  bool help_a_distance(RingKernel& kernel, RingScratch& scratch) {
    const std::uint64_t cells = cache_.shape(GridKind::disk).cells_per_ring();
    const std::uint64_t rings = cache_.shape(GridKind::disk).rings;
    DistanceTask* chosen = nullptr;
    std::uint64_t most = 0;
    for (const auto& task : tasks_) {
      const int stage = task->help_stage.load();
      if (stage == kHelpBeingMade || stage == kNoHelp || task->status.load() != TaskStatus::waiting) continue;
      const std::uint64_t span = task->span.load();
      const std::uint64_t front = span >> kFrontShift;
      const std::uint64_t back = span & kBackMask;
      if (front == 0 || back <= front) continue;  // not begun, or its disk done
      if (back - front > most) {
        most = back - front;
        chosen = task.get();
      }
    }
    if (chosen == nullptr || most * cells < kMinHelpCells) return false;
    DistanceTask& task = *chosen;
    int stage = kNoHelpYet;
    if (task.help_stage.compare_exchange_strong(stage, kHelpBeingMade)) {
      // Room for every ring the owner has not taken yet.
      const std::uint64_t first = task.span.load() >> kFrontShift;
      try {
        task.helper_first = first;
        task.helper_pulls.resize((rings - first) * cells);
        task.helper_state = std::make_unique<std::atomic<HelpedRing>[]>(rings - first);
      } catch (...) {
        // No room: the owner goes on alone.
        task.help_stage.store(kNoHelp);
        return true;
      }
      for (std::uint64_t j = 0; j < rings - first; ++j) task.helper_state[j].store(HelpedRing::pending);
      task.help_stage.store(kHelpOpen);
    } else if (stage != kHelpOpen) {
      return true;  // another worker is making the room
    }
    const std::uint64_t first = task.helper_first;
    std::uint64_t span = task.span.load(std::memory_order_acquire);
    while (!cancel_.load(std::memory_order_relaxed)) {
      const std::uint64_t front = span >> kFrontShift;
      const std::uint64_t back = span & kBackMask;
      if (back <= front || back <= first) break;
      if (!task.span.compare_exchange_weak(span, (front << kFrontShift) | (back - 1), std::memory_order_acq_rel)) {
        continue;
      }
      const std::uint64_t j = back - 1;
      span = (front << kFrontShift) | j;
      HelpedRing result = HelpedRing::plain;
      try {
        const RingView view = cache_.ring(GridKind::disk, static_cast<double>(j + 1), scratch);
        if (!view.values->plain) {
          kernel.ring_pulls(view, task.distance_km, task.helper_pulls.data() + (j - first) * cells);
          result = faults_pending() ? HelpedRing::faulted : HelpedRing::clean;
        }
      } catch (...) {
        // The owner forms this ring itself.
        result = HelpedRing::abandoned;
      }
      clear_faults();
      task.helper_state[j - first].store(result, std::memory_order_release);
      if (result == HelpedRing::abandoned) break;
    }
    return true;
  }

  template <class Sums>
  RunEnd worker_rings(RingKernel& kernel, RingScratch& scratch, RingObserver& observer, GridKind kind,
                      DistanceTask& task, Sums& sums) {
    const GridShape& shape = cache_.shape(kind);
    for (double ring = 1; !(ring > shape.ring_limit); ring = next_ring(ring)) {
      if (cancel_.load(std::memory_order_relaxed)) return RunEnd::escaped;
      const RingView view = cache_.ring(kind, ring, scratch);
      const RunEnd end = worker_ring(kernel, observer, kind, ring, view, task, sums);
      if (end != RunEnd::completed) return end;
    }
    return RunEnd::completed;
  }

  // One ring of a distance on a worker, after the checks before its poll.
  template <class Sums>
  RunEnd worker_ring(RingKernel& kernel, RingObserver& observer, GridKind kind, double ring, const RingView& view,
                     DistanceTask& task, Sums& sums) {
    if (view.values->plain) {
      task.stop = StopPoint{kind, ring, false};
      return RunEnd::stopped;
    }
    task.polls.fetch_add(1, std::memory_order_release);
    const Sums before = sums;
    if (!fast_ring(kernel, view, task.distance_km, sums, observer)) return RunEnd::escaped;
    if (faults_pending()) {
      sums = before;
      clear_faults();
      task.stop = StopPoint{kind, ring, true};
      return RunEnd::stopped;
    }
    return RunEnd::completed;
  }

  // The disk rings of a distance that a helper may share: the owner takes
  // them one by one from the front, then adds up the helper's in order.
  RunEnd worker_disk_rings(RingKernel& kernel, RingScratch& scratch, RingObserver& observer, DistanceTask& task) {
    const std::uint64_t cells = cache_.shape(GridKind::disk).cells_per_ring();
    std::uint64_t span = task.span.load(std::memory_order_acquire);
    const std::uint64_t rings = span & kBackMask;
    for (;;) {
      const std::uint64_t front = span >> kFrontShift;
      const std::uint64_t back = span & kBackMask;
      if (front >= back) break;
      if (!task.span.compare_exchange_weak(span, ((front + 1) << kFrontShift) | back, std::memory_order_acq_rel)) {
        continue;
      }
      span = ((front + 1) << kFrontShift) | back;
      if (cancel_.load(std::memory_order_relaxed)) return RunEnd::escaped;
      const double ring = static_cast<double>(front + 1);
      const RunEnd end = worker_ring(kernel, observer, GridKind::disk, ring, cache_.ring(GridKind::disk, ring, scratch),
                                     task, task.disk);
      if (end != RunEnd::completed) return end;
    }
    // The helpers' rings (their room, made before they took any, is seen
    // through the span they changed).
    const std::uint64_t met = span & kBackMask;
    const std::uint64_t first = met < rings ? task.helper_first : met;
    for (std::uint64_t j = met; j < rings; ++j) {
      HelpedRing state = task.helper_state[j - first].load(std::memory_order_acquire);
      while (state == HelpedRing::pending) {
        if (cancel_.load(std::memory_order_relaxed)) return RunEnd::escaped;
        std::this_thread::yield();
        state = task.helper_state[j - first].load(std::memory_order_acquire);
      }
      const double ring = static_cast<double>(j + 1);
      const RingView view = cache_.ring(GridKind::disk, ring, scratch);
      if (state == HelpedRing::abandoned || state == HelpedRing::plain) {
        const RunEnd end = worker_ring(kernel, observer, GridKind::disk, ring, view, task, task.disk);
        if (end != RunEnd::completed) return end;
        continue;
      }
      task.polls.fetch_add(1, std::memory_order_release);
      const DiskSums before = task.disk;
      if (state == HelpedRing::clean) {
        kernel.add_disk_pulls(view, task.distance_km, task.helper_pulls.data() + (j - first) * cells, task.disk);
      }
      if (state == HelpedRing::faulted || faults_pending()) {
        task.disk = before;
        clear_faults();
        task.stop = StopPoint{GridKind::disk, ring, true};
        return RunEnd::stopped;
      }
    }
    return RunEnd::completed;
  }

  TaskStatus worker_distance(RingKernel& kernel, RingScratch& scratch, RingObserver& observer, DistanceTask& task) {
    clear_faults();
    RunEnd end = task.span.load() != 0 ? worker_disk_rings(kernel, scratch, observer, task)
                                       : worker_rings(kernel, scratch, observer, GridKind::disk, task, task.disk);
    if (end == RunEnd::completed && task.with_bulge) {
      end = worker_rings(kernel, scratch, observer, GridKind::bulge, task, task.bulge);
    }
    switch (end) {
      case RunEnd::completed:
        return TaskStatus::done;
      case RunEnd::stopped:
        return TaskStatus::stopped;
      case RunEnd::escaped:
        return TaskStatus::cancelled;
    }
    return TaskStatus::failed;
  }

  // Makes the task's polls as the worker reaches its rings, then takes its
  // sums, or goes on from where the worker handed it back.
  IntegrationResult commit(Console& console, ModelState& state, DistanceTask& task) {
    std::uint64_t polled = 0;
    Clock::time_point last_keys = Clock::now();
    TaskStatus status = TaskStatus::waiting;
    for (;;) {
      status = task.status.load(std::memory_order_acquire);
      const std::uint64_t begun = task.polls.load(std::memory_order_acquire);
      for (; polled < begun; ++polled) {
        if (escape_read(console, state)) return escaped();
      }
      if (status != TaskStatus::waiting) break;
      if (!pause(
              console, state, last_keys,
              [&] {
                return task.status.load(std::memory_order_acquire) != TaskStatus::waiting ||
                       task.polls.load(std::memory_order_relaxed) != polled;
              },
              polled > 0)) {
        return escaped();
      }
    }
    if (status == TaskStatus::done) {
      store_sums(state, task.disk);
      if (task.with_bulge) store_sums(state, task.bulge);
      return IntegrationResult::completed;
    }
    if (status == TaskStatus::stopped) {
      std::uint64_t skip_polls = task.stop.polled ? 1 : 0;
      if (task.stop.kind == GridKind::bulge) store_sums(state, task.disk);
      return sequential(console, state, task.distance_km, task.with_bulge, task.disk, task.bulge, task.stop,
                        skip_polls);
    }
    // A worker that failed: the whole distance again, without the polls made.
    std::uint64_t skip_polls = polled;
    return sequential(console, state, task.distance_km, task.with_bulge, DiskSums{}, BulgeSums{}, StopPoint{},
                      skip_polls);
  }

  IntegrationResult escaped() {
    cancel_.store(true);
    return IntegrationResult::escaped;
  }

  // ---- one distance shared out: the workers form the pulls, the program
  // thread adds them in order ----

  enum class RingState : std::uint8_t { clean, plain, faulted };

  struct PassUnit {
    GridKind kind = GridKind::disk;
    std::uint64_t first = 0;  // ring index (ring value - 1)
    std::uint64_t count = 0;
    // The pass (Pass::generation) that formed the pulls, and the unit's total
    // when estimating; that formed all the program thread takes.
    std::atomic<std::uint64_t> formed_in{0};
    std::atomic<std::uint64_t> done_in{0};
  };

  // The buffers and units of a pass stay for the next one: the producers
  // last wrote them, and clearing them again from the program thread costs
  // more than the rest of the pass's set-up. Every value a pass reads was
  // written in that pass: the producers set every ring's state, runs and
  // totals, and a unit counts as formed or done only with this pass's
  // generation.
  struct Pass {
    std::uint64_t generation = 0;
    double distance_km = 0;
    // The pulls of the units under way, in a ring of slots: unit u in slot
    // u % slot_count. A producer fills a unit's slot only when the program
    // thread has gone past the unit that last used it (taken: the unit the
    // program thread is at). The buffer stays small and in the caches, and a
    // first pass does not wait for the pages of a whole pass's pulls.
    Unwritten<double> slots;
    std::size_t slot_count = 0;
    std::size_t slot_doubles = 0;
    // A disk unit's rings' runs formed ahead (see `guess`), in the unit's slot too.
    Unwritten<avx2::BinadeSteps> slot_steps;
    std::size_t slot_rings = 0;
    std::atomic<std::size_t> taken{0};
    std::vector<RingState> states[2];
    // Per bulge ring, its terms' total, when the producers could form it.
    std::vector<std::int64_t> bulge_totals;
    std::vector<std::uint8_t> has_total;
    std::vector<std::unique_ptr<PassUnit>> units;
    std::vector<std::size_t> unit_of[2];   // ring index -> unit
    std::uint64_t unit_rings[2] = {0, 0};  // the rings and cells the units were made for
    std::uint64_t unit_cells[2] = {0, 0};
    std::atomic<std::size_t> next{0};
    // Per disk ring: the binade its pull sum is expected to start in (the
    // passes of a calibration repeat one distance, and every pull scales
    // with the cell masses: the sum there at the last pass, scaled as the
    // first ring's cell mass changed), the producers' runs of its pulls for
    // that binade (kept with the pulls, in slot_steps), and the sums of this
    // pass. A wrong guess costs only the time: a run is taken only where the
    // sum really lies in its binade.
    double last_distance_km = 0;
    double last_cell_mass_kg = 0;
    std::vector<long long> guess;
    std::vector<double> seen;
    // Without a last pass to guess from (the first pass of a run), the
    // producers estimate the sums themselves: every disk ring's total in
    // plain double arithmetic, and a unit's start from the totals of the
    // units before it, those still being formed counted as the last one
    // formed before them (a few units are under way at any time). The disk
    // units come first in units.
    bool estimate = false;
    std::size_t disk_units = 0;
    Unwritten<double> totals;         // per disk ring
    std::vector<double> unit_totals;  // per disk unit, set before its `formed_in`
  };

  IntegrationResult shared_pass(Console& console, ModelState& state, double distance_km, bool with_bulge) {
    ++pass_.generation;
    pass_.distance_km = distance_km;
    pass_.next.store(0);
    const GridKind kinds[] = {GridKind::disk, GridKind::bulge};
    bool same_units = true;
    for (GridKind kind : kinds) {
      const int g = kind == GridKind::disk ? 0 : 1;
      const GridShape& shape = cache_.shape(kind);
      const bool used = kind == GridKind::disk || with_bulge;
      const std::uint64_t rings = used ? shape.rings : 0;
      same_units = same_units && pass_.unit_rings[g] == rings && pass_.unit_cells[g] == shape.cells_per_ring();
      pass_.unit_rings[g] = rings;
      pass_.unit_cells[g] = shape.cells_per_ring();
      pass_.states[g].resize(rings);
      if (kind == GridKind::bulge) {
        pass_.bulge_totals.resize(rings);
        pass_.has_total.resize(rings);
        continue;
      }
      const bool runs = cache_.arithmetic() == CellArithmetic::best && avx2::available();
      const bool again = std::memcmp(&pass_.last_distance_km, &distance_km, sizeof distance_km) == 0;
      pass_.guess.assign(rings, -1);
      pass_.estimate = false;
      if (rings > 0) {
        // Guesses only: the flags stay as they were.
        PreservedFaultFlags preserved;
        const double cell_mass_kg = cache_.ring(GridKind::disk, 1, scratch_).values->cell_mass_kg;
        const double scale = cell_mass_kg / pass_.last_cell_mass_kg;
        if (runs && again && pass_.seen.size() == rings && std::isfinite(scale)) {
          for (std::uint64_t i = 0; i < rings; ++i) pass_.guess[i] = avx2::sum_binade(pass_.seen[i] * scale);
        } else {
          pass_.estimate = runs;
        }
        pass_.last_cell_mass_kg = cell_mass_kg;
      }
      // What the program thread reaches, it sets; the rest is only a guess.
      pass_.seen.resize(rings);
      pass_.totals.resize(rings);
      pass_.last_distance_km = distance_km;
    }
    if (!same_units) {
      const std::uint64_t cells = pass_.unit_rings[0] * pass_.unit_cells[0] + pass_.unit_rings[1] * pass_.unit_cells[1];
      const std::uint64_t unit_cells =
          std::clamp<std::uint64_t>(cells / (kUnitsPerWorker * pool_.size()), kMinUnitCells, kUnitCells);
      pass_.units.clear();
      for (GridKind kind : kinds) {
        const int g = kind == GridKind::disk ? 0 : 1;
        const std::uint64_t rings = pass_.unit_rings[g];
        pass_.unit_of[g].assign(rings, 0);
        const std::uint64_t per_unit =
            std::max<std::uint64_t>(1, unit_cells / std::max<std::uint64_t>(1, pass_.unit_cells[g]));
        for (std::uint64_t first = 0; first < rings; first += per_unit) {
          auto unit = std::make_unique<PassUnit>();
          unit->kind = kind;
          unit->first = first;
          unit->count = std::min(per_unit, rings - first);
          for (std::uint64_t i = first; i < first + unit->count; ++i) pass_.unit_of[g][i] = pass_.units.size();
          pass_.units.push_back(std::move(unit));
        }
        if (kind == GridKind::disk) pass_.disk_units = pass_.units.size();
      }
      pass_.slot_doubles = 0;
      pass_.slot_rings = 0;
      for (const auto& unit : pass_.units) {
        const std::uint64_t cells = unit->count * pass_.unit_cells[unit->kind == GridKind::disk ? 0 : 1];
        pass_.slot_doubles = std::max<std::size_t>(pass_.slot_doubles, cells);
        pass_.slot_rings = std::max<std::size_t>(pass_.slot_rings, unit->count);
      }
      pass_.slot_count =
          std::min<std::size_t>(pass_.units.size(), std::max<std::size_t>(kMinSlots, kSlotsPerWorker * pool_.size()));
      pass_.slots.resize(pass_.slot_count * pass_.slot_doubles);
      pass_.slot_steps.resize(pass_.slot_count * pass_.slot_rings);
    }
    pass_.taken.store(0);
    pass_.unit_totals.resize(pass_.disk_units);
    // One core stays with the program thread, whose additions set the pace.
    const unsigned producers = pool_.size() > 2 ? pool_.size() - 1 : pool_.size();
    pool_.launch([this, producers](unsigned worker) {
      if (worker < producers) produce_pass();
    });
    struct Finish {
      EngineState& engine;
      ~Finish() {
        engine.cancel_.store(true);
        engine.pool_.wait();
        engine.cancel_.store(false);
      }
    } finish{*this};

    Clock::time_point last_keys = Clock::now();
    std::uint64_t skip_polls = 0;
    const auto shared = [&](const RingView& view, auto& ring_sums, RingObserver&) {
      const int g = view.kind == GridKind::disk ? 0 : 1;
      const auto index = static_cast<std::uint64_t>(view.values->ring - 1);
      const std::size_t unit_index = pass_.unit_of[g][index];
      const PassUnit& unit = *pass_.units[unit_index];
      // The units before this one are done with: their slots may be filled again.
      if (pass_.taken.load(std::memory_order_relaxed) != unit_index) {
        pass_.taken.store(unit_index, std::memory_order_release);
      }
      // The producers deliver a unit every few microseconds: a sleep on the
      // condition variable would cost more than the wait. The program thread
      // has its own core during a pass, and while it waits it does the
      // producers' work itself (at the start of a pass they may take a good
      // part of a millisecond to wake).
      const auto done = [&, generation = pass_.generation] {
        return unit.done_in.load(std::memory_order_acquire) == generation;
      };
      if (!done()) {
        const Clock::time_point spin_end = Clock::now() + kSpinInterval;
        while (!done() && Clock::now() < spin_end) {
          if (!help_pass()) spin_pause();
        }
      }
      while (!done()) {
        if (help_pass()) continue;
        if (!pause(console, state, last_keys, done)) {
          return false;
        }
      }
      if (pass_.states[g][index] == RingState::faulted) {
        std::feraiseexcept(FE_INVALID);  // sends the ring the plain way
        return true;
      }
      const double* pulls = unit_pulls(unit_index) + (index - unit.first) * cache_.shape(view.kind).cells_per_ring();
      if constexpr (std::is_same_v<std::decay_t<decltype(ring_sums)>, DiskSums>) {
        pass_.seen[index] = ring_sums.pull;
        kernel_.add_disk_steps(view, distance_km, pulls, unit_steps(unit_index)[index - unit.first], ring_sums);
      } else if (pass_.has_total[index]) {
        kernel_.add_bulge_total(view, distance_km, pass_.bulge_totals[index], ring_sums);
      } else {
        kernel_.add_bulge_pulls(view, distance_km, pulls, ring_sums);
      }
      return true;
    };
    DiskSums disk;
    const RunEnd disk_end = program_rings(console, state, GridKind::disk, distance_km, disk, 1, skip_polls, shared);
    store_sums(state, disk);
    if (disk_end != RunEnd::completed) return IntegrationResult::escaped;
    if (!with_bulge) return IntegrationResult::completed;
    BulgeSums bulge;
    const RunEnd bulge_end = program_rings(console, state, GridKind::bulge, distance_km, bulge, 1, skip_polls, shared);
    store_sums(state, bulge);
    return bulge_end == RunEnd::completed ? IntegrationResult::completed : IntegrationResult::escaped;
  }

  double* unit_pulls(std::size_t u) { return pass_.slots.data() + (u % pass_.slot_count) * pass_.slot_doubles; }
  avx2::BinadeSteps* unit_steps(std::size_t u) { return &pass_.slot_steps[(u % pass_.slot_count) * pass_.slot_rings]; }

  // Whether unit u may fill its slot: the program thread is past the unit
  // that used it last.
  bool slot_free(std::size_t u) const {
    return u < pass_.taken.load(std::memory_order_acquire) + pass_.slot_count;
  }

  // A piece of the producers' work on the program thread, if there is one:
  // the next unit no producer has taken. Its fault flags stay as they were.
  bool help_pass() {
    std::size_t untaken = pass_.next.load();
    // A unit whose slot is still in use waits for the program thread itself.
    if (untaken >= pass_.units.size() || !slot_free(untaken) ||
        !pass_.next.compare_exchange_strong(untaken, untaken + 1)) {
      return false;
    }
    const PreservedFaultFlags preserved(PreservedFaultFlags::start_clear);
    form_unit(kernel_, pass_scratch_, untaken);
    return true;
  }

  void produce_pass() {
    RingKernel kernel(cache_);
    RingScratch scratch;
    while (!cancel_.load(std::memory_order_relaxed) &&
           pass_.next.load(std::memory_order_relaxed) < pass_.units.size()) {
      const std::size_t u = pass_.next.fetch_add(1);
      if (u >= pass_.units.size()) break;
      // The program thread goes past a unit every few microseconds.
      while (!slot_free(u)) {
        if (cancel_.load(std::memory_order_relaxed)) return;
        std::this_thread::yield();
      }
      form_unit(kernel, scratch, u);
    }
  }

  void form_unit(RingKernel& kernel, RingScratch& scratch, std::size_t u) {
    PassUnit& unit = *pass_.units[u];
    // A flag test costs as much as a few hundred cells and a raised flag is
    // rare: the unit's flags are tested once, and only a raised one has its
    // rings formed again, each tested on its own. (Every ring of a shared
    // pass is cached, so forming one never touches the flags itself.)
    double unit_total = 0;
    if (!form_rings(kernel, scratch, u, false, unit_total)) form_rings(kernel, scratch, u, true, unit_total);
    if (pass_.estimate && unit.kind == GridKind::disk) {
      pass_.unit_totals[u] = unit_total;
      unit.formed_in.store(pass_.generation, std::memory_order_release);
      estimated_runs(unit, u);
    }
    unit.done_in.store(pass_.generation, std::memory_order_release);
    notify_progress();
  }

  // The unit's pulls, ring states and (estimating) totals. Without
  // ring_by_ring: false when a flag was raised (or already set); the flags
  // are then clear and what was formed is to be formed again.
  bool form_rings(RingKernel& kernel, RingScratch& scratch, std::size_t u, bool ring_by_ring, double& unit_total) {
    const PassUnit& unit = *pass_.units[u];
    if (!ring_by_ring && faults_pending()) return false;
    const int g = unit.kind == GridKind::disk ? 0 : 1;
    const bool estimate = pass_.estimate && unit.kind == GridKind::disk;
    const std::uint64_t cells = cache_.shape(unit.kind).cells_per_ring();
    unit_total = 0;
    for (std::uint64_t i = unit.first; i < unit.first + unit.count; ++i) {
      if (estimate) pass_.totals[i] = 0;
      const RingView view = cache_.ring(unit.kind, static_cast<double>(i + 1), scratch);
      if (view.values->plain) {
        pass_.states[g][i] = RingState::plain;
        continue;
      }
      double* pulls = unit_pulls(u) + (i - unit.first) * cells;
      kernel.ring_pulls(view, pass_.distance_km, pulls);
      if (unit.kind == GridKind::bulge) {
        pass_.has_total[i] = kernel.bulge_total(pulls, pass_.bulge_totals[i]) ? 1 : 0;
      } else {
        avx2::binade_steps(pulls, cells, pass_.guess[i], unit_steps(u)[i - unit.first]);
      }
      pass_.states[g][i] = RingState::clean;
      if (ring_by_ring && faults_pending()) {
        pass_.states[g][i] = RingState::faulted;
        clear_faults();
      }
      if (estimate && pass_.states[g][i] == RingState::clean) {
        // An estimate only: ring by ring, its flags go.
        pass_.totals[i] = rough_total(pulls, cells);
        unit_total += pass_.totals[i];
        if (ring_by_ring) clear_faults();
      }
    }
    if (ring_by_ring || !faults_pending()) return true;
    clear_faults();
    return false;
  }

  // The runs of a disk unit's rings for the binades their sums are estimated
  // to start in. An estimate only: its flags go.
  void estimated_runs(const PassUnit& unit, std::size_t u) {
    double sum = 0;
    double last_total = 0;
    for (std::size_t v = 0; v < u; ++v) {
      if (pass_.units[v]->formed_in.load(std::memory_order_acquire) == pass_.generation) {
        last_total = pass_.unit_totals[v];
      }
      sum += last_total;
    }
    const std::uint64_t cells = cache_.shape(GridKind::disk).cells_per_ring();
    for (std::uint64_t i = unit.first; i < unit.first + unit.count; ++i) {
      if (pass_.states[0][i] == RingState::clean) {
        avx2::binade_steps(unit_pulls(u) + (i - unit.first) * cells, cells, avx2::sum_binade(sum),
                           unit_steps(u)[i - unit.first]);
      }
      sum += pass_.totals[i];
    }
    clear_faults();
  }

  CellGrid cache_;
  WorkerPool pool_;
  unsigned threads_ = 1;
  bool plain_ = false;
  RingKernel kernel_;
  RingScratch scratch_;
  RingScratch pass_scratch_;
  std::atomic<bool> cancel_{false};
  std::mutex progress_mutex_;
  std::condition_variable progress_;

  std::vector<std::unique_ptr<DistanceTask>> tasks_;
  double sweep_step_km_ = 0;
  double sweep_end_km_ = 0;
  double sweep_bulge_km_ = 0;
  std::atomic<std::size_t> next_task_{0};
  std::size_t next_commit_ = 0;

  Pass pass_;
};

}  // namespace detail

const char* fast_cell_arithmetic() { return detail::avx2::available() ? "avx2" : "x87"; }

IntegrationEngine::IntegrationEngine(unsigned threads, Evaluation evaluation)
    : state_(std::make_unique<detail::EngineState>(threads == 0 ? hardware_threads() : threads, evaluation)) {}

IntegrationEngine::~IntegrationEngine() = default;

unsigned IntegrationEngine::threads() const { return state_->threads(); }

void IntegrationEngine::begin_sweep(const ModelState& state) { state_->begin_sweep(state); }

void IntegrationEngine::end_sweep() { state_->end_sweep(); }

IntegrationResult IntegrationEngine::integrate(Console& console, ModelState& state, double distance_km,
                                               bool with_bulge) {
  return state_->integrate(console, state, distance_km, with_bulge);
}

std::size_t IntegrationEngine::cache_bytes() const { return state_->cache_bytes(); }

void IntegrationEngine::set_cache_budget(std::size_t bytes) { state_->set_cache_budget(bytes); }

}  // namespace tirvanox
