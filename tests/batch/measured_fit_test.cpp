// "tirvanox run --data": curves made from the model's own export with known
// scale factors, gas and a halo, fitted back through the real binary; the
// export's head, columns and points table; refused inputs with nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/run_tirvanox.h"
#include "fit/halo.h"
#include "fit/synthetic_curve.h"

namespace tirvanox::e2e {
namespace {

using json = nlohmann::json;

// Text that is not valid JSON makes parse throw, which fails the test that asked for it.
json read_json(const fs::path& path) { return json::parse(read_file(path)); }

// The scale factors and halo a curve is made from, as the fit tests make theirs.
using tirvanox::testing::Truth;

// Every third model distance from the third, as a database-layout file: Vobs
// exact from the truth, errV 1 km/s, Vgas alternately -10 and +20 km/s.
std::string rotmod_from(const json& rows, const Truth& truth) {
  std::string text = "# Distance = 9.4 Mpc\n# Rad\tVobs\terrV\tVgas\tVdisk\tVbul\tSBdisk\tSBbul\n"
                     "# kpc\tkm/s\tkm/s\tkm/s\tkm/s\tkm/s\tL/pc^2\tL/pc^2\n";
  // Takes rows 2, 5, 8 and so on up to 59, which makes 20 points; the tests rely on that count.
  for (std::size_t j = 2; j < 60; j += 3) {
    const double r = rows[j]["distance_kpc"].get<double>();
    const double b = rows[j]["bulge_speed_kms"].get<double>();
    const double d = rows[j]["disk_speed_kms"].get<double>();
    // Row 2 gives 2 / 3 = 0, even, so the first point has +20; row 5 gives 1, odd, so the second
    // has -10.
    const double gas = (j / 3) % 2 ? -10.0 : 20.0;
    // Speeds add as squares, and the gas keeps its sign: -10 km/s takes 100 away, +20 adds 400.
    // The scale factors multiply the squares, not the speeds.
    const double v2 = gas * std::fabs(gas) + truth.bulge_scale * b * b + truth.disk_scale * d * d +
                      halo_v2(truth.halo, truth.rho0, truth.r0, r);
    char line[256];
    // 17 significant digits bring radius, speed and gas back as the same doubles. The file's order
    // is disk before bulge, the reverse of the order they are read in above.
    std::snprintf(line, sizeof line, "%.17g\t%.17g\t1.0\t%.17g\t%.6f\t%.6f\t0\t0\n", r, std::sqrt(v2), gas, d, b);
    text += line;
  }
  return text;
}

class MeasuredFitRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A plain run without data is the source of the made curves and the yardstick for the columns
    // and the graph of a fitted run. If it fails, the assertion keeps the test body from running.
    ASSERT_EQ(run({"run", "--format", "json", "--output", (run.folder() / "base.json").string(), "--png",
                   (run.folder() / "base.png").string()}),
              0)
        << run.err;
    base = read_json(run.folder() / "base.json");
  }
  // Each call replaces err, so a message has to be checked before the next run.
  ProgramRun run;
  json base;
};

