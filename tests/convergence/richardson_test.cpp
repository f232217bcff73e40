#include "convergence/richardson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <vector>

namespace tirvanox {
namespace {

// f(h) = limit + c1 h^p1 + c2 h^p2 on levels h = 1, 1/2, 1/4, ...
std::vector<double> series(int levels, double limit, double c1, double p1, double c2 = 0, double p2 = 0) {
  std::vector<double> values;
  for (int k = 0; k < levels; ++k) {
    const double h = std::ldexp(1.0, -k);
    values.push_back(limit + c1 * std::pow(h, p1) + c2 * std::pow(h, p2));
  }
  return values;
}

struct Case {
  std::string name;
  std::vector<double> values;
  double limit;
  ConvergenceKind kind;
  double order;  // NaN: none expected
};

class SeriesTest : public ::testing::TestWithParam<Case> {};

// Every path of the rule: the kind, the order, and bars that hold the limit.
TEST_P(SeriesTest, KindOrderAndBars) {
  const Case& c = GetParam();
  const Extrapolation e = extrapolate(c.values);
  EXPECT_EQ(e.kind, c.kind) << convergence_kind_name(e.kind);
  if (std::isnan(c.order)) {
    EXPECT_TRUE(std::isnan(e.order)) << e.order;
  } else {
    EXPECT_NEAR(e.order, c.order, 1e-9);
  }
  EXPECT_LE(std::fabs(e.extrapolated - c.limit), e.extrapolated_error);
  EXPECT_LE(std::fabs(c.values[0] - c.limit), e.chosen_error);
}

const double kNone = std::nan("");

INSTANTIATE_TEST_SUITE_P(
    Rule, SeriesTest,
    ::testing::Values(
        Case{"second_order_three_levels", series(3, 2.0, 0.5, 2), 2.0, ConvergenceKind::unconfirmed, 2},
        // Two orders that agree do not settle the order: a third must.
        Case{"first_order_four_levels", series(4, -1.0, 0.25, 1), -1.0, ConvergenceKind::unconfirmed, 1},
        // Orders 1.30, 1.18, 1.10 on five levels: falling towards 1 by more
        // than 0.2 in all, not settled.
        Case{"first_order_five_levels", series(5, -1.0, 0.25, 1, 0.1, 2), -1.0, ConvergenceKind::unconfirmed,
             std::log2((0.03125 + 0.1 * 3.0 / 64) / (0.015625 + 0.1 * 3.0 / 256))},
        // The error changes sign between the first two levels, then barely
        // moves: order 4.7 on three levels, the limit well beyond the last
        // change (a quarter of the coarser change keeps the bar honest).
        Case{"sign_change_looks_fast", {0.0, 8.0, 8.3}, 8.6, ConvergenceKind::unconfirmed, std::log2(8.0 / 0.3)},
        // Changes 1.1875, 0.2421875, 0.0537109375, 0.0125732421875: orders 2.17 and 2.09.
        Case{"two_terms_five_levels", series(5, 10.0, 1.0, 2, 0.5, 3), 10.0, ConvergenceKind::observed,
             std::log2(0.0537109375 / 0.0125732421875)},
        // Measured on the model's own runs (five levels against the
        // continuum of its density): orders that drift while each agrees
        // with the next within 0.5 leave a term of lower order that the last
        // extrapolations do not show. The default disk part at 23000 ly
        // (orders 1.05, 1.52, 1.53: the spread is 0.002 km/s, the true error
        // 0.017) and a disk 1000 ly thick at 58000 ly (1.21, 1.55, 1.55:
        // 0.0005 against 0.10).
        Case{"model_disk_orders_drift",
             {190.36052315942078, 188.72054407822887, 187.93110659200357, 187.65637093082509, 187.56147199905888},
             187.49485339785522, ConvergenceKind::unconfirmed,
             std::log2((187.65637093082509 - 187.93110659200357) / (187.56147199905888 - 187.65637093082509))},
        Case{"thin_disk_orders_drift",
             {278.84800695373207, 286.57836197646913, 289.91954802199518, 291.0646766520847, 291.45698790129427},
             291.56096726598292, ConvergenceKind::unconfirmed,
             std::log2((291.0646766520847 - 289.91954802199518) / (291.45698790129427 - 291.0646766520847))},
        // Six levels of the model with a bulge of 5000 ly at 62000 ly: orders
        // 2.40, 2.51, 2.64, within 0.25 of each other but rising, and the
        // levels overshoot the limit (spread 0.003 km/s, true error 0.013).
        Case{"orders_rise_past_the_limit",
             {345.17422411895586, 356.0950151345848, 360.23464184094905, 361.0195469931183, 361.15774798863862,
              361.17988200225841},
             361.17153643269575, ConvergenceKind::unconfirmed,
             std::log2((361.15774798863862 - 361.0195469931183) / (361.17988200225841 - 361.15774798863862))},
        // The order falls from 3.3 to 2.6 between the triples.
        Case{"orders_disagree", {0.0, 4.0, 7.0, 7.3, 7.35}, 7.36, ConvergenceKind::unconfirmed, std::log2(6.0)},
        Case{"oscillating", {1.0, 3.0, 1.5, 2.4}, 2.0, ConvergenceKind::erratic, kNone},
        Case{"growing_changes", {1.0, 1.1, 1.4}, 1.7, ConvergenceKind::erratic, kNone},
        // So slow that its limit, near 10, lies far beyond the last change.
        Case{"order_below_range", {0.0, 1.0, 1.9}, 10.0, ConvergenceKind::erratic, std::log2(1.0 / 0.9)},
        Case{"two_levels", {5.0, 5.5}, 5.6, ConvergenceKind::two_levels, kNone},
        Case{"constant", {3.0, 3.0, 3.0}, 3.0, ConvergenceKind::converged, kNone}),
    [](const auto& info) { return info.param.name; });

TEST(Extrapolate, PurePowerLawIsRemovedExactly) {
  const std::vector<double> v = series(5, 7.0, -2.0, 1.5);
  const Extrapolation e = extrapolate(v);
  EXPECT_EQ(e.kind, ConvergenceKind::observed);
  EXPECT_STREQ(error_basis_name(e.kind), "spread");
  EXPECT_NEAR(e.extrapolated, 7.0, 1e-13);
  EXPECT_NEAR(e.order, 1.5, 1e-12);
  EXPECT_NEAR(e.previous_order, 1.5, 1e-12);
  // The extrapolations agree to rounding: the bar is the rounding of the
  // values, and still holds the limit.
  EXPECT_LE(std::fabs(e.extrapolated - 7.0), e.extrapolated_error);
  EXPECT_LT(e.extrapolated_error, 1e-13);
  // The chosen grid's bar is its distance from the limit plus that.
  EXPECT_NEAR(e.chosen_error, std::fabs(v[0] - 7.0) + e.extrapolated_error, 1e-12);
}

// A settled order: the bar is 1.25 times the spread of the last two
// extrapolations, where a conservative one would be many times larger.
TEST(Extrapolate, SettledOrderGivesTheSpreadOfTheExtrapolations) {
  const std::vector<double> v = series(5, 10.0, 1.0, 2, 0.5, 3);
  const Extrapolation e = extrapolate(v);
  ASSERT_EQ(e.kind, ConvergenceKind::observed);
  const auto richardson = [&](std::size_t end) {
    const double p = std::log2((v[end - 1] - v[end - 2]) / (v[end] - v[end - 1]));
    return v[end] + (v[end] - v[end - 1]) / (std::exp2(p) - 1);
  };
  EXPECT_NEAR(e.extrapolated_error, 1.25 * std::fabs(richardson(4) - richardson(3)), 1e-12);
  EXPECT_LT(e.extrapolated_error, std::fabs(e.extrapolated - v[4]));
  // Four of those levels leave it unconfirmed, with three times the correction.
  const Extrapolation four = extrapolate(std::span(v).first(4));
  EXPECT_EQ(four.kind, ConvergenceKind::unconfirmed);
  EXPECT_STREQ(error_basis_name(four.kind), "conservative");
  EXPECT_GE(four.extrapolated_error, 3 * std::fabs(four.extrapolated - v[3]));
}

// The single-direction floor raises both bars together, or neither.
TEST(Extrapolate, DirectionFloorRaisesBothBarsOrNeither) {
  const std::vector<double> values{255.559, 255.539, 255.639};
  const Extrapolation e = extrapolate(values);
  ASSERT_EQ(e.kind, ConvergenceKind::erratic);
  struct Case {
    double changes;
    bool raised;
  };
  for (const Case c : {Case{0.752, true}, Case{0.1, false}, Case{e.chosen_error, false}}) {
    const Extrapolation f = with_direction_floor(e, values[0], c.changes);
    EXPECT_EQ(f.direction_floor, c.raised) << c.changes;
    EXPECT_STREQ(error_basis_name(f), c.raised ? "single directions" : "conservative");
    EXPECT_EQ(f.extrapolated, e.extrapolated);
    EXPECT_EQ(f.kind, e.kind);
    EXPECT_EQ(f.chosen_error, c.raised ? c.changes : e.chosen_error);
    // The two bars stay the chosen value's distance from the extrapolation apart.
    EXPECT_NEAR(f.chosen_error - f.extrapolated_error, std::fabs(values[0] - e.extrapolated), 1e-12);
  }
  // One level: no bar to raise.
  const std::vector<double> one{4.0};
  EXPECT_TRUE(std::isnan(with_direction_floor(extrapolate(one), 4.0, 1.0).chosen_error));
}

TEST(Extrapolate, ChangesWithinTheNoiseFloorCountAsConverged) {
  const std::vector<double> values{100.0, 100.4, 100.5, 100.5 + 1e-7};
  const Extrapolation e = extrapolate(values, 1e-6);
  EXPECT_EQ(e.kind, ConvergenceKind::converged);
  EXPECT_EQ(e.extrapolated, values.back());
  EXPECT_EQ(e.extrapolated_error, 1e-6);
  EXPECT_NEAR(e.chosen_error, 0.5 + 1e-7 + 1e-6, 1e-12);
}

// Values whose own rounding grows eight times a level and takes over the
// finest levels (as the bulge's whole-number terms do): a second-order grid
// error, a loss of 0.001 x 8^k from the rounding, bounded by 0.002 x 8^k.
// The third change (-0.17) is within its bounds (1.15): the estimate rests on
// the three levels before it, widened by what their bounds can move it.
TEST(RoundingBound, RestsOnTheLevelsBeforeTheFirstChangeWithinTheBounds) {
  constexpr double limit = 250;
  std::vector<double> values, rounding;
  for (int k = 0; k < 6; ++k) {
    values.push_back(limit - 6 * std::ldexp(1.0, -2 * k) - 0.001 * std::ldexp(1.0, 3 * k));
    rounding.push_back(0.002 * std::ldexp(1.0, 3 * k));
  }
  const Extrapolation plain = extrapolate(values);
  const Extrapolation e = extrapolate(values, 0, rounding);
  const Extrapolation coarse = extrapolate(std::span(values).first(3));
  EXPECT_TRUE(e.rounding_limited);
  EXPECT_EQ(e.levels_used, 3);
  EXPECT_STREQ(error_basis_name(e), "rounding");
  EXPECT_EQ(e.kind, coarse.kind);
  EXPECT_EQ(e.extrapolated, coarse.extrapolated);
  const double shift = rounding[2] + (rounding[2] + rounding[1]) / (std::exp2(coarse.order) - 1);
  EXPECT_NEAR(e.extrapolated_error, coarse.extrapolated_error + shift, 1e-12);
  EXPECT_NEAR(e.chosen_error, coarse.chosen_error + shift, 1e-12);
  EXPECT_LE(std::fabs(e.extrapolated - limit), e.extrapolated_error);
  EXPECT_LE(std::fabs(values[0] - limit), e.chosen_error);
  // All six levels taken, the estimate is the collapsed finest value.
  EXPECT_GT(std::fabs(plain.extrapolated - limit), 30);
  EXPECT_LT(std::fabs(e.extrapolated - limit), 0.2);
}

// Where the first change is already within the bounds, every level is taken
// with nothing confirmed: what would count as converged below the noise
// floor, or as a settled order, is the conservative rule, widened.
TEST(RoundingBound, AFirstChangeWithinTheBoundsConfirmsNothing) {
  const std::vector<double> flat{100.0, 100.0 + 1e-7, 100.0 + 2e-7};
  const std::vector<double> flat_bounds{1e-3, 1e-3, 1e-3};
  const Extrapolation converged = extrapolate(flat, 1e-6);
  ASSERT_EQ(converged.kind, ConvergenceKind::converged);
  const Extrapolation e = extrapolate(flat, 1e-6, flat_bounds);
  EXPECT_EQ(e.kind, ConvergenceKind::erratic);
  EXPECT_EQ(e.levels_used, 3);
  EXPECT_GE(e.extrapolated_error, flat_bounds.back());
  EXPECT_STREQ(error_basis_name(e), "rounding");

  const std::vector<double> settled = series(5, 10.0, 1.0, 2, 0.5, 3);
  ASSERT_EQ(extrapolate(settled).kind, ConvergenceKind::observed);
  const double first_change = settled[1] - settled[0];
  const std::vector<double> bounds{std::fabs(first_change), 0, 0, 0, 0};
  const Extrapolation unsettled = extrapolate(settled, 0, bounds);
  EXPECT_EQ(unsettled.kind, ConvergenceKind::unconfirmed);
  EXPECT_TRUE(unsettled.rounding_limited);
  EXPECT_LE(std::fabs(unsettled.extrapolated - 10.0), unsettled.extrapolated_error);
}

// No bounds, bounds of another size, or bounds below every change: the
// estimate without them, field for field.
TEST(RoundingBound, BoundsBelowEveryChangeChangeNothing) {
  const std::vector<double> v = series(5, 10.0, 1.0, 2, 0.5, 3);
  const Extrapolation plain = extrapolate(v, 1e-9);
  const std::vector<std::vector<double>> cases{{}, {0, 0, 0, 0, 0}, {1, 1, 1}, {1e-4, 1e-4, 1e-3, 1e-3, 1e-3}};
  for (const std::vector<double>& bounds : cases) {
    const Extrapolation e = extrapolate(v, 1e-9, bounds);
    EXPECT_FALSE(e.rounding_limited) << bounds.size();
    EXPECT_EQ(e.kind, plain.kind);
    EXPECT_EQ(e.extrapolated, plain.extrapolated);
    EXPECT_EQ(e.extrapolated_error, plain.extrapolated_error);
    EXPECT_EQ(e.chosen_error, plain.chosen_error);
    EXPECT_STREQ(error_basis_name(e), "spread");
  }
}

TEST(Extrapolate, OneLevelOrNoneGivesNoBar) {
  const std::vector<double> one{4.0};
  const Extrapolation e = extrapolate(one);
  EXPECT_EQ(e.kind, ConvergenceKind::single_level);
  EXPECT_EQ(e.extrapolated, 4.0);
  EXPECT_TRUE(std::isnan(e.chosen_error));
  EXPECT_TRUE(std::isnan(e.extrapolated_error));
  EXPECT_TRUE(std::isnan(extrapolate({}).extrapolated));
}

// Levels made exactly of the fit's form, F + alpha (a_k - a_m) + beta 4^-k,
// with an angle-alone sequence that converges far from one order (as the
// angle step's does): three levels give F back exactly, four by least squares.
TEST(AngleShapedFit, RecoversTheLimitOfItsOwnForm) {
  const std::vector<double> angle{130.0, 106.4, 98.5, 97.0, 96.98, 96.979};
  for (const std::size_t n : {3u, 4u}) {
    std::vector<double> levels;
    for (std::size_t k = 0; k < n; ++k) levels.push_back(200 + 0.9 * (angle[k] - angle[n + 1]) + 3 * std::ldexp(1.0, -2 * int(k)));
    const AngleShapedFit fit = angle_shaped_fit(levels, angle);
    ASSERT_TRUE(fit.defined) << n;
    EXPECT_NEAR(fit.value, 200, 1e-9) << n;
    // Its bar: twice the move a first-order term makes plus twice the last
    // angle-alone change, so no less than the latter.
    EXPECT_GE(fit.error, 2 * std::fabs(angle[n + 1] - angle[n])) << n;
    EXPECT_TRUE(std::isfinite(fit.error)) << n;
  }
}

// Where the angle-alone values do not change (a body the angle step already
// resolves), the angle term is left out instead of fitting the rounding.
TEST(AngleShapedFit, DropsAnAngleTermThatDoesNotChange) {
  // 100 - 3 * 4^-k + 0.01 * 2^-k: not of the fit's form, so an angle column
  // kept for its rounding would absorb the rest and move F.
  std::vector<double> levels;
  double sx = 0, sxx = 0, sy = 0, sxy = 0;
  for (int k = 0; k < 3; ++k) {
    const double x = std::ldexp(1.0, -2 * k);
    levels.push_back(100 - 3 * x + 0.01 * std::ldexp(1.0, -k));
    sx += x, sxx += x * x, sy += levels.back(), sxy += x * levels.back();
  }
  const double least_squares = (sxx * sy - sx * sxy) / (3 * sxx - sx * sx);  // F of F + beta 4^-k
  const std::vector<double> flat(5, 97.0);
  const std::vector<double> rounding{97, 97 + 3e-11, 97, 97 + 2e-11, 97};
  for (const auto* angle : {&flat, &rounding}) {
    const AngleShapedFit fit = angle_shaped_fit(levels, *angle);
    ASSERT_TRUE(fit.defined);
    EXPECT_NEAR(fit.value, least_squares, 1e-9);
  }
}

TEST(AngleShapedFit, UndefinedWithoutEnoughLevelsOrAngleRuns) {
  const std::vector<double> angle{10, 9, 8.5, 8.4, 8.39};
  const std::vector<double> two{10, 9.5};
  const std::vector<double> three{10, 9.5, 9.4};
  const std::vector<double> with_nan{10, std::nan(""), 9.4};
  EXPECT_FALSE(angle_shaped_fit(two, angle).defined);
  EXPECT_FALSE(angle_shaped_fit(three, std::span(angle).first(4)).defined);  // needs a_0 .. a_4
  EXPECT_FALSE(angle_shaped_fit(with_nan, angle).defined);
  const AngleShapedFit fit = angle_shaped_fit(two, angle);
  EXPECT_TRUE(std::isnan(fit.value));
  const CheckedBar bar = checked_bar(extrapolate(three), 10, fit);
  EXPECT_TRUE(std::isnan(bar.extrapolated_error));
  EXPECT_TRUE(std::isnan(bar.chosen_error));
  EXPECT_STREQ(checked_basis_name(bar), "none");
}

// The checked bar is the smaller of the estimate's own bar and its distance
// from the fit plus the fit's bar; the chosen grid's adds its distance.
TEST(CheckedBar, TakesTheSmallerBarAndSaysWhich) {
  Extrapolation e;
  e.extrapolated = 50;
  e.extrapolated_error = 4;
  struct {
    AngleShapedFit fit;
    double bar;
    const char* basis;
  } const cases[] = {
      {{true, 51, 0.5}, 1.5, "angle fit"},
      {{true, 47, 0.5}, 3.5, "angle fit"},
      {{true, 53, 2}, 4, "as extrapolated"},
  };
  for (const auto& c : cases) {
    const CheckedBar bar = checked_bar(e, 40, c.fit);
    EXPECT_DOUBLE_EQ(bar.extrapolated_error, c.bar) << c.fit.value;
    EXPECT_DOUBLE_EQ(bar.chosen_error, 10 + c.bar) << c.fit.value;
    EXPECT_STREQ(checked_basis_name(bar), c.basis) << c.fit.value;
  }
}

}  // namespace
}  // namespace tirvanox
