#include "convergence/report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "console/screen.h"
#include "display/simulation.h"
#include "convergence/model_continuum.h"
#include "galaxy/integration_engine.h"
#include "support/scripted_backend.h"
#include "model/model_state.h"

namespace tirvanox {
namespace {

ModelState defaults() {
  ModelState state;
  load_defaults(state);
  compute_derived_lengths(state.parameters, state.lengths);
  return state;
}

// A coarse grid whose levels take milliseconds: 140 disk rings, 1 layer, 30 degrees.
ModelState coarse() {
  ModelState state = defaults();
  state.parameters.radial_divisions = 2;
  state.parameters.vertical_divisions = 1;
  state.parameters.angle_step_deg = 30;
  return state;
}

std::atomic<bool> no_stop{false};

TEST(Refinement, LevelsDoubleTogetherOrOneDirectionAtATime) {
  const GridSpec chosen{5, 3, 10};
  const GridSpec two = refined_grid(chosen, 2);
  EXPECT_EQ(two.radial_divisions, 20);
  EXPECT_EQ(two.vertical_divisions, 12);
  EXPECT_EQ(two.angle_step_deg, 2.5);  // below the menu's 3 degrees: a refinement may go there
  const GridSpec angle = refined_grid(chosen, 1, Refine::angle);
  EXPECT_EQ(angle.radial_divisions, 5);
  EXPECT_EQ(angle.vertical_divisions, 3);
  EXPECT_EQ(angle.angle_step_deg, 5);
  EXPECT_EQ(refined_grid(chosen, 1, Refine::vertical).vertical_divisions, 6);
  EXPECT_EQ(refined_grid(chosen, 1, Refine::radial).radial_divisions, 10);
}

TEST(Refinement, CellsCountedAsTheLoopsRun) {
  const ModelState state = defaults();
  // 350 x 18 x 3 disk cells and 43 x 18 x 3 bulge cells per distance.
  const CellsPerDistance cells = cells_per_distance(state, grid_of(state));
  EXPECT_EQ(cells.disk, 18900);
  EXPECT_EQ(cells.bulge, 2322);
  // 7 degrees: 25 angle steps; 2.5 layers: 2.
  const CellsPerDistance odd = cells_per_distance(state, GridSpec{5, 2.5, 7});
  EXPECT_EQ(odd.disk, 350 * 25 * 2);
  EXPECT_EQ(odd.bulge, 43 * 25 * 2);
}

// Level 0 is the run itself: the same table as the simulation shown on a
// screen, and the cells of its six calibration passes and its sweep.
TEST(LevelRun, ChosenGridIsTheRunItself) {
  const ModelState chosen = defaults();
  IntegrationEngine engine(2);
  const LevelResult level = run_level(chosen, grid_of(chosen), engine, no_stop);
  ASSERT_EQ(level.status, LevelStatus::completed);

  ModelState state = chosen;
  test_support::ScriptedBackend backend;
  backend.key_at_wait(key::ordinary(key::enter));
  Console console(backend);
  console.set_screen_mode(12);
  run_simulation(console, state);
  for (std::size_t row = 0; row < kReportRows; ++row) {
    EXPECT_EQ(level.model_speed_kms[row], state.results.curve_table[row][2]) << row;
    EXPECT_EQ(level.bulge_pull[row], state.results.ax_bulge_table[row]) << row;
    EXPECT_EQ(level.disk_pull[row], state.results.ax_disk_table[row]) << row;
  }
  EXPECT_EQ(level.model_mass_kg, state.calibration.model_mass_kg);
  EXPECT_EQ(level.calibration_passes, 6);
  // Six passes of disk and bulge, 70 disk integrations, 7 bulge ones (1000..7000 ly).
  EXPECT_EQ(level.cells, 6 * (18900 + 2322) + 70 * 18900 + 7 * 2322);
}

TEST(LevelRun, ThinRingAndFaultAreReportedNotThrown) {
  ModelState thin = coarse();
  thin.parameters.disk_type = 5;
  IntegrationEngine engine(1);
  EXPECT_EQ(run_level(thin, grid_of(thin), engine, no_stop).status, LevelStatus::ended_at_thin_ring);
  ModelState zero = coarse();
  zero.parameters.galaxy_radius_ly = 0;
  const LevelResult fault = run_level(zero, grid_of(zero), engine, no_stop);
  EXPECT_EQ(fault.status, LevelStatus::fault);
  EXPECT_EQ(fault.fault, "Division by zero");
}

// The parts add in quadrature to the model speed (the model speed's orbit
// radius differs from the distance by the star's share only).
TEST(Report, PartsAddInQuadratureAndSunSpeedIsPinned) {
  IntegrationEngine engine(2);
  const ConvergenceReport report = convergence_report(coarse(), engine, ReportOptions{}, no_stop);
  ASSERT_EQ(report.levels.size(), 3u);
  EXPECT_TRUE(report.stopped.empty());
  EXPECT_EQ(report.directions.size(), 3u);
  for (const RowReport& row : report.rows) {
    for (std::size_t k = 0; k < 3; ++k) {
      const double b = row.bulge.levels[k], d = row.disk.levels[k], v = row.model.levels[k];
      EXPECT_NEAR(b * std::fabs(b) + d * std::fabs(d), v * v, 1e-4 * v * v) << row.distance_km;
    }
  }
  // Calibrated runs are compared at the chosen grid's speed at 25000 ly.
  const RowReport& sun = report.rows[24];
  EXPECT_EQ(sun.model.levels[1], sun.model.levels[0]);
  EXPECT_EQ(sun.model.levels[2], sun.model.levels[0]);
  EXPECT_EQ(sun.model.estimate.kind, ConvergenceKind::converged);
  EXPECT_NE(report.scale[1], 1.0);
  // The summary names the largest chosen-grid bar of the table.
  double largest = 0;
  for (const RowReport& row : report.rows) largest = std::max(largest, row.model.estimate.chosen_error);
  EXPECT_EQ(report.worst_error_kms, largest);
  EXPECT_GT(report.worst_error_kms, 0);
}

// With three or four levels the angle step alone is halved up to one time
// past the finest level, its cells counted, and every part gets a checked
// bar no wider than its own; with five there is neither.
TEST(Report, AngleRunsForTheCheckedBarsWithThreeOrFourLevels) {
  IntegrationEngine engine(2);
  for (const int levels : {3, 4, 5}) {
    ReportOptions options;
    options.levels = levels;
    const ConvergenceReport report = convergence_report(coarse(), engine, options, no_stop);
    ASSERT_EQ(report.levels.size(), static_cast<std::size_t>(levels));
    double cells = 0;
    for (const LevelResult& run : report.levels) cells += run.cells;
    for (const DirectionEffect& effect : report.directions) cells += effect.run.cells;
    std::vector<double> steps;
    for (const LevelResult& run : report.angle_levels) {
      cells += run.cells;
      steps.push_back(run.grid.angle_step_deg);
      EXPECT_EQ(run.grid.radial_divisions, 2);
      EXPECT_EQ(run.grid.vertical_divisions, 1);
    }
    EXPECT_EQ(report.cells, cells);
    std::vector<double> expected;
    if (levels <= 4) {
      for (int times = 2; times <= levels + 1; ++times) expected.push_back(30 / std::ldexp(1.0, times));
    }
    EXPECT_EQ(steps, expected) << levels;
    for (const RowReport& row : report.rows) {
      for (const CurveEstimate* part : {&row.model, &row.bulge, &row.disk}) {
        if (levels > 4) {
          EXPECT_TRUE(std::isnan(part->checked.extrapolated_error));
          continue;
        }
        ASSERT_EQ(part->angle_alone.size(), static_cast<std::size_t>(levels + 2));
        EXPECT_EQ(part->angle_alone[0], part->levels[0]);
        EXPECT_LE(part->checked.extrapolated_error, part->estimate.extrapolated_error) << row.distance_km;
        EXPECT_GE(part->checked.chosen_error, std::fabs(part->levels[0] - part->estimate.extrapolated)) << row.distance_km;
      }
    }
  }
}

// The engine's results do not depend on its threads, nor do the report's.
TEST(Report, SameFiguresOnAnyNumberOfThreads) {
  IntegrationEngine one(1), three(3);
  ReportOptions options;
  options.one_at_a_time = false;
  const ConvergenceReport a = convergence_report(coarse(), one, options, no_stop);
  const ConvergenceReport b = convergence_report(coarse(), three, options, no_stop);
  ASSERT_EQ(a.levels.size(), 3u);
  ASSERT_EQ(b.levels.size(), 3u);
  EXPECT_EQ(a.cells, b.cells);
  for (std::size_t r = 0; r < a.rows.size(); ++r) {
    EXPECT_EQ(a.rows[r].model.levels, b.rows[r].model.levels) << r;
    EXPECT_EQ(a.rows[r].disk.levels, b.rows[r].disk.levels) << r;
    EXPECT_EQ(a.rows[r].model.estimate.extrapolated, b.rows[r].model.estimate.extrapolated) << r;
    EXPECT_EQ(a.rows[r].model.estimate.chosen_error, b.rows[r].model.estimate.chosen_error) << r;
  }
}

TEST(Report, WithoutCalibrationNothingIsScaled) {
  ModelState chosen = coarse();
  // A mass as a calibration would leave it; mode -1 keeps it for every level.
  chosen.parameters.calibration_mode = -1;
  chosen.calibration.start_mass_kg = 1e41;
  IntegrationEngine engine(2);
  const ConvergenceReport report = convergence_report(chosen, engine, ReportOptions{}, no_stop);
  ASSERT_EQ(report.levels.size(), 3u);
  for (double s : report.scale) EXPECT_EQ(s, 1.0);
  EXPECT_NE(report.rows[24].model.levels[0], report.rows[24].model.levels[2]);
}

TEST(Report, BudgetStopsRefinementAndSaysSo) {
  IntegrationEngine engine(2);
  ReportOptions options;
  options.levels = 4;
  options.one_at_a_time = false;
  // Level 0 and 1 fit (about 9 times level 0's cells); level 2 would add 64.
  const double level0 = run_level(coarse(), grid_of(coarse()), engine, no_stop).cells;
  options.cell_budget = 20 * level0;
  const ConvergenceReport report = convergence_report(coarse(), engine, options, no_stop);
  EXPECT_EQ(report.levels.size(), 2u);
  EXPECT_NE(report.stopped.find("level 2"), std::string::npos) << report.stopped;
  EXPECT_NE(report.stopped.find("over the budget"), std::string::npos) << report.stopped;
  EXPECT_LE(report.cells, options.cell_budget);
  EXPECT_EQ(report.rows[0].model.estimate.kind, ConvergenceKind::two_levels);
}

TEST(Report, StopRequestEndsWithWhatWasReached) {
  std::atomic<bool> stop{true};
  IntegrationEngine engine(2);
  const ConvergenceReport report = convergence_report(coarse(), engine, ReportOptions{}, stop);
  EXPECT_TRUE(report.interrupted);
  EXPECT_TRUE(report.levels.empty());
  EXPECT_EQ(summary_line(report), "grid error unknown: fewer than two levels");
}

TEST(Report, ChosenGridThatCannotRunIsAFailure) {
  ModelState thin = coarse();
  thin.parameters.disk_type = 5;
  IntegrationEngine engine(1);
  const ConvergenceReport report = convergence_report(thin, engine, ReportOptions{}, no_stop);
  EXPECT_TRUE(report.levels.empty());
  EXPECT_NE(report.failure.find("without thickness"), std::string::npos) << report.failure;
}

// A report of two levels whose bars are set row by row: the summary names
// the largest, and the largest away from the disk's edge when the largest
// lies within 1000 ly of it.
ConvergenceReport report_with_bars(const std::vector<std::pair<double, double>>& bars_at_ly, double edge_ly) {
  ConvergenceReport report;
  report.levels.resize(2);
  report.disk_edge_ly = edge_ly;
  for (std::size_t r = 0; r < report.rows.size(); ++r) {
    RowReport& row = report.rows[r];
    row.distance_km = 1000.0 * static_cast<double>(r + 1) * kKmPerLy;
    row.model.levels = {200, 201};
    row.model.estimate.chosen_error = 1;
  }
  for (const auto& [ly, bar] : bars_at_ly) {
    report.rows[static_cast<std::size_t>(ly / 1000 - 1)].model.estimate.chosen_error = bar;
    if (bar > report.worst_error_kms) {
      report.worst_error_kms = bar;
      report.worst_error_percent = bar / 2;
      report.worst_at_ly = ly;
    }
  }
  return report;
}

TEST(Summary, TheDiskEdgeIsNamedApartWhereTheLargestBarLiesThere) {
  struct Case {
    std::vector<std::pair<double, double>> bars;
    double edge_ly;
    std::string line;
  };
  const Case cases[] = {
      {{{60000, 100}, {59000, 30}, {11000, 20}},
       60000,
       "grid error at most 100 km/s (50 %) at 60000 ly, within 1000 ly of the disk's edge at 60000 ly; elsewhere at "
       "most 20 km/s (10 %) at 11000 ly; bar: model_error_chosen_kms"},
      // The edge between two table distances: both are near it.
      {{{46000, 100}, {45000, 90}, {20000, 7}}, 45500,
       "grid error at most 100 km/s (50 %) at 46000 ly, within 1000 ly of the disk's edge at 45500 ly; elsewhere at "
       "most 7 km/s (3.5 %) at 20000 ly; bar: model_error_chosen_kms"},
      // The largest bar away from the edge: one figure, as before.
      {{{60000, 10}, {11000, 20}}, 60000,
       "grid error at most 20 km/s (10 %) at 11000 ly; bar: model_error_chosen_kms"},
  };
  for (const Case& c : cases) {
    const ConvergenceReport report = report_with_bars(c.bars, c.edge_ly);
    EXPECT_EQ(summary_line(report), c.line);
  }
  const SummaryFigures figures = summary_figures(report_with_bars(cases[0].bars, 60000));
  EXPECT_EQ(figures.edge.kms, 100);
  EXPECT_EQ(figures.edge.at_ly, 60000);
  EXPECT_EQ(figures.elsewhere.kms, 20);
  EXPECT_EQ(figures.elsewhere.percent, 10);
}

TEST(Report, CsvAndJsonCarryTheSameTable) {
  IntegrationEngine engine(2);
  const ModelState chosen = coarse();
  const ConvergenceReport report = convergence_report(chosen, engine, ReportOptions{}, no_stop);
  std::ostringstream csv, json_text;
  write_report_csv(csv, report, chosen);
  write_report_json(json_text, report, chosen);

  std::istringstream lines(csv.str());
  std::string line, header;
  std::vector<std::string> rows;
  bool summary = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("# ")) {
      summary = summary || line == "# " + summary_line(report);
    } else if (header.empty()) {
      header = line;
    } else {
      rows.push_back(line);
    }
  }
  EXPECT_TRUE(summary);
  ASSERT_EQ(rows.size(), 70u);
  const auto fields = [](const std::string& text) { return std::count(text.begin(), text.end(), ',') + 1; };
  // Distance twice, then per part its 3 levels and 7 estimate columns, then per
  // part the 4 columns of the checked bar, then per level the bulge
  // rounding's 3 bounds, and the levels the model's and bulge's estimates
  // rest on.
  EXPECT_EQ(fields(header), 2 + 3 * (3 + 7) + 3 * 4 + 3 * 3 + 2);
  EXPECT_NE(header.find(",disk_angle_fit_kms,disk_error_extrapolated_checked_kms,disk_error_chosen_checked_kms,"
                        "disk_error_checked_basis,bulge_rounding_share_level0,bulge_rounding_share_level1,"
                        "bulge_rounding_share_level2,bulge_rounding_kms_level0,"),
            std::string::npos)
      << header;
  EXPECT_TRUE(header.ends_with(",model_rounding_kms_level2,model_levels_used,bulge_levels_used")) << header;
  for (const std::string& row : rows) EXPECT_EQ(fields(row), fields(header));
  EXPECT_TRUE(rows[4].starts_with("5000,"));

