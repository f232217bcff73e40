#include "convergence/graph_overlay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "console/exit_status.h"
#include "console/runtime_error.h"
#include "console/screen.h"
#include "display/rotation_graph.h"
#include "display/simulation.h"
#include "galaxy/integration_engine.h"
#include "support/scripted_backend.h"
#include "model/model_state.h"

namespace tirvanox {
namespace {

// The scripted backend, with keys that arrive between polls while the
// overlay's report computes.
class TypingBackend : public test_support::ScriptedBackend {
 public:
  std::vector<std::string> typed;
  void pump_keys(KeyQueue& queue) override {
    for (std::string& key : typed) queue.push(std::move(key));
    typed.clear();
  }
};

// The defaults on a grid small enough that a report of several levels takes
// moments.
ModelState small_grid_state() {
  ModelState state;
  load_defaults(state);
  state.parameters.radial_divisions = 2;
  state.parameters.vertical_divisions = 1;
  state.parameters.angle_step_deg = 30;
  compute_derived_lengths(state.parameters, state.lengths);
  return state;
}

struct GraphFixture : ::testing::Test {
  GraphFixture() {
    state = small_grid_state();
    backend.key_at_wait(key::ordinary(key::enter));
    console.set_screen_mode(12);
    run_simulation(console, state);
    console.clear_screen();
    compute_derived_lengths(state.parameters, state.lengths);
    draw_rotation_graph(console, state);
  }
  ModelState state;
  TypingBackend backend;
  Console console{backend};
  IntegrationEngine engine{2};
};

TEST_F(GraphFixture, OverlayAddsOnlyItsOwnColours) {
  const Screen before = console.screen();
  for (std::uint8_t pixel : before.pixels) {
    ASSERT_NE(pixel, kExtrapolatedColour);
    ASSERT_NE(pixel, kBandColour);
  }
  const int colour = console.screen().text_colour;
  ConvergenceOverlay overlay{ReportOptions{}};
  overlay(console, state, engine);
  const Screen& after = console.screen();
  EXPECT_EQ(after.text_colour, colour);
  int curve = 0, band = 0;
  for (int y = 0; y < kScreenHeight; ++y) {
    for (int x = 0; x < kScreenWidth; ++x) {
      const std::uint8_t now = after.pixel(x, y), was = before.pixel(x, y);
      if (now == was) continue;
      const bool legend_row = y / kCellHeight == kOverlayLegendRow - 1;
      EXPECT_TRUE(now == kExtrapolatedColour || now == kBandColour || legend_row) << x << "," << y;
      curve += now == kExtrapolatedColour && !legend_row;
      band += now == kBandColour;
    }
  }
  EXPECT_GT(curve, 300);
  EXPECT_GT(band, 300);
  EXPECT_EQ(test_support::text_row(after, kOverlayLegendRow).substr(19),
            "E = B extrapolated over 3 grids, band = its error");
}

TEST_F(GraphFixture, EscWhileComputingStopsTheReportAndKeepsOtherKeys) {
  backend.typed = {"x", key::ordinary(key::esc), "y"};
  ConvergenceOverlay overlay{ReportOptions{}};
  overlay(console, state, engine);
  EXPECT_EQ(test_support::text_row(console.screen(), kOverlayLegendRow).substr(19),
            "E: no extrapolation (fewer than two grids)");
  EXPECT_EQ(console.keys().pop(), "x");
  EXPECT_EQ(console.keys().pop(), "y");
  EXPECT_TRUE(console.keys().empty());
}


// Every level starts from the calibration the graph's run started from, in
// every mode: after a calibrated run and a new target speed, a run that goes
// on calibrating from where the last one stopped (modes 2 and 3) or keeps its
// mass (mode 0) is the report's chosen grid, figure for figure, and every
// level is the one a report made from the run's starting state has.
TEST(OverlayCalibration, EveryLevelStartsWhereTheGraphsRunStarted) {
  for (const double mode : {0.0, 1.0, 2.0, 3.0}) {
    SCOPED_TRACE(mode);
    ModelState state = small_grid_state();
    test_support::ScriptedBackend backend;
    for (int i = 0; i < 3; ++i) backend.key_at_wait(key::ordinary(key::enter));
    Console console{backend};
    console.set_screen_mode(12);
    run_simulation(console, state);  // mode 1: calibrates from the galaxy's mass
    state.parameters.calibration_mode = mode;
    state.parameters.sun_speed_kms = 215;
    const ModelState start = state;
    const ReportOptions options{3, kDefaultCellBudget, false};
    ConvergenceOverlay overlay{options};
    overlay.simulation_starts(state);
    run_simulation(console, state);
    console.clear_screen();
    draw_rotation_graph(console, state);
    IntegrationEngine engine{2};
    overlay(console, state, engine);
    const ConvergenceReport& report = overlay.report();
    const std::atomic<bool> never{false};
    const ConvergenceReport expected = convergence_report(start, engine, options, never);
    ASSERT_EQ(report.levels.size(), 3u) << report.stopped << report.failure;
    ASSERT_EQ(expected.levels.size(), 3u);
    EXPECT_EQ(report.levels[0].model_mass_kg, state.calibration.model_mass_kg);
    for (std::size_t r = 0; r < kReportRows; ++r) {
      EXPECT_EQ(report.levels[0].model_speed_kms[r], state.results.curve_table[r][2]) << r;
      EXPECT_EQ(report.rows[r].model.estimate.extrapolated, expected.rows[r].model.estimate.extrapolated) << r;
    }
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(report.levels[k].model_mass_kg, expected.levels[k].model_mass_kg) << k;
      EXPECT_EQ(report.levels[k].calibration_passes, expected.levels[k].calibration_passes) << k;
      EXPECT_EQ(report.levels[k].cells, expected.levels[k].cells) << k;
    }
  }
}

// A backend that notes the legend row at every change of the screen.
class WatchingBackend : public TypingBackend {
 public:
  std::vector<std::string> legends;
  std::vector<std::string> legend_colours;
  void screen_changed(const Screen& screen) override {
    TypingBackend::screen_changed(screen);
    const std::string row = test_support::text_row(screen, kOverlayLegendRow);
    if (legends.empty() || legends.back() != row) {
      legends.push_back(row);
      legend_colours.push_back(test_support::colour_row(screen, kOverlayLegendRow));
    }
  }
};

// The report's progress on the legend row and in the title, in order, in the
// overlay's colour and within the screen's width; afterwards the screen is
// exactly the graph with the overlay, as if no progress had been shown.
TEST(OverlayProgress, ShownWhileComputingAndGoneAfterwards) {
  ModelState state = small_grid_state();
  WatchingBackend backend;
  backend.key_at_wait(key::ordinary(key::enter));
  Console console{backend};
  console.set_screen_mode(12);
  ConvergenceOverlay overlay{ReportOptions{}};
  overlay.simulation_starts(state);
  run_simulation(console, state);
  console.clear_screen();
  compute_derived_lengths(state.parameters, state.lengths);
  draw_rotation_graph(console, state);
  const Screen graph = console.screen();
  backend.legends.clear();
  backend.legend_colours.clear();
  const std::size_t run_activities = backend.activities().size();
  IntegrationEngine engine{2};
  overlay(console, state, engine);

  // The expected end: the overlay drawn on the graph, no progress at all.
  test_support::ScriptedBackend quiet;
  Console expected{quiet};
  expected.screen() = graph;
  draw_convergence_overlay(expected, overlay.report());
  EXPECT_TRUE(console.screen().pixels == expected.screen().pixels);
  EXPECT_EQ(test_support::text_rows(console.screen()), test_support::text_rows(expected.screen()));
  EXPECT_EQ(test_support::colour_rows(console.screen()), test_support::colour_rows(expected.screen()));

  int last_grid = 0, last_share = -1;
  int progress_lines = 0;
  std::string blank(kOverlayLegendColumn - 1, ' ');
  for (std::size_t i = 0; i < backend.legends.size(); ++i) {
    const std::string& row = backend.legends[i];
    if (!row.starts_with(blank + "E: computing ")) continue;
    ++progress_lines;
    const std::string text = row.substr(blank.size());
    EXPECT_LE(text.size(), 60u) << text;
    EXPECT_TRUE(text.ends_with("; Esc stops")) << text;
    for (std::size_t c = 0; c < text.size(); ++c) {
      if (text[c] != ' ') {
        EXPECT_EQ(backend.legend_colours[i][blank.size() + c], 'd') << backend.legend_colours[i];
      }
    }
    int grid = 0, grids = 0, share = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "E: computing grid %d of %d, %d %%", &grid, &grids, &share) >= 2, true)
        << text;
    EXPECT_EQ(grids, 3);
    EXPECT_GE(grid, last_grid) << text;
    if (grid > 1) {
      EXPECT_GE(share, last_share) << text;
      EXPECT_LE(share, 99) << text;
      last_share = share;
    }
    last_grid = grid;
  }
  EXPECT_EQ(last_grid, 3);
  EXPECT_GT(progress_lines, 10);
  // The title: the same words, the runs of one direction named.
  const std::vector<std::string> titles(backend.activities().begin() + static_cast<std::ptrdiff_t>(run_activities),
                                        backend.activities().end());
  ASSERT_FALSE(titles.empty());
  EXPECT_TRUE(titles.front().starts_with("computing the grid report: grid 1 of 3, ")) << titles.front();
  EXPECT_NE(std::find_if(titles.begin(), titles.end(),
                         [](const std::string& t) { return t.ends_with(", angle step alone"); }),
            titles.end());
  EXPECT_TRUE(titles.back().starts_with("computing the grid report: grid 3 of 3, ")) << titles.back();
}

