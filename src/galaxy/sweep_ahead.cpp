#include "galaxy/sweep_ahead.h"

#include <cstring>
#include <thread>

namespace tirvanox::detail {

namespace {

// A helper takes over rings only when at least this many cells remain.
constexpr std::uint64_t kMinHelpCells = std::uint64_t{1} << 16;
// A sweep that never ends is computed as it goes: at most this many
// distances ahead.
constexpr std::size_t kMaxTasks = 1024;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

bool SweepAhead::running_for(const ModelState& state) const {
  return !tasks_.empty() && next_commit_ == 0 && !common_.cancel.load() && state.calibration_pass < 1 &&
         common_.cache.prepared_for(state) && same_bits(step_km_, state.distance_step_km) &&
         same_bits(end_km_, state.max_distance_km) && same_bits(bulge_km_, state.bulge_radius_km);
}

void SweepAhead::start(const ModelState& state) {
  step_km_ = state.distance_step_km;
  end_km_ = state.max_distance_km;
  bulge_km_ = state.bulge_radius_km;
  const bool help = helpable();
  const std::uint64_t rings = common_.cache.shape(GridKind::disk).rings;
  double distance_km = 0;
  PreservedFaultFlags preserved;
  counted_loop(distance_km, state.distance_step_km, state.max_distance_km, state.distance_step_km, [&] {
    auto task = std::make_unique<DistanceTask>();
    task->distance_km = distance_km;
    task->with_bulge = distance_km < state.bulge_radius_km;
    task->helpable = help;
    task->span.store(RingSpan{0, help ? rings : 0});
    task->help.store(help ? HelpStage::none_yet : HelpStage::never);
    tasks_.push_back(std::move(task));
    return tasks_.size() < kMaxTasks;
  });
  next_task_.store(0);
  common_.pool.launch([this](unsigned) { run_tasks(); });
}

void SweepAhead::clear() {
  tasks_.clear();
  next_commit_ = 0;
}

DistanceTask* SweepAhead::take_next() {
  return next_commit_ < tasks_.size() ? tasks_[next_commit_++].get() : nullptr;
}

// ---- on the workers ----

void SweepAhead::run_tasks() {
  RingKernel kernel(common_.cache);
  RingScratch scratch;
  WorkerObserver observer(common_.cancel);
  for (std::size_t j = next_task_.fetch_add(1); j < tasks_.size() && !common_.cancel.load();
       j = next_task_.fetch_add(1)) {
    DistanceTask& task = *tasks_[j];
    TaskStatus status = TaskStatus::failed;
    try {
      status = compute(kernel, scratch, observer, task);
    } catch (...) {
      status = TaskStatus::failed;
    }
    clear_faults();
    task.status.store(status, std::memory_order_release);
    common_.notify_progress();
  }
  // No distance left to begin: help the unfinished ones.
  while (!common_.cancel.load() && help_a_distance(kernel, scratch)) {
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

// The disk rings of a distance that helpers may share: the owner takes them
// one by one from the front, then adds up the helpers' in order.
RunEnd SweepAhead::shared_disk_rings(RingKernel& kernel, RingScratch& scratch, RingObserver& observer,
                                     DistanceTask& task) {
  const CellGrid& cache = common_.cache;
  const std::uint64_t cells = cache.shape(GridKind::disk).cells_per_ring();
  RingSpan span = task.span.load(std::memory_order_acquire);
  const std::uint64_t rings = span.back;
  while (!span.empty()) {
    if (!task.span.replace(span, span.without_front(), std::memory_order_acq_rel)) continue;
    const double ring = static_cast<double>(span.front + 1);
    span = span.without_front();
    if (common_.cancel.load(std::memory_order_relaxed)) return RunEnd::escaped;
    const RunEnd end =
        one_ring(kernel, observer, GridKind::disk, ring, cache.ring(GridKind::disk, ring, scratch), task, task.disk);
    if (end != RunEnd::completed) return end;
  }
  // The helpers' rings (their room, made before they took any, is seen
  // through the span they changed).
  const std::uint64_t met = span.back;
  const std::uint64_t first = met < rings ? task.helper_first : met;
  for (std::uint64_t j = met; j < rings; ++j) {
    HelpedRing state = task.helper_state[j - first].load(std::memory_order_acquire);
    while (state == HelpedRing::pending) {
      if (common_.cancel.load(std::memory_order_relaxed)) return RunEnd::escaped;
      std::this_thread::yield();
      state = task.helper_state[j - first].load(std::memory_order_acquire);
    }
    const double ring = static_cast<double>(j + 1);
    const RingView view = cache.ring(GridKind::disk, ring, scratch);
    if (state == HelpedRing::abandoned || state == HelpedRing::plain) {
      const RunEnd end = one_ring(kernel, observer, GridKind::disk, ring, view, task, task.disk);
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

bool SweepAhead::helpable() const {
  const CellGrid& cache = common_.cache;
  const GridShape& disk = cache.shape(GridKind::disk);
  return common_.pool.size() > 1 && disk.regular && disk.rings != kEndless && disk.rings < RingSpan::kLimit &&
         cache.cached_rings(GridKind::disk) == disk.rings && disk.cells_per_ring() > 0;
}

bool SweepAhead::open_for_help(DistanceTask& task) {
  HelpStage stage = HelpStage::none_yet;
  if (!task.help.compare_exchange_strong(stage, HelpStage::being_made)) return stage == HelpStage::open;
  // Room for every ring the owner has not taken yet.
  const std::uint64_t rings = common_.cache.shape(GridKind::disk).rings;
  const std::uint64_t cells = common_.cache.shape(GridKind::disk).cells_per_ring();
  const std::uint64_t first = task.span.load().front;
  try {
    task.helper_first = first;
    task.helper_pulls.resize((rings - first) * cells);
    task.helper_state = std::make_unique<std::atomic<HelpedRing>[]>(rings - first);
  } catch (...) {
    // No room: the owner goes on alone.
    task.help.store(HelpStage::never);
    return false;
  }
  for (std::uint64_t j = 0; j < rings - first; ++j) task.helper_state[j].store(HelpedRing::pending);
  task.help.store(HelpStage::open);
  return true;
}

// Takes over disk rings from the back of the unfinished distance with the
// most rings left, until its owner meets them.
bool SweepAhead::help_a_distance(RingKernel& kernel, RingScratch& scratch) {
  const CellGrid& cache = common_.cache;
  const std::uint64_t cells = cache.shape(GridKind::disk).cells_per_ring();
  DistanceTask* chosen = nullptr;
  std::uint64_t most = 0;
  for (const auto& task : tasks_) {
    const HelpStage stage = task->help.load();
    if (stage == HelpStage::being_made || stage == HelpStage::never || task->status.load() != TaskStatus::waiting) {
      continue;
    }
    const RingSpan span = task->span.load();
    if (span.front == 0 || span.empty()) continue;  // not begun, or its disk done
    if (span.left() > most) {
      most = span.left();
      chosen = task.get();
    }
  }
  if (chosen == nullptr || most * cells < kMinHelpCells) return false;
  DistanceTask& task = *chosen;
  // Not open: another worker is making the room, or there is none.
  if (!open_for_help(task)) return true;
  const std::uint64_t first = task.helper_first;
  RingSpan span = task.span.load(std::memory_order_acquire);
  while (!common_.cancel.load(std::memory_order_relaxed)) {
    if (span.empty() || span.back <= first) break;
    if (!task.span.replace(span, span.without_back(), std::memory_order_acq_rel)) continue;
    span = span.without_back();
    const std::uint64_t j = span.back;
    HelpedRing result = HelpedRing::plain;
    try {
      const RingView view = cache.ring(GridKind::disk, static_cast<double>(j + 1), scratch);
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

// ---- on the program thread ----

IntegrationResult SweepAhead::commit(Console& console, ModelState& state, DistanceTask& task) {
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
    const auto moved = [&] {
      return task.status.load(std::memory_order_acquire) != TaskStatus::waiting ||
             task.polls.load(std::memory_order_relaxed) != polled;
    };
    if (!common_.pause(console, state, last_keys, moved, polled > 0)) return escaped();
  }
  if (status == TaskStatus::done) {
    store_sums(state, task.disk);
    if (task.with_bulge) store_sums(state, task.bulge);
    return IntegrationResult::completed;
  }
  if (status == TaskStatus::stopped) {
    std::uint64_t skip_polls = task.stop.polled ? 1 : 0;
    if (task.stop.kind == GridKind::bulge) store_sums(state, task.disk);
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