  const nlohmann::json document = nlohmann::json::parse(json_text.str());
  ASSERT_EQ(document["rows"].size(), 70u);
  const auto& at5000 = document["rows"][4];
  EXPECT_EQ(at5000["distance_ly"].get<double>(), 5000);
  EXPECT_EQ(at5000["model"]["extrapolated_kms"].get<double>(), report.rows[4].model.estimate.extrapolated);
  EXPECT_EQ(at5000["disk"]["levels_kms"][0].get<double>(), report.rows[4].disk.levels[0]);
  EXPECT_EQ(document["summary"].get<std::string>(), summary_line(report));
  EXPECT_EQ(at5000["model"]["error_extrapolated_basis"].get<std::string>(),
            error_basis_name(report.rows[4].model.estimate));
  // The CSV's numbers read back to the same doubles.
  std::istringstream row(rows[4]);
  std::vector<std::string> cells;
  for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
  EXPECT_EQ(std::stod(cells[2]), report.rows[4].model.levels[0]);
  EXPECT_EQ(std::stod(cells[2 + 3 + 3]), report.rows[4].model.estimate.extrapolated);
  // The model's checked bar, after the three parts' own columns.
  const std::size_t checked = 2 + 3 * (3 + 7);
  EXPECT_EQ(std::stod(cells[checked]), report.rows[4].model.angle_fit.value);
  EXPECT_EQ(std::stod(cells[checked + 1]), report.rows[4].model.checked.extrapolated_error);
  EXPECT_EQ(cells[checked + 3], checked_basis_name(report.rows[4].model.checked));
  EXPECT_EQ(at5000["model"]["error_extrapolated_checked_kms"].get<double>(),
            report.rows[4].model.checked.extrapolated_error);
  // The rounding bounds after the checked bars, in both.
  const std::size_t rounding = checked + 3 * 4;
  EXPECT_EQ(std::stod(cells[rounding + 2]), report.rows[4].bulge_rounding_share[2]);
  EXPECT_EQ(std::stod(cells[rounding + 3 + 1]), report.rows[4].bulge.rounding[1]);
  EXPECT_EQ(std::stoi(cells[rounding + 9 + 1]), levels_used(report, report.rows[4].bulge));
  EXPECT_EQ(at5000["bulge"]["rounding_share_levels"][2].get<double>(), report.rows[4].bulge_rounding_share[2]);
  EXPECT_EQ(at5000["model"]["rounding_kms_levels"][1].get<double>(), report.rows[4].model.rounding[1]);
  EXPECT_EQ(document["bulge_rounding"].size(), 3u);
}

