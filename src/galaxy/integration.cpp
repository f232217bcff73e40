#include "galaxy/integration.h"

#include <cmath>
#include <cstdint>

#include "console/keyboard.h"
#include "console/line_input.h"
#include "console/runtime_error.h"
#include "console/screen.h"
#include "galaxy/disk_profile.h"

namespace tirvanox {

namespace {

// Checkpoints of the integration inside the galaxy module; the simulation run
// numbers its own from 0x0200.
namespace checkpoint {
inline constexpr std::uint16_t ring_counts = 0x0101;
inline constexpr std::uint16_t grid_quantities = 0x0102;
inline constexpr std::uint16_t disk_ring = 0x0103;
inline constexpr std::uint16_t thin_ring = 0x0104;
inline constexpr std::uint16_t bulge_ring = 0x0105;
inline constexpr std::uint16_t bulge_term = 0x0106;
inline constexpr std::uint16_t bulge_shortcut = 0x0107;
}  // namespace checkpoint

Location at(std::uint16_t offset) { return Location{module::galaxy, offset}; }

// Rings per unit of radial_divisions.
constexpr double kRingsPerDivision = 70;
// Density weight at the outer end of each grid.
constexpr double kDiskOuterWeight = 0.5;
constexpr double kBulgeOuterWeight = single::k0_1;

// Every cell stands for itself and its three mirror images (z -> -z, y -> -y).
constexpr ext kMirrorImages = 4;

// The once-per-ring keyboard poll: true when it read Esc. Other keys are
// read and dropped, as the user typed them while the run computes.
bool escape_read(Console& console, ModelState& state) {
  state.key_text = poll_key(console);
  return state.key_text.size() == 1 && state.key_text[0] == key::esc;
}

// Centre of the angle step that starts at alpha_deg, on the ring of the given
// mid radius, relative to the star on the x axis at distance_km.
struct AngleStep {
  double y_km = 0;
  double dx_km = 0;
};

AngleStep angle_step(const ModelState& state, double alpha_deg, double ring_radius_km, double distance_km) {
  const double theta =
      static_cast<double>((static_cast<ext>(state.angle_step_deg) / 2 + alpha_deg) * PI_TRUNCATED / 180);
  const double x_km = static_cast<double>(std::cos(static_cast<ext>(theta)) * ring_radius_km);
  const double y_km = static_cast<double>(std::sin(static_cast<ext>(theta)) * ring_radius_km);
  const double dx_km = static_cast<double>(static_cast<ext>(distance_km) - x_km);
  return AngleStep{y_km, dx_km};
}

// The pull of one cell toward the centre along x, divided by the
// gravitational constant (negative for a cell beyond the star).
double cell_pull(double z_km, const AngleStep& step, double cell_mass_kg) {
  const ext z = z_km;
  const ext dx = step.dx_km;
  const ext y = step.y_km;
  const double cell_distance_km = static_cast<double>(std::sqrt((z * z + dx * dx) + y * y));
  const double mass_per_square =
      static_cast<double>(static_cast<ext>(cell_mass_kg) / (static_cast<ext>(cell_distance_km) * cell_distance_km));
  return static_cast<double>((static_cast<ext>(mass_per_square) * step.dx_km) / cell_distance_km);
}

// Volume of the column of one angle step between the mid-plane and height_km.
double column_volume_km3(const ModelState& state, double height_km, double ring_radius_km) {
  return static_cast<double>(
      ((((static_cast<ext>(PI_TRUNCATED) * state.ring_width_km) * state.angle_step_deg) * height_km) *
       ring_radius_km) /
      180);
}

double ring_radius_km(const ModelState& state, double ring) {
  return static_cast<double>((static_cast<ext>(ring) - 0.5L) * state.ring_width_km);
}

// The upper limit of the angle loop; the loop covers one half of each ring.
double last_angle_deg(const ModelState& state) {
  return static_cast<double>(180 - static_cast<ext>(state.angle_step_deg));
}

// A disk ring without thickness ends the program after one diagnostic line.
[[noreturn]] void end_at_thin_ring(Console& console, const ModelState& state, double half_thickness_km,
                                   double ring_radius_km) {
  check_faults(at(checkpoint::thin_ring));
  console.print_text("END dzdiskcor");
  console.print_number(half_thickness_km);
  console.print_text("r1");
  console.print_number(static_cast<double>(floor_ext(static_cast<ext>(ring_radius_km) / KM_PER_LY)));
  console.print_number(state.disk_type);
  console.end_line();
  end_program(console);
}

}  // namespace

void compute_ring_counts(ModelState& state) {
  state.disk_ring_count = static_cast<double>(static_cast<ext>(state.radial_divisions) * kRingsPerDivision);
  state.bulge_ring_count =
      static_cast<double>((static_cast<ext>(state.disk_ring_count) * state.bulge_radius_km) / state.galaxy_radius_km);
  check_faults(at(checkpoint::ring_counts));
}

void compute_grid_quantities(ModelState& state) {
  const ext bulge_radius_km = state.bulge_radius_km;
  state.bulge_sphere_volume_km3 =
      static_cast<double>(((SPHERE_VOLUME_FACTOR * bulge_radius_km) * bulge_radius_km) * bulge_radius_km);
  state.reference_density = static_cast<double>(static_cast<ext>(state.model_mass_kg) / state.bulge_sphere_volume_km3);
  state.ring_width_km = static_cast<double>(bulge_radius_km / state.bulge_ring_count);
  check_faults(at(checkpoint::grid_quantities));
}

IntegrationResult integrate_disk(Console& console, ModelState& state, double distance_km) {
  state.disk_volume_sum = 0;
  state.disk_mass_sum = 0;
  state.disk_mass_inside = 0;
  state.disk_pull_sum = 0;

  const double alpha_limit_deg = last_angle_deg(state);
  double ring = 0;
  const bool completed = counted_loop(ring, 1, state.disk_ring_count, 1, [&] {
    const double radius_km = ring_radius_km(state, ring);
    if (escape_read(console, state)) return false;
    const double half_thickness_km = disk_profile(state, radius_km);

    double alpha_deg = 0;
    counted_loop(alpha_deg, 0, alpha_limit_deg, state.angle_step_deg, [&] {
      const AngleStep step = angle_step(state, alpha_deg, radius_km, distance_km);
      if (!(half_thickness_km > 0)) end_at_thin_ring(console, state, half_thickness_km, radius_km);

      const double column_volume = column_volume_km3(state, half_thickness_km, radius_km);
      const double weight = linear_weight(static_cast<double>(static_cast<ext>(ring) - 0.5L),
                                          state.disk_ring_count, kDiskOuterWeight);
      const double column_mass = static_cast<double>(
          ((static_cast<ext>(column_volume) * state.reference_density) * state.disk_density_correction) * weight);
      const double layer_km = static_cast<double>(static_cast<ext>(half_thickness_km) / state.vertical_divisions);
      const double cell_volume = static_cast<double>(static_cast<ext>(column_volume) / state.vertical_divisions);
      const double cell_mass = static_cast<double>(
          ((static_cast<ext>(cell_volume) * state.reference_density) * state.disk_density_correction) * weight);

      double layer = 0;
      counted_loop(layer, 1, state.vertical_divisions, 1, [&] {
        const double z_km = static_cast<double>((static_cast<ext>(layer) - 0.5L) * layer_km);
        const double pull = cell_pull(z_km, step, cell_mass);
        state.disk_pull_sum = static_cast<double>(kMirrorImages * pull + state.disk_pull_sum);
      });
      state.disk_volume_sum = static_cast<double>(kMirrorImages * column_volume + state.disk_volume_sum);
      state.disk_mass_sum = static_cast<double>(kMirrorImages * column_mass + state.disk_mass_sum);
    });

    if (radius_km < distance_km) state.disk_mass_inside = state.disk_mass_sum;
    check_faults(at(checkpoint::disk_ring));
    return true;
  });
  return completed ? IntegrationResult::completed : IntegrationResult::escaped;
}

IntegrationResult integrate_bulge(Console& console, ModelState& state, double distance_km) {
  state.bulge_pull_sum = 0;
  state.bulge_mass_sum = 0;
  state.bulge_mass_inside = 0;
  state.bulge_volume_sum = 0;

  const double alpha_limit_deg = last_angle_deg(state);
  double ring = 0;
  const bool completed = counted_loop(ring, 1, state.bulge_ring_count, 1, [&] {
    const double radius_km = ring_radius_km(state, ring);
    if (escape_read(console, state)) return false;

    double alpha_deg = 0;
    counted_loop(alpha_deg, 0, alpha_limit_deg, state.angle_step_deg, [&] {
      const AngleStep step = angle_step(state, alpha_deg, radius_km, distance_km);
      // Half-height of the bulge sphere at this ring.
      const double height_km = static_cast<double>(std::sqrt(
          static_cast<ext>(state.bulge_radius_km) * state.bulge_radius_km - static_cast<ext>(radius_km) * radius_km));
      const double column_volume = column_volume_km3(state, height_km, radius_km);
      const double weight = linear_weight(ring, state.bulge_ring_count, kBulgeOuterWeight);
      const double layer_km = static_cast<double>(static_cast<ext>(height_km) / state.vertical_divisions);
      const double cell_volume = static_cast<double>(static_cast<ext>(column_volume) / state.vertical_divisions);
      const double cell_mass =
          static_cast<double>((static_cast<ext>(cell_volume) * state.reference_density) * weight);

      double layer = 0;
      counted_loop(layer, 1, state.vertical_divisions, 1, [&] {
        const double z_km = static_cast<double>((static_cast<ext>(layer) - 0.5L) * layer_km);
        const double pull = cell_pull(z_km, step, cell_mass);
        // Each term of the bulge's pull is a whole number.
        const std::int32_t term = round_to_i32(kMirrorImages * pull, at(checkpoint::bulge_term));
        state.bulge_pull_sum = static_cast<double>(static_cast<ext>(term) + state.bulge_pull_sum);
        state.bulge_mass_sum = static_cast<double>(kMirrorImages * cell_mass + state.bulge_mass_sum);
        state.bulge_volume_sum = static_cast<double>(kMirrorImages * cell_volume + state.bulge_volume_sum);
      });
    });

    if (radius_km < distance_km) state.bulge_mass_inside = state.bulge_mass_sum;
    check_faults(at(checkpoint::bulge_ring));
    return true;
  });
  return completed ? IntegrationResult::completed : IntegrationResult::escaped;
}

void bulge_shortcut(ModelState& state, double distance_km) {
  state.bulge_pull_sum =
      static_cast<double>(static_cast<ext>(state.bulge_mass_sum) / (static_cast<ext>(distance_km) * distance_km));
  check_faults(at(checkpoint::bulge_shortcut));
}

}  // namespace tirvanox