TEST_F(MeasuredFitRun, ScaleFactorsAndGasComeBackFromACurveMadeFromTheModel) {
  Truth truth;
  truth.bulge_scale = 0.6;
  truth.disk_scale = 1.4;
  // The part before _rotmod becomes the curve's name, checked below as made.
  const std::string data = run.script("made_rotmod.dat", rotmod_from(base["rows"], truth)).string();
  const fs::path out = run.folder() / "fit.json";
  ASSERT_EQ(run({"run", "--data", data, "--fit", "--output", out.string(), "--png", (run.folder() / "fit.png").string()}),
            0)
      << run.err;
  const json fit = read_json(out);
  EXPECT_NEAR(fit["fit"]["bulge_scale"].get<double>(), 0.6, 1e-3);
  EXPECT_NEAR(fit["fit"]["disk_scale"].get<double>(), 1.4, 1e-3);
  EXPECT_EQ(fit["fit"]["bulge_scale_fitted"], "yes");
  EXPECT_NE(fit["fit"]["gas"].get<std::string>().find("Vgas*|Vgas|"), std::string::npos);
  EXPECT_EQ(fit["fit"]["halo"], "none");
  // The two scale factors are fitted; the gas is added as measured and has no factor of its own.
  EXPECT_EQ(fit["fit"]["free_parameters"], 2);
  EXPECT_LT(fit["fit"]["chi2"].get<double>(), 0.1);
  EXPECT_EQ(fit["measured"]["name"], "made");
  EXPECT_EQ(fit["measured"]["layout"], "rotmod");
  EXPECT_EQ(fit["measured"]["distance_mpc"], 9.4);
  EXPECT_EQ(fit["measured"]["points"], 20);
  // The model as computed misses by far: scale factors 1 and no gas.
  EXPECT_GT(fit["model_fit"]["chi2"].get<double>(), 100.0);

  // The run's own columns are the plain run's, the fit's follow them.
  ASSERT_EQ(fit["rows"].size(), base["rows"].size());
  for (std::size_t j = 0; j < base["rows"].size(); ++j) {
    // A fit must not disturb the model's own columns, so each of them has to equal the plain run's
    // value exactly.
    for (const auto& [name, value] : base["rows"][j].items()) EXPECT_EQ(fit["rows"][j][name], value) << name;
    const double b = base["rows"][j]["bulge_speed_kms"].get<double>();
    // The scale works on the squared speed, so the speed itself changes by its root: with 0.6, 100
    // km/s becomes about 77.46. The small absolute part of the tolerance lets a speed of 0 pass.
    EXPECT_NEAR(fit["rows"][j]["fit_bulge_speed_kms"].get<double>(), b * std::sqrt(0.6), 1e-3 * std::fabs(b) + 1e-9);
    EXPECT_EQ(fit["rows"][j]["fit_halo_speed_kms"], 0.0);
  }
  const json& points = fit["measured_points"]["rows"];
  ASSERT_EQ(points.size(), 20u);
  for (const json& p : points) {
    EXPECT_NEAR(p["fit_residual_kms"].get<double>(), 0, 0.05) << p.dump();
    // Fixes the sign of the residual: measured minus model, so a positive one means the model is
    // too slow.
    EXPECT_NEAR(p["speed_kms"].get<double>() - p["model_speed_kms"].get<double>(), p["model_residual_kms"].get<double>(), 1e-9);
  }
  EXPECT_EQ(points[0]["gas_speed_kms"], 20.0);
  EXPECT_EQ(points[1]["gas_speed_kms"], -10.0);

  EXPECT_NE(run.err.find("tirvanox: measured made: 20 points; model chi^2"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("tirvanox: fit (gas added): bulge scale 0.6"), std::string::npos) << run.err;
  // Compared inside EXPECT_FALSE so that a failure does not print the bytes of two images.
  EXPECT_FALSE(read_file(run.folder() / "fit.png") == read_file(run.folder() / "base.png"));
}

TEST_F(MeasuredFitRun, EachHaloComesBackWithItsFormulaInTheHead) {
  const struct {
    HaloKind kind;
    double rho0, r0;
  } halos[] = {{HaloKind::nfw, 1e7, 15}, {HaloKind::isothermal, 6e7, 4}, {HaloKind::burkert, 3e7, 6}};
  for (const auto& h : halos) {
    Truth truth;
    truth.bulge_scale = 0.8;
    truth.disk_scale = 0.5;
    truth.halo = h.kind;
    truth.rho0 = h.rho0;
    truth.r0 = h.r0;
    const std::string name(halo_name(h.kind));
    const std::string data = run.script(name + "_rotmod.dat", rotmod_from(base["rows"], truth)).string();
    const fs::path out = run.folder() / (name + ".csv");
    // The file is named .csv, yet read_json below needs JSON: the format option has to win over
    // the name's ending.
    ASSERT_EQ(run({"run", "--data", data, "--fit", "--halo", name, "--format", "json", "--output", out.string()}), 0)
        << run.err;
    const json fit = read_json(out);
    EXPECT_EQ(fit["fit"]["halo"], name);
    EXPECT_EQ(fit["fit"]["halo_formula"], std::string(halo_formula(h.kind)) + ", x = r / r0");
    EXPECT_EQ(fit["fit"]["converged"], "yes") << name;
    // Compared as a ratio, because the densities are in the ten millions: within 1 % of 1e7 means
    // within 1e5.
    EXPECT_NEAR(fit["fit"]["halo_rho0_msun_kpc3"].get<double>() / h.rho0, 1, 0.01) << name;
    EXPECT_NEAR(fit["fit"]["halo_r0_kpc"].get<double>() / h.r0, 1, 0.01) << name;
    EXPECT_NEAR(fit["fit"]["bulge_scale"].get<double>(), 0.8, 0.01) << name;
    EXPECT_NEAR(fit["fit"]["disk_scale"].get<double>(), 0.5, 0.01) << name;
    // The halo's density and radius join the two scale factors.
    EXPECT_EQ(fit["fit"]["free_parameters"], 4);
    EXPECT_NE(run.err.find(name + " rho0 "), std::string::npos) << run.err;
  }
}

// A curve measured to a thousandth of a km/s, 1 % above the model, fitted with
// a halo: the fit's own arithmetic overflows on the way (errors near zero
// weigh a million-fold), which must not become a run-time error of the graph
// drawn after it.
TEST_F(MeasuredFitRun, AFitThatOverflowsInsideLeavesTheGraphAlone) {
  std::string text = "# name: tight\n# units: kpc km/s\n";
  // Rows 2, 7, 12 and so on up to 67 give 14 points.
  for (std::size_t j = 2; j < 70; j += 5) {
    char line[128];
    // An error of 0.001 gives each point a weight of 1 / 0.001^2, a million. At a model speed of
    // 200 km/s the 1 % is 2 km/s, 2000 times the error, and adds 4 million to chi^2.
    std::snprintf(line, sizeof line, "%.17g %.17g 0.001\n", base["rows"][j]["distance_kpc"].get<double>(),
                  base["rows"][j]["model_speed_kms"].get<double>() * 1.01);
    text += line;
  }
  const std::string data = run.script("tight.txt", text).string();
  for (const char* halo : {"nfw", "isothermal", "burkert"}) {
    // The graph gets a name for each halo, so the check for its existence cannot be met by an
    // earlier round's file.
    const fs::path png = run.folder() / (std::string(halo) + ".png");
    EXPECT_EQ(run({"run", "--data", data, "--fit", "--halo", halo, "--output", (run.folder() / "tight.csv").string(),
                   "--png", png.string()}),
              0)
        << halo << ": " << run.err;
    EXPECT_TRUE(fs::exists(png)) << halo;
  }
}

TEST_F(MeasuredFitRun, RefusedInputsWriteNothing) {
  const std::string good = run.script("good.csv", "# units: kpc km/s\n1 100 5\n2 150 5\n3 180 5\n4 190 5\n5 200 5\n").string();
  // Both radii lie beyond the model's last distance, which the message below gives as 21.46 kpc;
  // the model's 70 rows of 1000 light years end there.
  const std::string far = run.script("far.csv", "# units: kpc km/s\n30 100 5\n40 150 5\n").string();
  const std::string bad = run.script("bad.csv", "# units: kpc km/s\n1 100 5\n2 150\n").string();
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--data", good, "--fit", "--halo", "einasto"}, "--halo takes nfw, isothermal or burkert, not 'einasto'"},
      {{"--data", good, "--halo", "nfw"}, "--halo needs --fit"},
      {{"--fit"}, "--fit needs --data FILE"},
      {{"--data", good, "--fit-shape", "bulge_radius"}, "--fit-shape needs --fit"},
      {{"--data", good, "--fit", "--fit-shape", "bulge_radius,disk_mass"},
       "--fit-shape takes bulge_radius, disk_height and disk_type, not 'disk_mass'"},
      {{"--data", good, "--fit", "--fit-shape", "disk_type,disk_type"}, "--fit-shape names disk_type twice"},
      {{"--data", good, "--fit", "--fit-shape", "disk_type", "--fit-budget", "0"},
       "--fit-budget needs a whole number of runs from 1 to 10000"},
      {{"--data", good, "--fit", "--fit-budget", "50"}, "--fit-budget needs --fit-shape"},
      {{"--data", bad}, "bad.csv:3: missing column: 2 of radius, speed, error"},
      {{"--data", far}, "no measured point lies inside the model's last distance (21.46 kpc)"},
      {{"--data", good, "--sweep", "sun_speed_kms=200:250:2", "--output-dir", (run.folder() / "sweep").string()},
       "--data needs a single run, not --sweep or --runs"},
  };
  // Made beforehand, because is_empty throws on a path that does not exist.
  fs::create_directories(run.folder() / "sweep");
  const fs::path out = run.folder() / "refused.csv";
  for (const auto& c : cases) {
    std::vector<std::string> args{"run"};
    // A case with its own output folder gets no output file; the others do, so that there is a
    // file whose absence can be checked.
    if (std::find(c.args.begin(), c.args.end(), "--output-dir") == c.args.end()) args = {"run", "--output", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(args), 2) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(out)) << c.message;
  }
  // The refused sweep must not have put anything in the folder that was ready for it.
  EXPECT_TRUE(fs::is_empty(run.folder() / "sweep"));
}

}  // namespace
}  // namespace tirvanox::e2e
