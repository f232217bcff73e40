// Display 2: curves A and B of the result table drawn as lines, with ticks,
// axis labels, title and legend. Reads rows 0..69 of curve_table; writes only
// next_prompt_row, table_row and the graph's range into galaxy_radius_km.
#pragma once

#include <string>
#include <vector>

#include "model/measured_curve.h"
#include "model/model_state.h"

namespace tirvanox {

class Console;

// Distance across the 600 pixels of the horizontal axis, light years; fixed,
// whatever galaxy_radius_ly is.
inline constexpr double kGraphRangeLy = 60000;
// Speed over the 450 pixels of the vertical axis, km/s.
inline constexpr double kGraphSpeedMaxKms = 900;

// What a measured curve adds to the graph (--data): its points with error
// bars, and after a fit the fitted total through the measured radii, each in
// a colour of its own and named on a legend line of its own.
struct GraphOverlay {
  const MeasuredCurve* measured = nullptr;
  struct Point {
    double radius_kpc = 0;
    double speed_kms = 0;
  };
  std::vector<Point> fitted_total;  // joined in order; empty: none drawn
  std::string fitted_label;         // its legend text after "D = "
};

// Colours of the overlay, used by nothing else on the graph.
inline constexpr int kMeasuredColour = 12;
inline constexpr int kFittedColour = 10;

// Without an overlay (or one without a curve) the graph is exactly the
// program's own.
void draw_rotation_graph(Console& console, ModelState& state, const GraphOverlay* overlay = nullptr);

}  // namespace tirvanox
