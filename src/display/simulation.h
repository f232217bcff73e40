// Display 1: the simulation run. Constants, the point-mass sweep and table, the
// calibration passes and their prompt, the distance sweep with its progress
// rows, the rows written into the result table, and the mass summary at the
// end. The integration of one distance is integration.h.
#pragma once

#include "model/model_state.h"

namespace tirvanox {

class Console;

// orbit_radius_km and orbit_speed_kms of a one-solar-mass star at distance_km
// around central_mass_kg.
void two_body_orbit(ModelState& state, double distance_km, double central_mass_kg);

class IntegrationEngine;

// Returns after the mass summary, or at once when Esc was read; the caller
// then runs the common tail. Ends the program on a ring without thickness.
// The engine decides how many threads compute the integration; without one
// the program thread computes it alone. The results are the same either way.
void run_simulation(Console& console, ModelState& state, IntegrationEngine& engine);
void run_simulation(Console& console, ModelState& state);

}  // namespace tirvanox
