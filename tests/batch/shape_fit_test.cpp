// "tirvanox run --data --fit --fit-shape": curves made from the model's own
// runs at a known bulge radius, disk height and disk type (with seeded noise)
// fitted back through the real binary by re-running the model; the values
// and errors in the head, the file being the run at the result, the budget.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "e2e/run_tirvanox.h"

namespace tirvanox::e2e {
namespace {

using json = nlohmann::json;

constexpr double kBulgeScale = 1.3;
constexpr double kDiskScale = 0.8;

// Every other model distance from the second up to 66000 ly, speeds from the
// components of `rows` with the scale factors above, errors `sigma` and, for
// a seed, Gaussian noise of that deviation.
std::string curve_from(const json& rows, double sigma, std::optional<unsigned> seed) {
  std::mt19937_64 random(seed.value_or(0));
  std::normal_distribution<double> noise(0, sigma);
  std::string text = "# name: made\n# units: kpc km/s\n";
  for (std::size_t j = 1; j < 66; j += 2) {
    const double b = rows[j]["bulge_speed_kms"].get<double>();
    const double d = rows[j]["disk_speed_kms"].get<double>();
    const double v = std::sqrt(kBulgeScale * b * std::fabs(b) + kDiskScale * d * std::fabs(d)) +
                     (seed ? noise(random) : 0.0);
    char line[128];
    std::snprintf(line, sizeof line, "%.17g %.17g %g\n", rows[j]["distance_kpc"].get<double>(), v, sigma);
    text += line;
  }
  return text;
}

class ShapeFitRun : public ::testing::Test {
 protected:
  // The model's rows with the given parameters.
  json rows_of(const std::vector<std::string>& sets) {
    std::vector<std::string> args = {"run", "--format", "json", "--output", (run.folder() / "truth.json").string()};
    for (const std::string& set : sets) args.insert(args.end(), {"--set", set});
    EXPECT_EQ(run(args), 0) << run.err;
    return json::parse(read_file(run.folder() / "truth.json"))["rows"];
  }
  // The shape fit of a curve; its export.
  json fit(const std::string& curve, const std::vector<std::string>& more) {
    const std::string data = run.script("curve.csv", curve).string();
    const fs::path out = run.folder() / "fit.json";
    std::vector<std::string> args = {"run", "--data", data, "--fit", "--output", out.string()};
    args.insert(args.end(), more.begin(), more.end());
    EXPECT_EQ(run(args), 0) << run.err;
    return json::parse(read_file(out));
  }
  ProgramRun run;
};

// From the default start (7500 and 2000 ly) to a curve of a bulge of 9000 ly
// and a disk 3000 ly high: without noise both come back to a part in a
// thousand; with noise of 0.5 km/s within twice their errors for most seeds
// (of 20 seeds tried, 19 and 20 of 20; the pulls' RMS 0.93 and 0.75).
TEST_F(ShapeFitRun, BulgeRadiusAndDiskHeightComeBackWithinTheirErrors) {
  const json truth = rows_of({"bulge_radius_ly=9000", "disk_thickness_ly=3000"});
  const json exact = fit(curve_from(truth, 0.5, std::nullopt), {"--fit-shape", "bulge_radius,disk_height"});
  const json& shape = exact["shape_fit"];
  EXPECT_NEAR(shape["bulge_radius_ly"].get<double>(), 9000, 9);
  EXPECT_NEAR(shape["disk_thickness_ly"].get<double>(), 3000, 3);
  EXPECT_EQ(shape["bulge_radius_ly_start"], 7500.0);
  EXPECT_EQ(shape["converged"], "yes");
  EXPECT_LE(shape["evaluations"].get<int>(), 100);
  EXPECT_EQ(shape["budget"], 100);
  EXPECT_EQ(shape["free_parameters"], 4);
  EXPECT_LT(shape["chi2"].get<double>(), 0.01);
  // The file is the run at the result: its parameters and its mass-scale fit.
  EXPECT_EQ(exact["parameters"]["bulge_radius_ly"], shape["bulge_radius_ly"]);
  EXPECT_EQ(exact["parameters"]["disk_thickness_ly"], shape["disk_thickness_ly"]);
  EXPECT_NEAR(exact["fit"]["bulge_scale"].get<double>(), kBulgeScale, 1e-3);
  EXPECT_NEAR(exact["fit"]["disk_scale"].get<double>(), kDiskScale, 1e-3);
  EXPECT_EQ(exact["fit"]["chi2"], shape["chi2"]);
  EXPECT_NE(run.err.find("tirvanox: shape fit: bulge_radius_ly "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" of 100 runs, converged\n"), std::string::npos) << run.err;

  int within = 0;
  const unsigned seeds[] = {1, 2, 3, 4, 5};
  for (unsigned seed : seeds) {
    const json noisy = fit(curve_from(truth, 0.5, seed), {"--fit-shape", "disk_height,bulge_radius"});
    const json& s = noisy["shape_fit"];
    SCOPED_TRACE(s.dump());
    EXPECT_EQ(s["parameters"], "disk_thickness_ly,bulge_radius_ly");
    const double bulge_error = s["bulge_radius_ly_error"].get<double>();
    const double disk_error = s["disk_thickness_ly_error"].get<double>();
    // Errors that say something: a few per cent of the value at most.
    EXPECT_GT(bulge_error, 0);
    EXPECT_LT(bulge_error, 0.01 * 9000);
    EXPECT_GT(disk_error, 0);
    EXPECT_LT(disk_error, 0.2 * 3000);
    const double bulge_pull = (s["bulge_radius_ly"].get<double>() - 9000) / bulge_error;
    const double disk_pull = (s["disk_thickness_ly"].get<double>() - 3000) / disk_error;
    EXPECT_LT(std::fabs(bulge_pull), 3);
    EXPECT_LT(std::fabs(disk_pull), 3);
    within += std::fabs(bulge_pull) < 2 && std::fabs(disk_pull) < 2;
    EXPECT_NEAR(s["reduced_chi2"].get<double>(), 1, 0.6);
  }
  EXPECT_GE(within, 4);
}

// The disk type, a whole number, is chosen among all five by chi^2.
TEST_F(ShapeFitRun, DiskTypeIsChosenByChi2) {
  const json truth = rows_of({"disk_type=3"});
  const json result = fit(curve_from(truth, 1, std::nullopt), {"--fit-shape", "disk_type"});
  const json& shape = result["shape_fit"];
  EXPECT_EQ(shape["disk_type"], 3.0);
  EXPECT_EQ(result["parameters"]["disk_type"], 3.0);
  EXPECT_EQ(shape["evaluations"], 5);
  EXPECT_LT(shape["chi2_disk_type_3"].get<double>(), 1e-3);
  for (const char* other : {"chi2_disk_type_1", "chi2_disk_type_2", "chi2_disk_type_4"}) {
    EXPECT_GT(shape[other].get<double>(), 1) << other;
  }
  // Type 5 ends the model's run on these parameters (a disk ring without
  // thickness): no candidate, said so, and the rest go on.
  EXPECT_EQ(shape["chi2_disk_type_5"].get<std::string>().rfind("none: the run at disk_type 5 failed: a ring", 0), 0u);
  EXPECT_EQ(shape["failed_runs"], 1);
}

// A budget too small to converge: the best shape found within it, said so in
// the head and on standard error; never more runs than the budget.
TEST_F(ShapeFitRun, ASpentBudgetSaysSo) {
  const json truth = rows_of({"bulge_radius_ly=9000", "disk_thickness_ly=3000"});
  const json result =
      fit(curve_from(truth, 0.5, 7u), {"--fit-shape", "bulge_radius,disk_height", "--fit-budget", "12"});
  const json& shape = result["shape_fit"];
  EXPECT_EQ(shape["budget"], 12);
  EXPECT_LE(shape["evaluations"].get<int>(), 12);
  EXPECT_EQ(shape["converged"], "no: the budget of runs was spent first");
  EXPECT_NE(run.err.find("of 12 runs, budget spent before convergence"), std::string::npos) << run.err;
  // Better than the start all the same.
  const json start = fit(curve_from(truth, 0.5, 7u), {});
  EXPECT_LT(shape["chi2"].get<double>(), start["fit"]["chi2"].get<double>());
}

}  // namespace
}  // namespace tirvanox::e2e