// The bulge's whole-number terms, counted from the grid's shape: 17 rings of
// the bulge (140 rings of 7500/60000 of the radius each), 6 angles and one
// layer on the coarse grid, each level 8 times more. Inside the bulge every
// level's bound is half of them against the bulge pull; outside it there is
// none; the head names each level's largest.
TEST(Report, RoundingBoundFromTheBulgesTerms) {
  IntegrationEngine engine(2);
  const ModelState chosen = coarse();
  const ConvergenceReport report = convergence_report(chosen, engine, ReportOptions{}, no_stop);
  ASSERT_EQ(report.levels.size(), 3u);
  EXPECT_EQ(report.bulge_terms, (std::vector<double>{102, 840, 6720}));
  const std::vector<RoundingFigure> figures = rounding_figures(report);
  ASSERT_EQ(figures.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    const LevelResult& run = report.levels[k];
    double largest = 0;
    for (std::size_t r = 0; r < kReportRows; ++r) {
      const RowReport& row = report.rows[r];
      const double distance_ly = 1000.0 * static_cast<double>(r + 1);
      if (distance_ly > 7500) {
        EXPECT_EQ(row.bulge_rounding_share[k], 0) << distance_ly;
        EXPECT_EQ(row.bulge.rounding[k], 0) << distance_ly;
        EXPECT_EQ(row.model.rounding[k], 0) << distance_ly;
        continue;
      }
      const double bound = 0.5 * report.bulge_terms[k];
      EXPECT_DOUBLE_EQ(row.bulge_rounding_share[k], bound / std::fabs(run.bulge_pull[r]));
      // The lower side moves a square root more.
      const double lower = component_speed_kms(run.grav_const, run.bulge_pull[r] - bound, run.distance_km[r]);
      EXPECT_NEAR(row.bulge.rounding[k], report.scale[k] * (row.bulge.levels[k] / report.scale[k] - lower), 1e-9);
      EXPECT_GT(row.model.rounding[k], 0);
      EXPECT_LT(row.model.rounding[k], row.bulge.rounding[k]);
      largest = std::max(largest, row.bulge_rounding_share[k]);
    }
    EXPECT_EQ(figures[k].share, largest);
    EXPECT_EQ(figures[k].terms, report.bulge_terms[k]);
  }
  const std::vector<std::string> head = report_head_lines(report, chosen);
  char expected[200];
  std::snprintf(expected, sizeof expected,
                "level 2 bulge rounding: 6720 whole-number terms at each distance inside the bulge, each off by at "
                "most 0.5; at most %.3g %% of the bulge pull (%.3g km/s of the bulge speed) at %.0f ly",
                100 * figures[2].share, figures[2].bulge_kms, figures[2].at_ly);
  EXPECT_NE(std::find(head.begin(), head.end(), std::string(expected)), head.end());
}

