#include "batch/model_run.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "console/arith.h"
#include "console/backends/backend.h"
#include "console/backends/snapshot_png.h"
#include "console/keyboard.h"
#include "console/runtime_error.h"
#include "console/screen.h"
#include "display/mass_summary.h"
#include "display/rotation_graph.h"
#include "display/simulation.h"
#include "galaxy/integration.h"
#include "galaxy/integration_engine.h"
#include "model/checkpoints.h"
#include "model/builtin_tables.h"
#include "model/constants.h"
#include "model/disk_profile.h"
#include "model/parameter_table.h"

namespace tirvanox {

namespace {

// The common tail's prompt, as the program prints it below every display.
constexpr int kPromptColour = 14;
constexpr int kPromptColumn = 20;
// The prompt row's checkpoint of the program flow, which shares the model's segment.
constexpr Location kPromptRowCheck{kModelSegment, 1};
// Loops longer than this are counted by their formula instead of walked.
constexpr long long kMaxWalkedSteps = 10'000'000;

// Shows nothing. The only key the simulation asks for is the answer to the
// calibration prompt, which is ENTER; a run that waits for more is broken.
class OffscreenBackend : public Backend {
 public:
  OffscreenBackend(const std::function<void(double)>& progress, const std::function<bool()>& stop)
      : progress_(progress), stop_(stop) {}
  void screen_changed(const Screen&) override {}
  void wait_begins(WaitKind, const Screen&) override {}
  void poll(KeyQueue& queue) override { stop_if_asked(queue); }
  void pump_keys(KeyQueue& queue) override { stop_if_asked(queue); }
  void wait_for_key(KeyQueue& queue, const Screen&) override {
    if (++answers_ > kMaxAnswers) throw std::logic_error("the simulation waited for a key more than once a pass");
    queue.push(key::ordinary(key::enter));
  }
  void text_cursor(bool, int, int) override {}
  void bell() override {}
  void activity(std::string_view text) override {
    if (!progress_ || text.empty()) return;
    // "distance 17000 ly" or "calibration at 25000 ly".
    const std::size_t end = text.rfind(" ly");
    const std::size_t start = text.rfind(' ', end == std::string_view::npos ? end : end - 1);
    if (end == std::string_view::npos || start == std::string_view::npos) return;
    double ly = 0;
    for (char c : text.substr(start + 1, end - start - 1)) {
      if (c < '0' || c > '9') return;
      ly = ly * 10 + (c - '0');
    }
    progress_(ly);
  }
  void program_ends(const Screen&) override {}
  void restore() override {}
  bool stopped() const { return stopped_; }

 private:
  // Esc once, as a user would press it, when the caller asks for a stop.
  void stop_if_asked(KeyQueue& queue) {
    if (stopped_ || !stop_ || !stop_()) return;
    stopped_ = true;
    queue.push(key::ordinary(key::esc));
  }
  static constexpr int kMaxAnswers = 64;
  const std::function<void(double)>& progress_;
  const std::function<bool()>& stop_;
  bool stopped_ = false;
  int answers_ = 0;
};

// Keeps what the screens do not store: the pull sums of each row and the
// calibration passes.
class Collector : public SimulationObserver {
 public:
  explicit Collector(RunResult& result) : result_(result) {}
  void distance_done(const ModelState& state, std::size_t row, double calibration_pass) override {
    ++result_.grid.distances_integrated;
    const bool with_bulge = state.current.distance_km < state.lengths.bulge_radius_km || calibration_pass >= 1;
    result_.grid.cells_integrated +=
        result_.grid.disk_cells_per_distance + (with_bulge ? result_.grid.bulge_cells_per_distance : 0);
    if (calibration_pass >= 1) {
      result_.calibration.push_back(
          {static_cast<int>(calibration_pass), state.calibration.model_mass_kg, state.current.orbit_speed_kms});
      return;
    }
    pulls.bulge_pull[row] = state.sums.bulge_pull_sum;
    pulls.disk_pull[row] = state.sums.disk_pull_sum;
    pulls.orbit_radius_km[row] = state.current.orbit_radius_km;
  }
  RowPulls pulls;

