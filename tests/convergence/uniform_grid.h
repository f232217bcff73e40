// The pull of a uniform sphere, a uniform disk of constant height and a disk
// with the model's default profile and density weight on a star in the
// mid-plane, summed over the cells of the model's grids in extended precision.
//
// The grids are the model's: rings of equal width, half-ring angle steps,
// layers up to the top, each cell counted for its four mirror images. Their
// continuum values are known (closed form, or quadrature), so these sums show
// how the refinement of the grid converges and how honest the
// extrapolation's error bar is.
#pragma once

#include <cmath>
#include <numbers>

namespace tirvanox::test_support {

struct UniformGrid {
  double ring_count = 0;        // rings over outer_radius (need not be whole)
  double layers = 0;            // layers over each column's half-height
  double angle_step_deg = 0;
  double outer_radius = 0;      // sphere or disk radius
  double half_height = 0;       // disk only
  bool model_disk = false;      // the model's default disk: the height and weight below
};

// The model's default disk (type 2, shape 0.1, 2000 ly thick, bulge 7500 ly,
// taper to 70000 ly) in ly: the half-thickness constant inside the bulge,
// then a cosine taper; the density weight linear from 1.5 at the centre to
// 0.5 at the rim (the grid takes it at each ring's mid radius).
inline constexpr double kModelBulgeRadius = 7500;
inline double model_disk_height(double radius, double outer_radius) {
  constexpr double taper = 70000 - kModelBulgeRadius, half = 1000, shape = 0.10000000149011612;
  if (radius > outer_radius) return 0;
  if (radius < kModelBulgeRadius) return half;
  return std::cos((radius - kModelBulgeRadius) / (2 * taper) * std::numbers::pi) * (1 - shape) * half + shape * half;
}
inline double model_disk_weight(double radius, double outer_radius) { return 1.5 - radius / outer_radius; }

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
        sphere           ? std::sqrt(static_cast<long double>(grid.outer_radius) * grid.outer_radius - r * r)
        : grid.model_disk ? model_disk_height(static_cast<double>(r), grid.outer_radius)
                          : grid.half_height;
    const long double weight = grid.model_disk ? model_disk_weight(static_cast<double>(r), grid.outer_radius) : 1;
    const long double layer = height / grid.layers;
    const long double cell_volume = width * step * r * layer * weight;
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
// angle step halved at each, or (angle_alone) only the angle step halved.
inline UniformGrid refined(UniformGrid grid, int level, bool angle_alone = false) {
  const double factor = std::ldexp(1.0, level);
  if (!angle_alone) {
    grid.ring_count *= factor;
    grid.layers *= factor;
  }
  grid.angle_step_deg /= factor;
  return grid;
}

}  // namespace tirvanox::test_support
