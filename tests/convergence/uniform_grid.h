// The pull of a uniform sphere and of a uniform disk of constant height on a
// star in the mid-plane, summed over the cells of the model's grids (rings of
// equal width, half-ring angle steps, layers up to the top, each cell counted
// for its four mirror images), in extended precision. With uniform density the
// continuum values are known, so these sums show how the refinement of the
// grid converges and how honest the extrapolation's error bar is.
#pragma once

#include <cmath>

namespace tirvanox::test_support {

struct UniformGrid {
  double ring_count = 0;        // rings over outer_radius (need not be whole)
  double layers = 0;            // layers over each column's half-height
  double angle_step_deg = 0;
  double outer_radius = 0;      // sphere or disk radius
  double half_height = 0;       // disk only
};

// Sum over the grid of the cells' pulls toward the centre, per unit of
// density and gravitational constant.
inline long double grid_pull(const UniformGrid& grid, bool sphere, long double distance) {
  const long double pi = 3.14159265358979323846264338327950288L;
  const long double width = grid.outer_radius / static_cast<long double>(grid.ring_count);
  const long double step = grid.angle_step_deg * pi / 180;
  const int angle_steps = static_cast<int>(std::floor(180.0 / grid.angle_step_deg + 1e-9));
  const int layer_count = static_cast<int>(std::floor(grid.layers + 1e-9));
  long double pull = 0;
  for (long i = 1; i <= static_cast<long>(grid.ring_count + 1e-9); ++i) {
    const long double r = (i - 0.5L) * width;
    const long double height =
        sphere ? std::sqrt(static_cast<long double>(grid.outer_radius) * grid.outer_radius - r * r) : grid.half_height;
    const long double layer = height / grid.layers;
    const long double cell_volume = width * step * r * layer;
    for (int a = 0; a < angle_steps; ++a) {
      const long double theta = (a + 0.5L) * step;
      const long double dx = distance - std::cos(theta) * r;
      const long double y2 = std::sin(theta) * r * std::sin(theta) * r;
      for (int k = 1; k <= layer_count; ++k) {
        const long double z = (k - 0.5L) * layer;
        const long double d2 = z * z + dx * dx + y2;
        pull += 4 * cell_volume * dx / (d2 * std::sqrt(d2));
      }
    }
  }
  return pull;
}

// The continuum value for the sphere: (4/3) pi d inside, (4/3) pi R^3 / d^2
// outside (per unit density and gravitational constant).
inline double sphere_pull(double radius, double distance) {
  const long double pi = 3.14159265358979323846264338327950288L;
  if (distance <= radius) return static_cast<double>(4 * pi / 3 * distance);
  return static_cast<double>(4 * pi / 3 * radius * radius * radius / (static_cast<long double>(distance) * distance));
}

// The grid refined by `level` doublings: rings and layers doubled and the
// angle step halved at each.
inline UniformGrid refined(UniformGrid grid, int level) {
  const double factor = std::ldexp(1.0, level);
  grid.ring_count *= factor;
  grid.layers *= factor;
  grid.angle_step_deg /= factor;
  return grid;
}

}  // namespace tirvanox::test_support
