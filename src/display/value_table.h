// Display 3: 22 rows of the result table as text with the disk thickness per
// row, the three closing lines, and results_valid set to 1.
#pragma once

#include "app/model_state.h"

namespace tirvanox {

class Console;

void print_value_table(Console& console, ModelState& state);

}  // namespace tirvanox
