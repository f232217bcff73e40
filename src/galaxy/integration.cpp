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

void compute_ring_counts(ModelState& state) {
  state.disk_ring_count = static_cast<double>(static_cast<ext>(state.radial_divisions) * kRingsPerDivision);
  state.bulge_ring_count =
      static_cast<double>((static_cast<ext>(state.disk_ring_count) * state.bulge_radius_km) / state.galaxy_radius_km);
  check_faults(checkpoint::ring_counts);
}

void compute_grid_quantities(ModelState& state) {
  const ext bulge_radius_km = state.bulge_radius_km;
  state.bulge_sphere_volume_km3 =
      static_cast<double>(((kSphereVolumeFactor * bulge_radius_km) * bulge_radius_km) * bulge_radius_km);
  state.reference_density = static_cast<double>(static_cast<ext>(state.model_mass_kg) / state.bulge_sphere_volume_km3);
  state.ring_width_km = static_cast<double>(bulge_radius_km / state.bulge_ring_count);
  check_faults(checkpoint::grid_quantities);
}


namespace {

// Leaves the sums in the model state on every way out of an integration,
// the abort and the end of the program included.
template <class Sums>
class SumsInState {
 public:
  explicit SumsInState(ModelState& state) : state_(state) {}
  ~SumsInState() { detail::store_sums(state_, sums); }
  SumsInState(const SumsInState&) = delete;
  SumsInState& operator=(const SumsInState&) = delete;
  Sums sums;

 private:
  ModelState& state_;
};

}  // namespace

IntegrationResult integrate_disk(Console& console, ModelState& state, double distance_km) {
  SumsInState<detail::DiskSums> in_state(state);
  detail::ConsoleRingObserver observer(console, state);
  double ring = 0;
  const bool completed = counted_loop(ring, 1, state.disk_ring_count, 1, [&] {
    const double radius_km = detail::ring_radius_km(state, ring);
    if (detail::escape_read(console, state)) return false;
    return detail::plain_disk_ring(state, ring, radius_km, distance_km, in_state.sums, observer);
  });
  return completed ? IntegrationResult::completed : IntegrationResult::escaped;
}

IntegrationResult integrate_bulge(Console& console, ModelState& state, double distance_km) {
  SumsInState<detail::BulgeSums> in_state(state);
  detail::ConsoleRingObserver observer(console, state);
  double ring = 0;
  const bool completed = counted_loop(ring, 1, state.bulge_ring_count, 1, [&] {
    const double radius_km = detail::ring_radius_km(state, ring);
    if (detail::escape_read(console, state)) return false;
    return detail::plain_bulge_ring(state, ring, radius_km, distance_km, in_state.sums, observer);
  });
  return completed ? IntegrationResult::completed : IntegrationResult::escaped;
}

void bulge_shortcut(ModelState& state, double distance_km) {
  state.bulge_pull_sum =
      static_cast<double>(static_cast<ext>(state.bulge_mass_sum) / (static_cast<ext>(distance_km) * distance_km));
  check_faults(checkpoint::bulge_shortcut);
}

double mass_inside_kg(const ModelState& state) {
  return static_cast<double>(static_cast<ext>(state.disk_mass_inside) + state.bulge_mass_inside);
}

}  // namespace tirvanox
