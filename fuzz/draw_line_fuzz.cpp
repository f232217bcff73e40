// Any four floats (infinities and NaNs included) and any colour through
// draw_line_pixels: only pixels of the framebuffer change, only to the colour,
// the text grid and the memory on either side stay untouched, both ends of an
// on-screen segment are drawn, the segment gives the same pixels whichever end
// comes first, and no fault flag is left behind.
// A NaN or infinite coordinate draws nothing.
//
// Input bytes: x1, y1, x2, y2 as four raw floats, then the colour (1..15).
#include <array>
#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "console/line_draw.h"
#include "console/screen.h"
#include "fuzz_check.h"

namespace {

constexpr std::uint8_t kGuardByte = 0xA5;
constexpr int kFaultFlags = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;

// The screen between two guard bands: a write past the framebuffer lands in
// a guard or in the text grid, both checked after every line.
struct GuardedScreen {
  std::array<std::uint8_t, 4096> before{};
  tirvanox::Screen screen{};
  std::array<std::uint8_t, 4096> after{};
};

void check_untouched_outside_pixels(const GuardedScreen& g) {
  for (std::uint8_t b : g.before) FUZZ_CHECK(b == kGuardByte);
  for (std::uint8_t b : g.after) FUZZ_CHECK(b == kGuardByte);
  const tirvanox::Cell blank{};
  for (const tirvanox::Cell& cell : g.screen.cells) {
    FUZZ_CHECK(cell.character == blank.character && cell.colour == blank.colour && cell.written == blank.written);
  }
  FUZZ_CHECK(g.screen.cursor_row == 1 && g.screen.cursor_column == 1 && g.screen.text_colour == 15 &&
             g.screen.mode == 0);
}

bool on_screen(float x, float y) {
  const long double rx = std::rint(static_cast<long double>(x));
  const long double ry = std::rint(static_cast<long double>(y));
  return rx >= 0 && rx < tirvanox::kScreenWidth && ry >= 0 && ry < tirvanox::kScreenHeight;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 * sizeof(float)) return 0;
  float xy[4];
  std::memcpy(xy, data, sizeof xy);
  const int colour = size > sizeof xy ? 1 + data[sizeof xy] % 15 : 15;

  static auto forward = std::make_unique<GuardedScreen>();
  static auto backward = std::make_unique<GuardedScreen>();
  for (GuardedScreen* g : {forward.get(), backward.get()}) {
    g->before.fill(kGuardByte);
    g->after.fill(kGuardByte);
    g->screen = tirvanox::Screen{};
  }

  std::feclearexcept(FE_ALL_EXCEPT);
  tirvanox::draw_line_pixels(forward->screen, colour, xy[0], xy[1], xy[2], xy[3]);
  tirvanox::draw_line_pixels(backward->screen, colour, xy[2], xy[3], xy[0], xy[1]);
  FUZZ_CHECK(std::fetestexcept(kFaultFlags) == 0);

  check_untouched_outside_pixels(*forward);
  check_untouched_outside_pixels(*backward);
  for (std::uint8_t p : forward->screen.pixels) FUZZ_CHECK(p == 0 || p == colour);
  FUZZ_CHECK(forward->screen.pixels == backward->screen.pixels);
  // A segment with a NaN or an infinite end draws nothing at all; otherwise an
  // end point on the screen is always one of its pixels.
  const bool finite = std::isfinite(xy[0]) && std::isfinite(xy[1]) && std::isfinite(xy[2]) && std::isfinite(xy[3]);
  if (!finite) {
    for (std::uint8_t p : forward->screen.pixels) FUZZ_CHECK(p == 0);
    return 0;
  }
  for (int end = 0; end < 2; ++end) {
    const float x = xy[2 * end], y = xy[2 * end + 1];
    if (on_screen(x, y)) {
      const int px = static_cast<int>(std::rint(x)), py = static_cast<int>(std::rint(y));
      FUZZ_CHECK(forward->screen.pixel(px, py) == colour);
    }
  }
  return 0;
}
