/*
 * Runs the ordinary simulation without a visible screen, on a copy of a model state whose grid has
 * been replaced, and collects what came out. run_level prepares the copy, puts a SilentBackend
 * under a console and calls run_simulation; the backend hands the run its key strokes and turns
 * the run's activity texts into a cell count. That count is arithmetic: cells_per_distance works
 * out the size of one distance beforehand, and the backend adds it whenever a distance is
 * announced. A stop request travels from the flag or the probe to an Esc in the key queue and
 * comes back as the level's status.
 */
#include "convergence/level_run.h"

#include <chrono>
#include <cmath>
#include <string_view>

#include "console/backends/backend.h"
#include "console/keyboard.h"
#include "console/runtime_error.h"
#include "console/screen.h"
#include "display/simulation.h"
#include "galaxy/integration.h"
#include "galaxy/integration_engine.h"

namespace tirvanox {

namespace {

// Shows nothing; answers the calibration prompt with ENTER; delivers Esc at
// the next poll once the stop flag is set; counts the cells of the distances
// the run reports as it goes.
class SilentBackend final : public Backend {
 public:
  // The flag, the probe and the callback are kept as references, so they must outlive the backend;
  // run_level's own parameters do.
  SilentBackend(const std::atomic<bool>& stop, const StopProbe& probe, const CellsCounted& counted,
                const ModelState& grid_state, CellsPerDistance cells)
      : stop_(stop),
        probe_(probe),
        counted_(counted),
        bulge_radius_ly_(grid_state.parameters.bulge_radius_ly),
        cells_(cells) {}

  void screen_changed(const Screen&) override {}
  void wait_begins(WaitKind, const Screen&) override {}
  void poll(KeyQueue& queue) override { pump_keys(queue); }
  void pump_keys(KeyQueue& queue) override {
    // The first stop request latches: one Esc is queued, and later polls neither queue another nor
    // ask the probe again.
    if (stopped_) return;
    if (stop_.load(std::memory_order_relaxed) || (probe_ && probe_())) {
      stopped_ = true;
      queue.push(key::ordinary(key::esc));
    }
  }
  void wait_for_key(KeyQueue& queue, const Screen&) override { queue.push(key::ordinary(key::enter)); }
  void text_cursor(bool, int, int) override {}
  void bell() override {}
  void program_ends(const Screen&) override {}
  void restore() override {}

  // "calibration at N ly" or "distance N ly", once per distance.
  void activity(std::string_view text) override {
    constexpr std::string_view calibration = "calibration at ";
    constexpr std::string_view distance = "distance ";
    // Counting hangs on these two prefixes: a text worded otherwise adds no cells. A calibration
    // pass is counted with the bulge whatever its distance.
    if (text.starts_with(calibration)) {
      ++calibration_passes_;
      cells_counted_ += cells_.disk + cells_.bulge;
    } else if (text.starts_with(distance)) {
      // The view need not end in a null, hence the string copy; strtod stops at the unit. With a
      // bulge radius of 5000, "distance 4000 ly" adds disk and bulge cells, while 5000 adds the
      // disk's only.
      const double distance_ly = std::strtod(std::string(text.substr(distance.size())).c_str(), nullptr);
      cells_counted_ += cells_.disk + (distance_ly < bulge_radius_ly_ ? cells_.bulge : 0);
    } else {
      return;
    }
    if (counted_) counted_(cells_counted_);
  }

  bool stopped() const { return stopped_; }
  double cells() const { return cells_counted_; }
  int calibration_passes() const { return calibration_passes_; }