// A disk 1000 ly thick on the default grid: at 17000 and 18000 ly the radial
// and angle steps refined alone move the model speed by about +0.35 and -0.39
// km/s, so that all three refined together barely move it (-0.02, then
// +0.10), while the chosen grid is 0.43 and 0.26 km/s below the continuum of
// the model's density; at 32000 ly the disk part is alike. The levels' own
// bars (0.38, 0.25, 0.32) fall short; the single directions' changes hold it.
TEST(Report, BarsHoldTheContinuumWhereTheDirectionsCancel) {
  ModelState chosen = defaults();
  chosen.parameters.disk_thickness_ly = 1000;
  compute_derived_lengths(chosen.parameters, chosen.lengths);
  IntegrationEngine engine(0);
  const ConvergenceReport report = convergence_report(chosen, engine, ReportOptions{}, no_stop);
  ASSERT_EQ(report.levels.size(), 3u);
  ASSERT_EQ(report.directions.size(), 3u);
  const test_support::Truth truth = test_support::continuum(chosen, report, {16, 17, 31});
  struct Case {
    int row;
    int part;  // 0 model, 1 bulge, 2 disk
  };
  for (const Case c : {Case{16, 0}, Case{17, 0}, Case{31, 2}}) {
    const RowReport& row = report.rows[static_cast<std::size_t>(c.row)];
    const CurveEstimate& part = c.part == 0 ? row.model : c.part == 1 ? row.bulge : row.disk;
    const double exact = truth.kms[static_cast<std::size_t>(c.row)][static_cast<std::size_t>(c.part)];
    SCOPED_TRACE("row " + std::to_string(c.row) + ", part " + std::to_string(c.part));
    EXPECT_STREQ(error_basis_name(part.estimate), "single directions");
    EXPECT_GE(part.estimate.chosen_error, std::fabs(part.levels.front() - exact));
    EXPECT_GE(part.estimate.extrapolated_error, std::fabs(part.estimate.extrapolated - exact));
    // Raised, not inflated: within a few times the true error.
    EXPECT_LE(part.estimate.chosen_error, 4 * std::fabs(part.levels.front() - exact));
  }
}

}  // namespace
}  // namespace tirvanox
