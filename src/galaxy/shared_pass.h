// One distance shared out (a calibration pass): producers form the pulls of
// units of a few thousand cells into slots of their own, and the program
// thread takes the rings in the written order, makes their polls and adds the
// pulls up.
//
// Producers are all workers but one core's worth; each unit's slot holds the
// pulls and the disk rings' binade runs for the binade each ring's sum is
// guessed to start in (the runs are used where the guess was right). The
// program thread does a producer's work itself while it would wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "galaxy/cell_kernel_avx2.h"
#include "galaxy/engine_common.h"
#include "galaxy/program_rings.h"
#include "galaxy/unwritten.h"

namespace tirvanox::detail {

class SharedPass {
 public:
  SharedPass(EngineCommon& common, ProgramRings& rings) : common_(common), rings_(rings) {}

  // Whether a pass of the prepared grids may be shared out: a grid of at
  // most a quarter million rings whose ring's pulls are small beside the
  // slots' room (which stays within
  // a fixed budget on any grid and any number of threads). Rings beyond the
  // cache are formed on the spot by whoever takes them.
  bool fits() const;
  // The distance integrated as ProgramRings would, the cells formed by the
  // producers.
  IntegrationResult run(Console& console, ModelState& state, double distance_km, bool with_bulge);

 private:
  enum class RingState : std::uint8_t { clean, plain, faulted };

  struct Unit {
    GridKind kind = GridKind::disk;
    std::uint64_t first = 0;  // ring index (ring value - 1)
    std::uint64_t count = 0;
    // The slot its pulls and runs are in (set before `done_in`).
    std::size_t slot = 0;
    // The pass (generation_) that formed the pulls, and the unit's total
    // when estimating; that formed all the program thread takes.
    std::atomic<std::uint64_t> formed_in{0};
    std::atomic<std::uint64_t> done_in{0};
  };

  // Step 1: the units (laid out again only when the grids changed), their
  // slots, and the room for the rings' states and totals.
  void lay_out_units(bool with_bulge);
  // Step 2: per disk ring, the binade its pull sum is guessed to start in,
  // or the producers told to estimate it.
  void guess_binades(double distance_km);
  // Step 3 (producers and, while it would wait, the program thread): the
  // units' pulls, states, totals and runs. former: whose slots (0 the
  // program thread's, 1 on the producers').
  void produce(unsigned former);
  // While the program thread waits for a unit: the first unit nobody has
  // taken formed on it, when one of its slots is free (false when there is
  // none, or no such unit). That is the unit it waits for when no producer
  // has taken that one yet.
  bool help_produce();
  void form_unit(RingKernel& kernel, RingScratch& scratch, std::size_t u, std::size_t slot);
  bool form_rings(RingKernel& kernel, RingScratch& scratch, std::size_t u, bool ring_by_ring, double& unit_total);
  void estimated_runs(const Unit& unit, std::size_t u);
  // Step 4 (the program thread, after the ring's poll): the ring's pulls
  // added to the sums once its unit is done. False at an Esc.
  template <class Sums>
  bool take_ring(Console& console, ModelState& state, Clock::time_point& last_keys, const RingView& view,
                 Sums& sums);
  bool wait_for_unit(Console& console, ModelState& state, Clock::time_point& last_keys, std::size_t u);

  double* unit_pulls(std::size_t u) { return slots_.data() + units_[u]->slot * slot_doubles_; }
  avx2::BinadeSteps* unit_steps(std::size_t u) { return &slot_steps_[units_[u]->slot * slot_rings_]; }
  // One of the former's slots that the program thread is done with (it is
  // past the unit that used it last), or false.
  bool free_slot(unsigned former, std::size_t& slot) const;

  EngineCommon& common_;
  ProgramRings& rings_;
  RingScratch scratch_;  // the program thread's, when it forms a unit

  // The buffers and units of a pass stay for the next one: the producers
  // last wrote them, and clearing them again from the program thread costs
  // more than the rest of the pass's set-up. Every value a pass reads was
  // written in that pass: the producers set every ring's state, runs and
  // totals, and a unit counts as formed or done only with this pass's
  // generation.
  std::uint64_t generation_ = 0;
  double distance_km_ = 0;
  // The pulls of the units under way, in slots: slots_per_former_ for each
  // former (the program thread and the producers that have room), each
  // filled only by its former, so that a unit's pulls are written into lines
  // its own core wrote last rather than fetched from another core's cache.
  // A former takes a unit only into a slot whose last unit the program
  // thread has gone past (taken_: the unit the program thread is at). The
  // buffer stays small and in the caches, and a first pass does not wait for
  // the pages of a whole pass's pulls.
  Unwritten<double> slots_;
  unsigned formers_ = 1;
  std::size_t slots_per_former_ = 0;
  std::size_t slot_doubles_ = 0;
  // Per slot: the unit of this pass that used it last, or kNoUnit (only
  // its former reads and writes it during a pass).
  static constexpr std::size_t kNoUnit = ~std::size_t{0};
  std::vector<std::size_t> slot_unit_;
  // A disk unit's rings' runs formed ahead (see guess_), in the unit's slot too.
  Unwritten<avx2::BinadeSteps> slot_steps_;
  std::size_t slot_rings_ = 0;
  std::atomic<std::size_t> taken_{0};
  std::vector<RingState> states_[2];
  // Per bulge ring, its terms' total and the total of their magnitudes.
  std::vector<std::int64_t> bulge_totals_;
  std::vector<std::int64_t> bulge_magnitudes_;
  std::vector<std::unique_ptr<Unit>> units_;
  std::vector<std::size_t> unit_of_[2];   // ring index -> unit
  std::uint64_t unit_rings_[2] = {0, 0};  // the rings and cells the units were made for
  std::uint64_t unit_cells_[2] = {0, 0};
  std::atomic<std::size_t> next_{0};
  // Per disk ring: the binade its pull sum is expected to start in (the
  // passes of a calibration repeat one distance, and every pull scales
  // with the cell masses: the sum there at the last pass, scaled as the
  // first ring's cell mass changed), the producers' runs of its pulls for
  // that binade (kept with the pulls, in slot_steps_), and the sums of this
  // pass. A wrong guess costs only the time: a run is taken only where the
  // sum really lies in its binade.
  double last_distance_km_ = 0;
  double last_cell_mass_kg_ = 0;
  std::vector<long long> guess_;
  std::vector<double> seen_;
  // Without a last pass to guess from (the first pass of a run), the
  // producers estimate the sums themselves: every disk ring's total in
  // plain double arithmetic, and a unit's start from the totals of the
  // units before it, those still being formed counted as the last one
  // formed before them (a few units are under way at any time). The disk
  // units come first in units_.
  bool estimate_ = false;
  std::size_t disk_units_ = 0;
  Unwritten<double> totals_;         // per disk ring
  std::vector<double> unit_totals_;  // per disk unit, set before its `formed_in`
  // The first units, all formed, and their totals' sum in turn.
  std::mutex prefix_mutex_;
  std::size_t prefix_units_ = 0;
  double prefix_sum_ = 0;
};

}  // namespace tirvanox::detail
