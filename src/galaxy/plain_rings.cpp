/*
 * Adds the pull, mass and volume of one disk or bulge ring to running sums, cell by cell. A ring
 * is walked by angle steps over a half circle and, within each step, by layers above the
 * mid-plane; a factor of four covers the mirrored cells. The small formula functions supply the
 * geometry, weights and masses, narrowing from the extended type to double at fixed points, so
 * regrouping them can change the last bits. Sums carry over from ring to ring, and each completed
 * ring ends with a fault check.
 */
#include "galaxy/plain_rings.h"

#include <cmath>
#include <cstdint>

#include "console/backends/backend.h"
#include "console/keyboard.h"
#include "console/line_input.h"
#include "console/runtime_error.h"
#include "console/screen.h"
#include "model/disk_profile.h"
#include "galaxy/checkpoints.h"

namespace tirvanox {

namespace {

namespace checkpoint = galaxy_checkpoint;

// Density weight at the outer end of each grid.
constexpr double kDiskOuterWeight = 0.5;
constexpr double kBulgeOuterWeight = single::k0_1;

// Every cell stands for itself and its three mirror images (z -> -z, y -> -y).
constexpr ext kMirrorImages = 4;

// Centre of the angle step that starts at alpha_deg, on the ring of the given
// mid radius, relative to the star on the x axis at distance_km: dx and the
// squares the cell pull takes.
struct AngleStep {
  // Positive while the cell lies nearer the centre than the star: a star at 10 and a cell at x = 4
  // give 6, a cell at x = 12 gives -2. The pull takes its sign from here.
  double dx_km = 0;
  ext dxdx = 0;
  ext yy = 0;
};

AngleStep angle_step(const GridInputs& grid, double alpha_deg, double ring_radius_km, double distance_km) {
  const double theta = detail::angle_theta(grid, alpha_deg);
  const double x_km = static_cast<double>(std::cos(static_cast<ext>(theta)) * ring_radius_km);
  // Rounded to double first and then held in the extended type, so that y_km * y_km below is
  // formed in extended precision from the rounded value.
  const ext y_km = static_cast<double>(std::sin(static_cast<ext>(theta)) * ring_radius_km);
  const double dx_km = static_cast<double>(static_cast<ext>(distance_km) - x_km);
  return AngleStep{dx_km, static_cast<ext>(dx_km) * dx_km, y_km * y_km};
}

// The pull of the cell at height z_km in the angle step.
double cell_pull(double z_km, const AngleStep& step, double cell_mass_kg) {
  const ext z = z_km;
  return detail::cell_pull(z * z, step.dxdx, step.yy, step.dx_km, cell_mass_kg);
}

// Counts cells down to the next question to the observer.
class CheckCountdown {
 public:
  bool due() {
    // The count starts at 16384, so the first 16383 calls return false and the 16384th returns
    // true and starts the count again.
    if (--left_ > 0) return false;
    left_ = detail::kCellsBetweenChecks;
    return true;
  }

