/*
 * Runs the chosen grid and then finer ones under a cell budget, estimates from their speeds how
 * far the chosen grid is off at each distance, and writes the findings as text, CSV and JSON.
 * convergence_report does the integrating and fills one ConvergenceReport in a fixed order: runs,
 * scale factors and rounding terms, then the estimates of each row, where later steps read what
 * earlier ones stored. The other public functions that take a report only read it. Vectors with
 * one entry per level run parallel to report.levels, and the column names and row fields, built by
 * two functions, must keep the same order.
 */
#include "convergence/report.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>
#include <span>

#include "batch/export.h"
#include "galaxy/integration_engine.h"

// How the levels are compared. Every level is run as the run itself is, its
// calibration included. A calibration stops anywhere within 1 km/s of the
// target speed at 25000 ly, and that tolerance does not shrink as the grid is
// refined: left in, it would be noise in every level's curve (all speeds
// scale with the square root of the calibrated mass). So when the runs
// calibrate, each level's speeds, and its bulge and disk parts alike, are
// scaled by the one factor that gives it the chosen grid's speed at 25000 ly
// (the mass the calibration would have settled on had it hit the same speed);
// the extrapolation then sees the grid's effect on the shape of the curve, and
// the speed at 25000 ly carries no grid error by construction. Without
// calibration the mass is the same for every level and nothing is scaled.
// The per-level speeds written are the runs' own, unscaled; the factors are
// in the head.

