// Display 1, the simulation run: constants, the point-mass sweep and table,
// the calibration passes and their prompt, the distance sweep with its
// progress rows and result-table rows, and the mass summary at the end.
//
// The integration of one distance is integration.h.
#pragma once

#include <cstddef>

#include "model/model_state.h"

namespace tirvanox {

class Console;

// orbit_radius_km and orbit_speed_kms of a one-solar-mass star at distance_km
// around central_mass_kg.
void two_body_orbit(const RunConstants& run, CurrentDistance& current, double distance_km, double central_mass_kg);

class IntegrationEngine;

// Told of every distance the run computes, for a caller that keeps figures
// the screens do not store (the batch command's per-distance pull sums). It
// sees the state and changes nothing: the screens are the same with or
// without one.
class SimulationObserver {
 public:
  virtual ~SimulationObserver() = default;
  // After the distance's row of the result table is written (row 0..69);
  // calibration_pass is the pass number during the calibration, 0 in the
  // sweep over all distances. A calibration pass is seen before its step
  // changes the mass correction.
  virtual void distance_done(const ModelState& state, std::size_t row, double calibration_pass) = 0;
};

// Returns after the mass summary, or at once when Esc was read; the caller
// then runs the common tail. Ends the program on a ring without thickness.
// The engine decides how many threads compute the integration; without one
// the program thread computes it alone. The results are the same either way.
void run_simulation(Console& console, ModelState& state, IntegrationEngine& engine,
                    SimulationObserver* observer = nullptr);
void run_simulation(Console& console, ModelState& state);

}  // namespace tirvanox