 private:
  RunResult& result_;
};

// Passes of a counted loop from 1 (or 0) to limit in steps of 1 (or step).
long long loop_passes(double start, double limit, double step) {
  if (!(limit >= start)) return 0;
  const double span = (static_cast<double>(limit) - start) / step;
  if (!(span < static_cast<double>(kMaxWalkedSteps))) return static_cast<long long>(std::min(span, 9e18)) + 1;
  long long passes = 0;
  double variable = 0;
  counted_loop(variable, start, limit, step, [&] { ++passes; });
  return passes;
}

void fill_grid(const ModelState& state, GridFigures& grid) {
  PreservedFaultFlags preserved;
  grid.disk_rings = state.grid_quantities.disk_ring_count;
  grid.bulge_rings = state.grid_quantities.bulge_ring_count;
  grid.disk_ring_steps = loop_passes(1, state.grid_quantities.disk_ring_count, 1);
  grid.bulge_ring_steps = loop_passes(1, state.grid_quantities.bulge_ring_count, 1);
  grid.layers = loop_passes(1, state.parameters.vertical_divisions, 1);
  grid.angle_steps = loop_passes(0, static_cast<double>(180 - static_cast<ext>(state.parameters.angle_step_deg)),
                                 state.parameters.angle_step_deg);
  grid.ring_width_km = state.grid_quantities.ring_width_km;
  grid.disk_cells_per_distance = grid.disk_ring_steps * grid.angle_steps * grid.layers;
  grid.bulge_cells_per_distance = grid.bulge_ring_steps * grid.angle_steps * grid.layers;
}

double quotient(double a, double b) { return static_cast<double>(static_cast<ext>(a) / static_cast<ext>(b)); }

// The summary's figures, each formed by the expression the summary prints.
void fill_summary(const ModelState& state, MassSummary& summary) {
  PreservedFaultFlags preserved;
  summary.bulge_mass_kg = state.sums.bulge_mass_sum;
  summary.disk_mass_kg = state.sums.disk_mass_sum;
  summary.total_mass_kg = static_cast<double>(static_cast<ext>(state.sums.bulge_mass_sum) + state.sums.disk_mass_sum);
  summary.bulge_volume_ly3 = quotient(state.sums.bulge_volume_sum, kKm3PerLy3);
  summary.bulge_mass_msun = quotient(state.sums.bulge_mass_sum, state.run.sun_mass_kg);
  summary.bulge_volume_pc3 = quotient(summary.bulge_volume_ly3, kLy3PerPc3);
  summary.disk_volume_ly3 = quotient(state.sums.disk_volume_sum, kKm3PerLy3);
  summary.disk_mass_msun = quotient(state.sums.disk_mass_sum, state.run.sun_mass_kg);
  summary.disk_volume_pc3 = quotient(summary.disk_volume_ly3, kLy3PerPc3);
  summary.bulge_density_msun_ly3 = quotient(summary.bulge_mass_msun, summary.bulge_volume_ly3);
  summary.bulge_density_msun_pc3 = quotient(summary.bulge_mass_msun, summary.bulge_volume_pc3);
  summary.disk_density_msun_ly3 = quotient(summary.disk_mass_msun, summary.disk_volume_ly3);
  summary.disk_density_msun_pc3 = quotient(summary.disk_mass_msun, summary.disk_volume_pc3);
}

// v * |v| = G * pull * r, r the star's orbit radius.
double component_speed(double grav_const, double pull, double orbit_radius_km) {
  const ext square = static_cast<ext>(grav_const) * pull * orbit_radius_km;
  const ext speed = std::sqrt(std::fabs(square));
  return static_cast<double>(square < 0 ? -speed : speed);
}

}  // namespace

std::vector<CurveRow> curve_rows(const ModelState& state, const RowPulls& collected) {
  PreservedFaultFlags preserved;
  std::vector<CurveRow> rows;
  rows.resize(kCurveRows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& entry = state.results.curve_table[i];
    CurveRow& row = rows[i];
    row.distance_km = entry[0];
    // As the value table forms the distance it prints.
    row.distance_ly = quotient(entry[0], kKmPerLy);
    row.distance_kpc = quotient(entry[0], kKmPerKpc);
    row.point_mass_speed_kms = entry[1];
    row.model_speed_kms = entry[2];
    row.mass_inside_kg = entry[3];
    row.mass_inside_msun = quotient(entry[3], state.run.sun_mass_kg);
    row.bulge_pull_kg_km2 = collected.bulge_pull[i];
    row.disk_pull_kg_km2 = collected.disk_pull[i];
    row.ax_bulge = state.results.ax_bulge_table[i];
    row.ax_disk = state.results.ax_disk_table[i];
    row.bulge_speed_kms = component_speed(state.run.grav_const, row.bulge_pull_kg_km2, collected.orbit_radius_km[i]);
    row.disk_speed_kms = component_speed(state.run.grav_const, row.disk_pull_kg_km2, collected.orbit_radius_km[i]);
    // The value table's thickness column: the profile doubled, then in ly.
    const double half_thickness_km = disk_profile(state.parameters, state.lengths, entry[0]);
    row.disk_height_ly =
        static_cast<double>(static_cast<ext>(half_thickness_km) * 2 / static_cast<ext>(kKmPerLy));
  }
  return rows;
}

namespace {

// The rotation graph as the program shows it after the simulation: the mode
// set again, the screen cleared, the graph, and the common tail's prompt.
void draw_graph(Console& console, ModelState& state, RunResult& result, const ModelRunOptions& options) {
  console.set_screen_mode(kGraphicsMode);
  console.keep_image(true);
  console.clear_screen();
  compute_derived_lengths(state.parameters, state.lengths);
  GraphOverlay overlay;
  if (options.graph_overlay) options.graph_overlay(result, overlay);
  draw_rotation_graph(console, state, options.graph_overlay ? &overlay : nullptr);
  if (options.after_graph) options.after_graph(console, state);
  console.set_text_colour(kPromptColour);
  console.move_cursor(round_to_i16(state.loop.next_prompt_row, kPromptRowCheck), kPromptColumn);
  console.print_text("NEXT DISPLAY ? ");
  StripPacker packer;
  StripCache cache;
  result.graph_png = encode_png(console.screen(), packer, cache);
}

// The text row of the screen that begins with `start`, trailing blanks removed.
std::string screen_row_starting(const Screen& screen, std::string_view start) {
  for (int row = kTextRows; row >= 1; --row) {
    std::string text;
    for (int column = 1; column <= kTextColumns; ++column) text += screen.cell(row, column).character;
    if (text.starts_with(start)) return text.substr(0, text.find_last_not_of(' ') + 1);
  }
  return std::string(start);
}

}  // namespace

double RunResult::speed_at_sun_kms() const {
  for (const CurveRow& row : rows) {
    if (row.distance_km == kSunDistanceKm) return row.model_speed_kms;
  }
  return 0;
}

std::size_t RunResult::fastest_row() const {
  std::size_t best = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].model_speed_kms > rows[best].model_speed_kms) best = i;
  }
  return best;
}

