// The continuum mid-plane pull of the disks of uniform_grid.h by adaptive
// Gauss-Kronrod quadrature (GSL), per unit density: what their grid sums
// converge to.
#pragma once

#include <gsl/gsl_errno.h>
#include <gsl/gsl_integration.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "convergence/uniform_grid.h"

namespace tirvanox::test_support {

// The pull of a disk (radius a, half-height H(r), density weight w(r)) at
// distance d: the height integrated in closed form,
//   P = int_0^a w r dr int_0^2pi dphi (d - r cos phi) 2H / (s^2 sqrt(s^2 + H^2)),
//   s^2 = d^2 + r^2 - 2 d r cos phi,
// the rest by quadrature, split at r = d where the inner integrand peaks, half
// way from there to the rim (so that the rounding of the peak does not stop
// the subdivision near the rim) and at the bulge radius, where the model's
// profile has a kink; good to about 1e-9 relative.
struct DiskQuadrature {
  double pull = 0;
  double error = 0;  // GSL's estimate of the absolute error
  int status = 0;    // GSL_SUCCESS, or GSL_EROUND where 1e-10 is out of reach
};

namespace detail {

struct DiskPoint {
  double distance, radius, half_height, r;
  bool model_disk;
  double height() const { return model_disk ? model_disk_height(r, radius) : half_height; }
  double weight() const { return model_disk ? model_disk_weight(r, radius) : 1; }
};

inline double disk_inner(double phi, void* data) {
  const auto* p = static_cast<const DiskPoint*>(data);
  const double h = p->height();
  const double s2 = p->distance * p->distance + p->r * p->r - 2 * p->distance * p->r * std::cos(phi);
  return (p->distance - p->r * std::cos(phi)) * 2 * h / (s2 * std::sqrt(s2 + h * h));
}

struct Workspace {
  gsl_integration_workspace* w = gsl_integration_workspace_alloc(4000);
  ~Workspace() { gsl_integration_workspace_free(w); }
  Workspace() = default;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
};

inline double disk_outer(double r, void* data) {
  const auto* p = static_cast<const DiskPoint*>(data);
  DiskPoint at = *p;
  at.r = r;
  gsl_function f{disk_inner, &at};
  Workspace ws;
  double result = 0, error = 0;
  gsl_integration_qags(&f, 0, std::numbers::pi, 0, 1e-12, 4000, ws.w, &result, &error);
  return 2 * r * at.weight() * result;
}

}  // namespace detail

inline DiskQuadrature disk_continuum_pull(const UniformGrid& disk, double distance) {
  gsl_set_error_handler_off();
  const double radius = disk.outer_radius;
  detail::DiskPoint point{distance, radius, disk.half_height, 0, disk.model_disk};
  gsl_function f{detail::disk_outer, &point};
  detail::Workspace ws;
  std::vector<double> points{0, radius};
  if (disk.model_disk) points.push_back(kModelBulgeRadius);
  if (distance < radius) {
    points.push_back(distance);
    points.push_back((distance + radius) / 2);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  DiskQuadrature q;
  q.status = gsl_integration_qagp(&f, points.data(), points.size(), 0, 1e-10, 4000, ws.w, &q.pull, &q.error);
  return q;
}

}  // namespace tirvanox::test_support
