#include "galaxy/sweep_ahead.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

namespace tirvanox::detail {

namespace {

// A helper takes rings of a distance only while at least this many of its
// cells remain untaken.
constexpr std::uint64_t kMinHelpCells = std::uint64_t{1} << 16;
// The helpers' room over all distances of a sweep, and per distance the
// rings a window holds (enough for a few helpers to keep ahead of the
// owner, whose additions cost a fraction of their cells).
constexpr std::size_t kHelpBudgetBytes = std::size_t{16} << 20;
constexpr std::size_t kWindowRings = 32;
constexpr std::size_t kMinWindowRings = 2;
// A sweep that never ends is computed as it goes: at most this many
// distances ahead.
constexpr std::size_t kMaxTasks = 1024;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

bool SweepAhead::running_for(const ModelState& state) const {
  return !tasks_.empty() && next_commit_ == 0 && !common_.cancel.load() && state.calibration.calibration_pass < 1 &&
         common_.cache.prepared_for(state.grid_inputs()) && same_bits(step_km_, state.run.distance_step_km) &&
         same_bits(end_km_, state.lengths.max_distance_km) && same_bits(bulge_km_, state.lengths.bulge_radius_km);
}

void SweepAhead::start(const ModelState& state) {
  step_km_ = state.run.distance_step_km;
  end_km_ = state.lengths.max_distance_km;
  bulge_km_ = state.lengths.bulge_radius_km;
  const bool help = helpable();
  const std::uint64_t rings = common_.cache.shape(GridKind::disk).rings;
  double distance_km = 0;
  PreservedFaultFlags preserved;
  counted_loop(distance_km, state.run.distance_step_km, state.lengths.max_distance_km, state.run.distance_step_km, [&] {
    auto task = std::make_unique<DistanceTask>();
    task->distance_km = distance_km;
    task->with_bulge = distance_km < state.lengths.bulge_radius_km;
    task->helpable = help;
    task->window.reset(help ? rings : 0);
    task->help.store(help ? HelpStage::none_yet : HelpStage::closed);
    tasks_.push_back(std::move(task));
    return tasks_.size() < kMaxTasks;
  });
  next_task_.store(0);
  common_.pool.launch([this](unsigned) { run_tasks(); });
}

void SweepAhead::clear() {
  tasks_.clear();
  next_commit_ = 0;
  spare_rooms_.clear();
  rooms_.clear();
  room_bytes_ = 0;
}

DistanceTask* SweepAhead::take_next() {
  return next_commit_ < tasks_.size() ? tasks_[next_commit_++].get() : nullptr;
}

// ---- on the workers ----

void SweepAhead::run_tasks() {
  // A worker without room for its kernel still takes its distances, as
  // failed ones: the program thread computes them again, so none is waited
  // for in vain.
  std::optional<RingKernel> kernel;
  std::optional<RingScratch> scratch;
  try {
    // No memo of layer tables: a worker takes a few distances only, and the
    // fresh pages of one memo a worker cost more than forming the tables
    // again (2,000 more page faults on the fine grid, taken one at a time).
    kernel.emplace(common_.cache);
    scratch.emplace();
  } catch (...) {
    kernel.reset();
  }
  WorkerObserver observer(common_.cancel);
  for (std::size_t j = next_task_.fetch_add(1); j < tasks_.size() && !common_.cancel.load();
       j = next_task_.fetch_add(1)) {
    DistanceTask& task = *tasks_[j];
    TaskStatus status = TaskStatus::failed;
    try {
      if (kernel) status = compute(*kernel, *scratch, observer, task);
    } catch (...) {
      status = TaskStatus::failed;
    }
    clear_faults();
    task.status.store(status, std::memory_order_release);
    common_.notify_progress();
  }
  if (!kernel) return;
  // No distance left to begin: help the unfinished ones.
  Backoff backoff;
  for (;;) {
    if (common_.cancel.load()) break;
    const Help help = help_a_distance(*kernel, *scratch);
    if (help == Help::none_left) break;
    if (help == Help::none_now) {
      backoff.wait();
    } else {
      backoff = Backoff{};
    }
  }
}

TaskStatus SweepAhead::compute(RingKernel& kernel, RingScratch& scratch, RingObserver& observer, DistanceTask& task) {
  clear_faults();
  RunEnd end = task.helpable ? shared_disk_rings(kernel, scratch, observer, task)
                             : grid_rings(kernel, scratch, observer, GridKind::disk, task, task.disk);
  if (end == RunEnd::completed && task.with_bulge) {
    end = grid_rings(kernel, scratch, observer, GridKind::bulge, task, task.bulge);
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

template <class Sums>
RunEnd SweepAhead::grid_rings(RingKernel& kernel, RingScratch& scratch, RingObserver& observer, GridKind kind,
                              DistanceTask& task, Sums& sums) {
  const GridShape& shape = common_.cache.shape(kind);
  for (double ring = 1; !(ring > shape.ring_limit); ring = next_ring(ring)) {
    if (common_.cancel.load(std::memory_order_relaxed)) return RunEnd::escaped;
    const RingView view = common_.cache.ring(kind, ring, scratch);
    const RunEnd end = one_ring(kernel, observer, kind, ring, view, task, sums);
    if (end != RunEnd::completed) return end;
  }
  return RunEnd::completed;
}

// One ring of a distance on a worker, after the checks before its poll.
template <class Sums>
RunEnd SweepAhead::one_ring(RingKernel& kernel, RingObserver& observer, GridKind kind, double ring,
                            const RingView& view, DistanceTask& task, Sums& sums) {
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

// The disk rings of a distance that helpers may share: the owner takes each
// in turn unless a helper took it, and then adds the helper's pulls.
RunEnd SweepAhead::shared_disk_rings(RingKernel& kernel, RingScratch& scratch, RingObserver& observer,
                                     DistanceTask& task) {
  struct CloseHelp {
    SweepAhead& sweep;
    DistanceTask& task;
    ~CloseHelp() { sweep.close_help(task); }
  } close_help{*this, task};
  const CellGrid& cache = common_.cache;
  const std::atomic<bool>& cancel = common_.cancel;
  HelpWindow& window = task.window;
  for (std::uint64_t j = 0; j < window.rings(); ++j) {
    if (cancel.load(std::memory_order_relaxed)) return RunEnd::escaped;
    const double ring = static_cast<double>(j + 1);
    if (window.owner_takes(j)) {
      const RunEnd end =
          one_ring(kernel, observer, GridKind::disk, ring, cache.ring(GridKind::disk, ring, scratch), task, task.disk);
      task.pull_seen.store(task.disk.pull, std::memory_order_relaxed);
      window.done(j);
      if (end != RunEnd::completed) return end;
      continue;
    }
    HelpedRing state = HelpedRing::pending;
    const double* pulls = nullptr;
    const avx2::BinadeSteps* steps = nullptr;
    while (!window.helped(j, state, pulls, steps)) {
      if (cancel.load(std::memory_order_relaxed)) return RunEnd::escaped;
      // Rather than wait idle, a ring ahead as a helper forms it; the owner
      // adds it when it gets there.
      std::uint64_t ahead = 0;
      double* ahead_pulls = nullptr;
      avx2::BinadeSteps* ahead_steps = nullptr;
      if (window.helper_takes(ahead, ahead_pulls, ahead_steps)) {
        window.publish(ahead, form_ring(kernel, scratch, task, ahead, ahead_pulls, ahead_steps));
      } else {
        std::this_thread::yield();
      }
    }
    RunEnd end = RunEnd::completed;
    if (state == HelpedRing::abandoned || state == HelpedRing::plain) {
      end = one_ring(kernel, observer, GridKind::disk, ring, cache.ring(GridKind::disk, ring, scratch), task, task.disk);
    } else {
      // The helper formed the pulls from the full view, which was not plain:
      // adding them needs the ring's values only.
      const RingView view = cache.ring_values(GridKind::disk, ring, scratch);
      task.polls.fetch_add(1, std::memory_order_release);
      const DiskSums before = task.disk;
      if (state == HelpedRing::clean) kernel.add_disk_steps(view, task.distance_km, pulls, *steps, task.disk);
      if (state == HelpedRing::faulted || faults_pending()) {
        task.disk = before;
        clear_faults();
        task.stop = StopPoint{GridKind::disk, ring, true};
        end = RunEnd::stopped;
      }
    }
    task.pull_seen.store(task.disk.pull, std::memory_order_relaxed);
    window.done(j);
    if (end != RunEnd::completed) return end;
  }
  return RunEnd::completed;
}

bool SweepAhead::helpable() const {
  const CellGrid& cache = common_.cache;
  const GridShape& disk = cache.shape(GridKind::disk);
  return common_.pool.size() > 1 && disk.regular && disk.rings != kEndless && disk.cells_per_ring() > 0;
}

bool SweepAhead::open_for_help(DistanceTask& task) {
  // Every helper that chooses the task comes here: an open one is only
  // read, so that the line is not taken from the other readers.
  HelpStage stage = task.help.load(std::memory_order_acquire);
  if (stage != HelpStage::none_yet) return stage == HelpStage::open;
  if (!task.help.compare_exchange_strong(stage, HelpStage::being_made)) return stage == HelpStage::open;
  HelpRoom* room = nullptr;
  try {
    room = spare_room();
    if (room == nullptr) room = new_room(task.window.untaken());
  } catch (...) {
    // No room: the owner goes on alone.
    task.help.store(HelpStage::closed);
    return false;
  }
  if (room == nullptr) {
    // The budget taken: the task waits for another distance to give its
    // room back.
    task.help.store(HelpStage::none_yet);
    return false;
  }
  task.room = room;
  task.window.lend(*room);
  task.help.store(HelpStage::open);
  return true;
}

HelpRoom* SweepAhead::spare_room() {
  std::lock_guard lock(rooms_mutex_);
  if (spare_rooms_.empty()) return nullptr;
  HelpRoom* room = spare_rooms_.back();
  spare_rooms_.pop_back();
  return room;
}

HelpRoom* SweepAhead::new_room(std::uint64_t untaken) {
  const std::uint64_t cells = common_.cache.shape(GridKind::disk).cells_per_ring();
  const std::size_t ring_bytes = HelpRoom::bytes(1, cells);
  std::lock_guard lock(rooms_mutex_);
  const std::size_t left = kHelpBudgetBytes > room_bytes_ ? kHelpBudgetBytes - room_bytes_ : 0;
  const std::size_t slots = std::min<std::uint64_t>({kWindowRings, untaken, left / ring_bytes});
  if (slots < kMinWindowRings) return nullptr;
  rooms_.reserve(rooms_.size() + 1);
  spare_rooms_.reserve(rooms_.size() + 1);
  rooms_.push_back(std::make_unique<HelpRoom>(slots, cells));
  room_bytes_ += HelpRoom::bytes(slots, cells);
  return rooms_.back().get();
}

void SweepAhead::close_help(DistanceTask& task) {
  for (;;) {
    HelpStage stage = task.help.load();
    if (stage == HelpStage::closed) return;
    if (stage == HelpStage::being_made) {
      std::this_thread::yield();
      continue;
    }
    if (task.help.compare_exchange_strong(stage, HelpStage::closed)) {
      if (stage == HelpStage::open) {
        task.window.close();
        // For the next distance that needs a room (the list has room for
        // every room made: nothing is allocated here).
        std::lock_guard lock(rooms_mutex_);
        spare_rooms_.push_back(task.room);
        task.room = nullptr;
      }
      return;
    }
  }
}

SweepAhead::Help SweepAhead::help_a_distance(RingKernel& kernel, RingScratch& scratch) {
  const CellGrid& cache = common_.cache;
  const std::uint64_t cells = cache.shape(GridKind::disk).cells_per_ring();
  // The distance with the most rings untaken among those open with a free
  // slot, else among those not open yet.
  DistanceTask* open = nullptr;
  DistanceTask* unopened = nullptr;
  std::uint64_t most_open = 0;
  std::uint64_t most_unopened = 0;
  bool worth_it = false;
  for (const auto& task : tasks_) {
    if (task->status.load() != TaskStatus::waiting || !task->window.begun()) continue;
    const std::uint64_t untaken = task->window.untaken();
    if (untaken * cells < kMinHelpCells) continue;
    const HelpStage stage = task->help.load(std::memory_order_acquire);
    if (stage == HelpStage::closed) continue;
    worth_it = true;
    if (stage == HelpStage::open && task->window.open_slot() && untaken > most_open) {
      most_open = untaken;
      open = task.get();
    } else if (stage == HelpStage::none_yet && untaken > most_unopened) {
      most_unopened = untaken;
      unopened = task.get();
    }
  }
  if (!worth_it) return Help::none_left;
  DistanceTask* chosen = open != nullptr ? open : unopened;
  // Every window full or the budget taken: the owners make room soon.
  if (chosen == nullptr || !open_for_help(*chosen)) return Help::none_now;
  DistanceTask& task = *chosen;
  std::uint64_t j = 0;
  double* pulls = nullptr;
  avx2::BinadeSteps* steps = nullptr;
  while (!common_.cancel.load(std::memory_order_relaxed) && task.window.helper_takes(j, pulls, steps)) {
    const HelpedRing result = form_ring(kernel, scratch, task, j, pulls, steps);
    task.window.publish(j, result);
    if (result == HelpedRing::abandoned) break;
  }
  return Help::helped;
}

HelpedRing SweepAhead::form_ring(RingKernel& kernel, RingScratch& scratch, DistanceTask& task, std::uint64_t j,
                                 double* pulls, avx2::BinadeSteps* steps) {
  const CellGrid& cache = common_.cache;
  HelpedRing result = HelpedRing::plain;
  // The owner's sum a few rings before this one: the binade it is likely
  // still in there (a wrong guess costs only the time, as the runs are
  // taken only where the sum lies in their binade).
  const double sum_before = task.pull_seen.load(std::memory_order_relaxed);
  try {
    const RingView view = cache.ring(GridKind::disk, static_cast<double>(j + 1), scratch);
    if (!view.values->plain) {
      kernel.ring_pulls(view, task.distance_km, pulls);
      result = faults_pending() ? HelpedRing::faulted : HelpedRing::clean;
      steps->binade = -1;
      steps->count = 0;
      if (result == HelpedRing::clean && cache.arithmetic() == CellArithmetic::best && avx2::available()) {
        avx2::binade_steps(pulls, cache.shape(GridKind::disk).cells_per_ring(), avx2::sum_binade(sum_before),
                           *steps);
      }
    }
  } catch (...) {
    // The owner forms this ring itself.
    result = HelpedRing::abandoned;
  }
  clear_faults();
  return result;
}

// ---- on the program thread ----

IntegrationResult SweepAhead::commit(Console& console, ModelState& state, DistanceTask& task) {
  std::uint64_t polled = 0;
  Clock::time_point last_keys = Clock::now();
  TaskStatus status = TaskStatus::waiting;
  for (;;) {
    status = task.status.load(std::memory_order_acquire);
    const std::uint64_t begun = task.polls.load(std::memory_order_acquire);
    for (; polled < begun; ++polled) {
      if (escape_read(console, state.loop)) return escaped();
    }
    if (status != TaskStatus::waiting) break;
    const auto moved = [&] {
      return task.status.load(std::memory_order_acquire) != TaskStatus::waiting ||
             task.polls.load(std::memory_order_relaxed) != polled;
    };
    if (!common_.pause(console, state, last_keys, moved, polled > 0)) return escaped();
  }
  if (status == TaskStatus::done) {
    store_sums(state.sums, task.disk);
    if (task.with_bulge) store_sums(state.sums, task.bulge);
    return IntegrationResult::completed;
  }
  if (status == TaskStatus::stopped) {
    std::uint64_t skip_polls = task.stop.polled ? 1 : 0;
    if (task.stop.kind == GridKind::bulge) store_sums(state.sums, task.disk);
    return rings_.distance(console, state, task.distance_km, task.with_bulge, task.disk, task.bulge, task.stop,
                           skip_polls);
  }
  // A worker that failed: the whole distance again, without the polls made.
  std::uint64_t skip_polls = polled;
  return rings_.distance(console, state, task.distance_km, task.with_bulge, DiskSums{}, BulgeSums{}, StopPoint{},
                         skip_polls);
}

IntegrationResult SweepAhead::escaped() {
  common_.cancel.store(true);
  return IntegrationResult::escaped;
}

}  // namespace tirvanox::detail
