// One simulation run (display 1) computed without a screen, collected into a
// RunResult: the program's own code on a console nobody sees, whose backend
// answers the calibration prompt.
//
// It owns no files and no command line; export.h writes results.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display/rotation_graph.h"
#include "model/model_state.h"

namespace tirvanox {

class IntegrationEngine;

inline constexpr int kCurveRows = 70;  // 1000 ... 70000 ly
inline constexpr int kParameterCount = 11;

// One distance of the result table. The speeds of the two components follow
// v * |v| = G * pull * r, with G in km^3 / (kg s^2) and r the star's orbit
// radius about the common centre in km (the distance less the star's share,
// as the model speed has it), so that they add in quadrature to the model
// speed.
struct CurveRow {
  double distance_km = 0;
  double distance_ly = 0;
  double distance_kpc = 0;
  double point_mass_speed_kms = 0;  // curve A: all the mass in the centre
  double model_speed_kms = 0;       // curve B: bulge and disk
  double bulge_speed_kms = 0;
  double disk_speed_kms = 0;
  double mass_inside_kg = 0;
  double mass_inside_msun = 0;
  double bulge_pull_kg_km2 = 0;  // the pull sums, pull / G in kg / km^2
  double disk_pull_kg_km2 = 0;
  std::int32_t ax_bulge = 0;  // the pull sums as the value table stores them
  std::int32_t ax_disk = 0;
  double disk_height_ly = 0;  // full thickness of the disk at the distance
};

// One pass of the calibration at the Sun's distance.
struct CalibrationPass {
  int pass = 0;
  double model_mass_kg = 0;
  double sun_speed_kms = 0;  // the model speed this mass gives there
};

// The figures of the mass summary, formed as the summary forms them.
struct MassSummary {
  double bulge_mass_kg = 0;
  double disk_mass_kg = 0;
  double total_mass_kg = 0;
  double bulge_mass_msun = 0;
  double disk_mass_msun = 0;
  double bulge_volume_ly3 = 0;
  double bulge_volume_pc3 = 0;
  double disk_volume_ly3 = 0;
  double disk_volume_pc3 = 0;
  double bulge_density_msun_ly3 = 0;
  double bulge_density_msun_pc3 = 0;
  double disk_density_msun_ly3 = 0;
  double disk_density_msun_pc3 = 0;
};

struct GridFigures {
  double disk_rings = 0;  // the ring counts as the run stores them
  double bulge_rings = 0;
  long long disk_ring_steps = 0;  // rings each integration walks
  long long bulge_ring_steps = 0;
  long long layers = 0;
  long long angle_steps = 0;
  double ring_width_km = 0;
  long long disk_cells_per_distance = 0;
  long long bulge_cells_per_distance = 0;
  long long distances_integrated = 0;  // calibration passes included
  long long cells_integrated = 0;
};

struct RunResult {
  // The stored parameter values in menu order, before the run (calibration
  // mode 0 changes the Sun's speed; sun_speed_after_kms holds the new one).
  std::array<double, kParameterCount> parameters{};
  double sun_speed_after_kms = 0;
  double model_mass_kg = 0;  // the mass of the last sweep
  std::vector<CurveRow> rows;  // 70 when the run completed
  std::vector<CalibrationPass> calibration;
  MassSummary summary;
  GridFigures grid;
  std::string cell_arithmetic;  // "avx512", "avx2" or "x87"
  // A run-time error of the run: its message as the error report or the end
  // of the program states it; the figures above are then incomplete.
  std::optional<std::string> error;
  // The rotation graph's screen as a headless snapshot PNG, when asked for.
  std::vector<unsigned char> graph_png;
  // The run was stopped by ModelRunOptions::stop: the rows hold what the run
  // had reached, as after Esc on the screen.
  bool stopped = false;

  bool ok() const { return !error.has_value(); }
  // Headline figures (of a completed run).
  double speed_at_sun_kms() const;
  std::size_t fastest_row() const;  // first row of the highest model speed
};

struct ModelRunOptions {
  bool graph_png = false;
  // Called once per distance with the distance in light years, on the thread
  // that runs the model; may be empty.
  std::function<void(double distance_ly)> progress;
  // Asked at every keyboard poll of the run and every few milliseconds while
  // it computes without one, on the thread that runs the model; true stops
  // the run as Esc does, within a ring. May be empty.
  std::function<bool()> stop;
  // With graph_png: called after the rotation graph is drawn, before its
  // prompt, to draw more on it; may be empty.
  std::function<void(Console& console, const ModelState& state)> after_graph;
  // Called once the rows are filled, before the graph is drawn: what the
  // graph draws over the curves (a measured curve and its fit); may be empty.
  std::function<void(const RunResult& result, GraphOverlay& overlay)> graph_overlay;
};

// What the screens do not store of each row of the result table: the pull
// sums and the star's orbit radius, as the sweep over all distances left them
// (indexed as the result table; its row 70 belongs to no distance).
struct RowPulls {
  std::array<double, kTableRows> bulge_pull{};
  std::array<double, kTableRows> disk_pull{};
  std::array<double, kTableRows> orbit_radius_km{};
};

// The 70 rows of a completed run from its state (the result table, the run's
// constants and derived lengths) and the pulls kept while it ran: the rows
// run_model gives, for a caller that ran the simulation itself.
std::vector<CurveRow> curve_rows(const ModelState& state, const RowPulls& pulls);

// A state as the program has it at start-up: built-in tables read, defaults
// loaded. Set parameters on it through the parameter table.
ModelState startup_state();

// Runs display 1 for the parameters of `parameters` (its eleven parameter
// values; everything else starts as at start-up) on the engine.
RunResult run_model(const ModelState& parameters, IntegrationEngine& engine, const ModelRunOptions& options = {});
// The same with an engine of its own; threads 0 means all cores.
RunResult run_model(const ModelState& parameters, unsigned threads = 1, const ModelRunOptions& options = {});

}  // namespace tirvanox
