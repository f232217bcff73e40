#include "galaxy/cell_grid.h"

#include <gtest/gtest.h>

#include "galaxy/integration.h"
#include "galaxy/worker_pool.h"
#include "model/model_state.h"

namespace tirvanox {
namespace {

// The default grid as a run forms it at its first sweep.
GridInputs default_inputs() {
  ModelState state;
  load_defaults(state);
  compute_derived_lengths(state.parameters, state.lengths);
  compute_ring_counts(state.parameters, state.lengths, state.grid_quantities);
  state.calibration.model_mass_kg = 9.55e40;
  compute_grid_quantities(state.lengths, state.calibration, state.grid_quantities);
  return state.grid_inputs();
}

// A cached grid serves a state only when every input it was formed from is
// the same to the bit; inputs it does not read leave it usable.
TEST(CellGrid, PreparedOnlyForTheInputsItWasFormedFrom) {
  WorkerPool pool(2);
  detail::CellGrid cells;
  const GridInputs inputs = default_inputs();
  EXPECT_FALSE(cells.prepared_for(inputs));
  cells.prepare(inputs, pool);
  EXPECT_TRUE(cells.prepared_for(inputs));

  struct Change {
    const char* what;
    void (*apply)(GridInputs&);
    bool still_prepared;
  };
  const Change changes[] = {
      {"angle step", [](GridInputs& g) { g.parameters.angle_step_deg = 12; }, false},
      {"layers", [](GridInputs& g) { g.parameters.vertical_divisions = 4; }, false},
      {"disk shape", [](GridInputs& g) { g.parameters.disk_shape = 0.5; }, false},
      {"disk type", [](GridInputs& g) { g.parameters.disk_type = 3; }, false},
      {"density correction", [](GridInputs& g) { g.parameters.disk_density_correction = 0.7; }, false},
      {"bulge radius", [](GridInputs& g) { g.lengths.bulge_radius_km *= 2; }, false},
      {"galaxy radius", [](GridInputs& g) { g.lengths.galaxy_radius_km *= 0.5; }, false},
      {"last distance", [](GridInputs& g) { g.lengths.max_distance_km *= 0.5; }, false},
      {"half thickness", [](GridInputs& g) { g.lengths.disk_half_thickness_km *= 2; }, false},
      {"disk rings", [](GridInputs& g) { g.grid_quantities.disk_ring_count += 1; }, false},
      {"bulge rings", [](GridInputs& g) { g.grid_quantities.bulge_ring_count += 1; }, false},
      {"ring width", [](GridInputs& g) { g.grid_quantities.ring_width_km *= 1.5; }, false},
      {"reference density", [](GridInputs& g) { g.grid_quantities.reference_density *= 1.0001; }, false},
      // Read only through the ring counts and the density, or not at all.
      {"radial divisions", [](GridInputs& g) { g.parameters.radial_divisions = 6; }, true},
      {"sun speed", [](GridInputs& g) { g.parameters.sun_speed_kms = 220; }, true},
      {"sun distance", [](GridInputs& g) { g.lengths.sun_distance_km *= 2; }, true},
      {"sphere volume", [](GridInputs& g) { g.grid_quantities.bulge_sphere_volume_km3 *= 2; }, true},
  };
  for (const Change& change : changes) {
    GridInputs changed = inputs;
    change.apply(changed);
    EXPECT_EQ(cells.prepared_for(changed), change.still_prepared) << change.what;
  }
}

}  // namespace
}  // namespace tirvanox
