// One ring of the disk or bulge grid evaluated the plain way, every step in
// the written order with its checkpoints: the reference integrate_disk and
// integrate_bulge are made of.
//
// It is also what the faster evaluation of the integration engine falls back
// to wherever the written order itself shows (a fault, a ring without
// thickness, an odd grid).
#pragma once

#include <cmath>

#include "console/arith.h"
#include "model/model_state.h"

namespace tirvanox {

class Console;

namespace detail {

struct DiskSums {
  double pull = 0;
  double volume = 0;
  double mass = 0;
  double inside = 0;
};

struct BulgeSums {
  double pull = 0;
  double mass = 0;
  double volume = 0;
  double inside = 0;
};

void store_sums(IntegrationSums& into, const DiskSums& sums);
void store_sums(IntegrationSums& into, const BulgeSums& sums);

// What a ring's evaluation reports to whoever runs it.
class RingObserver {
 public:
  virtual ~RingObserver() = default;
  // Asked every few thousand cells: true stops the integration at once (Esc
  // read between the ring polls, or a cancelled evaluation).
  virtual bool interrupted() = 0;
  // A disk ring without thickness was reached (its cells would begin now).
  [[noreturn]] virtual void thin_ring(double half_thickness_km, double ring_radius_km) = 0;
};

// The observer of the program thread: reads keys between polls and ends the
// program at a ring without thickness with its diagnostic line.
class ConsoleRingObserver final : public RingObserver {
 public:
  ConsoleRingObserver(Console& console, MenuLoop& loop, const Parameters& parameters)
      : console_(console), loop_(loop), parameters_(parameters) {}
  bool interrupted() override;
  [[noreturn]] void thin_ring(double half_thickness_km, double ring_radius_km) override;

 private:
  Console& console_;
  MenuLoop& loop_;
  const Parameters& parameters_;
};

// Cells between two questions to RingObserver::interrupted (a few milliseconds
// of the slowest evaluation).
inline constexpr long kCellsBetweenChecks = 1 << 14;

// The once-per-ring keyboard poll: true when it read Esc; any other key is
// read and dropped.
bool escape_read(Console& console, MenuLoop& loop);
// The check between polls: keys the backend has received are read (and
// dropped) as the next polls would read them; true when an Esc was among them.
bool escape_waiting(Console& console, MenuLoop& loop);

// ring_radius_km of ring i, computed before the ring's poll.
double ring_radius_km(const GridInputs& grid, double ring);
// The upper limit of the angle loop (180 - angle_step_deg).
double last_angle_deg(const GridInputs& grid);

// Ring i after its poll: its cells and columns added to the sums in the
// written order, the mass inside, and the ring's checkpoint (a fault throws
// RuntimeFault). False when the observer interrupted it.
bool plain_disk_ring(const GridInputs& grid, double ring, double radius_km, double distance_km, DiskSums& sums,
                     RingObserver& observer);
bool plain_bulge_ring(const GridInputs& grid, double ring, double radius_km, double distance_km, BulgeSums& sums,
                      RingObserver& observer);

// The pull of one cell toward the centre along x, divided by the
// gravitational constant (negative for a cell beyond the star), from the
// squares of its offsets from the star (z*z, dx*dx and y*y, each formed in
// the extended type), dx itself and the cell's mass. The one definition of a
// cell's 80-bit arithmetic: the plain ring and the cached kernel both call
// it, and the vector arithmetic (cell_kernel_avx2.h) is tested bit for bit
// against it.
inline double cell_pull(ext zz, ext dxdx, ext yy, double dx_km, double cell_mass_kg) {
  const double cell_distance_km = static_cast<double>(std::sqrt((zz + dxdx) + yy));
  const double mass_per_square =
      static_cast<double>(static_cast<ext>(cell_mass_kg) / (static_cast<ext>(cell_distance_km) * cell_distance_km));
  return static_cast<double>((static_cast<ext>(mass_per_square) * dx_km) / cell_distance_km);
}

// The mass inside the star's distance: after a ring whose mid radius lies
// inside it, the grid's mass sum so far (the last such ring's sum is the one
// that stays). Every evaluation of a ring ends with it.
template <class Sums>
void note_mass_inside(double ring_radius_km, double distance_km, Sums& sums) {
  if (ring_radius_km < distance_km) sums.inside = sums.mass;
}

// The formulas of one ring, shared by the plain ring and the cell cache so
// that both form every stored value the same way.
double angle_theta(const GridInputs& grid, double alpha_deg);  // mid angle of the step, radians
double column_volume_km3(const GridInputs& grid, double height_km, double ring_radius_km);
double disk_weight(const GridInputs& grid, double ring);
double bulge_weight(const GridInputs& grid, double ring);
double bulge_half_height_km(const GridInputs& grid, double ring_radius_km);
double layer_thickness_km(const GridInputs& grid, double height_km);
double cell_volume_km3(const GridInputs& grid, double column_volume_km3);
double disk_mass_kg(const GridInputs& grid, double volume_km3, double weight);  // column or cell
double bulge_cell_mass_kg(const GridInputs& grid, double cell_volume_km3, double weight);
// z of layer k (the loop value) for the given layer thickness.
double layer_height_km(double layer, double layer_km);

// The diagnostic line of a ring without thickness, then the end of the program.
[[noreturn]] void end_at_thin_ring(Console& console, const Parameters& parameters, double half_thickness_km,
                                   double ring_radius_km);

}  // namespace detail
}  // namespace tirvanox