ModelState startup_state() {
  // The built-in tables are read once; every run starts from a copy.
  static const ModelState start = [] {
    ModelState state;
    PreservedFaultFlags preserved(PreservedFaultFlags::start_clear);
    read_builtin_tables(state.results);
    load_defaults(state);
    return state;
  }();
  return start;
}

RunResult run_model(const ModelState& parameters, IntegrationEngine& engine, const ModelRunOptions& options) {
  RunResult result;
  result.cell_arithmetic = fast_cell_arithmetic();
  auto state = std::make_unique<ModelState>(startup_state());
  for (const ParameterRow& row : parameter_table()) {
    state->parameters.*row.member = row.value_in(parameters);
    result.parameters[static_cast<std::size_t>(row.number - 1)] = row.value_in(parameters);
  }
  OffscreenBackend backend(options.progress, options.stop);
  auto console = std::make_unique<Console>(backend);
  // Nobody sees the simulation's screens: their text is kept (a run-time
  // error quotes it), their image is not. The graph clears it first.
  console->keep_image(false);
  Collector collector(result);
  PreservedFaultFlags preserved(PreservedFaultFlags::start_clear);
  try {
    // As the menu leaves it before a display pass.
    console->set_screen_mode(kGraphicsMode);
    console->clear_screen();
    compute_derived_lengths(state->parameters, state->lengths);
    // The grid figures are known once the ring counts are; the simulation
    // forms them the same way at its start and meets any fault itself.
    try {
      PreservedFaultFlags grid_flags;
      ModelState grid = *state;
      compute_ring_counts(grid.parameters, grid.lengths, grid.grid_quantities);
      compute_grid_quantities(grid.lengths, grid.calibration, grid.grid_quantities);
      fill_grid(grid, result.grid);
    } catch (const RuntimeFault&) {
    }
    run_simulation(*console, *state, engine, &collector);
    result.stopped = backend.stopped();
    result.model_mass_kg = state->calibration.model_mass_kg;
    result.sun_speed_after_kms = state->parameters.sun_speed_kms;
    result.grid.ring_width_km = state->grid_quantities.ring_width_km;
    fill_summary(*state, result.summary);
    result.rows = curve_rows(*state, collector.pulls);
    if (options.graph_png) draw_graph(*console, *state, result, options);
  } catch (const RuntimeFault& fault) {
    result.error = std::string(fault_message(fault.kind)) + " in module TIRVANOX at address " +
                   location_code(fault.where);
  } catch (const ProgramExit&) {
    // The only end inside a simulation: a ring without thickness.
    result.error = "a ring of the disk has no thickness: " + screen_row_starting(console->screen(), "END dzdiskcor");
  }
  clear_faults();
  return result;
}

RunResult run_model(const ModelState& parameters, unsigned threads, const ModelRunOptions& options) {
  IntegrationEngine engine(threads);
  return run_model(parameters, engine, options);
}

}  // namespace tirvanox
