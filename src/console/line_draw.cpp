#include "console/line_draw.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "console/arith.h"
#include "console/backends/backend.h"
#include "console/checkpoints.h"
#include "console/screen.h"

namespace tirvanox {

namespace {


constexpr ext kMaxX = kScreenWidth - 1;
constexpr ext kMaxY = kScreenHeight - 1;

enum Side : unsigned { kLeft = 1, kRight = 2, kTop = 4, kBottom = 8 };

// Whole-number pixel coordinates; kept in the extended type so that clipping
// far-off end points neither overflows nor loses the exact small cases.
struct Point {
  ext x = 0;
  ext y = 0;
};

unsigned sides_beyond(Point p) {
  unsigned code = 0;
  if (p.x < 0) code |= kLeft;
  if (p.x > kMaxX) code |= kRight;
  if (p.y < 0) code |= kTop;
  if (p.y > kMaxY) code |= kBottom;
  return code;
}

// Moves outside end points onto the sides they lie beyond, each new
// coordinate rounded to the nearest pixel; false when nothing is left.
bool clip(Point& a, Point& b) {
  // Each pass puts one end on a side it lay beyond; four per end suffice.
  for (int pass = 0; pass < 8; ++pass) {
    const unsigned code_a = sides_beyond(a);
    const unsigned code_b = sides_beyond(b);
    if ((code_a | code_b) == 0) return true;
    if ((code_a & code_b) != 0) return false;
    Point& p = code_a != 0 ? a : b;
    const Point& q = code_a != 0 ? b : a;
    const unsigned code = code_a != 0 ? code_a : code_b;
    // The other end lies on the far side of this edge, so the divisor is not 0.
    if (code & kTop) {
      p.x = std::rint(p.x + (q.x - p.x) * (0 - p.y) / (q.y - p.y));
      p.y = 0;
    } else if (code & kBottom) {
      p.x = std::rint(p.x + (q.x - p.x) * (kMaxY - p.y) / (q.y - p.y));
      p.y = kMaxY;
    } else if (code & kRight) {
      p.y = std::rint(p.y + (q.y - p.y) * (kMaxX - p.x) / (q.x - p.x));
      p.x = kMaxX;
    } else {
      p.y = std::rint(p.y + (q.y - p.y) * (0 - p.x) / (q.x - p.x));
      p.x = 0;
    }
  }
  return false;
}

void plot(Screen& screen, int x, int y, std::uint8_t colour) {
  if (x >= 0 && x < kScreenWidth && y >= 0 && y < kScreenHeight) screen.pixel(x, y) = colour;
}

}  // namespace

void draw_line_pixels(Screen& screen, int colour, float x1, float y1, float x2, float y2) {
  // Far-off or invalid coordinates must not leave flags that the next
  // character would report as the program's fault.
  PreservedFaultFlags keep;
  if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2)) return;

  // Rounding to nearest, ties to even, like every conversion to a pixel.
  Point a{std::rint(static_cast<ext>(x1)), std::rint(static_cast<ext>(y1))};
  Point b{std::rint(static_cast<ext>(x2)), std::rint(static_cast<ext>(y2))};
  // The same segment gives the same pixels whichever end comes first, so both
  // clipping and rasterising start from the end with the smaller x (then y).
  if (b.x < a.x || (b.x == a.x && b.y < a.y)) std::swap(a, b);
  if (!clip(a, b)) return;

  int ax = static_cast<int>(a.x), ay = static_cast<int>(a.y);
  int bx = static_cast<int>(b.x), by = static_cast<int>(b.y);
  if (bx < ax) {
    std::swap(ax, bx);
    std::swap(ay, by);
  }
  const auto c = static_cast<std::uint8_t>(colour);
  const int dx = bx - ax;
  const int dy = std::abs(by - ay);
  const int step_y = by < ay ? -1 : 1;
  if (dx == 0) {
    for (int j = 0; j <= dy; ++j) plot(screen, ax, ay + step_y * j, c);
  } else if (dy < dx) {
    // floor(j*dy/dx + 3/4): the next row as soon as the exact line is a
    // quarter pixel past the current one.
    for (int j = 0; j <= dx; ++j) plot(screen, ax + j, ay + step_y * ((4 * j * dy + 3 * dx) / (4 * dx)), c);
  } else {
    for (int j = 0; j <= dy; ++j) plot(screen, ax + (4 * j * dx + 3 * dy) / (4 * dy), ay + step_y * j, c);
  }
}

void draw_line(Console& console, float x1, float y1, float x2, float y2) {
  // The coordinates were computed and stored as singles just before; a
  // fault there ends the program before anything is drawn.
  check_faults(console_checkpoint::before_line);
  Screen& screen = console.screen();
  draw_line_pixels(screen, screen.text_colour, x1, y1, x2, y2);
  console.backend().screen_changed(screen);
}

}  // namespace tirvanox
