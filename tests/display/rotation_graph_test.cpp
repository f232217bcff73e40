#include "display/rotation_graph.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "console/screen.h"
#include "display/screen_fixture.h"
#include "support/screen_rows.h"

namespace tirvanox {
namespace {

using test_support::lines_of;
using test_support::row_with;

class RotationGraphTest : public test_support::DefaultStateScreen {
 protected:
  void draw() { draw_rotation_graph(console, state); }
  int pixel(int x, int y) const { return console.screen().pixel(x, y); }

  // The lit pixels of one column between two rows, as (y, colour) pairs.
  std::vector<std::pair<int, int>> lit_in_column(int x, int y_from, int y_to) const {
    std::vector<std::pair<int, int>> lit;
    for (int y = y_from; y <= y_to; ++y) {
      if (pixel(x, y) != 0) lit.emplace_back(y, pixel(x, y));
    }
    return lit;
  }
};

TEST_F(RotationGraphTest, TextsAndLabelsStandOnTheirRowsAndColumns) {
  draw();
  std::vector<std::string> expected(kTextRows);
  expected[0] = row_with({{25, "GALAXY ROTATION CURVE"}});
  expected[1] = row_with({{25, "Vertical speed in km/sec"}});
  expected[2] = row_with({{25, "Horizontal distance in lightyear"}});
  expected[4] = row_with({{20, "A = mass of galaxy concentrated in one point"}});
  expected[5] = row_with({{20, "B = mass of galaxy distributed in bulge and disk"}});
  expected[10] = row_with({{3, "600"}});
  expected[11] = row_with({{10, "A"}});
  expected[19] = row_with({{30, "B"}});
  expected[20] = row_with({{3, "300"}});
  expected[28] = row_with({{12, "10000"}, {31, "25000"}, {61, "50000"}, {74, "60000"}});
  EXPECT_EQ(lines_of(snapshot_text(console.screen())), expected);

  // The legend in colour 7, everything else in 15.
  const auto attributes = lines_of(snapshot_attributes(console.screen()));
  for (int row = 1; row <= kTextRows; ++row) {
    const std::string& line = attributes[static_cast<std::size_t>(row - 1)];
    const std::string allowed = (row == 5 || row == 6) ? ".7" : ".f";
    EXPECT_EQ(line.find_first_not_of(allowed), std::string::npos) << "row " << row << ": " << line;
    EXPECT_EQ(line.empty(), expected[static_cast<std::size_t>(row - 1)].empty()) << "row " << row;
  }

  EXPECT_EQ(state.loop.next_prompt_row, 26);
  EXPECT_EQ(state.lengths.galaxy_radius_km, 60000);
  EXPECT_EQ(console.screen().text_colour, 7);
}

TEST_F(RotationGraphTest, TicksMarkEveryFiveThousandLightYearsAndEveryHundredKms) {
  draw();
  for (int x = 0; x <= 600; x += 50) {
    SCOPED_TRACE(testing::Message() << "distance tick x " << x);
    for (int y = 469; y <= 478; ++y) EXPECT_EQ(pixel(x, y), 15) << "y " << y;
    EXPECT_EQ(pixel(x, 468), 0);
    EXPECT_EQ(pixel(x, 479), 0);
    EXPECT_EQ(pixel(x + 1, 473), 0);
  }

  for (int y = 479; y >= 29; y -= 50) {
    SCOPED_TRACE(testing::Message() << "speed tick y " << y);
    EXPECT_EQ(pixel(0, y), 0);
    EXPECT_EQ(pixel(11, y), 0);
    EXPECT_EQ(pixel(5, y - 1), 0);
    // The label " 300 " in text row 21 (y 320..335) starts at column 2 and
    // blanks the tick's pixels from x = 8 on.
    const int last_lit = y == 329 ? 7 : 10;
    for (int x = 1; x <= 10; ++x) EXPECT_EQ(pixel(x, y), x <= last_lit ? 15 : 0) << "x " << x;
  }
}

TEST_F(RotationGraphTest, CurvesStartAtTheFirstRowAndAreClippedAtTheEdges) {
  draw();
  // Curve B starts with row 0 at x = 10: 44.63 km/s maps to y = 456.685.
  EXPECT_EQ(pixel(10, 457), 15);
  EXPECT_EQ(lit_in_column(9, 430, 468), (std::vector<std::pair<int, int>>{}));

  // Curve A of row 0 (1245.45 km/s) lies above the screen; its first segment
  // enters through the top row on its way to row 1 at (20, 39).
  EXPECT_EQ(pixel(18, 0), 7);
  EXPECT_EQ(pixel(20, 39), 7);
  for (int x = 0; x < 8 * 24; ++x) {  // left of the title's cells
    if (x != 18) {
      EXPECT_EQ(pixel(x, 0), 0) << "x " << x;
    }
  }

  // Row 62 lies at x = 630; the segments toward row 63 (x = 640) end at the
  // right edge, and rows 63..69 draw nothing: the last column holds one pixel
  // of each curve, B at 279.2 -> 273.34 km/s, A at 156.91 -> 155.68 km/s.
  EXPECT_EQ(lit_in_column(639, 0, 479), (std::vector<std::pair<int, int>>{{342, 15}, {401, 7}}));
  EXPECT_EQ(pixel(630, 339), 15);
  EXPECT_EQ(pixel(630, 401), 7);
}

TEST_F(RotationGraphTest, LabelCellsEraseTheCurveUnderThem) {
  draw();
  // Curve A falls from 719.06 km/s at x = 30 to 622.72 at x = 40 and 556.98
  // at x = 50, through the cells of the label " 600 " (row 11, columns 2..6:
  // x 8..47, y 160..175). Inside them no pixel of colour 7 is left.
  for (int y = 160; y <= 175; ++y) {
    for (int x = 8; x <= 47; ++x) EXPECT_NE(pixel(x, y), 7) << "x " << x << " y " << y;
  }
  // Above and below the label the curve is there.
  int above = 0;
  int below = 0;
  for (int x = 30; x <= 47; ++x) {
    for (int y = 140; y < 160; ++y) above += pixel(x, y) == 7;
    for (int y = 176; y <= 190; ++y) below += pixel(x, y) == 7;
  }
  EXPECT_GT(above, 0);
  EXPECT_GT(below, 0);
}

TEST_F(RotationGraphTest, EachCurveInItsOwnColourFromItsOwnColumn) {
  // A flat curve A at 100 km/s (y = 429) and B at 200 km/s (y = 379).
  for (int row = 0; row < kLastRow; ++row) {
    state.results.curve_table[static_cast<std::size_t>(row)][1] = 100;
    state.results.curve_table[static_cast<std::size_t>(row)][2] = 200;
  }
  draw();
  for (int x = 11; x < kScreenWidth; x += 37) {
    SCOPED_TRACE(x);
    EXPECT_EQ(lit_in_column(x, 370, 440), (std::vector<std::pair<int, int>>{{379, 15}, {429, 7}}));
  }
  // Nothing left of row 0's point at x = 10 (the speed ticks end at x = 10).
  EXPECT_EQ(lit_in_column(9, 370, 440), (std::vector<std::pair<int, int>>{{379, 15}, {429, 15}}));
}

}  // namespace
}  // namespace tirvanox

