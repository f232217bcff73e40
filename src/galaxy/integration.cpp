/*
 * Derives the ring counts and ring width from the model's lengths, then adds up pull and mass ring
 * by ring for one distance. The counts must come first, because the width is a quotient by the
 * bulge's count and both ring loops run up to them. Each integration gathers its sums in a local
 * object that reaches the model state only on leaving the function, where the bulge shortcut and
 * the inside mass can take them up.
 */
#include "galaxy/integration.h"

#include "console/arith.h"
#include "galaxy/checkpoints.h"
#include "galaxy/plain_rings.h"

namespace tirvanox {

namespace {

namespace checkpoint = galaxy_checkpoint;

// Rings per unit of radial_divisions.
constexpr double kRingsPerDivision = 70;

}  // namespace

void compute_ring_counts(const Parameters& parameters, const DerivedLengths& lengths, GridQuantities& grid) {
  grid.disk_ring_count = static_cast<double>(static_cast<ext>(parameters.radial_divisions) * kRingsPerDivision);
  // The bulge gets its share of the disk's rings by radius, not rounded to a whole number: 700
  // disk rings with radii 10 and 30 give about 233.33.
  grid.bulge_ring_count = static_cast<double>(
      (static_cast<ext>(grid.disk_ring_count) * lengths.bulge_radius_km) / lengths.galaxy_radius_km);
  check_faults(checkpoint::ring_counts);
}

void compute_grid_quantities(const DerivedLengths& lengths, const Calibration& calibration, GridQuantities& grid) {
  const ext bulge_radius_km = lengths.bulge_radius_km;
  grid.bulge_sphere_volume_km3 =
      static_cast<double>(((kSphereVolumeFactor * bulge_radius_km) * bulge_radius_km) * bulge_radius_km);
  grid.reference_density =
      static_cast<double>(static_cast<ext>(calibration.model_mass_kg) / grid.bulge_sphere_volume_km3);
  // By the way the bulge count is formed, this width also fits the disk: radii 10000 and 50000
  // with 700 disk rings give 140 bulge rings, about 71.43 km each.
  grid.ring_width_km = static_cast<double>(bulge_radius_km / grid.bulge_ring_count);
  check_faults(checkpoint::grid_quantities);
}


namespace {

// Leaves the sums in the model state on every way out of an integration,
// the abort and the end of the program included.
template <class Sums>
class SumsInState {
 public:
  explicit SumsInState(ModelState& state) : state_(state) {}
  // Until this runs the state still holds the previous integration's sums.
  ~SumsInState() { detail::store_sums(state_.sums, sums); }
  SumsInState(const SumsInState&) = delete;
  SumsInState& operator=(const SumsInState&) = delete;
  Sums sums;

 private:
  ModelState& state_;
};

}  // namespace

IntegrationResult integrate_disk(Console& console, ModelState& state, double distance_km) {
  SumsInState<detail::DiskSums> in_state(state);
  detail::ConsoleRingObserver observer(console, state.loop, state.parameters);
  const GridInputs grid = state.grid_inputs();
  double ring = 0;
  const bool completed = counted_loop(ring, 1, state.grid_quantities.disk_ring_count, 1, [&] {
    const double radius_km = detail::ring_radius_km(grid, ring);
    // Polled before any of the ring's cells are added, so an Esc here leaves exactly the sums of
    // the rings before it.
    if (detail::escape_read(console, state.loop)) return false;
    return detail::plain_disk_ring(grid, ring, radius_km, distance_km, in_state.sums, observer);
  });
  return completed ? IntegrationResult::completed : IntegrationResult::escaped;
}

IntegrationResult integrate_bulge(Console& console, ModelState& state, double distance_km) {
  SumsInState<detail::BulgeSums> in_state(state);
  detail::ConsoleRingObserver observer(console, state.loop, state.parameters);
  const GridInputs grid = state.grid_inputs();
  double ring = 0;
  const bool completed = counted_loop(ring, 1, state.grid_quantities.bulge_ring_count, 1, [&] {
    const double radius_km = detail::ring_radius_km(grid, ring);
    if (detail::escape_read(console, state.loop)) return false;
    return detail::plain_bulge_ring(grid, ring, radius_km, distance_km, in_state.sums, observer);
  });
  return completed ? IntegrationResult::completed : IntegrationResult::escaped;
}

// Needs a bulge_mass_sum from an earlier bulge integration and changes the pull alone: a mass sum
// of 8 at distance 2 gives 2.
void bulge_shortcut(IntegrationSums& sums, double distance_km) {
  sums.bulge_pull_sum =
      static_cast<double>(static_cast<ext>(sums.bulge_mass_sum) / (static_cast<ext>(distance_km) * distance_km));
  check_faults(checkpoint::bulge_shortcut);
}

double mass_inside_kg(const IntegrationSums& sums) {
  return static_cast<double>(static_cast<ext>(sums.disk_mass_inside) + sums.bulge_mass_inside);
}

}  // namespace tirvanox
