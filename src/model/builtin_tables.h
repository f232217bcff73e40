// The result table of one reference run, carried as built-in data and read
// once at start-up through the same number syntax as typed input.
#pragma once

#include "model/model_state.h"

namespace tirvanox {

// Fills curve_table, ax_bulge_table and ax_disk_table rows 0..70.
void read_builtin_tables(ResultTable& results);

}  // namespace tirvanox
