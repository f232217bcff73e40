// The convergence report: the run on the chosen grid and on refinements within
// a cell budget; per table distance each level's speed, the observed order,
// the extrapolated speed and two error bars; its CSV and JSON texts.
//
// Each is given for the model curve and for its bulge and disk parts. The
// arithmetic of the extrapolation is richardson.h.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "convergence/level_run.h"
#include "convergence/richardson.h"
#include "model/model_state.h"

namespace tirvanox {

class IntegrationEngine;

// About 4 s of this machine's cores: the default grid's fourth level
// (585 default runs' cells, 0.9e9) fits, a fifth (4681 runs, 6.9e9) does not.
inline constexpr double kDefaultCellBudget = 2e9;
inline constexpr int kDefaultLevels = 3;
inline constexpr int kMaxLevels = 8;

struct ReportOptions {
  int levels = kDefaultLevels;          // levels including the chosen grid, 1..kMaxLevels
  double cell_budget = kDefaultCellBudget;  // cells of all runs together
  bool one_at_a_time = true;            // the three single-direction refinements of level 1, and, after
                                        // the levels, the angle step alone refined further (2 .. reached
                                        // + 1 times, where 3 or 4 levels were reached)
};

// A curve given per level: the model speed or one component's.
struct CurveEstimate {
  std::vector<double> levels;  // km/s per level, each scaled as the report says
  Extrapolation estimate;
  // The chosen grid with the angle step alone halved 0, 1, 2, ... times
  // (0: levels[0]), scaled alike; the fit of the levels by it; the bars on
  // the estimate checked against that fit.
  std::vector<double> angle_alone;
  AngleShapedFit angle_fit;
  CheckedBar checked;
  // Per level: the bound on how far the rounding of the bulge's whole-number
  // terms moves this speed (km/s, scaled alike); 0 where the bulge is not
  // integrated at this distance; empty for the disk.
  std::vector<double> rounding;
};

struct RowReport {
  double distance_km = 0;
  CurveEstimate model, bulge, disk;
  // Per level: the bound on the rounding's share of the bulge pull,
  // 0.5 x the bulge's terms / |bulge pull| (0 where it is not integrated).
  std::vector<double> bulge_rounding_share;
};

// The largest share of a level's bulge pull that the rounding of its terms
// may be, where, and its bound on the bulge speed there; at_ly 0 where the
// bulge is integrated at no table distance.
struct RoundingFigure {
  double terms = 0;  // the bulge's rounded terms summed at each distance inside it
  double share = 0;
  double bulge_kms = 0;
  double at_ly = 0;
};


// The largest change of the model speed that refining one direction alone
// (level 1 in that direction) makes against the chosen grid.
struct DirectionEffect {
  Refine direction = Refine::radial;
  LevelResult run;
  double largest_change_kms = 0;
  double at_distance_ly = 0;
};

struct ConvergenceReport {
  std::vector<LevelResult> levels;        // the completed levels, chosen grid first
  std::vector<double> scale;              // per level: the factor its speeds are scaled by
  std::vector<double> bulge_terms;        // per level: the bulge's rounded terms at a distance inside it
  bool calibrated = false;                // the runs calibrate (calibration_mode > 0)
  std::vector<DirectionEffect> directions;
  std::vector<LevelResult> angle_levels;  // the angle step alone halved 2, 3, ... times (once: in directions)
  std::string stopped;                    // why refinement ended early; empty when all levels ran
  bool interrupted = false;               // ended by a stop request (signal, Esc)
  bool over_budget = false;               // ended before a level the cell budget has no room for
  std::string failure;                    // the chosen grid itself could not be run
  double cells = 0;                       // all runs together
  double seconds = 0;
  std::array<RowReport, kReportRows> rows{};
  // The summary: the largest bar on the chosen grid's model speed.
  double worst_error_kms = 0;
  double worst_error_percent = 0;
  double worst_at_ly = 0;
  // The disk's edge (galaxy_radius_ly): the summary names the rows near it
  // apart, where the grid's error is largest and falls slowest.
  double disk_edge_ly = 0;
};

// The largest bar on the chosen grid's model speed at the rows within
// kEdgeBandLy of the disk's edge and at the rows elsewhere; at_ly 0 (and
// kms 0) where there is no such row.
inline constexpr double kEdgeBandLy = 1000;
struct BarFigure {
  double kms = 0;
  double percent = 0;
  double at_ly = 0;
};
struct SummaryFigures {
  BarFigure edge, elsewhere;
};
SummaryFigures summary_figures(const ConvergenceReport& report);
std::vector<RoundingFigure> rounding_figures(const ConvergenceReport& report);
// The levels a part's estimate rests on: all of them but where the rounding
// bound left the finer ones out.
int levels_used(const ConvergenceReport& report, const CurveEstimate& part);
bool near_disk_edge(const ConvergenceReport& report, double distance_ly);

// How far a report has come, told while it computes.
struct ReportProgress {
  int grid = 0;   // the grid being computed: 0 the chosen one, k its k-th refinement
  int grids = 0;  // the grids asked for
  Refine direction = Refine::all;  // not all: grid 1's refinement in this direction alone
  double cells_done = 0;     // cells of all runs so far, the current distance's included
  double cells_planned = 0;  // all runs' cells as foreseen once the chosen grid has run; 0 before
};
using ReportProgressSink = std::function<void(const ReportProgress&)>;

// The signed speed of one part of the pull: v |v| = G pull d.
double component_speed_kms(double grav_const, double pull, double distance_km);

// Stops early, with what was reached, when `stop` becomes true or `probe`
// returns true (see run_level). `progress`, when given, is told at the start
// of every run and at every distance, on the thread that called it.
ConvergenceReport convergence_report(const ModelState& chosen, IntegrationEngine& engine,
                                     const ReportOptions& options, const std::atomic<bool>& stop,
                                     const StopProbe& probe = {}, const ReportProgressSink& progress = {});

// The summary sentence: "grid error at most X km/s (Y %) at Z ly", and where
// that row is near the disk's edge, "... at Z ly, within 1000 ly of the
// disk's edge at E ly; elsewhere at most X2 km/s (Y2 %) at Z2 ly"; then
// "; bar: " and the column it quotes, kSummaryBarColumn. It quotes the
// report's own bar on the chosen grid's model speed, not the checked one:
// measured against the continuum of the model's density
// (bench/convergence_model_survey), the checked bar falls short of the true
// error at the disk's edge of a thinner disk with four levels, where the own
// bar holds. The graph's band is the own bar on the extrapolated speed alike.
inline constexpr const char* kSummaryBarColumn = "model_error_chosen_kms";
std::string summary_line(const ConvergenceReport& report);

// The head's lines (no comment mark), the report's column names (the two
// distance columns left out) and one row's fields, as the CSV writes them.
std::vector<std::string> report_head_lines(const ConvergenceReport& report, const ModelState& chosen);
std::vector<std::string> report_column_names(const ConvergenceReport& report);
std::vector<std::string> report_row_fields(const ConvergenceReport& report, const RowReport& row);

// A '#' comment head and one row per distance; JSON with the same content,
// its numbers in shortest round-trip form as the run's own export has them.
nlohmann::ordered_json report_json(const ConvergenceReport& report, const ModelState& chosen);
void write_report_csv(std::ostream& out, const ConvergenceReport& report, const ModelState& chosen);
void write_report_json(std::ostream& out, const ConvergenceReport& report, const ModelState& chosen);

}  // namespace tirvanox
