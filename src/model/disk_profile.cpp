#include "model/disk_profile.h"

#include <cmath>

namespace tirvanox {

double disk_profile(const Parameters& parameters, const DerivedLengths& lengths, double distance_km) {
  // Formed, and rounded to double, before any test, whether or not the
  // taper zone is reached.
  const double taper_offset_km = static_cast<double>(static_cast<ext>(distance_km) - lengths.bulge_radius_km);
  const double flat_part_km =
      static_cast<double>(static_cast<ext>(parameters.disk_shape) * lengths.disk_half_thickness_km);
  const double varying_part_km =
      static_cast<double>((1.0L - parameters.disk_shape) * lengths.disk_half_thickness_km);
  const double taper_length_km =
      static_cast<double>(static_cast<ext>(lengths.max_distance_km) - lengths.bulge_radius_km);

  if (distance_km > lengths.galaxy_radius_km) return 0;
  if (distance_km < lengths.bulge_radius_km) return lengths.disk_half_thickness_km;

  const ext o = taper_offset_km;
  const ext L = taper_length_km;
  const ext v = varying_part_km;
  const ext f = flat_part_km;
  const ext P = kPiTruncated;
  // Each shape is one extended expression, rounded once on return. With the
  // taper length 0 (bulge radius 70000 ly) o / L is 0 / 0: the invalid flag
  // is left for the caller's checkpoint, which reports it as "Overflow".
  ext half_thickness_km = 0;
  if (parameters.disk_type == 1) {
    half_thickness_km = ((L - o) * v) / L + f;
  } else if (parameters.disk_type == 2) {
    half_thickness_km = std::cos((o / (L * 2)) * P) * v + f;
  } else if (parameters.disk_type == 3) {
    half_thickness_km = (f + v) + std::cos((o / (L * 2)) * P + static_cast<ext>(kHalfPiTruncated)) * v;
  } else if (parameters.disk_type == 4) {
    half_thickness_km = (v / 2 + f) + (std::cos((o * P) / L) * v) / 2;
  }
  return static_cast<double>(half_thickness_km);
}

double linear_weight(double a, double b, double c) {
  const double slope = static_cast<double>((static_cast<ext>(c) * 2 - 2) / b);
  const double offset = static_cast<double>(2 - static_cast<ext>(c));
  return static_cast<double>(static_cast<ext>(a) * slope + offset);
}

}  // namespace tirvanox
