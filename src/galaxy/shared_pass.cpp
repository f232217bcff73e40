#include "galaxy/shared_pass.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>

namespace tirvanox::detail {

namespace {

// The slots' room, whatever the grid and the threads: a pass is shared out
// only when a ring's pulls take at most a small part of it.
constexpr std::size_t kSlotBudgetBytes = std::size_t{16} << 20;
constexpr std::uint64_t kMaxRingCells = kSlotBudgetBytes / sizeof(double) / 16;
// A pass keeps a few words per ring (state, guess, sums, unit): at most this
// many rings a grid are shared out.
constexpr std::uint64_t kMaxPassRings = std::uint64_t{1} << 18;
// Cells of one unit: enough units for every worker to take several (a small
// grid's pass is over before some workers wake), none so small that taking
// it costs more than forming it.
constexpr std::uint64_t kUnitCells = 1 << 12;
constexpr std::uint64_t kMinUnitCells = 1 << 9;
constexpr std::uint64_t kUnitsPerWorker = 8;
// Slots for the pulls of the units under way, per former: enough that a
// producer seldom waits for the program thread to go past a unit (a
// former's units are about one in every `formers` apart).
constexpr std::size_t kSlotsPerFormer = 4;
// How long the program thread spins for a unit before it sleeps, and how
// often it looks at the clock meanwhile.
constexpr auto kSpinInterval = std::chrono::microseconds(500);
constexpr int kSpinsBetweenClockReads = 32;

// A producer waiting for a free slot: the program thread frees one every
// microsecond or so while it adds up full slots, so the producer spins, then
// yields its core (on a busy machine, to whoever needs it: the program
// thread among them), and only sleeps when nothing moves for a long while.
class SlotWait {
 public:
  void round() {
    ++rounds_;
    if (rounds_ <= kSpinRounds) {
      spin_pause();
    } else if (rounds_ <= kSpinRounds + kYieldRounds) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

 private:
  static constexpr int kSpinRounds = 256;
  static constexpr int kYieldRounds = 4096;
  int rounds_ = 0;
};

constexpr GridKind kKinds[] = {GridKind::disk, GridKind::bulge};
int index_of(GridKind kind) { return kind == GridKind::disk ? 0 : 1; }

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

bool SharedPass::fits() const {
  const CellGrid& cache = common_.cache;
  for (GridKind kind : kKinds) {
    const GridShape& shape = cache.shape(kind);
    if (shape.rings > kMaxPassRings || shape.cells_per_ring() > kMaxRingCells) return false;
  }
  return true;
}

IntegrationResult SharedPass::run(Console& console, ModelState& state, double distance_km, bool with_bulge) {
  ++generation_;
  distance_km_ = distance_km;
  next_.store(0);
  lay_out_units(with_bulge);
  guess_binades(distance_km);
  taken_.store(0);
  std::fill(slot_unit_.begin(), slot_unit_.end(), kNoUnit);
  unit_totals_.resize(disk_units_);
  prefix_units_ = 0;
  prefix_sum_ = 0;

  // One core stays with the program thread, whose additions set the pace.
  const unsigned workers = common_.pool.size();
  const unsigned producers = workers > 2 ? workers - 1 : workers;
  common_.pool.launch([this, producers](unsigned worker) {
    if (worker < producers) produce(worker + 1);
  });
  struct StopProducers {
    EngineCommon& common;
    ~StopProducers() { common.stop_workers(); }
  } stop_producers{common_};

  Clock::time_point last_keys = Clock::now();
  std::uint64_t skip_polls = 0;
  const auto take = [&](const RingView& view, auto& sums, RingObserver&) {
    return take_ring(console, state, last_keys, view, sums);
  };
  // The producers form the rings' columns; the program thread needs only
  // their values.
  DiskSums disk;
  const RunEnd disk_end = rings_.run(console, state, GridKind::disk, distance_km, disk, 1, skip_polls, take, false);
  store_sums(state.sums, disk);
  if (disk_end != RunEnd::completed) return IntegrationResult::escaped;
  if (!with_bulge) return IntegrationResult::completed;
  BulgeSums bulge;
  const RunEnd bulge_end = rings_.run(console, state, GridKind::bulge, distance_km, bulge, 1, skip_polls, take, false);
  store_sums(state.sums, bulge);
  return bulge_end == RunEnd::completed ? IntegrationResult::completed : IntegrationResult::escaped;
}

void SharedPass::lay_out_units(bool with_bulge) {
  const CellGrid& cache = common_.cache;
  bool same_units = true;
  for (GridKind kind : kKinds) {
    const int g = index_of(kind);
    const GridShape& shape = cache.shape(kind);
    const bool used = kind == GridKind::disk || with_bulge;
    const std::uint64_t rings = used ? shape.rings : 0;
    same_units = same_units && unit_rings_[g] == rings && unit_cells_[g] == shape.cells_per_ring();
    unit_rings_[g] = rings;
    unit_cells_[g] = shape.cells_per_ring();
    states_[g].resize(rings);
    if (kind == GridKind::bulge) {
      bulge_totals_.resize(rings);
      bulge_magnitudes_.resize(rings);
    }
  }
  if (same_units) return;

  // Units of about the same number of cells, of whole rings of one grid,
  // the disk's first.
  const std::uint64_t cells = unit_rings_[0] * unit_cells_[0] + unit_rings_[1] * unit_cells_[1];
  const std::uint64_t unit_cells =
      std::clamp<std::uint64_t>(cells / (kUnitsPerWorker * common_.pool.size()), kMinUnitCells, kUnitCells);
  units_.clear();
  for (GridKind kind : kKinds) {
    const int g = index_of(kind);
    const std::uint64_t rings = unit_rings_[g];
    unit_of_[g].assign(rings, 0);
    const std::uint64_t per_unit =
        std::max<std::uint64_t>(1, unit_cells / std::max<std::uint64_t>(1, unit_cells_[g]));
    for (std::uint64_t first = 0; first < rings; first += per_unit) {
      auto unit = std::make_unique<Unit>();
      unit->kind = kind;
      unit->first = first;
      unit->count = std::min(per_unit, rings - first);
      for (std::uint64_t i = first; i < first + unit->count; ++i) unit_of_[g][i] = units_.size();
      units_.push_back(std::move(unit));
    }
    if (kind == GridKind::disk) disk_units_ = units_.size();
  }

  // Slots for every former, each room for the largest unit's pulls and runs.
  slot_doubles_ = 0;
  slot_rings_ = 0;
  for (const auto& unit : units_) {
    const std::uint64_t unit_pull_count = unit->count * unit_cells_[index_of(unit->kind)];
    slot_doubles_ = std::max<std::size_t>(slot_doubles_, unit_pull_count);
    slot_rings_ = std::max<std::size_t>(slot_rings_, unit->count);
  }
  const std::size_t slot_bytes = slot_doubles_ * sizeof(double) + slot_rings_ * sizeof(avx2::BinadeSteps);
  // Within the budget: fewer slots per former first, then fewer formers
  // (producers beyond them form nothing; the program thread always has room).
  const unsigned workers = common_.pool.size();
  const unsigned wanted = 1 + (workers > 2 ? workers - 1 : workers);
  const std::size_t room = std::max<std::size_t>(1, kSlotBudgetBytes / std::max<std::size_t>(1, slot_bytes));
  slots_per_former_ = std::clamp<std::size_t>(room / wanted, 1, kSlotsPerFormer);
  formers_ = static_cast<unsigned>(std::clamp<std::size_t>(room / slots_per_former_, 1, wanted));
  const std::size_t slot_count = formers_ * slots_per_former_;
  slots_.resize(slot_count * slot_doubles_);
  slot_steps_.resize(slot_count * slot_rings_);
  slot_unit_.assign(slot_count, kNoUnit);
}

void SharedPass::guess_binades(double distance_km) {
  const std::uint64_t rings = unit_rings_[0];
  const bool runs = common_.cache.arithmetic() == CellArithmetic::best && avx2::available();
  const bool again = std::memcmp(&last_distance_km_, &distance_km, sizeof distance_km) == 0;
  guess_.assign(rings, -1);
  estimate_ = false;
  if (rings > 0) {
    // Guesses only: the flags stay as they were.
    PreservedFaultFlags preserved;
    const double cell_mass_kg = common_.cache.ring(GridKind::disk, 1, common_.scratch).values->cell_mass_kg;
    const double scale = cell_mass_kg / last_cell_mass_kg_;
    if (runs && again && seen_.size() == rings && std::isfinite(scale)) {
      for (std::uint64_t i = 0; i < rings; ++i) guess_[i] = avx2::sum_binade(seen_[i] * scale);
    } else {
      estimate_ = runs;
    }
    last_cell_mass_kg_ = cell_mass_kg;
  }
  // What the program thread reaches, it sets; the rest is only a guess.
  seen_.resize(rings);
  totals_.resize(rings);
  last_distance_km_ = distance_km;
}

// ---- forming the units ----

bool SharedPass::free_slot(unsigned former, std::size_t& slot) const {
  const std::size_t taken = taken_.load(std::memory_order_acquire);
  const std::size_t first = former * slots_per_former_;
  for (std::size_t s = first; s < first + slots_per_former_; ++s) {
    if (slot_unit_[s] == kNoUnit || slot_unit_[s] < taken) {
      slot = s;
      return true;
    }
  }
  return false;
}

void SharedPass::produce(unsigned former) {
  if (former >= formers_) return;
  RingKernel kernel(common_.cache);
  RingScratch scratch;
  const std::atomic<bool>& cancel = common_.cancel;
  // A unit is taken only with a free slot at hand: a unit taken is a unit
  // being formed, so the program thread never waits for a producer that
  // itself waits (or sleeps) for a slot.
  SlotWait wait;
  while (!cancel.load(std::memory_order_relaxed)) {
    std::size_t u = next_.load(std::memory_order_acquire);
    if (u >= units_.size()) break;
    std::size_t slot = 0;
    if (!free_slot(former, slot)) {
      wait.round();
      continue;
    }
    if (!next_.compare_exchange_weak(u, u + 1, std::memory_order_acq_rel)) continue;
    form_unit(kernel, scratch, u, slot);
    wait = SlotWait{};
  }
}

bool SharedPass::help_produce() {
  // The unit the program thread waits for, when no producer has taken it
  // yet; else the first one nobody has taken, into a free slot. The
  // producers set the pace of a pass (the program thread adds a unit in a
  // small part of the time a producer forms one, and waits the rest), so a
  // unit it forms ahead is one more producer's worth; it is a few units
  // from the front, and the slots keep the producers going meanwhile.
  // (Looked at first: a failed exchange would take the counter's cache line
  // from the producers all the same.) When nobody has taken the unit it
  // waits for, every unit in its slots comes before that one, which it is
  // at: a slot is free.
  std::size_t untaken = next_.load(std::memory_order_relaxed);
  std::size_t slot = 0;
  if (untaken >= units_.size() || !free_slot(0, slot)) return false;
  if (!next_.compare_exchange_strong(untaken, untaken + 1)) return false;
  const PreservedFaultFlags preserved(PreservedFaultFlags::start_clear);
  form_unit(common_.kernel, scratch_, untaken, slot);
  return true;
}

void SharedPass::form_unit(RingKernel& kernel, RingScratch& scratch, std::size_t u, std::size_t slot) {
  Unit& unit = *units_[u];
  unit.slot = slot;
  slot_unit_[slot] = u;
  // A flag test costs as much as a few hundred cells and a raised flag is
  // rare: the unit's flags are tested once, and only a raised one has its
  // rings formed again, each tested on its own. (Taking a ring from the
  // cache, or forming one beyond it, leaves the flags clear.)
  double unit_total = 0;
  try {
    if (!form_rings(kernel, scratch, u, false, unit_total)) form_rings(kernel, scratch, u, true, unit_total);
    if (estimate_ && unit.kind == GridKind::disk) {
      unit_totals_[u] = unit_total;
      unit.formed_in.store(generation_, std::memory_order_release);
      estimated_runs(unit, u);
    }
  } catch (...) {
    // No room to form them (out of memory): the program thread, which waits
    // for this unit, takes its rings the plain way.
    const int g = index_of(unit.kind);
    for (std::uint64_t i = unit.first; i < unit.first + unit.count; ++i) states_[g][i] = RingState::faulted;
    clear_faults();
  }
  unit.done_in.store(generation_, std::memory_order_release);
  common_.notify_progress();
}

// The unit's pulls, ring states and (estimating) totals. Without
// ring_by_ring: false when a flag was raised (or already set); the flags
// are then clear and what was formed is to be formed again.
bool SharedPass::form_rings(RingKernel& kernel, RingScratch& scratch, std::size_t u, bool ring_by_ring,
                            double& unit_total) {
  const Unit& unit = *units_[u];
  if (!ring_by_ring && faults_pending()) return false;
  const int g = index_of(unit.kind);
  const bool estimate = estimate_ && unit.kind == GridKind::disk;
  const std::uint64_t cells = common_.cache.shape(unit.kind).cells_per_ring();
  unit_total = 0;
  for (std::uint64_t i = unit.first; i < unit.first + unit.count; ++i) {
    if (estimate) totals_[i] = 0;
    const RingView view = common_.cache.ring(unit.kind, static_cast<double>(i + 1), scratch);
    if (view.values->plain) {
      states_[g][i] = RingState::plain;
      continue;
    }
    double* pulls = unit_pulls(u) + (i - unit.first) * cells;
    kernel.ring_pulls(view, distance_km_, pulls);
    if (unit.kind == GridKind::bulge) {
      kernel.bulge_total(pulls, bulge_totals_[i], bulge_magnitudes_[i]);
    } else {
      avx2::binade_steps(pulls, cells, guess_[i], unit_steps(u)[i - unit.first]);
    }
    states_[g][i] = RingState::clean;
    if (ring_by_ring && faults_pending()) {
      states_[g][i] = RingState::faulted;
      clear_faults();
    }
    if (estimate && states_[g][i] == RingState::clean) {
      // An estimate only: ring by ring, its flags go.
      totals_[i] = rough_total(pulls, cells);
      unit_total += totals_[i];
      if (ring_by_ring) clear_faults();
    }
  }
  if (ring_by_ring || !faults_pending()) return true;
  clear_faults();
  return false;
}

// The runs of a disk unit's rings for the binades their sums are estimated
// to start in. An estimate only: its flags go.
void SharedPass::estimated_runs(const Unit& unit, std::size_t u) {
  // The units before u in turn, each formed one's total or the last formed
  // total before it; the run of formed units from the first is added once
  // for all the units after it (the same additions in the same order).
  double sum = 0;
  double last_total = 0;
  std::size_t v = 0;
  {
    std::lock_guard lock(prefix_mutex_);
    while (prefix_units_ < u && units_[prefix_units_]->formed_in.load(std::memory_order_acquire) == generation_) {
      prefix_sum_ += unit_totals_[prefix_units_];
      ++prefix_units_;
    }
    v = std::min(prefix_units_, u);
    if (v == prefix_units_) {
      sum = prefix_sum_;
    } else {
      // Further than u already: u's own sum over its units alone.
      v = 0;
    }
  }
  if (v > 0) last_total = unit_totals_[v - 1];
  for (; v < u; ++v) {
    if (units_[v]->formed_in.load(std::memory_order_acquire) == generation_) last_total = unit_totals_[v];
    sum += last_total;
  }
  const std::uint64_t cells = common_.cache.shape(GridKind::disk).cells_per_ring();
  for (std::uint64_t i = unit.first; i < unit.first + unit.count; ++i) {
    if (states_[0][i] == RingState::clean) {
      avx2::binade_steps(unit_pulls(u) + (i - unit.first) * cells, cells, avx2::sum_binade(sum),
                         unit_steps(u)[i - unit.first]);
    }
    sum += totals_[i];
  }
  clear_faults();
}

// ---- taking the rings ----

bool SharedPass::wait_for_unit(Console& console, ModelState& state, Clock::time_point& last_keys, std::size_t u) {
  // The producers deliver a unit every few microseconds, and a unit not done
  // is one being formed (or one nobody has taken, which the program thread
  // then forms itself: at the start of a pass the producers may take a good
  // part of a millisecond to wake). A sleep on the condition variable would
  // cost more than the wait.
  const Unit& unit = *units_[u];
  const auto done = [&unit, generation = generation_] {
    return unit.done_in.load(std::memory_order_acquire) == generation;
  };
  if (done()) return true;
  const Clock::time_point spin_end = Clock::now() + kSpinInterval;
  while (!done() && Clock::now() < spin_end) {
    if (!help_produce()) {
      for (int i = 0; i < kSpinsBetweenClockReads && !done(); ++i) spin_pause();
    }
  }
  while (!done()) {
    if (help_produce()) continue;
    if (!common_.pause(console, state, last_keys, done)) return false;
  }
  return true;
}

template <class Sums>
bool SharedPass::take_ring(Console& console, ModelState& state, Clock::time_point& last_keys, const RingView& view,
                           Sums& sums) {
  const int g = index_of(view.kind);
  const auto index = static_cast<std::uint64_t>(view.values->ring - 1);
  const std::size_t unit_index = unit_of_[g][index];
  const Unit& unit = *units_[unit_index];
  // The units before this one are done with: their slots may be filled again.
  if (taken_.load(std::memory_order_relaxed) != unit_index) taken_.store(unit_index, std::memory_order_release);
  if (!wait_for_unit(console, state, last_keys, unit_index)) return false;
  // Faulted, or plain in the producer's full view where the values alone
  // did not show it (a fault in forming the columns).
  if (states_[g][index] != RingState::clean) {
    std::feraiseexcept(FE_INVALID);  // sends the ring the plain way
    return true;
  }
  const double* pulls = unit_pulls(unit_index) + (index - unit.first) * common_.cache.shape(view.kind).cells_per_ring();
  RingKernel& kernel = common_.kernel;
  if constexpr (std::is_same_v<Sums, DiskSums>) {
    seen_[index] = sums.pull;
    kernel.add_disk_steps(view, distance_km_, pulls, unit_steps(unit_index)[index - unit.first], sums);
  } else if (RingKernel::total_is_exact(sums.pull, bulge_magnitudes_[index])) {
    kernel.add_bulge_total(view, distance_km_, bulge_totals_[index], sums);
  } else {
    kernel.add_bulge_pulls(view, distance_km_, pulls, sums);
  }
  return true;
}

}  // namespace tirvanox::detail
