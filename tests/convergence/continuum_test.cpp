// Grid quantities whose continuum value is known, run through the refinement
// of the report: the extrapolated value must hold the exact value within its
// own bar, and the chosen grid's bar must neither miss its true error nor
// inflate it by more than a small factor.
#include <gsl/gsl_errno.h>
#include <gsl/gsl_integration.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "convergence/richardson.h"
#include "convergence/uniform_grid.h"

namespace tirvanox {
namespace {

using test_support::UniformGrid;

// The default grid's layout: 43.75 bulge rings over 7500 ly (the partial ring
// dropped), 350 disk rings over 60000 ly, 3 layers, 10 degrees; lengths in ly.
const UniformGrid kSphere{43.75, 3, 10, 7500, 0};
const UniformGrid kDisk{350, 3, 10, 60000, 1000};

// The mid-plane pull of a uniform disk (radius a, half-height H) at distance d
// per unit density: the height integrated in closed form,
//   P = int_0^a r dr int_0^2pi dphi (d - r cos phi) 2H / (s^2 sqrt(s^2 + H^2)),
//   s^2 = d^2 + r^2 - 2 d r cos phi,
// the rest by adaptive Gauss-Kronrod quadrature, split at r = d where the
// inner integrand peaks; good to about 1e-9 relative.
struct DiskPoint {
  double distance, radius, half_height, r;
};

double disk_inner(double phi, void* data) {
  const auto* p = static_cast<const DiskPoint*>(data);
  const double s2 = p->distance * p->distance + p->r * p->r - 2 * p->distance * p->r * std::cos(phi);
  return (p->distance - p->r * std::cos(phi)) * 2 * p->half_height / (s2 * std::sqrt(s2 + p->half_height * p->half_height));
}

struct Workspace {
  gsl_integration_workspace* w = gsl_integration_workspace_alloc(4000);
  ~Workspace() { gsl_integration_workspace_free(w); }
};

double disk_outer(double r, void* data) {
  auto* p = static_cast<DiskPoint*>(data);
  p->r = r;
  gsl_function f{disk_inner, p};
  Workspace ws;
  double result = 0, error = 0;
  gsl_integration_qags(&f, 0, M_PI, 0, 1e-12, 4000, ws.w, &result, &error);
  return 2 * r * result;
}

double disk_pull(double radius, double half_height, double distance) {
  gsl_set_error_handler_off();
  DiskPoint point{distance, radius, half_height, 0};
  gsl_function f{disk_outer, &point};
  Workspace ws;
  double result = 0, error = 0;
  if (distance < radius) {
    // Split at the star and half-way to the rim as well, so that the
    // rounding of the peak does not stop the subdivision near the rim.
    double points[4] = {0, distance, (distance + radius) / 2, radius};
    EXPECT_EQ(gsl_integration_qagp(&f, points, 4, 0, 1e-10, 4000, ws.w, &result, &error), GSL_SUCCESS);
  } else {
    EXPECT_EQ(gsl_integration_qags(&f, 0, radius, 0, 1e-11, 4000, ws.w, &result, &error), GSL_SUCCESS);
  }
  EXPECT_LT(error, 1e-8 * std::fabs(result));
  return result;
}

struct Quantity {
  std::string name;
  bool sphere;
  double distance_ly;
  int levels;
  // Largest ratio of the chosen grid's bar to its true error that still
  // counts as honest: near 1 where the order is observed; an erratic
  // sequence is only required not to miss.
  double largest_inflation;
};

class ContinuumTest : public ::testing::TestWithParam<Quantity> {};

TEST_P(ContinuumTest, BarsHoldTheExactValueAndAreNotInflated) {
  const Quantity& q = GetParam();
  const UniformGrid& base = q.sphere ? kSphere : kDisk;
  std::vector<double> values;
  for (int level = 0; level < q.levels; ++level) {
    values.push_back(static_cast<double>(test_support::grid_pull(test_support::refined(base, level), q.sphere, q.distance_ly)));
  }
  const double exact = q.sphere ? test_support::sphere_pull(base.outer_radius, q.distance_ly)
                                : disk_pull(base.outer_radius, base.half_height, q.distance_ly);
  const Extrapolation e = extrapolate(values);
  const double true_error = std::fabs(e.extrapolated - exact);
  const double chosen_true_error = std::fabs(values[0] - exact);
  SCOPED_TRACE(std::string(convergence_kind_name(e.kind)) + ", order " + std::to_string(e.order));
  EXPECT_LE(true_error, e.extrapolated_error);
  EXPECT_GE(e.chosen_error, chosen_true_error);
  EXPECT_LE(e.chosen_error, q.largest_inflation * chosen_true_error);
  // A confirmed order makes the extrapolation worth having: nearer the exact
  // value than the finest grid. (Unconfirmed, it can overshoot; its bar says so.)
  if (e.kind == ConvergenceKind::observed) {
    EXPECT_LT(true_error, std::fabs(values.back() - exact));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refinement, ContinuumTest,
    ::testing::Values(
        // Inside the sphere the star sits among the cells: order about 1.7 to 2.
        Quantity{"sphere_inside_3000ly_3_levels", true, 3000, 3, 1.3},
        Quantity{"sphere_inside_3000ly_5_levels", true, 3000, 5, 1.05},
        // Near the surface the dropped partial ring (0.75, 0.5, then no ring)
        // makes the first levels swing: erratic, then an order.
        Quantity{"sphere_near_surface_7000ly_3_levels", true, 7000, 3, 20},
        Quantity{"sphere_near_surface_7000ly_5_levels", true, 7000, 5, 1.5},
        Quantity{"sphere_outside_25000ly_3_levels", true, 25000, 3, 1.5},
        Quantity{"disk_inner_5000ly_4_levels", false, 5000, 4, 1.05},
        Quantity{"disk_sun_25000ly_3_levels", false, 25000, 3, 2},
        Quantity{"disk_sun_25000ly_4_levels", false, 25000, 4, 1.2},
        // Just inside the rim the changes are far from one order.
        Quantity{"disk_rim_59000ly_4_levels", false, 59000, 4, 2},
        Quantity{"disk_outside_65000ly_3_levels", false, 65000, 3, 1.05}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tirvanox
