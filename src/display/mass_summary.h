// The right-aligned number printer of the progress rows and the six lines of
// the mass summary that closes a completed simulation run.
#pragma once

#include "app/model_state.h"

namespace tirvanox {

class Console;

void print_aligned(Console& console, double column, double value);
void print_mass_summary(Console& console, const ModelState& state);

}  // namespace tirvanox
