// Display 2: curves A and B of the result table drawn as lines, with ticks,
// axis labels, title and legend. Reads rows 0..69 of curve_table; writes only
// next_prompt_row, table_row and the graph's range into galaxy_radius_km.
#pragma once

#include "model/model_state.h"

namespace tirvanox {

class Console;

// Distance across the 600 pixels of the horizontal axis, light years; fixed,
// whatever galaxy_radius_ly is.
inline constexpr double kGraphRangeLy = 60000;
// Speed over the 450 pixels of the vertical axis, km/s.
inline constexpr double kGraphSpeedMaxKms = 900;

void draw_rotation_graph(Console& console, ModelState& state);

}  // namespace tirvanox