namespace tirvanox {
namespace {

// The radius of a distance in light years, as a measured curve gives it.
double kpc_of_ly(double ly) { return ly * kKmPerLy / kKmPerKpc; }

class GraphOverlayTest : public RotationGraphTest {
 protected:
  // The framebuffer and text of the graph without an overlay, for comparison.
  void draw_plain() {
    draw();
    plain_pixels.clear();
    for (int y = 0; y < 480; ++y) {
      for (int x = 0; x < 640; ++x) plain_pixels.push_back(pixel(x, y));
    }
    plain_text = snapshot_text(console.screen());
    console.clear_screen();
  }
  int plain(int x, int y) const { return plain_pixels[static_cast<std::size_t>(y * 640 + x)]; }

  std::vector<int> plain_pixels;
  std::string plain_text;
  MeasuredCurve curve;
};

TEST_F(GraphOverlayTest, AnOverlayWithoutACurveChangesNothing) {
  draw_plain();
  GraphOverlay empty;
  empty.fitted_total = {{1, 100}, {10, 200}};  // ignored without measured points
  draw_rotation_graph(console, state, &empty);
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) ASSERT_EQ(pixel(x, y), plain(x, y)) << x << "," << y;
  }
  EXPECT_EQ(snapshot_text(console.screen()), plain_text);
  EXPECT_EQ(console.screen().text_colour, 7);
}