 private:
  const std::atomic<bool>& stop_;
  const StopProbe& probe_;
  const CellsCounted& counted_;
  double bulge_radius_ly_;
  CellsPerDistance cells_;
  bool stopped_ = false;
  double cells_counted_ = 0;
  int calibration_passes_ = 0;
};

// Iterations of a loop "for v = step, 2 step, ... while v <= limit", counted
// the way the integration's loops run them (the loop variable a double).
double loop_count(double start, double limit, double step) {
  // Written as a negation so that a NaN step is turned away along with zero and negative ones,
  // with which the loop below might never end.
  if (!(step > 0)) return 0;
  double count = 0;
  // Adding step by step repeats the rounding of a running double, which a division could miss by
  // one at the limit.
  for (double v = start; v <= limit; v += step) ++count;
  return count;
}

}  // namespace

GridSpec grid_of(const ModelState& state) {
  return GridSpec{state.parameters.radial_divisions, state.parameters.vertical_divisions, state.parameters.angle_step_deg};
}

GridSpec refined_grid(const GridSpec& chosen, int level, Refine which) {
  // A power of two is exact in binary, so the levels keep their ratio of 2 without rounding: at
  // level 2, 3 degrees become 0.75.
  const double factor = std::ldexp(1.0, level);
  GridSpec grid = chosen;
  if (which == Refine::all || which == Refine::radial) grid.radial_divisions *= factor;
  if (which == Refine::all || which == Refine::vertical) grid.vertical_divisions *= factor;
  if (which == Refine::all || which == Refine::angle) grid.angle_step_deg /= factor;
  return grid;
}

CellsPerDistance cells_per_distance(const ModelState& state, const GridSpec& grid) {
  const double disk_rings = std::floor(grid.radial_divisions * kLastRow);
  const double bulge_rings =
      state.lengths.galaxy_radius_km > 0 ? std::floor(grid.radial_divisions * kLastRow * state.lengths.bulge_radius_km / state.lengths.galaxy_radius_km)
                                 : 0;
  // With a step of 3 degrees the angles are 0, 3, ..., 177, which makes 60.
  const double angles = loop_count(0, 180 - grid.angle_step_deg, grid.angle_step_deg);
  const double layers = grid.vertical_divisions >= 1 ? std::floor(grid.vertical_divisions) : 0;
  return CellsPerDistance{disk_rings * angles * layers, std::max(0.0, bulge_rings) * angles * layers};
}

LevelResult run_level(const ModelState& chosen, const GridSpec& grid, IntegrationEngine& engine,
                      const std::atomic<bool>& stop, const StopProbe& probe, const CellsCounted& counted) {
  // The level's run tests its own fault flags from a clean start; the
  // caller's are given back as they were.
  PreservedFaultFlags preserved(PreservedFaultFlags::start_clear);
  ModelState state = chosen;
  state.parameters.radial_divisions = grid.radial_divisions;
  state.parameters.vertical_divisions = grid.vertical_divisions;
  state.parameters.angle_step_deg = grid.angle_step_deg;
  // Must follow the grid's replacement and come before cells_per_distance, which reads these
  // lengths.
  compute_derived_lengths(state.parameters, state.lengths);

  LevelResult result;
  result.grid = grid;
  SilentBackend backend(stop, probe, counted, state, cells_per_distance(state, grid));
  Console console(backend);
  console.set_screen_mode(12);
  const auto start = std::chrono::steady_clock::now();
  try {
    run_simulation(console, state, engine);
    // A stopped run returns normally, so only the backend knows that an Esc was queued.
    if (backend.stopped()) result.status = LevelStatus::stopped;
  } catch (const ProgramExit&) {
    // Caught here so that the exit ends this level alone and not the whole program.
    result.status = LevelStatus::ended_at_thin_ring;
  } catch (const RuntimeFault& fault) {
    result.status = LevelStatus::fault;
    result.fault = fault_message(fault.kind);
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.cells = backend.cells();
  result.calibration_passes = backend.calibration_passes();
  result.model_mass_kg = state.calibration.model_mass_kg;
  result.grav_const = state.run.grav_const;
  // The tables are copied whatever the status; after a run that did not complete they may be
  // partly filled, so callers look at the status first.
  for (int row = 0; row < kReportRows; ++row) {
    const auto r = static_cast<std::size_t>(row);
    result.distance_km[r] = state.results.curve_table[r][0];
    result.model_speed_kms[r] = state.results.curve_table[r][2];
    result.bulge_pull[r] = state.results.ax_bulge_table[r];
    result.disk_pull[r] = state.results.ax_disk_table[r];
  }
  return result;
}

}  // namespace tirvanox
