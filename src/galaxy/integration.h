// The pull and mass of the disk and bulge grids on a star in the mid-plane at
// one distance: the grid quantities, integrate_disk, integrate_bulge and the
// bulge shortcut. The sweeps that call them are simulation.h.
#pragma once

#include "model/model_state.h"

namespace tirvanox {

class Console;

enum class IntegrationResult { completed, escaped };

// disk_ring_count and bulge_ring_count (once per run, before the mass table head).
void compute_ring_counts(const Parameters& parameters, const DerivedLengths& lengths, GridQuantities& grid);
// bulge_sphere_volume_km3, reference_density, ring_width_km (every sweep start).
void compute_grid_quantities(const DerivedLengths& lengths, const Calibration& calibration, GridQuantities& grid);

// Sets the four disk sums; polls the keyboard once per ring. A ring without
// thickness prints "END dzdiskcor ..." and ends the program.
IntegrationResult integrate_disk(Console& console, ModelState& state, double distance_km);
// Sets the four bulge sums; polls the keyboard once per ring.
IntegrationResult integrate_bulge(Console& console, ModelState& state, double distance_km);
// The bulge as a point mass: bulge_pull_sum from the last integrated bulge_mass_sum.
void bulge_shortcut(IntegrationSums& sums, double distance_km);
// The disk's and the bulge's mass inside the last integrated distance together.
double mass_inside_kg(const IntegrationSums& sums);

}  // namespace tirvanox
