// The right-aligned number printer of the progress rows and the six lines of
// the mass summary that closes a completed simulation run. Reads the four
// integration sums and sun_mass_kg; changes no state and sets no colour.
#pragma once

#include "model/model_state.h"
#include "console/arith.h"

namespace tirvanox {

class Console;

// The unit of the three masses of the summary's second line, kg.
inline constexpr double kSummaryMassUnitKg = 1e41;

// Prints the value in free format so that it ends against column - 1: tab to
// column - w, where w is the printed width of its size class. No line end.
void print_aligned(Console& console, double column, double value);
void print_mass_summary(Console& console, const IntegrationSums& sums, const RunConstants& run);

}  // namespace tirvanox
