// One level of the refinement: the simulation run (display 1, with its
// calibration) on a given grid on a console that shows nothing, and what the
// report needs from it: speeds, pulls, mass, cells integrated and time.
//
// The grids of the levels are refined_grid here.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <string>

#include "model/model_state.h"

namespace tirvanox {

class IntegrationEngine;

inline constexpr int kReportRows = 70;  // rows 0..69: 1000 .. 70000 ly

// The three grid parameters a level changes.
struct GridSpec {
  double radial_divisions = 0;
  double vertical_divisions = 0;
  double angle_step_deg = 0;
};

enum class Refine { all, radial, vertical, angle };

GridSpec grid_of(const ModelState& state);
// The chosen grid refined `level` times: radial and vertical divisions doubled
// and the angle step halved at each, together (Refine::all) or only the one
// named. The menu's lower bound on the angle step (3 degrees) is an entry
// rule for typed values; a refinement goes below it.
GridSpec refined_grid(const GridSpec& chosen, int level, Refine which = Refine::all);

// Cells of one disk and one bulge integration on the grid of `state` (its
// derived lengths computed), counted as the ring, angle and layer loops run.
struct CellsPerDistance {
  double disk = 0;
  double bulge = 0;
};
CellsPerDistance cells_per_distance(const ModelState& state, const GridSpec& grid);

enum class LevelStatus { completed, stopped, ended_at_thin_ring, fault };

struct LevelResult {
  GridSpec grid;
  LevelStatus status = LevelStatus::completed;
  std::string fault;          // the run-time error's message, for LevelStatus::fault
  double cells = 0;           // cells integrated (calibration passes included)
  double seconds = 0;         // wall-clock time of the run
  int calibration_passes = 0;
  double model_mass_kg = 0;
  double grav_const = 0;
  std::array<double, kReportRows> distance_km{};
  std::array<double, kReportRows> model_speed_kms{};
  std::array<double, kReportRows> bulge_pull{};  // the run's rounded pull sums
  std::array<double, kReportRows> disk_pull{};
};

// Runs the simulation on a copy of `chosen` (parameters as typed, derived
// lengths computed) with the grid replaced. The calibration prompt is
// answered with ENTER. When `stop` becomes true, or `probe` (asked at every
// ring poll and every few milliseconds between them) returns true, the run
// ends at its next ring poll (as an Esc would), with status stopped.
// `counted`, when given, is told the run's cells so far each time a distance
// begins (its cells included), on the thread that called run_level.
using StopProbe = std::function<bool()>;
using CellsCounted = std::function<void(double cells)>;
LevelResult run_level(const ModelState& chosen, const GridSpec& grid, IntegrationEngine& engine,
                      const std::atomic<bool>& stop, const StopProbe& probe = {}, const CellsCounted& counted = {});

}  // namespace tirvanox
