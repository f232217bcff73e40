#include "display/rotation_graph.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "console/line_draw.h"
#include "console/screen.h"
#include "display/checkpoints.h"

namespace tirvanox {

namespace {

namespace checkpoint = display_checkpoint;

constexpr int kCurveAColour = 7;
constexpr int kCurveBColour = 15;
constexpr int kLegendColour = 7;

constexpr ext kHorizontalPixels = 600;  // pixels for the graph's range
constexpr ext kVerticalOrigin = 479;    // pixel row of speed 0
constexpr ext kVerticalPixels = 450;    // pixels for kGraphSpeedMaxKms

struct Point {
  float x = 0;
  float y = 0;
};

// The screen point of one table row and speed column.
Point table_point(const ModelState& state, int row, int speed_column) {
  const auto& entry = state.results.curve_table[static_cast<std::size_t>(row)];
  const ext x =
      static_cast<ext>(entry[0]) / (static_cast<ext>(kKmPerLy) * static_cast<ext>(kGraphRangeLy)) * kHorizontalPixels;
  const ext y = kVerticalOrigin - static_cast<ext>(entry[static_cast<std::size_t>(speed_column)]) * kVerticalPixels /
                                      static_cast<ext>(kGraphSpeedMaxKms);
  return Point{static_cast<float>(x), static_cast<float>(y)};
}

// Segments from row j - 1 to row j for j = 1..69, in the current colour.
void draw_curve(Console& console, ModelState& state, int speed_column) {
  counted_loop(state.loop.table_row, 1, kLastRow - 1, 1, [&] {
    const int row = round_to_i16(static_cast<ext>(state.loop.table_row), checkpoint::curve_point);
    const int previous_row = round_to_i16(static_cast<ext>(state.loop.table_row) - 1, checkpoint::curve_point);
    const Point from = table_point(state, previous_row, speed_column);
    const Point to = table_point(state, row, speed_column);
    // A speed beyond the single-precision range is an overflow, caught before
    // anything of the segment is drawn.
    check_faults(checkpoint::curve_point);
    draw_line(console, from.x, from.y, to.x, to.y);
  });
}

void print_label(Console& console, ext value, int row, int column, Location checkpoint) {
  const std::int32_t whole = round_to_i32(value, checkpoint);
  console.move_cursor(row, column);
  console.print_number(whole);
}

void print_line_at(Console& console, int row, int column, std::string_view text) {
  console.move_cursor(row, column);
  console.print_text(text);
  console.end_line();
}

// ---- the measured curve's overlay ----

// Pixels of a point's marker and of an error bar's caps either side of it.
constexpr float kMarkerHalf = 1;
constexpr float kCapHalf = 2;
// Coordinates are held within this of the screen before they become floats,
// so that a wild value stays finite; draw_line clips the rest.
constexpr ext kGuardPixels = 1e6L;

float guarded(ext pixel) { return static_cast<float>(std::clamp(pixel, -kGuardPixels, kGuardPixels)); }

// The screen coordinates of a radius and a speed, by the curves' own mapping.
ext radius_pixel(double radius_kpc) {
  return static_cast<ext>(radius_kpc) * static_cast<ext>(kKmPerKpc) /
         (static_cast<ext>(kKmPerLy) * static_cast<ext>(kGraphRangeLy)) * kHorizontalPixels;
}
ext speed_pixel(double speed_kms) {
  return kVerticalOrigin - static_cast<ext>(speed_kms) * kVerticalPixels / static_cast<ext>(kGraphSpeedMaxKms);
}

// Each point a 3 x 3 marker on a vertical bar from speed - error to speed +
// error with 5-pixel caps.
void draw_measured_points(Console& console, const MeasuredCurve& curve) {
  for (const MeasuredPoint& p : curve.points) {
    const ext x = radius_pixel(p.radius_kpc);
    const ext y = speed_pixel(p.speed_kms);
    const ext low = speed_pixel(p.speed_kms - p.error_kms);
    const ext high = speed_pixel(p.speed_kms + p.error_kms);
    if (!std::isfinite(x) || !std::isfinite(low) || !std::isfinite(high)) continue;
    const float fx = guarded(x);
    draw_line(console, fx, guarded(low), fx, guarded(high));
    draw_line(console, guarded(x - kCapHalf), guarded(low), guarded(x + kCapHalf), guarded(low));
    draw_line(console, guarded(x - kCapHalf), guarded(high), guarded(x + kCapHalf), guarded(high));
    for (float dy = -kMarkerHalf; dy <= kMarkerHalf; ++dy) {
      draw_line(console, guarded(x - kMarkerHalf), guarded(y + dy), guarded(x + kMarkerHalf), guarded(y + dy));
    }
  }
}

void draw_fitted_total(Console& console, const std::vector<GraphOverlay::Point>& points) {
  for (std::size_t i = 1; i < points.size(); ++i) {
    const ext x0 = radius_pixel(points[i - 1].radius_kpc);
    const ext y0 = speed_pixel(points[i - 1].speed_kms);
    const ext x1 = radius_pixel(points[i].radius_kpc);
    const ext y1 = speed_pixel(points[i].speed_kms);
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) continue;
    draw_line(console, guarded(x0), guarded(y0), guarded(x1), guarded(y1));
  }
}

// A legend text as the screen can show it: printable ASCII, at most what fits
// between the legend's column and the end of the row.
std::string legend_text(std::string_view text) {
  constexpr std::size_t kLegendWidth = 60;
  std::string out;
  for (char c : text.substr(0, kLegendWidth)) out += (c >= 32 && c <= 126) ? c : '?';
  return out;
}

}  // namespace

