// Grid quantities whose continuum value is known, run through the refinement
// of the report: the extrapolated value must hold the exact value within its
// own bar, and the chosen grid's bar must neither miss its true error nor
// inflate it by more than a small factor; neither bar may inflate past the
// margin measured for its case. bench/convergence_bar_survey runs the same
// rule over every table distance.
#include <gsl/gsl_errno.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "convergence/disk_quadrature.h"
#include "convergence/richardson.h"
#include "convergence/uniform_grid.h"

namespace tirvanox {
namespace {

using test_support::UniformGrid;

// The default grid's layout: 43.75 bulge rings over 7500 ly (the partial ring
// dropped), 350 disk rings over 60000 ly, 3 layers, 10 degrees; lengths in ly.
const UniformGrid kSphere{43.75, 3, 10, 7500, 0};
const UniformGrid kDisk{350, 3, 10, 60000, 1000};
const UniformGrid kModelDisk{350, 3, 10, 60000, 0, true};

double disk_pull(const UniformGrid& disk, double distance) {
  const test_support::DiskQuadrature q = test_support::disk_continuum_pull(disk, distance);
  // The rounding flag comes when the requested 1e-10 is out of reach; the
  // error estimate is what counts.
  EXPECT_TRUE(q.status == GSL_SUCCESS || q.status == GSL_EROUND) << gsl_strerror(q.status);
  EXPECT_LT(q.error, 1e-8 * std::fabs(q.pull));
  return q.pull;
}

enum class Body { sphere, uniform_disk, model_disk };

struct Quantity {
  std::string name;
  Body body;
  double distance_ly;
  int levels;
  // Largest ratio of the chosen grid's bar to its true error that still
  // counts as honest: near 1 where the order is observed; an erratic
  // sequence is only required not to miss.
  double largest_inflation;
  ConvergenceKind kind;
  // Largest ratio of the extrapolated value's bar to its true error: near 1
  // where the order has settled, otherwise the conservative rule's margin as
  // measured (no larger, so that a rule that inflates the bars further fails).
  double largest_extrapolated_inflation;
};

class ContinuumTest : public ::testing::TestWithParam<Quantity> {};

TEST_P(ContinuumTest, BarsHoldTheExactValueAndAreNotInflated) {
  const Quantity& q = GetParam();
  const bool sphere = q.body == Body::sphere;
  const UniformGrid& base = sphere ? kSphere : q.body == Body::uniform_disk ? kDisk : kModelDisk;
  std::vector<double> values;
  for (int level = 0; level < q.levels; ++level) {
    values.push_back(static_cast<double>(test_support::grid_pull(test_support::refined(base, level), sphere, q.distance_ly)));
  }
  const double exact = sphere ? test_support::sphere_pull(base.outer_radius, q.distance_ly) : disk_pull(base, q.distance_ly);
  const Extrapolation e = extrapolate(values);
  EXPECT_EQ(e.kind, q.kind) << convergence_kind_name(e.kind);
  const double true_error = std::fabs(e.extrapolated - exact);
  const double chosen_true_error = std::fabs(values[0] - exact);
  SCOPED_TRACE(std::string(convergence_kind_name(e.kind)) + ", order " + std::to_string(e.order));
  EXPECT_LE(true_error, e.extrapolated_error);
  EXPECT_GE(e.chosen_error, chosen_true_error);
  EXPECT_LE(e.chosen_error, q.largest_inflation * chosen_true_error) << "ratio " << e.chosen_error / chosen_true_error;
  // A confirmed order makes the extrapolation worth having: nearer the exact
  // value than the finest grid. (Unconfirmed, it can overshoot; its bar says so.)
  if (e.kind == ConvergenceKind::observed) {
    EXPECT_LT(true_error, std::fabs(values.back() - exact));
  }
  EXPECT_LE(e.extrapolated_error, q.largest_extrapolated_inflation * true_error)
      << "ratio " << e.extrapolated_error / true_error;
}

INSTANTIATE_TEST_SUITE_P(
    Refinement, ContinuumTest,
    ::testing::Values(
        // Inside the sphere the star sits among the cells: orders 1.91, 1.68,
        // 1.97, 1.97 on the triples of six levels. The middle one's dip keeps
        // the order unconfirmed (not all three of the last within 0.2), and
        // the bar conservative, even where the last two agree closely.
        Quantity{"sphere_inside_3000ly_3_levels", Body::sphere, 3000, 3, 1.8, ConvergenceKind::unconfirmed, 70},
        Quantity{"sphere_inside_3000ly_5_levels", Body::sphere, 3000, 5, 1.05, ConvergenceKind::unconfirmed, 1100},
        Quantity{"sphere_inside_3000ly_6_levels", Body::sphere, 3000, 6, 1.05, ConvergenceKind::unconfirmed, 600},
        // Near the surface the dropped partial ring (0.75, 0.5, then no ring)
        // makes the first levels swing: erratic, then an order.
        Quantity{"sphere_near_surface_7000ly_3_levels", Body::sphere, 7000, 3, 20, ConvergenceKind::erratic, 30},
        Quantity{"sphere_near_surface_7000ly_5_levels", Body::sphere, 7000, 5, 1.5, ConvergenceKind::unconfirmed, 50},
        Quantity{"sphere_outside_25000ly_3_levels", Body::sphere, 25000, 3, 1.8, ConvergenceKind::unconfirmed, 9},
        Quantity{"disk_inner_5000ly_4_levels", Body::uniform_disk, 5000, 4, 1.2, ConvergenceKind::unconfirmed, 2.2e4},
        Quantity{"disk_inner_5000ly_5_levels", Body::uniform_disk, 5000, 5, 1.05, ConvergenceKind::observed, 2.5},
        Quantity{"disk_sun_25000ly_3_levels", Body::uniform_disk, 25000, 3, 2, ConvergenceKind::unconfirmed, 9},
        Quantity{"disk_sun_25000ly_4_levels", Body::uniform_disk, 25000, 4, 1.3, ConvergenceKind::unconfirmed, 30},
        // Just inside the rim the changes are far from one order.
        Quantity{"disk_rim_59000ly_4_levels", Body::uniform_disk, 59000, 4, 2, ConvergenceKind::unconfirmed, 25},
        Quantity{"disk_outside_65000ly_3_levels", Body::uniform_disk, 65000, 3, 2, ConvergenceKind::unconfirmed, 500},
        // The model's own disk. At 39000 ly the error changes sign between the
        // first two levels, so three levels look like fast convergence
        // (order 4.8); at 57000 ly two error terms mimic one order 1.6 on four
        // levels (both orders within 0.07), which a fifth level shows to be
        // 2.2. Either way the extrapolation is worse than it looks, and its
        // bar must still hold it.
        Quantity{"model_disk_39000ly_3_levels", Body::model_disk, 39000, 3, 3, ConvergenceKind::unconfirmed, 2.5},
        Quantity{"model_disk_57000ly_4_levels", Body::model_disk, 57000, 4, 1.3, ConvergenceKind::unconfirmed, 10},
        // At the disk's edge the grid misses the near field of the edge (the
        // angle step is far longer than the disk is thick there): the default
        // grid is 27 % low, and refining gains a nearly constant 6 % a level
        // (order 0.2) until the angle step resolves the thickness.
        Quantity{"model_disk_edge_60000ly_3_levels", Body::model_disk, 60000, 3, 3.5, ConvergenceKind::erratic, 7},
        Quantity{"model_disk_edge_60000ly_4_levels", Body::model_disk, 60000, 4, 3.5, ConvergenceKind::erratic, 9}),
    [](const auto& info) { return info.param.name; });

// The bars checked against the angle-shaped fit (the grid refined in the
// angle step alone up to one halving past the finest level): they hold the
// exact value and stay within the margin measured for the case.
struct CheckedCase {
  std::string name;
  Body body;
  double distance_ly;
  int levels;
  double largest_inflation;         // checked bar on the extrapolated value / its true error
  double largest_chosen_inflation;  // checked bar on the chosen grid's value / its true error
};

class CheckedBarTest : public ::testing::TestWithParam<CheckedCase> {};

TEST_P(CheckedBarTest, HoldsTheExactValueWithinTheMarginMeasured) {
  const CheckedCase& q = GetParam();
  const bool sphere = q.body == Body::sphere;
  const UniformGrid& base = sphere ? kSphere : q.body == Body::uniform_disk ? kDisk : kModelDisk;
  std::vector<double> values, angle_alone;
  for (int level = 0; level < q.levels; ++level) {
    values.push_back(static_cast<double>(test_support::grid_pull(test_support::refined(base, level), sphere, q.distance_ly)));
  }
  for (int level = 0; level <= q.levels + 1; ++level) {
    angle_alone.push_back(
        static_cast<double>(test_support::grid_pull(test_support::refined(base, level, true), sphere, q.distance_ly)));
  }
  const double exact = sphere ? test_support::sphere_pull(base.outer_radius, q.distance_ly) : disk_pull(base, q.distance_ly);
  const Extrapolation e = extrapolate(values);
  const AngleShapedFit fit = angle_shaped_fit(values, angle_alone);
  ASSERT_TRUE(fit.defined);
  const CheckedBar bar = checked_bar(e, values[0], fit);
  const double true_error = std::fabs(e.extrapolated - exact);
  const double chosen_true_error = std::fabs(values[0] - exact);
  SCOPED_TRACE(std::string("basis ") + checked_basis_name(bar));
  EXPECT_GE(bar.extrapolated_error, true_error);
  EXPECT_LE(bar.extrapolated_error, e.extrapolated_error);
  EXPECT_LE(bar.extrapolated_error, q.largest_inflation * true_error) << "ratio " << bar.extrapolated_error / true_error;
  EXPECT_GE(bar.chosen_error, chosen_true_error);
  EXPECT_LE(bar.chosen_error, q.largest_chosen_inflation * chosen_true_error)
      << "ratio " << bar.chosen_error / chosen_true_error;
}

INSTANTIATE_TEST_SUITE_P(
    Refinement, CheckedBarTest,
    ::testing::Values(
        // Where the angle step's error rules (the disks' middle and edge) the
        // checked bar is near the true error; just inside the bulge and on the
        // sphere, where the Richardson value is far better than the fit, it
        // is not (the sphere keeps its own bar).
        CheckedCase{"disk_sun_25000ly_3_levels", Body::uniform_disk, 25000, 3, 1.8, 1.5},
        CheckedCase{"disk_sun_25000ly_4_levels", Body::uniform_disk, 25000, 4, 11, 1.3},
        CheckedCase{"model_disk_inner_8000ly_3_levels", Body::model_disk, 8000, 3, 26, 1.3},
        CheckedCase{"model_disk_39000ly_3_levels", Body::model_disk, 39000, 3, 1.9, 3.1},
        CheckedCase{"model_disk_57000ly_4_levels", Body::model_disk, 57000, 4, 1.3, 1.25},
        CheckedCase{"model_disk_edge_60000ly_3_levels", Body::model_disk, 60000, 3, 1.5, 1.35},
        CheckedCase{"model_disk_edge_60000ly_4_levels", Body::model_disk, 60000, 4, 1.65, 1.35},
        CheckedCase{"sphere_inside_3000ly_3_levels", Body::sphere, 3000, 3, 61, 1.8}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tirvanox
