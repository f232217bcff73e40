// Display 3: 22 rows of the result table as text with the disk thickness per
// row, the three closing lines, and results_valid set to 1. Reads the result
// table and the parameters; never writes the table.
#pragma once

#include "model/model_state.h"

namespace tirvanox {

class Console;

// Expects a cleared screen with the cursor at row 1, column 1, and the derived
// lengths of the current parameters.
void print_value_table(Console& console, ModelState& state);

}  // namespace tirvanox