void draw_rotation_graph(Console& console, ModelState& state, const GraphOverlay* overlay) {
  console.set_screen_mode(state.loop.screen_mode);
  state.loop.next_prompt_row = 26;
  // The graph's range stands in galaxy_radius_km (a light-year value there)
  // until the next display pass or height test computes the radius again.
  state.lengths.galaxy_radius_km = kGraphRangeLy;

  console.set_text_colour(kCurveAColour);
  draw_curve(console, state, 1);
  console.set_text_colour(kCurveBColour);
  draw_curve(console, state, 2);
  // The overlay lies under the ticks and texts, as the curves do.
  const bool measured = overlay != nullptr && overlay->measured != nullptr;
  if (measured) {
    // The overlay's own arithmetic (wild measured values included) stays out
    // of the fault tests of the ticks and texts drawn after it.
    PreservedFaultFlags preserved;
    if (!overlay->fitted_total.empty()) {
      console.set_text_colour(kFittedColour);
      draw_fitted_total(console, overlay->fitted_total);
    }
    console.set_text_colour(kMeasuredColour);
    draw_measured_points(console, *overlay->measured);
    console.set_text_colour(kCurveBColour);
  }

  // Ticks 10 pixels long: every 5000 light years along the bottom, every
  // 100 km/s up the left edge. Loop variables are local: nothing reads them.
  const ext range_ly = static_cast<ext>(kGraphRangeLy);
  double distance_ly = 0;
  counted_loop(distance_ly, 0, kGraphRangeLy, static_cast<double>(range_ly / 12), [&] {
    const float x = static_cast<float>(static_cast<ext>(distance_ly) * kHorizontalPixels / range_ly);
    check_faults(checkpoint::distance_tick);
    draw_line(console, x, 478, x, 469);
  });
  double speed_kms = 0;
  const ext speed_max = static_cast<ext>(kGraphSpeedMaxKms);
  counted_loop(speed_kms, 0, kGraphSpeedMaxKms, static_cast<double>(speed_max / 9), [&] {
    const float y = static_cast<float>(kVerticalOrigin - static_cast<ext>(speed_kms) * kVerticalPixels / speed_max);
    check_faults(checkpoint::speed_tick);
    draw_line(console, 1, y, 10, y);
  });

  print_label(console, 6 * speed_max / 9, 11, 2, checkpoint::axis_labels[0]);
  print_label(console, 3 * speed_max / 9, 21, 2, checkpoint::axis_labels[1]);
  print_label(console, 2 * range_ly / 12, 29, 11, checkpoint::axis_labels[2]);
  print_label(console, 5 * range_ly / 12, 29, 30, checkpoint::axis_labels[3]);
  print_label(console, 10 * range_ly / 12, 29, 60, checkpoint::axis_labels[4]);
  print_label(console, range_ly, 29, 73, checkpoint::axis_labels[5]);

  print_line_at(console, 12, 10, "A");
  print_line_at(console, 20, 30, "B");
  print_line_at(console, 1, 25, "GALAXY ROTATION CURVE");
  print_line_at(console, 2, 25, "Vertical speed in km/sec");
  print_line_at(console, 3, 25, "Horizontal distance in lightyear");

  console.set_text_colour(kLegendColour);
  print_line_at(console, 5, 20, "A = mass of galaxy concentrated in one point");
  print_line_at(console, 6, 20, "B = mass of galaxy distributed in bulge and disk");
  if (measured) {
    console.set_text_colour(kMeasuredColour);
    print_line_at(console, 7, 20, legend_text("C = measured: " + overlay->measured->name));
    if (!overlay->fitted_total.empty()) {
      console.set_text_colour(kFittedColour);
      print_line_at(console, 8, 20, legend_text("D = " + overlay->fitted_label));
    }
    console.set_text_colour(kLegendColour);
  }
}

}  // namespace tirvanox