TEST_F(GraphOverlayTest, PointsWithErrorBarsInTheirOwnColourAndALegendLine) {
  draw_plain();
  curve.name = "NGC 3198";
  // 25000 ly at 250 +- 20 km/s: x 250, y 354, the bar from y 344 to 364.
  curve.points.push_back(MeasuredPoint{kpc_of_ly(25000), 250, 20});
  // 40000 ly at 100 +- 4 km/s: x 400, y 429, the bar from 427 to 431.
  curve.points.push_back(MeasuredPoint{kpc_of_ly(40000), 100, 4});
  GraphOverlay overlay;
  overlay.measured = &curve;
  draw_rotation_graph(console, state, &overlay);

  for (int y = 344; y <= 364; ++y) EXPECT_EQ(pixel(250, y), kMeasuredColour) << y;
  EXPECT_NE(pixel(250, 343), kMeasuredColour);
  EXPECT_NE(pixel(250, 365), kMeasuredColour);
  for (int x = 248; x <= 252; ++x) {
    EXPECT_EQ(pixel(x, 344), kMeasuredColour) << x;
    EXPECT_EQ(pixel(x, 364), kMeasuredColour) << x;
  }
  for (int x = 249; x <= 251; ++x) {
    for (int y = 353; y <= 355; ++y) EXPECT_EQ(pixel(x, y), kMeasuredColour) << x << "," << y;
  }
  EXPECT_EQ(pixel(400, 427), kMeasuredColour);
  EXPECT_EQ(pixel(400, 431), kMeasuredColour);

  // Every other pixel outside the legend rows is the plain graph's, and the
  // colour is used by nothing else.
  const auto attributes = lines_of(snapshot_attributes(console.screen()));
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) {
      const bool legend_cell = y / 16 == 6 && x / 8 >= 19;
      if (pixel(x, y) == kMeasuredColour || legend_cell) continue;
      ASSERT_EQ(pixel(x, y), plain(x, y)) << x << "," << y;
    }
  }
  for (int x = 0; x < 640; ++x) {
    for (int y = 0; y < 480; ++y) ASSERT_TRUE(plain(x, y) != kMeasuredColour);
  }
  const auto text = lines_of(snapshot_text(console.screen()));
  EXPECT_EQ(text[6], row_with({{20, "C = measured: NGC 3198"}}));
  EXPECT_EQ(attributes[6].find_first_not_of(".c"), std::string::npos) << attributes[6];
  EXPECT_EQ(text[7], "");
  EXPECT_EQ(console.screen().text_colour, 7);
}

TEST_F(GraphOverlayTest, PointsAreClippedLikeTheCurvesAndWildValuesDrawNothing) {
  curve.name = std::string("bad\tname\xe9") + std::string(80, 'x');
  curve.points.push_back(MeasuredPoint{kpc_of_ly(70000), 250, 10});   // x 700: beyond the right edge
  curve.points.push_back(MeasuredPoint{kpc_of_ly(10000), 1100, 40});  // bar from y -91 to -51 and the
  curve.points.push_back(MeasuredPoint{kpc_of_ly(15000), 940, 40});   // one from -11 to 29: its foot shows
  curve.points.push_back(MeasuredPoint{kpc_of_ly(30000), 1e300, 1});
  curve.points.push_back(MeasuredPoint{kpc_of_ly(35000), -1e300, 1e299});
  curve.points.push_back(MeasuredPoint{1e300, 100, 10});
  GraphOverlay overlay;
  overlay.measured = &curve;
  draw_rotation_graph(console, state, &overlay);
  int lit = 0;
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) lit += pixel(x, y) == kMeasuredColour;
  }
  for (int y = 0; y <= 29; ++y) EXPECT_EQ(pixel(150, y), kMeasuredColour) << y;
  for (int x = 148; x <= 152; ++x) EXPECT_EQ(pixel(x, 29), kMeasuredColour) << x;
  EXPECT_NE(pixel(100, 0), kMeasuredColour);
  // The 30 pixels of the visible bar, 4 more of its foot's cap, 6 more of its
  // marker (rows 8 to 10), the legend's glyph pixels on row 7, nothing else.
  int legend = 0;
  for (int y = 96; y < 112; ++y) {
    for (int x = 0; x < 640; ++x) legend += pixel(x, y) == kMeasuredColour;
  }
  EXPECT_EQ(lit - legend, 40);
  const auto text = lines_of(snapshot_text(console.screen()));
  EXPECT_EQ(text[6], row_with({{20, ("C = measured: bad?name?" + std::string(37, 'x'))}}));
}

TEST_F(GraphOverlayTest, TheFittedTotalIsALineOfItsOwnWithALegendLine) {
  curve.name = "synthetic";
  curve.points.push_back(MeasuredPoint{kpc_of_ly(10000), 200, 5});
  GraphOverlay overlay;
  overlay.measured = &curve;
  // From (100, 379) to (300, 379): a level line at 200 km/s.
  overlay.fitted_total = {{kpc_of_ly(10000), 200}, {kpc_of_ly(30000), 200}};
  overlay.fitted_label = "fitted total (scales and nfw halo)";
  draw_rotation_graph(console, state, &overlay);
  for (int x = 103; x <= 300; ++x) EXPECT_EQ(pixel(x, 379), kFittedColour) << x;
  EXPECT_EQ(pixel(100, 379), kMeasuredColour);  // the point lies over the line
  const auto text = lines_of(snapshot_text(console.screen()));
  EXPECT_EQ(text[7], row_with({{20, "D = fitted total (scales and nfw halo)"}}));
  const auto attributes = lines_of(snapshot_attributes(console.screen()));
  EXPECT_EQ(attributes[7].find_first_not_of(".a"), std::string::npos) << attributes[7];
}

}  // namespace
}  // namespace tirvanox
