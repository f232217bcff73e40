// Display 2: curves A and B of the result table drawn as lines, with ticks,
// axis labels, title and legend.
#pragma once

#include "app/model_state.h"

namespace tirvanox {

class Console;

void draw_rotation_graph(Console& console, ModelState& state);

}  // namespace tirvanox
