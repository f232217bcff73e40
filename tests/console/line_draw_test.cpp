/*
 * Draws lines and compares the exact pixels they set, which pins down rounding, clipping and the
 * choice between neighbouring pixels. Most checks go through drawn(), which calls draw_line_pixels
 * on a fresh screen and returns the pixels in sorted order, so that plain vector equality compares
 * two sets. The last test draws through a Console instead, where the text colour, the change
 * notice to the backend and pending floating-point faults come into play.
 */
#include "console/line_draw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "console/arith.h"
#include "console/screen.h"
#include "support/scripted_backend.h"

namespace tirvanox {
namespace {

using Pixels = std::vector<std::pair<int, int>>;

// The pixels a line sets on an empty screen, in x-then-y order.
Pixels drawn(float x1, float y1, float x2, float y2) {
  auto screen = std::make_unique<Screen>();
  draw_line_pixels(*screen, 9, x1, y1, x2, y2);
  Pixels set;
  for (int x = 0; x < kScreenWidth; ++x) {
    for (int y = 0; y < kScreenHeight; ++y) {
      const int p = screen->pixel(x, y);
      if (p == 9) set.emplace_back(x, y);
      EXPECT_TRUE(p == 0 || p == 9);
    }
  }
  return set;
}

// The count is in pixels, both ends included: run(10, 20, 11, 1, -1) goes from (10,20) to (20,10).
// Sorting gives the order in which drawn() scans the screen.
Pixels run(int x0, int y0, int count, int step_x, int step_y) {
  Pixels pixels;
  for (int j = 0; j < count; ++j) pixels.emplace_back(x0 + step_x * j, y0 + step_y * j);
  std::sort(pixels.begin(), pixels.end());
  return pixels;
}

struct LineCase {
  const char* name;
  float x1, y1, x2, y2;
  Pixels expected;
};

TEST(LineDraw, PixelChoice) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The pixel chosen is not always the one nearest the ideal line: from (0,0) to (5,1) the exact y
  // at x = 2 is 0.4, yet row 1 is set. Ends are rounded before that, with halves going to even, so
  // (0.5,0.5)-(2.5,1.5) is drawn as (0,0)-(2,2).
  const LineCase cases[] = {
      {"shallow example", 0, 0, 5, 1, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}},
      {"steep", 0, 0, 1, 5, {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}}},
      {"45 degrees down", 10, 10, 20, 20, run(10, 10, 11, 1, 1)},
      {"45 degrees up", 10, 20, 20, 10, run(10, 20, 11, 1, -1)},
      {"vertical", 5, 10, 5, 3, run(5, 3, 8, 0, 1)},
      {"single point", 7, 7, 7, 7, {{7, 7}}},
      {"ends rounded to even", 0.5f, 0.5f, 2.5f, 1.5f, run(0, 0, 3, 1, 1)},
      {"ends rounded to nearest", 0.51f, -0.4f, 3.49f, 1.6f, run(1, 0, 3, 1, 1)},
      {"clipped right", 600, 100, 700, 100, run(600, 100, 40, 1, 0)},
      {"clipped left", -50, 200, 3, 200, run(0, 200, 4, 1, 0)},
      {"beyond the right side", 640, 0, 700, 479, {}},
      {"beyond the bottom", -100, 480, 900, 600, {}},
      {"beyond the top", 10, -1, 20, -1, {}},
      // Top crossing at x = 5/3, rounded to 2, then (2,0)-(5,2).
      {"clipped top", 0, -1, 5, 2, {{2, 0}, {3, 1}, {4, 2}, {5, 2}}},
      // Bottom crossing at x = 5/3, rounded to 2, then (0,478)-(2,479).
      {"clipped bottom", 0, 478, 5, 481, {{0, 478}, {1, 479}, {2, 479}}},
      {"corner to corner", -1e9f, -1e9f, 1e9f, 1e9f, run(0, 0, 480, 1, 1)},
      {"not a number", nan, 0, 10, 10, {}},
      {"infinite", 0, 0, inf, 10, {}},
      {"huge outside", 3e38f, -3e38f, 3e38f, 3e38f, {}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drawn(c.x1, c.y1, c.x2, c.y2), c.expected);
    EXPECT_EQ(drawn(c.x2, c.y2, c.x1, c.y1), c.expected) << "reversed";
  }
}

TEST(LineDraw, BothDirectionsGiveTheSamePixels) {
  const float lines[][4] = {
      {3, 7, 211, 90},     {600, 2, 13, 477},   {-30, 17, 700, 300}, {320, -40, 250, 900},
      {-5, -7, 650, 470},  {100.4f, 3.6f, 101.5f, 400.5f}, {639, 479, 0, 1}, {17, 400, 18, -2000},
      // Both ends outside: the rounding of the first clipped end must not
      // depend on which end was given first.
      {-291, 165, 1057, -156}, {402, -177, 791, 875}, {-70, -147, 1086, 723},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(::testing::Message() << l[0] << "," << l[1] << " - " << l[2] << "," << l[3]);
    const Pixels forward = drawn(l[0], l[1], l[2], l[3]);
    // Two empty results would be equal as well, and the comparison below would then prove nothing.
    EXPECT_FALSE(forward.empty());
    EXPECT_EQ(forward, drawn(l[2], l[3], l[0], l[1]));
    // One pixel per column of a shallow line, per row of a steep one.
    int min_y = kScreenHeight, max_y = -1;
    for (const auto& [x, y] : forward) {
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
    }
    // The pixels are sorted by x first, so the first and last give the column range directly,
    // while the rows had to be scanned for. The longer range sets the count: (0,0)-(5,1) spans 6
    // columns and 2 rows and has 6 pixels.
    const std::size_t columns = static_cast<std::size_t>(forward.back().first - forward.front().first + 1);
    EXPECT_EQ(forward.size(), std::max(columns, static_cast<std::size_t>(max_y - min_y + 1)));
  }
}

TEST(LineDraw, ConsoleDrawsInTheTextColourAndKeepsFlags) {
  test_support::ScriptedBackend backend;
  Console console{backend};
  console.set_screen_mode(12);
  console.set_text_colour(14);
  // Taken after the mode and colour are set, so that the difference counts the line alone.
  const int changes = backend.changes();
  draw_line(console, 0, 0, 3, 0);
  for (int x = 0; x <= 3; ++x) EXPECT_EQ(console.screen().pixel(x, 0), 14);
  EXPECT_EQ(console.screen().pixel(4, 0), 0);
  EXPECT_EQ(backend.changes(), changes + 1);
  // A line sets pixels without marking the text cell they lie in as written.
  EXPECT_FALSE(console.screen().cell(1, 1).written);

  // Far-off coordinates leave no fault behind for the next character.
  draw_line(console, std::numeric_limits<float>::quiet_NaN(), 0, 3e38f, -3e38f);
  EXPECT_FALSE(faults_pending());

  // A fault pending from the coordinates' computation stops the drawing.
  std::feraiseexcept(FE_OVERFLOW);
  EXPECT_THROW(draw_line(console, 0, 5, 10, 5), RuntimeFault);
  // The fault is raised before any drawing, so even the middle of the line stays blank.
  EXPECT_EQ(console.screen().pixel(5, 5), 0);
  // The flags belong to the thread and would otherwise reach the tests that run after this one.
  clear_faults();
}

}  // namespace
}  // namespace tirvanox
