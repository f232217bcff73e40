#include "convergence/graph_overlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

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

struct GraphFixture : ::testing::Test {
  GraphFixture() {
    load_defaults(state);
    state.parameters.radial_divisions = 2;
    state.parameters.vertical_divisions = 1;
    state.parameters.angle_step_deg = 30;
    compute_derived_lengths(state.parameters, state.lengths);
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

}  // namespace
}  // namespace tirvanox
