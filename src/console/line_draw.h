// Straight lines on the framebuffer from single-precision coordinates:
// end points rounded to the nearest pixel (ties to even), clipped to the
// screen, pixels chosen from the end with the smaller x.
#pragma once

namespace tirvanox {

class Console;
struct Screen;

// Draws in the console's text colour.
void draw_line(Console& console, float x1, float y1, float x2, float y2);
// The same on a bare screen with a given colour (no fault checks, no backend).
void draw_line_pixels(Screen& screen, int colour, float x1, float y1, float x2, float y2);

}  // namespace tirvanox