 private:
  long left_ = detail::kCellsBetweenChecks;
};


}  // namespace

namespace detail {

// Half a step is added to reach the middle: with 10 degree steps, the step starting at 20 gives 25
// degrees, then converted to radians.
double angle_theta(const GridInputs& grid, double alpha_deg) {
  return static_cast<double>((static_cast<ext>(grid.parameters.angle_step_deg) / 2 + alpha_deg) * kPiTruncated / 180);
}

// Volume of the column of one angle step between the mid-plane and height_km.
double column_volume_km3(const GridInputs& grid, double height_km, double ring_radius_km) {
  // The ring's area, 2 * pi * radius * width, times the step's share of the circle, step / 360,
  // leaves the division by 180.
  return static_cast<double>(((((static_cast<ext>(kPiTruncated) * grid.grid_quantities.ring_width_km) *
                                grid.parameters.angle_step_deg) * height_km) * ring_radius_km) / 180);
}

// Subtracting half a ring evaluates the weight at the ring's middle, so ring 1 is weighted at 0.5.
double disk_weight(const GridInputs& grid, double ring) {
  return linear_weight(static_cast<double>(static_cast<ext>(ring) - 0.5L),
                       grid.grid_quantities.disk_ring_count, kDiskOuterWeight);
}

// The bulge weight takes the ring number itself.
double bulge_weight(const GridInputs& grid, double ring) {
  return linear_weight(ring, grid.grid_quantities.bulge_ring_count, kBulgeOuterWeight);
}

// Height of the sphere's surface above the mid-plane at this radius. The radius must not exceed
// the bulge radius: the difference would be negative, and its square root is NaN and raises the
// invalid flag.
double bulge_half_height_km(const GridInputs& grid, double ring_radius_km) {
  return static_cast<double>(std::sqrt(static_cast<ext>(grid.lengths.bulge_radius_km) * grid.lengths.bulge_radius_km -
                                       static_cast<ext>(ring_radius_km) * ring_radius_km));
}

double layer_thickness_km(const GridInputs& grid, double height_km) {
  return static_cast<double>(static_cast<ext>(height_km) / grid.parameters.vertical_divisions);
}

double cell_volume_km3(const GridInputs& grid, double column_volume_km3) {
  return static_cast<double>(static_cast<ext>(column_volume_km3) / grid.parameters.vertical_divisions);
}

// Column and cell masses are each rounded on their own, so the cell masses of a column need not
// add up exactly to its column mass.
double disk_mass_kg(const GridInputs& grid, double volume_km3, double weight) {
  return static_cast<double>(((static_cast<ext>(volume_km3) * grid.grid_quantities.reference_density) *
                              grid.parameters.disk_density_correction) *
                             weight);
}

// The density correction does not apply to the bulge.
double bulge_cell_mass_kg(const GridInputs& grid, double cell_volume_km3, double weight) {
  return static_cast<double>((static_cast<ext>(cell_volume_km3) * grid.grid_quantities.reference_density) * weight);
}

// The middle of the layer, counted from 1: layers 25 km thick have their middles at 12.5, 37.5,
// 62.5 and so on.
double layer_height_km(double layer, double layer_km) {
  return static_cast<double>((static_cast<ext>(layer) - 0.5L) * layer_km);
}

// Overwrites the stored disk values instead of adding to them, so the sums passed in must already
// include the earlier rings.
void store_sums(IntegrationSums& into, const DiskSums& sums) {
  into.disk_pull_sum = sums.pull;
  into.disk_volume_sum = sums.volume;
  into.disk_mass_sum = sums.mass;
  into.disk_mass_inside = sums.inside;
}

void store_sums(IntegrationSums& into, const BulgeSums& sums) {
  into.bulge_pull_sum = sums.pull;
  into.bulge_mass_sum = sums.mass;
  into.bulge_volume_sum = sums.volume;
  into.bulge_mass_inside = sums.inside;
}

bool escape_read(Console& console, MenuLoop& loop) {
  loop.key_text = poll_key(console);
  return loop.key_text.size() == 1 && loop.key_text[0] == key::esc;
}

bool escape_waiting(Console& console, MenuLoop& loop) {
  {
    // Receiving keys may run code that touches the floating-point flags; preserving them keeps a
    // fault of the ring under way pending for its checkpoint.
    PreservedFaultFlags preserved;
    console.backend().pump_keys(console.keys());
  }
  while (!console.keys().empty()) {
    // Keys ahead of an Esc are lost, while those behind it stay queued because the loop returns at
    // once.
    loop.key_text = console.keys().pop();
    if (loop.key_text.size() == 1 && loop.key_text[0] == key::esc) return true;
  }
  return false;
}

bool ConsoleRingObserver::interrupted() { return escape_waiting(console_, loop_); }

void ConsoleRingObserver::thin_ring(double half_thickness_km, double ring_radius_km) {
  end_at_thin_ring(console_, parameters_, half_thickness_km, ring_radius_km);
}

double ring_radius_km(const GridInputs& grid, double ring) {
  return static_cast<double>((static_cast<ext>(ring) - 0.5L) * grid.grid_quantities.ring_width_km);
}

// With 10 degree steps the last one starts at 170, giving 18 steps over the half circle; the other
// half comes from mirroring y.
double last_angle_deg(const GridInputs& grid) {
  return static_cast<double>(180 - static_cast<ext>(grid.parameters.angle_step_deg));
}

void end_at_thin_ring(Console& console, const Parameters& parameters, double half_thickness_km, double ring_radius_km) {
  // A fault already pending is thrown here, before any of the diagnostic line is printed.
  check_faults(checkpoint::thin_ring);
  console.print_text("END dzdiskcor");
  console.print_number(half_thickness_km);
  console.print_text("r1");
  console.print_number(static_cast<double>(floor_ext(static_cast<ext>(ring_radius_km) / kKmPerLy)));
  console.print_number(parameters.disk_type);
  console.end_line();
  end_program(console);
}

bool plain_disk_ring(const GridInputs& grid, double ring, double radius_km, double distance_km, DiskSums& sums,
                     RingObserver& observer) {
  const double half_thickness_km = disk_profile(grid.parameters, grid.lengths, radius_km);
  // Lives for the whole ring, so the count runs on across columns and short columns still reach a
  // check.
  CheckCountdown countdown;
  double alpha_deg = 0;
  const bool whole = counted_loop(alpha_deg, 0, last_angle_deg(grid), grid.parameters.angle_step_deg, [&] {
    const AngleStep step = angle_step(grid, alpha_deg, radius_km, distance_km);
    // The negated comparison also catches NaN, which a test for <= 0 would let through.
    if (!(half_thickness_km > 0)) observer.thin_ring(half_thickness_km, radius_km);

    const double column_volume = column_volume_km3(grid, half_thickness_km, radius_km);
    const double weight = disk_weight(grid, ring);
    const double column_mass = disk_mass_kg(grid, column_volume, weight);
    const double layer_km = layer_thickness_km(grid, half_thickness_km);
    const double cell_volume = cell_volume_km3(grid, column_volume);
    const double cell_mass = disk_mass_kg(grid, cell_volume, weight);

    double layer = 0;
    const bool column = counted_loop(layer, 1, grid.parameters.vertical_divisions, 1, [&] {
      // The observer is asked only when the countdown is due. An interruption leaves the pulls
      // added so far in the sums, without this column's volume and mass.
      if (countdown.due() && observer.interrupted()) return false;
      const double pull = cell_pull(layer_height_km(layer, layer_km), step, cell_mass);
      // The sum is rounded to double after every cell, so the result depends on the order of
      // additions.
      sums.pull = static_cast<double>(kMirrorImages * pull + sums.pull);
      return true;
    });
    if (!column) return false;
    sums.volume = static_cast<double>(kMirrorImages * column_volume + sums.volume);
    sums.mass = static_cast<double>(kMirrorImages * column_mass + sums.mass);
    return true;
  });
  if (!whole) return false;

  note_mass_inside(radius_km, distance_km, sums);
  check_faults(checkpoint::disk_ring);
  return true;
}

bool plain_bulge_ring(const GridInputs& grid, double ring, double radius_km, double distance_km, BulgeSums& sums,
                      RingObserver& observer) {
  CheckCountdown countdown;
  double alpha_deg = 0;
  const bool whole = counted_loop(alpha_deg, 0, last_angle_deg(grid), grid.parameters.angle_step_deg, [&] {
    const AngleStep step = angle_step(grid, alpha_deg, radius_km, distance_km);
    const double height_km = bulge_half_height_km(grid, radius_km);
    const double column_volume = column_volume_km3(grid, height_km, radius_km);
    const double weight = bulge_weight(grid, ring);
    const double layer_km = layer_thickness_km(grid, height_km);
    const double cell_volume = cell_volume_km3(grid, column_volume);
    const double cell_mass = bulge_cell_mass_kg(grid, cell_volume, weight);

    double layer = 0;
    // A false from an interrupted column passes straight through as the angle step's result and so
    // ends the ring.
    return counted_loop(layer, 1, grid.parameters.vertical_divisions, 1, [&] {
      if (countdown.due() && observer.interrupted()) return false;
      const double pull = cell_pull(layer_height_km(layer, layer_km), step, cell_mass);
      // Each term of the bulge's pull is a whole number.
      const std::int32_t term = round_to_i32(kMirrorImages * pull, checkpoint::bulge_term);
      // A cell pull of 0.3 becomes 1.2 and is added as 1, so rounding a column's total instead
      // would give another sum.
      sums.pull = static_cast<double>(static_cast<ext>(term) + sums.pull);
      // Mass and volume grow cell by cell here, unlike the disk's whole columns, so an interrupted
      // ring keeps them in step with the pull.
      sums.mass = static_cast<double>(kMirrorImages * cell_mass + sums.mass);
      sums.volume = static_cast<double>(kMirrorImages * cell_volume + sums.volume);
      return true;
    });
  });
  if (!whole) return false;

  // Taken only after the whole ring has been added, so the mass inside never includes part of a
  // ring.
  note_mass_inside(radius_km, distance_km, sums);
  check_faults(checkpoint::bulge_ring);
  return true;
}

}  // namespace detail
}  // namespace tirvanox