TEST(OverlayProgress, Words) {
  struct Case {
    ReportProgress progress;
    const char* words;
  };
  const Case cases[] = {
      {{0, 4, Refine::all, 340123, 0}, "grid 1 of 4, 340123 cells"},
      {{2, 4, Refine::all, 3.2e8, 8.56e8}, "grid 3 of 4, 37 % of 856 M cells"},
      {{1, 3, Refine::radial, 5e7, 1.159e8}, "grid 2 of 3, 43 % of 116 M cells"},
      // A finer grid's calibration may take more passes than foreseen.
      {{3, 4, Refine::all, 9e8, 8.56e8}, "grid 4 of 4, 99 % of 856 M cells"},
      {{7, 8, Refine::all, 1e9, 4.4e10}, "grid 8 of 8, 2 % of 44000 M cells"},
  };
  for (const Case& c : cases) EXPECT_EQ(progress_words(c.progress), c.words);
  const ReportProgress longest{7, 8, Refine::vertical, 4e10, 4.4e10};
  EXPECT_LE(progress_legend(longest).size(), 60u) << progress_legend(longest);
  EXPECT_EQ(progress_title(cases[2].progress),
            "computing the grid report: grid 2 of 3, 43 % of 116 M cells, radial divisions alone");
}

// A backend that ends the program (Ctrl+C, a signal, the window closed) at
// one of its key pumps.
class EndingBackend : public TypingBackend {
 public:
  int pumps_until_end = 0;
  int pumps = 0;
  void pump_keys(KeyQueue& queue) override {
    if (++pumps == pumps_until_end) throw ProgramExit{exit_status::kInterrupt};
    TypingBackend::pump_keys(queue);
  }
};

// The end stops the report at once and then ends the program with its
// status, the screen left as the graph was.
TEST_F(GraphFixture, AnEndOfTheProgramWhileComputingStopsTheReportAndIsGivenOn) {
  EndingBackend ending;
  Console ending_console{ending};
  ending_console.screen() = console.screen();
  ending.pumps_until_end = 50;
  ConvergenceOverlay overlay{ReportOptions{}};
  try {
    overlay(ending_console, state, engine);
    ADD_FAILURE() << "the end was swallowed: " << test_support::text_row(ending_console.screen(), kOverlayLegendRow);
  } catch (const ProgramExit& exit) {
    EXPECT_EQ(exit.status, exit_status::kInterrupt);
  }
  EXPECT_TRUE(overlay.report().interrupted);
  EXPECT_EQ(ending.pumps, 50);
  EXPECT_TRUE(ending_console.screen().pixels == console.screen().pixels);
}

}  // namespace
}  // namespace tirvanox
