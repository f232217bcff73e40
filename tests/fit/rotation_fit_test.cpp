/*
 * Checks the fits of a rotation curve by making curves from known factors and asking for those
 * factors back. Each test takes a Truth, turns it into a MeasuredCurve with synthetic_curve, and
 * brings that into FitData by one of two roads: exact_fit_data has the components exact at each
 * radius, while data_of goes through the interpolated model. Tight tolerances therefore go with
 * the exact road, and statistical or loose ones with the interpolated. Seeds are fixed, so a hit
 * count does not change from run to run.
 */
#include "fit/rotation_fit.h"

#include <cmath>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "synthetic_curve.h"

namespace tirvanox {
namespace {

using testing::synthetic_curve;
using testing::synthetic_model;
using testing::Truth;

// The interpolation is built at the first call and shared by the later ones, which keeps the
// hundreds of seeded fits from rebuilding it. Gas is asked for, but a synthetic curve has the
// plain layout, so none is added.
FitData data_of(const MeasuredCurve& curve) {
  static const ComponentInterpolation model(synthetic_model());
  return make_fit_data(model, curve, true);
}

bool within(const FitParameter& p, double truth, double sigmas) { return std::fabs(p.value - truth) <= sigmas * p.error; }

TEST(RotationFit, StatisticsOfTheModelAsItStands) {
  // Three points 1, -2 and 2 error bars from the model: chi^2 9, no free
  // parameter, so reduced chi^2 3; the rms in km/s of residuals 2, -4, 4.
  Truth truth;
  // Default factors of 1 and no halo are the model itself, so the shifts below are the whole
  // residuals. The radii are 0.5, 5.25 and 10 kpc.
  MeasuredCurve curve = synthetic_curve(truth, 1, 2.0, 3, 10.0, false);
  curve.points[0].speed_kms += 2;
  curve.points[1].speed_kms -= 4;
  curve.points[2].speed_kms += 4;
  const RotationFit fit = model_as_it_stands(testing::exact_fit_data(curve));
  EXPECT_EQ(fit.statistics.points, 3u);
  EXPECT_EQ(fit.statistics.degrees_of_freedom, 3);
  EXPECT_NEAR(fit.statistics.chi2, 9, 1e-9);
  EXPECT_NEAR(fit.statistics.reduced_chi2, 3, 1e-9);
  EXPECT_NEAR(fit.statistics.rms_kms, std::sqrt(12.0), 1e-9);
  // Through the interpolated model the residuals move by at most 0.3 km/s
  // (at 0.5 kpc, the bulge's bend between the first model distances).
  EXPECT_NEAR(model_as_it_stands(data_of(curve)).statistics.rms_kms, std::sqrt(12.0), 0.3);
}

TEST(RotationFit, PointsBeyondTheModelAreLeftOutAndGasIsSigned) {
  // The step is 29.5 / 9 = 3.28 kpc: the seventh point, at 20.2 kpc, is the last inside the model.
  MeasuredCurve curve = synthetic_curve(Truth{}, 1, 3.0, 10, 30.0, false);  // the model ends at 21.5 kpc
  curve.layout = MeasuredLayout::rotmod;
  curve.points[0].gas_kms = -3;
  curve.points[1].gas_kms = 4;
  const ComponentInterpolation model(synthetic_model());
  const FitData with_gas = make_fit_data(model, curve, true);
  EXPECT_EQ(with_gas.points.size() + with_gas.left_out, 10u);
  EXPECT_EQ(with_gas.left_out, 3u);  // 23.2, 26.8 and 30 kpc
  EXPECT_TRUE(with_gas.gas_added);
  // The square keeps the sign of the speed: -3 km/s gives -9, a pull outwards.
  EXPECT_EQ(with_gas.points[0].gas_v2, -9);
  EXPECT_EQ(with_gas.points[1].gas_v2, 16);
  const FitData without = make_fit_data(model, curve, false);
  EXPECT_FALSE(without.gas_added);
  EXPECT_EQ(without.points[0].gas_v2, 0);
  curve.layout = MeasuredLayout::table;  // a plain table has no gas to add
  EXPECT_FALSE(make_fit_data(model, curve, true).gas_added);
}

TEST(RotationFit, MassScalesAreExactWithoutNoise) {
  Truth truth;
  truth.bulge_scale = 0.6;
  truth.disk_scale = 1.7;
  const RotationFit fit = fit_mass_scales(testing::exact_fit_data(synthetic_curve(truth, 1, 1e-3, 30, 20.0, false)));
  // Off by the errV^2 taken from each Vobs^2 only.
  EXPECT_NEAR(fit.bulge_scale.value, 0.6, 1e-6);
  EXPECT_NEAR(fit.disk_scale.value, 1.7, 1e-6);
  EXPECT_TRUE(fit.bulge_scale.fitted && fit.disk_scale.fitted);
  EXPECT_EQ(fit.statistics.free_parameters, 2);
  EXPECT_EQ(fit.statistics.degrees_of_freedom, 28);
}

TEST(RotationFit, AFactorThatWouldBeNegativeIsHeldAtZero) {
  // Only the disk, and points below it at small radii where the bulge
  // dominates: the free minimum wants a negative bulge.
  Truth truth;
  truth.bulge_scale = 0;
  MeasuredCurve curve = synthetic_curve(truth, 7, 2.0, 30, 20.0, false);
  // Five points from 0.5 to 3.2 kpc drop to 0.64 of their v^2. The factor held at zero then no
  // longer counts as a free parameter.
  for (int i = 0; i < 5; ++i) curve.points[static_cast<std::size_t>(i)].speed_kms *= 0.8;
  const RotationFit fit = fit_mass_scales(data_of(curve));
  EXPECT_EQ(fit.bulge_scale.value, 0);
  EXPECT_FALSE(fit.bulge_scale.fitted);
  EXPECT_TRUE(fit.disk_scale.fitted);
  EXPECT_GT(fit.disk_scale.error, 0);
  EXPECT_EQ(fit.statistics.free_parameters, 1);
}

TEST(RotationFit, RefusesTooFewPoints) {
  // Both calls get as many points as parameters, two for two and four for four, which would leave
  // no degree of freedom.
  const FitData data = data_of(synthetic_curve(Truth{}, 1, 3.0, 4));
  EXPECT_THROW(fit_mass_scales(FitData{{data.points[0], data.points[1]}, 0, false}), FitError);
  EXPECT_THROW(fit_halo(data, HaloKind::nfw), FitError);
}

// Over 100 seeds, each fit's values against the truth: within two reported
// standard deviations 95% of the time if the errors are right; a rate below
// 85% fails.
constexpr int kSeeds = 100;
// At a 95% rate 100 seeds give 95 hits with a spread of sqrt(100 * 0.95 * 0.05) = 2.2, so 85 lies
// over four spreads below.
constexpr int kRequired = 85;

TEST(RotationFit, MassScalesRecoveredWithinTheirErrors) {
  Truth truth;
  truth.bulge_scale = 0.8;
  truth.disk_scale = 1.3;
  int bulge_hits = 0;
  int disk_hits = 0;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    const RotationFit fit = fit_mass_scales(data_of(synthetic_curve(truth, static_cast<std::uint64_t>(seed), 5.0)));
    bulge_hits += within(fit.bulge_scale, truth.bulge_scale, 2);
    disk_hits += within(fit.disk_scale, truth.disk_scale, 2);
  }
  std::printf("mass scales within 2 sigma: bulge %d/%d, disk %d/%d\n", bulge_hits, kSeeds, disk_hits, kSeeds);
  EXPECT_GE(bulge_hits, kRequired);
  EXPECT_GE(disk_hits, kRequired);
}

struct HaloTruth {
  HaloKind kind;
  double rho0;
  double r0;
};

class HaloRecovery : public ::testing::TestWithParam<HaloTruth> {};

TEST_P(HaloRecovery, ExactWithoutNoiseAndWithinErrorsWithNoise) {
  const HaloTruth h = GetParam();
  Truth truth;
  truth.bulge_scale = 0.7;
  truth.disk_scale = 0.9;
  truth.halo = h.kind;
  truth.rho0 = h.rho0;
  truth.r0 = h.r0;

  // The last radius, 21 kpc, is inside the model's 21.5, so the noisy fits below keep all 40
  // points too.
  const RotationFit exact = fit_halo(testing::exact_fit_data(synthetic_curve(truth, 1, 1.0, 40, 21.0, false)), h.kind);
  EXPECT_TRUE(exact.converged);
  EXPECT_NEAR(exact.halo_rho0.value / h.rho0, 1, 1e-6);
  EXPECT_NEAR(exact.halo_r0.value / h.r0, 1, 1e-6);
  EXPECT_NEAR(exact.bulge_scale.value, truth.bulge_scale, 1e-6);
  EXPECT_NEAR(exact.disk_scale.value, truth.disk_scale, 1e-6);
  EXPECT_LT(exact.statistics.chi2, 1e-10);

  // In the order bulge, disk, rho0, r0. A miss is allowed in up to 15 seeds, a failure to converge
  // in none.
  int hits[4] = {0, 0, 0, 0};
  int converged = 0;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    const RotationFit fit = fit_halo(data_of(synthetic_curve(truth, static_cast<std::uint64_t>(seed), 3.0, 40, 21.0)), h.kind);
    converged += fit.converged;
    hits[0] += within(fit.bulge_scale, truth.bulge_scale, 2);
    hits[1] += within(fit.disk_scale, truth.disk_scale, 2);
    hits[2] += within(fit.halo_rho0, h.rho0, 2);
    hits[3] += within(fit.halo_r0, h.r0, 2);
  }
  std::printf("%s within 2 sigma of %d seeds: bulge %d, disk %d, rho0 %d, r0 %d; converged %d\n",
              std::string(halo_name(h.kind)).c_str(), kSeeds, hits[0], hits[1], hits[2], hits[3], converged);
  EXPECT_EQ(converged, kSeeds);
  for (int hit : hits) EXPECT_GE(hit, kRequired);
}

// The kind's name becomes the test's name, which must be unique in the suite: a second case of one
// kind needs a different naming.
INSTANTIATE_TEST_SUITE_P(Kinds, HaloRecovery,
                         ::testing::Values(HaloTruth{HaloKind::nfw, 8e6, 12}, HaloTruth{HaloKind::isothermal, 5e7, 3},
                                           HaloTruth{HaloKind::burkert, 4e7, 5}),
                         [](const auto& info) { return std::string(halo_name(info.param.kind)); });

}  // namespace
}  // namespace tirvanox