namespace tirvanox {

namespace {

using ext = long double;
// Rows begin at 1000 ly and go up by 1000, so index 24 is (24 + 1) * 1000.
constexpr int kSunRow = 24;  // 25000 ly

// The noise floor of a speed formed from a pull rounded to a whole number:
// a change of the pull by one gives about |v| / (2 |pull|).
double component_noise_kms(double speed_kms, double pull) {
  // A pull of 0 gives a speed of 0, and 0 / 0 would be NaN. Otherwise the result is a whole |v| /
  // |pull|: 200 km/s from a pull of 1000 returns 0.2, where one unit of pull moves the speed by
  // about 0.1.
  if (pull == 0) return 0;
  return std::fabs(speed_kms) / std::fabs(pull);
}

std::string grid_text(const GridSpec& grid) {
  char text[96];
  std::snprintf(text, sizeof text, "%g radial divisions, %g vertical, %g degrees", grid.radial_divisions,
                grid.vertical_divisions, grid.angle_step_deg);
  return text;
}

const char* direction_name(Refine direction) {
  switch (direction) {
    case Refine::radial: return "radial";
    case Refine::vertical: return "vertical";
    case Refine::angle: return "angle";
    case Refine::all: return "all";
  }
  return "";
}

// The shortest text that reads back to the same double.
std::string number(double value) {
  // NaN and the infinities get fixed spellings before to_chars, which could write a NaN with a
  // sign. The finite text never exceeds 24 characters, so 32 are enough, and it ignores the
  // locale: a decimal comma cannot split a CSV field.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// Scales the cells the first run really integrated, its calibration passes included, by the ratio
// of the two grids' cells per distance. One refinement in all directions gives about 8 times the
// cells, one direction alone about twice. It assumes that the finer run needs as many calibration
// passes as the first. An empty base grid predicts 0, which also avoids a division by zero.
double predicted_cells(const ModelState& chosen, const LevelResult& first, const GridSpec& grid) {
  ModelState state = chosen;
  compute_derived_lengths(state.parameters, state.lengths);
  const CellsPerDistance base = cells_per_distance(state, first.grid);
  const CellsPerDistance next = cells_per_distance(state, grid);
  const double base_cells = base.disk + base.bulge;
  if (base_cells <= 0) return 0;
  return first.cells * (next.disk + next.bulge) / base_cells;
}

bool completed(const LevelResult& run) { return run.status == LevelStatus::completed; }

// How far a speed formed from a pull can move when the pull moves by up to
// `bound` either way: the larger of the two sides (the lower one, where the
// speed is a square root).
double speed_bound_kms(double grav_const, double pull, double distance_km, double bound) {
  // Where grav_const * distance is 1, a pull of 100 gives speed 10; a bound of 19 moves it to
  // 10.91 or to 9, so the result is 1, from the lower side. A bound larger than the pull takes the
  // lower side through zero to a negative speed, and the distance between the two is still right
  // because component_speed_kms keeps the sign.
  const double speed = component_speed_kms(grav_const, pull, distance_km);
  return std::max(std::fabs(component_speed_kms(grav_const, pull + bound, distance_km) - speed),
                  std::fabs(component_speed_kms(grav_const, pull - bound, distance_km) - speed));
}

// The angle step alone is halved further, for the checked bars, only where
// three or four levels were reached: 2 up to this many times (none below 2).
int last_angle_halving(const ReportOptions& options, int reached) {
  // Three levels reached give 4, so the angle alone is halved 2, 3 and 4 times: from 3 degrees to
  // 0.75, 0.375 and 0.1875. The 0 returned otherwise keeps the callers' loops, which start at 2,
  // from running at all.
  const bool checked = options.one_at_a_time && reached >= 3 && reached <= kLargestCheckedLevels;
  return checked ? reached + 1 : 0;
}

// The cells of every run the report will make, foreseen from the chosen
// grid's run as the budget decides them below: each level in turn, and the
// single-direction runs after level 1.
double planned_cells(const ModelState& chosen, const LevelResult& first, const ReportOptions& options, int levels) {
  // Repeats the budget decisions of convergence_report on predicted cells only, so a change to the
  // rules there belongs here too. For a first run of 10 M cells and a budget of 200 M: level 1
  // adds about 80 M, the three directions about 20 M each, and level 2 with about 640 M no longer
  // fits, which leaves 150 M planned. The sum feeds the progress share and decides no run.
  const GridSpec base = first.grid;
  double planned = first.cells;
  int reached = 1;
  for (int level = 1; level < levels; ++level) {
    const double predicted = predicted_cells(chosen, first, refined_grid(base, level));
    // Every further level is larger still, so the first one that does not fit ends the series. A
    // single direction that does not fit is only passed over, as the next may be smaller.
    if (planned + predicted > options.cell_budget) break;
    planned += predicted;
    reached = level + 1;
    if (level == 1 && options.one_at_a_time) {
      for (const Refine direction : {Refine::radial, Refine::vertical, Refine::angle}) {
        const double one = predicted_cells(chosen, first, refined_grid(base, 1, direction));
        if (planned + one <= options.cell_budget) planned += one;
      }
    }
  }
  for (int times = 2; times <= last_angle_halving(options, reached); ++times) {
    const double one = predicted_cells(chosen, first, refined_grid(base, times, Refine::angle));
    if (planned + one > options.cell_budget) break;
    planned += one;
  }
  return planned;
}

std::string status_text(const LevelResult& run) {
  // The texts are sentence endings: convergence_report puts "the chosen grid's run " or "level 2 "
  // in front of them.
  switch (run.status) {
    case LevelStatus::completed: return "completed";
    case LevelStatus::stopped: return "stopped";
    case LevelStatus::ended_at_thin_ring: return "ended at a disk ring without thickness";
    case LevelStatus::fault: return "run-time error: " + run.fault;
  }
  return "";
}

}  // namespace

double component_speed_kms(double grav_const, double pull, double distance_km) {
  // The root is taken of the magnitude and the sign put back afterwards, so an outward and an
  // inward pull stay apart: a product of -400 gives -20. The product is formed in long double,
  // which keeps more digits where that type is wider than double.
  const ext square = static_cast<ext>(grav_const) * pull * distance_km;
  const ext speed = std::sqrt(std::fabs(square));
  return static_cast<double>(square < 0 ? -speed : speed);
}

// Only completed runs enter report.levels, while report.cells counts the cells of unfinished ones
// as well, since they too were spent. If the chosen grid's own run does not complete, the report
// comes back with no levels and no estimates, and its failure or stopped text says why. An
// interruption later on still yields estimates from the levels reached.
ConvergenceReport convergence_report(const ModelState& chosen, IntegrationEngine& engine,
                                     const ReportOptions& options, const std::atomic<bool>& stop,
                                     const StopProbe& probe, const ReportProgressSink& progress) {
  // Nothing here is the model's arithmetic: what it raises (NaN orders among
  // others) must not trip a later checkpoint.
  PreservedFaultFlags preserved;
  ConvergenceReport report;
  const auto start = std::chrono::steady_clock::now();
  const GridSpec base = grid_of(chosen);
  report.calibrated = chosen.parameters.calibration_mode > 0;
  report.disk_edge_ly = chosen.parameters.galaxy_radius_ly;
  // A request for zero or fewer levels still runs the chosen grid, on which everything below
  // depends.
  const int levels = std::clamp(options.levels, 1, kMaxLevels);
  ReportProgress now;
  now.grids = levels;
  // Adds the current run's cells to those of the finished runs, so the figure handed on is a total
  // over the whole report. With 90 M finished and 15 M into the next run it says 105 M. The caller
  // sets now.grid and now.direction beforehand.
  const auto tell = [&](double run_cells) {
    if (!progress) return;
    now.cells_done = report.cells + run_cells;
    progress(now);
  };
  // One callback serves every run. It stays alive through all of them, as run_level's backend
  // keeps only a reference to it.
  const CellsCounted counted = [&](double run_cells) { tell(run_cells); };

  const auto over_budget = [&](const GridSpec& grid, const char* what) {
    // Needs at least one stored level, because the prediction scales the first run's cells. A sum
    // exactly equal to the budget is still allowed.
    const double predicted = predicted_cells(chosen, report.levels.front(), grid);
    if (report.cells + predicted <= options.cell_budget) return false;
    // The budget counts the cells of every run, so the level alone may be
    // under it: the sum is said too.
    char text[240];
    std::snprintf(text, sizeof text,
                  "%s (%s) would integrate about %.3g cells, %.3g with the runs before it, over the budget of %.3g",
                  what, grid_text(grid).c_str(), predicted, report.cells + predicted, options.cell_budget);
    report.stopped = text;
    report.over_budget = true;
    return true;
  };
  const auto interrupted = [&](const LevelResult& run) {
    // Call it after the run's cells have been added to the report, so that the cells of the
    // interrupted run are not lost from the total.
    if (run.status != LevelStatus::stopped) return false;
    report.interrupted = true;
    report.stopped = "stopped on request";
    return true;
  };

  for (int level = 0; level < levels; ++level) {
    const GridSpec grid = refined_grid(base, level);
    // Level 0 is exempt from the budget: it is the run that all predictions are scaled from.
    if (level > 0 && over_budget(grid, ("level " + std::to_string(level)).c_str())) break;
    now.grid = level;
    now.direction = Refine::all;
    tell(0);
    LevelResult run = run_level(chosen, grid, engine, stop, probe, counted);
    report.cells += run.cells;
    if (interrupted(run)) break;
    if (!completed(run)) {
      // Without the chosen grid there is nothing to compare, so this counts as a failure. When a
      // finer level breaks off, the levels before it remain usable and only the refinement is
      // reported as stopped.
      if (level == 0) {
        report.failure = "the chosen grid's run " + status_text(run);
        break;
      }
      report.stopped = "level " + std::to_string(level) + " " + status_text(run);
      break;
    }
    report.levels.push_back(run);
    // Possible only now, as the plan needs the cells that the first run turned out to take; until
    // then cells_planned keeps its starting value.
    if (level == 0) now.cells_planned = planned_cells(chosen, run, options, levels);
    // The single directions run before level 2 and so have first claim on the budget: they can use
    // up what level 2 would have needed.
    if (level == 1 && options.one_at_a_time) {
      for (const Refine direction : {Refine::radial, Refine::vertical, Refine::angle}) {
        const GridSpec one = refined_grid(base, 1, direction);
        // Skips this direction only. A missing direction leaves fewer than three entries, and then
        // no bar is raised further down.
        if (report.cells + predicted_cells(chosen, report.levels.front(), one) > options.cell_budget) continue;
        DirectionEffect effect;
        effect.direction = direction;
        now.direction = direction;
        tell(0);
        effect.run = run_level(chosen, one, engine, stop, probe, counted);
        report.cells += effect.run.cells;
        // Leaves the direction loop only; the test of report.interrupted after it ends the levels
        // as well.
        if (interrupted(effect.run)) break;
        // A direction whose run ended in a fault or at a thin ring is dropped without a message,
        // and the refinement goes on to the next one.
        if (completed(effect.run)) report.directions.push_back(effect);
      }
      if (report.interrupted) break;
    }
  }
  // The angle step alone halved further, for the checked bars (three or four
  // levels reached): up to one halving past the finest level, each twice the
  // cells of the one before, after every level so that they never take a
  // level's place in the budget, as long as the budget allows.
  const int reached = static_cast<int>(report.levels.size());
  // The fit takes the position in the list of angle-alone runs as the number of halvings. Without
  // the run halved once, those halved further would stand one place too early, so they are not
  // made.
  const bool angle_once = std::any_of(report.directions.begin(), report.directions.end(),
                                      [](const DirectionEffect& effect) { return effect.direction == Refine::angle; });
  if (angle_once && !report.interrupted) {
    for (int times = 2; times <= last_angle_halving(options, reached); ++times) {
      const GridSpec one = refined_grid(base, times, Refine::angle);
      if (report.cells + predicted_cells(chosen, report.levels.front(), one) > options.cell_budget) break;
      // These runs belong to no new level, so the progress stays at the last level reached and
      // only its direction tells them apart.
      now.grid = reached - 1;
      now.direction = Refine::angle;
      tell(0);
      LevelResult angle_run = run_level(chosen, one, engine, stop, probe, counted);
      report.cells += angle_run.cells;
      // Ending at the first run that fails keeps angle_levels free of gaps: entry 0 is two
      // halvings, entry 1 three, and so on.
      if (interrupted(angle_run) || !completed(angle_run)) break;
      report.angle_levels.push_back(angle_run);
    }
  }
  // Taken before the estimates, so the time is that of the runs.
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (report.levels.empty()) return report;

  // The scale factors (see the head of this file).
  const double chosen_sun_kms = report.levels.front().model_speed_kms[kSunRow];
  const auto scale_of = [&](const LevelResult& run) {
    const double sun_kms = run.model_speed_kms[kSunRow];
    // A factor of 1 stands in where a speed of 0 would divide by zero or wipe out the whole curve.
    // Otherwise, with 220 km/s on the chosen grid and 220.5 on a finer one, the finer level is
    // multiplied by 220 / 220.5 = 0.99773.
    if (!report.calibrated || sun_kms == 0 || chosen_sun_kms == 0) return 1.0;
    return chosen_sun_kms / sun_kms;
  };
  // The chosen grid comes first and is divided by itself, so its factor is 1 and its speeds remain
  // as its run gave them.
  for (const LevelResult& run : report.levels) report.scale.push_back(scale_of(run));

  // The bulge's whole-number terms: each level sums this many at every
  // distance inside the bulge (the shape of its grid), each rounded by at
  // most 0.5 (see the rounding bound in richardson.cpp).
  ModelState shaped = chosen;
  compute_derived_lengths(shaped.parameters, shaped.lengths);
  for (const LevelResult& run : report.levels) report.bulge_terms.push_back(cells_per_distance(shaped, run.grid).bulge);

  // The angle-alone runs in order of their halvings, 1, 2, ..., while they last.
  std::vector<const LevelResult*> angle_runs;
  // The list holds pointers into report.directions and report.angle_levels; neither vector may
  // grow from here on, or the pointers would dangle.
  for (const DirectionEffect& effect : report.directions) {
    if (effect.direction == Refine::angle) angle_runs.push_back(&effect.run);
  }
  if (!angle_runs.empty()) {
    for (const LevelResult& run : report.angle_levels) angle_runs.push_back(&run);
  }

  for (int row = 0; row < kReportRows; ++row) {
    const auto r = static_cast<std::size_t>(row);
    RowReport& out = report.rows[r];
    out.distance_km = report.levels.front().distance_km[r];
    double model_noise = 0, bulge_noise = 0, disk_noise = 0;
    // A strict comparison, the same one the cell counting in the level runs uses: a row exactly at
    // the bulge radius has no bulge integration and hence no rounding bound.
    const bool bulge_integrated = out.distance_km < shaped.lengths.bulge_radius_km;
    for (std::size_t k = 0; k < report.levels.size(); ++k) {
      const LevelResult& run = report.levels[k];
      const double s = report.scale[k];
      const double bulge = component_speed_kms(run.grav_const, run.bulge_pull[r], run.distance_km[r]);
      const double disk = component_speed_kms(run.grav_const, run.disk_pull[r], run.distance_km[r]);
      out.model.levels.push_back(run.model_speed_kms[r] * s);
      out.bulge.levels.push_back(bulge * s);
      out.disk.levels.push_back(disk * s);
      // The noise of each curve is the largest over its levels. The model speed gets a relative
      // floor, 2e-10 at 200 km/s, while the parts take theirs from the whole-number pulls.
      model_noise = std::max(model_noise, 1e-12 * std::fabs(run.model_speed_kms[r]));
      bulge_noise = std::max(bulge_noise, component_noise_kms(bulge, run.bulge_pull[r]));
      disk_noise = std::max(disk_noise, component_noise_kms(disk, run.disk_pull[r]));
      // The rounding's bound on the bulge pull, and what it moves the bulge
      // speed and the model speed (whose pull is the disk's and the bulge's
      // together) by.
      const double bound = bulge_integrated ? 0.5 * report.bulge_terms[k] : 0;
      const double pull = run.bulge_pull[r];
      // Added in long double so that the sum of the two pulls is rounded once, when it is stored.
      const double total = static_cast<double>(static_cast<ext>(pull) + run.disk_pull[r]);
      const double total_speed = component_speed_kms(run.grav_const, total, run.distance_km[r]);
      // The bound is worked out on the speed formed from the summed pulls and then carried over to
      // the run's own model speed in proportion. If the sum gives 200 km/s with a bound of 2 and
      // the run says 210, the model's bound is 2.1. A sum with speed 0 has no proportion, and its
      // bound is taken as it is.
      const double model_bound =
          bound == 0 ? 0
          : total_speed != 0
              ? std::fabs(run.model_speed_kms[r]) * speed_bound_kms(run.grav_const, total, run.distance_km[r], bound) /
                    std::fabs(total_speed)
              : speed_bound_kms(run.grav_const, total, run.distance_km[r], bound);
      // A pull of 0 inside the bulge makes the share infinite; it is written as inf in the CSV and
      // as null in the JSON.
      out.bulge_rounding_share.push_back(bound == 0 ? 0 : bound / std::fabs(pull));
      out.bulge.rounding.push_back(bound == 0 ? 0 : s * speed_bound_kms(run.grav_const, pull, run.distance_km[r], bound));
      out.model.rounding.push_back(s * model_bound);
    }
    out.model.estimate = extrapolate(out.model.levels, model_noise, out.model.rounding);
    out.bulge.estimate = extrapolate(out.bulge.levels, bulge_noise, out.bulge.rounding);
    // The disk is given no rounding bound, only its noise floor; its rounding vector stays empty,
    // which the writers allow for.
    out.disk.estimate = extrapolate(out.disk.levels, disk_noise);
    // The bars raised to the single-direction changes, where all three ran.
    if (report.directions.size() == 3) {
      // Entries 0, 1 and 2 are model, bulge and disk, the order of the loop that uses them below.
      // Each sums the absolute changes against the chosen grid, so opposite effects do not cancel:
      // 0.3, -0.1 and 0.2 km/s make 0.6.
      std::array<ext, 3> changes{};
      for (const DirectionEffect& effect : report.directions) {
        const LevelResult& run = effect.run;
        const double s = scale_of(run);
        changes[0] += std::fabs(static_cast<ext>(run.model_speed_kms[r]) * s - out.model.levels.front());
        changes[1] += std::fabs(static_cast<ext>(component_speed_kms(run.grav_const, run.bulge_pull[r], run.distance_km[r])) * s -
                                out.bulge.levels.front());
        changes[2] += std::fabs(static_cast<ext>(component_speed_kms(run.grav_const, run.disk_pull[r], run.distance_km[r])) * s -
                                out.disk.levels.front());
      }
      std::size_t k = 0;
      for (CurveEstimate* part : {&out.model, &out.bulge, &out.disk}) {
        // Has to come after extrapolate and before checked_bar, which starts from the bars as
        // raised here.
        part->estimate = with_direction_floor(part->estimate, part->levels.front(), static_cast<double>(changes[k++]));
      }
    }
    // Entry 0 is the chosen grid with no halving, so each index in angle_alone equals the number
    // of times the angle step was halved.
    for (CurveEstimate* part : {&out.model, &out.bulge, &out.disk}) part->angle_alone.push_back(part->levels.front());
    for (const LevelResult* run : angle_runs) {
      const double s = scale_of(*run);
      out.model.angle_alone.push_back(run->model_speed_kms[r] * s);
      out.bulge.angle_alone.push_back(component_speed_kms(run->grav_const, run->bulge_pull[r], run->distance_km[r]) * s);
      out.disk.angle_alone.push_back(component_speed_kms(run->grav_const, run->disk_pull[r], run->distance_km[r]) * s);
    }
    for (CurveEstimate* part : {&out.model, &out.bulge, &out.disk}) {
      part->angle_fit = angle_shaped_fit(part->levels, part->angle_alone);
      part->checked = checked_bar(part->estimate, part->levels.front(), part->angle_fit);
      // The fit takes every level, the ones the rounding left out too: no
      // check where the estimate rests on the rounding bound.
      if (part->estimate.rounding_limited && part->angle_fit.defined) {
        // Puts the estimate's own two bars in place of the checked ones and marks them as not
        // checked. It works on bars that may already have been raised by the directions.
        part->checked = {part->estimate.extrapolated_error, part->estimate.chosen_error, false};
      }
    }
    const double bar = out.model.estimate.chosen_error;
    // A NaN bar is passed over, and of equal bars the one at the smaller distance stays.
    if (!std::isnan(bar) && bar > report.worst_error_kms) {
      report.worst_error_kms = bar;
      const double speed = out.model.levels.front();
      // A speed of 0 has no meaningful percentage, so 0 is stored instead of an infinity.
      report.worst_error_percent = speed != 0 ? 100 * bar / std::fabs(speed) : 0;
      // The division from kilometres may come out a hair off a whole light year; rounding restores
      // the table's distance.
      report.worst_at_ly = std::round(out.distance_km / kKmPerLy);
    }
  }

  // Runs after the row loop because it compares with the chosen grid's speeds stored there. Each
  // direction is scaled to the same speed at 25000 ly first, so the change shown is one of shape
  // when the runs calibrate.
  for (DirectionEffect& effect : report.directions) {
    const double s = scale_of(effect.run);
    for (int row = 0; row < kReportRows; ++row) {
      const auto r = static_cast<std::size_t>(row);
      const double change = std::fabs(effect.run.model_speed_kms[r] * s - report.rows[r].model.levels.front());
      if (change > effect.largest_change_kms) {
        effect.largest_change_kms = change;
        effect.at_distance_ly = std::round(report.rows[r].distance_km / kKmPerLy);
      }
    }
  }
  return report;
}

bool near_disk_edge(const ConvergenceReport& report, double distance_ly) {
  // Both ends of the band count as near the edge, on either side of it.
  return std::fabs(distance_ly - report.disk_edge_ly) <= kEdgeBandLy;
}

// Finds the largest bar of the chosen grid twice, once among the rows near the disk's edge and
// once among the rest. A figure that no row raised keeps its starting values; the writers take
// at_ly > 0 as the sign that it was set. Fewer than two levels give no error estimate, so both
// stay unset.
SummaryFigures summary_figures(const ConvergenceReport& report) {
  PreservedFaultFlags preserved;
  SummaryFigures figures;
  if (report.levels.size() < 2) return figures;
  for (const RowReport& row : report.rows) {
    const double bar = row.model.estimate.chosen_error;
    const double distance_ly = std::round(row.distance_km / kKmPerLy);
    BarFigure& figure = near_disk_edge(report, distance_ly) ? figures.edge : figures.elsewhere;
    if (std::isnan(bar) || !(bar > figure.kms)) continue;
    const double speed = row.model.levels.front();
    figure = {bar, speed != 0 ? 100 * bar / std::fabs(speed) : 0, distance_ly};
  }
  return figures;
}

int levels_used(const ConvergenceReport& report, const CurveEstimate& part) {
  // Only an estimate limited by rounding may rest on fewer levels than were run; for the others
  // the count is that of all levels.
  return part.estimate.rounding_limited ? part.estimate.levels_used : static_cast<int>(report.levels.size());
}

// Gives one figure per level, in level order, even for a level whose bulge is integrated at no
// table distance; that one keeps its term count and an unset at_ly.
std::vector<RoundingFigure> rounding_figures(const ConvergenceReport& report) {
  PreservedFaultFlags preserved;
  std::vector<RoundingFigure> figures;
  for (std::size_t k = 0; k < report.bulge_terms.size(); ++k) {
    RoundingFigure figure;
    figure.terms = report.bulge_terms[k];
    for (const RowReport& row : report.rows) {
      // Rows are ranked by share of the pull. The speed and the distance stored with it belong to
      // that row, so bulge_kms need not be the largest bound in km/s.
      if (k >= row.bulge_rounding_share.size() || !(row.bulge_rounding_share[k] > figure.share)) continue;
      figure.share = row.bulge_rounding_share[k];
      figure.bulge_kms = row.bulge.rounding[k];
      figure.at_ly = std::round(row.distance_km / kKmPerLy);
    }
    figures.push_back(figure);
  }
  return figures;
}

std::string summary_line(const ConvergenceReport& report) {
  PreservedFaultFlags preserved;
  if (report.levels.size() < 2) return "grid error unknown: fewer than two levels";
  char text[320];
  // The returned length is the offset at which the second part is appended, so this first part
  // must stay shorter than the buffer, as it does with these short number formats.
  int length = std::snprintf(text, sizeof text, "grid error at most %.3g km/s (%.3g %%) at %.0f ly",
                             report.worst_error_kms, report.worst_error_percent, report.worst_at_ly);
  const SummaryFigures figures = summary_figures(report);
  // Added only if the largest bar lies at the disk's edge. Were it elsewhere, the second figure
  // would repeat the first.
  if (report.worst_error_kms > 0 && near_disk_edge(report, report.worst_at_ly) && figures.elsewhere.at_ly > 0) {
    std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                  ", within %.0f ly of the disk's edge at %.0f ly; elsewhere at most %.3g km/s (%.3g %%) at %.0f ly",
                  kEdgeBandLy, report.disk_edge_ly, figures.elsewhere.kms, figures.elsewhere.percent,
                  figures.elsewhere.at_ly);
  }
  return std::string(text) + "; bar: " + kSummaryBarColumn;
}

namespace {
constexpr double kLyPerKpc = 3261.5637771674333;  // light years in a kiloparsec
}  // namespace

// Returns plain lines without a comment sign; the CSV writer puts "# " in front and the JSON
// writer stores them as an array. It also works for a report without levels, where the loops add
// nothing and the remaining lines give the reason. The one text buffer is reused, so each line is
// copied into the list before the next is formatted.
std::vector<std::string> report_head_lines(const ConvergenceReport& report, const ModelState& chosen) {
  PreservedFaultFlags preserved;
  std::vector<std::string> lines;
  char text[320];
  lines.push_back("tirvanox grid convergence report");
  std::snprintf(text, sizeof text, "levels: %zu completed (each twice as fine as the one before in every direction)",
                report.levels.size());
  lines.push_back(text);
  for (std::size_t k = 0; k < report.levels.size(); ++k) {
    const LevelResult& run = report.levels[k];
    std::snprintf(text, sizeof text,
                  "level %zu: %s; %.0f cells integrated, %d calibration passes, %.3f s, model mass %s kg, speeds "
                  "scaled by %s",
                  k, grid_text(run.grid).c_str(), run.cells, run.calibration_passes, run.seconds,
                  number(run.model_mass_kg).c_str(), number(report.scale[k]).c_str());
    lines.push_back(text);
  }
  for (const DirectionEffect& effect : report.directions) {
    std::snprintf(text, sizeof text,
                  "%s alone refined once (%s): the model speed changes by at most %.3g km/s, at %.0f ly",
                  direction_name(effect.direction), grid_text(effect.run.grid).c_str(), effect.largest_change_kms,
                  effect.at_distance_ly);
    lines.push_back(text);
  }
  const std::vector<RoundingFigure> rounding = rounding_figures(report);
  for (std::size_t k = 0; k < rounding.size(); ++k) {
    const RoundingFigure& figure = rounding[k];
    // A distance of 0 means no row had a rounding share, so there is no worst place to quote.
    if (figure.at_ly > 0) {
      std::snprintf(text, sizeof text,
                    "level %zu bulge rounding: %.0f whole-number terms at each distance inside the bulge, each off by "
                    "at most 0.5; at most %.3g %% of the bulge pull (%.3g km/s of the bulge speed) at %.0f ly",
                    k, figure.terms, 100 * figure.share, figure.bulge_kms, figure.at_ly);
    } else {
      std::snprintf(text, sizeof text, "level %zu bulge rounding: the bulge is integrated at no table distance", k);
    }
    lines.push_back(text);
  }
  if (!report.angle_levels.empty()) {
    double cells = 0;
    for (const LevelResult& run : report.angle_levels) cells += run.cells;
    // The list starts at two halvings, so three entries read "2 to 4 times", and the last entry
    // has the finest angle step.
    std::snprintf(text, sizeof text, "angle alone refined 2 to %zu times (down to %g degrees), for the checked bars: %.0f cells",
                  report.angle_levels.size() + 1, report.angle_levels.back().grid.angle_step_deg, cells);
    lines.push_back(text);
  }
  // The two texts are independent of each other: stopped tells why no further level was made,
  // failure that the chosen grid itself gave no result.
  if (!report.stopped.empty()) lines.push_back("refinement stopped: " + report.stopped);
  if (!report.failure.empty()) lines.push_back("failed: " + report.failure);
  std::snprintf(text, sizeof text, "cells integrated: %.0f in all runs; time %.3f s", report.cells, report.seconds);
  lines.push_back(text);
  lines.push_back(summary_line(report));
  lines.push_back(
      report.calibrated
          ? "comparison: every level calibrated as the run is, then scaled to the chosen grid's speed at 25000 ly "
            "(the calibration's 1 km/s tolerance is not a grid error), so the model speed there has no grid error "
            "by construction"
          : "comparison: no calibration; every level has the same model mass");
  // From here on, most lines are fixed prose about the rules of the estimates, with thresholds
  // such as 0.2, 1.25 and 3 written out. Nothing ties them to the code that applies those rules,
  // so a change there has to be repeated in the wording.
  lines.push_back(
      "extrapolation: Richardson with the order observed on the last three levels (spacing ratio 2); where the "
      "changes swing or do not shrink, the finest level's value with 3 times the larger of its last two changes as "
      "its bar");
  lines.push_back(
      "extrapolated bars: tight where five or more levels show one order (the last three orders all within 0.2 "
      "of each other): 1.25 "
      "times the spread of the last two extrapolations; otherwise conservative: 3 times the correction (at least a "
      "quarter of the coarser change), or of the larger last change where the changes swing; both bars raised where "
      "the directions refined one at a time change the chosen grid's speed by more in all (the sum of the three "
      "changes: at least the chosen grid's bar, and less the chosen speed's distance from the extrapolated one the "
      "extrapolated bar; basis 'single directions'); the basis column says which");
  lines.push_back(
      "checked bars: the levels fitted (least squares, exact with three) by the angle step's own convergence (the "
      "chosen grid with the angle step alone halved up to one time more than the finest level) and a second-order "
      "term; the extrapolated speed's checked bar is the smaller of its own bar and its distance from the fit plus "
      "2 times what the fit cannot tell (how far a first-order term moves it, and the last angle-alone change); "
      "the chosen grid's adds the chosen speed's distance from the extrapolated one; given with three or four "
      "levels only");
  lines.push_back(
      std::string("summary and graph: the summary quotes the largest ") + kSummaryBarColumn +
      ", the chosen grid's own bar, and the graph's band is the extrapolated speed's own bar; the checked bars are "
      "narrower on the default model but are not quoted: against the continuum of the model's own density they fell "
      "short of the true error at the disk's edge of a disk 1000 ly thick with four levels, where the own bars held");
  lines.push_back(
      "rounding bound: where the bulge is integrated, a change between two levels no larger than their bounds on "
      "the speed (what 0.5 per bulge term can move it) cannot confirm convergence: the extrapolation rests on the "
      "levels before the first such change where there are two or more (levels_used), else on all of them with no "
      "settled order and no noise floor, and both bars are widened by what the bounds of the levels used can move "
      "the extrapolated speed (basis 'rounding'; the checked bar there is the own one, as the fit takes every level)");
  lines.push_back("parts: bulge and disk speeds v with v |v| = G * pull * distance, from the runs' whole-number pull sums");
  std::snprintf(text, sizeof text, "parameters: calibration_mode %s, sun_speed_kms %s, bulge_radius_ly %s, galaxy_radius_ly %s",
                number(chosen.parameters.calibration_mode).c_str(), number(chosen.parameters.sun_speed_kms).c_str(),
                number(chosen.parameters.bulge_radius_ly).c_str(), number(chosen.parameters.galaxy_radius_ly).c_str());
  lines.push_back(text);
  lines.push_back(
      "columns: distance in ly and kpc; for model, bulge and disk: the speed of every level (km/s, as its run "
      "computed it; the extrapolation takes it times the level's scale factor above), the observed order and the "
      "one before, the kind of convergence, the extrapolated speed (km/s), the bar on the chosen "
      "grid's speed and the bar on the extrapolated one (km/s), and what that bar rests on; then for model, bulge and "
      "disk: the angle fit's speed, the checked bars on the extrapolated and on the chosen grid's speed (km/s), and "
      "what the checked bar rests on; then per level the bound on the bulge rounding's share of the bulge pull, "
      "and on the bulge speed and the model speed (km/s, scaled), 0 where the bulge is not integrated; the levels the "
      "model's and the bulge's estimates rest on");
  return lines;
}

// The names must match report_row_fields entry for entry. For L levels there are 3 (L + 7) names
// for the estimates, 12 for the checked bars, 3 L for the rounding and 2 for the levels used, 6 L
// + 35 in all: 59 with four levels. The two distance columns are not among them; the CSV writer
// adds those itself.
std::vector<std::string> report_column_names(const ConvergenceReport& report) {
  std::vector<std::string> names;
  for (const char* part : {"model", "bulge", "disk"}) {
    for (std::size_t k = 0; k < report.levels.size(); ++k) {
      names.push_back(std::string(part) + "_kms_level" + std::to_string(k));
    }
    for (const char* column : {"order", "previous_order", "convergence", "extrapolated_kms", "error_chosen_kms",
                               "error_extrapolated_kms", "error_extrapolated_basis"}) {
      names.push_back(std::string(part) + "_" + column);
    }
  }
  for (const char* part : {"model", "bulge", "disk"}) {
    for (const char* column :
         {"angle_fit_kms", "error_extrapolated_checked_kms", "error_chosen_checked_kms", "error_checked_basis"}) {
      names.push_back(std::string(part) + "_" + column);
    }
  }
  for (const char* column : {"bulge_rounding_share", "bulge_rounding_kms", "model_rounding_kms"}) {
    for (std::size_t k = 0; k < report.levels.size(); ++k) names.push_back(std::string(column) + "_level" + std::to_string(k));
  }
  names.push_back("model_levels_used");
  names.push_back("bulge_levels_used");
  return names;
}

// Yields the fields of one row in the order of report_column_names; a column added to one needs
// its counterpart at the same place in the other. Numbers keep every digit needed to read them
// back exactly, and NaN appears as text.
std::vector<std::string> report_row_fields(const ConvergenceReport& report, const RowReport& row) {
  PreservedFaultFlags preserved;
  std::vector<std::string> fields;
  for (const CurveEstimate* part : {&row.model, &row.bulge, &row.disk}) {
    // The runs' own speeds, unscaled.
    for (std::size_t k = 0; k < part->levels.size(); ++k) fields.push_back(number(part->levels[k] / report.scale[k]));
    const Extrapolation& e = part->estimate;
    fields.push_back(number(e.order));
    fields.push_back(number(e.previous_order));
    fields.push_back(convergence_kind_name(e.kind));
    fields.push_back(number(e.extrapolated));
    fields.push_back(number(e.chosen_error));
    fields.push_back(number(e.extrapolated_error));
    fields.push_back(error_basis_name(e));
  }
  for (const CurveEstimate* part : {&row.model, &row.bulge, &row.disk}) {
    fields.push_back(number(part->angle_fit.value));
    fields.push_back(number(part->checked.extrapolated_error));
    fields.push_back(number(part->checked.chosen_error));
    fields.push_back(checked_basis_name(part->checked));
  }
  for (const std::vector<double>* values : {&row.bulge_rounding_share, &row.bulge.rounding, &row.model.rounding}) {
    // A value that a level lacks is written as 0, so each row has as many fields as there are
    // column names.
    for (std::size_t k = 0; k < report.levels.size(); ++k) fields.push_back(number(k < values->size() ? (*values)[k] : 0.0));
  }
  for (const CurveEstimate* part : {&row.model, &row.bulge}) fields.push_back(std::to_string(levels_used(report, *part)));
  return fields;
}

// Without any completed level the file still gets its head and a line of column names, then ends
// with no rows, so a reader finds the reason for the failure in the head.
void write_report_csv(std::ostream& out, const ConvergenceReport& report, const ModelState& chosen) {
  PreservedFaultFlags preserved;
  for (const std::string& line : report_head_lines(report, chosen)) out << "# " << line << '\n';
  out << "distance_ly,distance_kpc";
  for (const std::string& name : report_column_names(report)) out << ',' << name;
  out << '\n';
  if (report.levels.empty()) return;
  for (const RowReport& row : report.rows) {
    const double distance_ly = std::round(row.distance_km / kKmPerLy);
    out << number(distance_ly) << ',' << number(distance_ly / kLyPerKpc);
    // Fields go out without quotes, so none of the kind or basis names may contain a comma.
    for (const std::string& field : report_row_fields(report, row)) out << ',' << field;
    out << '\n';
  }
}

// Holds the same findings as the CSV, but nested: each row has one object per part, with the
// levels as arrays. The ordered type keeps the keys as they are inserted, so the insertion order
// below is the order in the file.
nlohmann::ordered_json report_json(const ConvergenceReport& report, const ModelState& chosen) {
  PreservedFaultFlags preserved;
  using nlohmann::ordered_json;
  // JSON has no NaN or infinity, so such values become null; a reader must expect null for orders,
  // bars and shares.
  const auto value = [](double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); };
  ordered_json head = ordered_json::array();
  for (const std::string& line : report_head_lines(report, chosen)) head.push_back(line);
  ordered_json levels = ordered_json::array();
  for (std::size_t k = 0; k < report.levels.size(); ++k) {
    const LevelResult& run = report.levels[k];
    levels.push_back({{"radial_divisions", run.grid.radial_divisions},
                      {"vertical_divisions", run.grid.vertical_divisions},
                      {"angle_step_deg", run.grid.angle_step_deg},
                      {"cells", run.cells},
                      {"seconds", run.seconds},
                      {"calibration_passes", run.calibration_passes},
                      {"model_mass_kg", run.model_mass_kg},
                      {"scale", report.scale[k]}});
  }
  ordered_json rows = ordered_json::array();
  if (!report.levels.empty()) {
    for (const RowReport& row : report.rows) {
      const double distance_ly = std::round(row.distance_km / kKmPerLy);
      ordered_json entry{{"distance_ly", distance_ly}, {"distance_kpc", distance_ly / kLyPerKpc}};
      // The pairs hold pointers into the row, so nothing is copied, and the pointer also tells
      // which part is in hand.
      for (const auto& [name, part] :
           {std::pair{"model", &row.model}, std::pair{"bulge", &row.bulge}, std::pair{"disk", &row.disk}}) {
        ordered_json speeds = ordered_json::array();
        // Unscaled as in the CSV: the level's factor is divided out and can be found beside its
        // grid under "levels".
        for (std::size_t k = 0; k < part->levels.size(); ++k) speeds.push_back(value(part->levels[k] / report.scale[k]));
        const Extrapolation& e = part->estimate;
        entry[name] = {{"levels_kms", speeds},
                       {"order", value(e.order)},
                       {"previous_order", value(e.previous_order)},
                       {"convergence", convergence_kind_name(e.kind)},
                       {"extrapolated_kms", value(e.extrapolated)},
                       {"error_chosen_kms", value(e.chosen_error)},
                       {"error_extrapolated_kms", value(e.extrapolated_error)},
                       {"error_extrapolated_basis", error_basis_name(e)},
                       {"angle_fit_kms", value(part->angle_fit.value)},
                       {"error_extrapolated_checked_kms", value(part->checked.extrapolated_error)},
                       {"error_chosen_checked_kms", value(part->checked.chosen_error)},
                       {"error_checked_basis", checked_basis_name(part->checked)}};
        // The disk has no rounding bounds, so its object goes without these two keys.
        if (part != &row.disk) {
          ordered_json bounds = ordered_json::array();
          for (const double v : part->rounding) bounds.push_back(value(v));
          entry[name]["rounding_kms_levels"] = bounds;
          entry[name]["levels_used"] = levels_used(report, *part);
        }
      }
      ordered_json shares = ordered_json::array();
      for (const double v : row.bulge_rounding_share) shares.push_back(value(v));
      // Comes after the loop over the parts, whose assignment to the bulge's entry would otherwise
      // replace the object and drop this key.
      entry["bulge"]["rounding_share_levels"] = shares;
      rows.push_back(entry);
    }
  }
  ordered_json rounding_json = ordered_json::array();
  // The entries follow the order of the levels, and a level without bulge integration gets null as
  // its distance.
  for (const RoundingFigure& f : rounding_figures(report)) {
    rounding_json.push_back({{"terms", f.terms},
                             {"share_max", value(f.share)},
                             {"bulge_kms", value(f.bulge_kms)},
                             {"at_ly", f.at_ly > 0 ? ordered_json(f.at_ly) : ordered_json(nullptr)}});
  }
  const SummaryFigures figures = summary_figures(report);
  // An unset figure becomes null as a whole, which keeps "no such row" apart from an error of 0
  // km/s.
  const auto figure = [&](const BarFigure& f) {
    return f.at_ly > 0 ? ordered_json{{"kms", f.kms}, {"percent", f.percent}, {"at_ly", f.at_ly}}
                       : ordered_json(nullptr);
  };
  // If the chosen grid's run failed, levels and rows are empty arrays, and the reason stands among
  // the head lines.
  return ordered_json{{"head", head},
                      {"levels", levels},
                      {"stopped", report.stopped},
                      {"interrupted", report.interrupted},
                      {"cells", report.cells},
                      {"seconds", report.seconds},
                      {"summary", summary_line(report)},
                      {"grid_error_max_kms", report.worst_error_kms},
                      {"grid_error_max_percent", report.worst_error_percent},
                      {"grid_error_max_at_ly", report.worst_at_ly},
                      {"grid_error_bar", kSummaryBarColumn},
                      {"disk_edge_ly", report.disk_edge_ly},
                      {"bulge_rounding", rounding_json},
                      {"grid_error_edge", figure(figures.edge)},
                      {"grid_error_elsewhere", figure(figures.elsewhere)},
                      {"rows", rows}};
}

void write_report_json(std::ostream& out, const ConvergenceReport& report, const ModelState& chosen) {
  out << json_text(report_json(report, chosen));
}

}  // namespace tirvanox
