// A measured curve on the command line: drawn on the graph of a headless run
// with every other screen unchanged, and refused with its file and line; with
// --fit the graph is the batch command's --png graph of the same run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_tirvanox.h"

namespace tirvanox::e2e {
namespace {

constexpr const char* kCurve =
    "# name: NGC 3198\n# units: ly km/s\n"
    "5000 150 10\n10000 200 8\n15000 230 8\n20000 240 6\n25000 250 6\n30000 248 7\n"
    "40000 245 8\n50000 240 10\n60000 238 12\n";

TEST(MeasuredCurveRun, TheGraphShowsThePointsAndNothingElseChanges) {
  // Both runs use the test's one scratch folder: the plain run's snapshots
  // are kept in memory before the second starts.
  std::vector<std::string> plain_pngs;
  std::vector<Snapshot> plain_shots;
  {
    ProgramRun plain;
    ASSERT_EQ(plain({"--headless", "--keys", std::string(TIRVANOX_EXAMPLES) + "/default_cycle.keys", "--snapshots",
                     plain.snapshots().string()}),
              0)
        << plain.err;
    for (int i = 0; i < plain.snapshot_count(); ++i) {
      plain_pngs.push_back(plain.png(i));
      plain_shots.push_back(plain.snapshot(i));
    }
  }
  ProgramRun with_data;
  const std::string data = with_data.script("ngc3198.csv", kCurve).string();
  ASSERT_EQ(with_data({"--headless", "--keys", std::string(TIRVANOX_EXAMPLES) + "/default_cycle.keys", "--snapshots",
                       with_data.snapshots().string(), "--data", data}),
            0)
      << with_data.err;
  EXPECT_EQ(with_data.err, "");
  ASSERT_EQ(with_data.snapshot_count(), static_cast<int>(plain_pngs.size()));
  ASSERT_EQ(with_data.snapshot(3).row(1), plain_shots[3].row(1));  // the graph
  for (int i = 0; i < with_data.snapshot_count(); ++i) {
    if (i == 3) continue;
    EXPECT_TRUE(with_data.png(i) == plain_pngs[static_cast<std::size_t>(i)]) << "snapshot " << i;
    EXPECT_EQ(with_data.snapshot(i).text, plain_shots[static_cast<std::size_t>(i)].text) << "snapshot " << i;
  }
  const Snapshot graph = with_data.snapshot(3);
  EXPECT_EQ(graph.row(7), "                   C = measured: NGC 3198");
  EXPECT_EQ(graph.colours(7).find_first_not_of(".c"), std::string::npos) << graph.colours(7);
  for (int r = 1; r <= 30; ++r) {
    if (r != 7) {
      EXPECT_EQ(graph.row(r), plain_shots[3].row(r)) << "row " << r;
    }
  }
  EXPECT_FALSE(with_data.png(3) == plain_pngs[3]);
}

// A curve of the database layout, with a gas column (negative at the centre).
constexpr const char* kRotmod =
    "# Distance = 13.8 Mpc\n# Rad Vobs errV Vgas Vdisk Vbul SBdisk SBbul\n"
    "1.0 120 12 -5 90 60 0 0\n2.5 170 9 12 120 50 0 0\n4.0 200 8 20 130 40 0 0\n6.0 215 7 25 125 30 0 0\n"
    "8.0 222 7 28 115 25 0 0\n11.0 226 8 30 100 20 0 0\n15.0 224 9 30 85 15 0 0\n19.0 220 11 28 75 12 0 0\n"
    "30.0 210 15 20 50 8 0 0\n";

// A headless run into a folder of its own inside the test's scratch folder:
// its status, standard error and every snapshot's PNG and text.
struct Shots {
  int status = -1;
  std::string err;
  std::vector<std::string> png;
  std::vector<std::string> text;
  // The indices of the snapshots that show the rotation graph.
  std::vector<std::size_t> graphs() const {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i].find("GALAXY ROTATION CURVE") != std::string::npos) found.push_back(i);
    }
    return found;
  }
};

Shots headless_shots(ProgramRun& run, const std::string& name, const std::string& keys,
                     const std::vector<std::string>& extra) {
  const fs::path folder = run.folder() / name;
  fs::create_directories(folder);
  std::vector<std::string> args = {"--headless", "--keys", run.script(name + ".keys", keys).string(), "--snapshots",
                                   folder.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  Shots shots;
  shots.status = run(args);
  shots.err = run.err;
  for (int i = 0;; ++i) {
    char file[16];
    std::snprintf(file, sizeof file, "%03d", i);
    if (!fs::exists(folder / (std::string(file) + ".txt"))) break;
    shots.png.push_back(read_file(folder / (std::string(file) + ".png")));
    shots.text.push_back(read_file(folder / (std::string(file) + ".txt")));
  }
  return shots;
}

// The batch command's single run with --png: the graph's bytes and what it
// said on standard error.
struct BatchGraph {
  std::string png;
  std::string err;
};

BatchGraph batch_graph(ProgramRun& run, const std::string& name, const std::vector<std::string>& extra) {
  const fs::path png = run.folder() / (name + ".png");
  std::vector<std::string> args = {"run", "--png", png.string(), "--output", (run.folder() / (name + ".csv")).string()};
  args.insert(args.end(), extra.begin(), extra.end());
  EXPECT_EQ(run(args), 0) << run.err;
  return {read_file(png), run.err};
}

const std::string kDefaultCycle = "\n\n\n\n\n-1\n";
// The default cycle, then disk type 3 and its cycle.
const std::string kTwoCycles = "\n\n\n\n\n9\n3\n\n\n\n\n\n-1\n";

// With --fit every graph the screen shows is the --png graph of a batch run
// of the same parameters, the fitted total and its legend line included; the
// fits' lines on standard error are the batch runs' lines; no other snapshot
// changes.
TEST(MeasuredCurveRun, FitDrawsTheBatchCommandsGraphOfTheSameRun) {
  ProgramRun run;
  const std::string table = run.script("ngc3198.csv", kCurve).string();
  const std::string rotmod = run.script("galaxy_rotmod.dat", kRotmod).string();
  const Shots plain = headless_shots(run, "plain", kTwoCycles, {});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(plain.graphs().size(), 2u);
  struct Case {
    const char* name;
    std::vector<std::string> fit;
    const char* legend;
  };
  const Case cases[] = {
      {"scales", {"--data", table, "--fit"}, "D = fitted total: scale factors"},
      {"nfw with gas", {"--data", rotmod, "--fit", "--halo", "nfw"},
       "D = fitted total: scale factors and nfw halo, gas added"},
      {"burkert", {"--data", table, "--fit", "--halo", "burkert"}, "D = fitted total: scale factors and burkert halo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BatchGraph first = batch_graph(run, "first", c.fit);
    std::vector<std::string> changed = c.fit;
    changed.insert(changed.end(), {"--set", "disk_type=3"});
    const BatchGraph second = batch_graph(run, "second", changed);
    ASSERT_NE(first.png, second.png);

    const Shots fitted = headless_shots(run, c.name, kTwoCycles, c.fit);
    ASSERT_EQ(fitted.status, 0) << fitted.err;
    ASSERT_EQ(fitted.graphs(), plain.graphs());
    ASSERT_EQ(fitted.png.size(), plain.png.size());
    const std::size_t g1 = fitted.graphs()[0], g2 = fitted.graphs()[1];
    EXPECT_TRUE(fitted.png[g1] == first.png) << "the first graph";
    EXPECT_TRUE(fitted.png[g2] == second.png) << "the graph after the change";
    EXPECT_NE(fitted.text[g1].find(c.legend), std::string::npos) << fitted.text[g1];
    EXPECT_EQ(fitted.err, first.err + second.err);
    EXPECT_NE(first.err.find("tirvanox: fit"), std::string::npos) << first.err;
    for (std::size_t i = 0; i < fitted.png.size(); ++i) {
      if (i == g1 || i == g2) continue;
      EXPECT_TRUE(fitted.png[i] == plain.png[i]) << "snapshot " << i;
      EXPECT_EQ(fitted.text[i], plain.text[i]) << "snapshot " << i;
    }
  }
}

// A graph whose curve is not that of one whole run (a sweep stopped with
// Esc), and a curve with no point inside the model, show the points alone:
// the graph of --data without --fit; standard error says why.
TEST(MeasuredCurveRun, FitLeftOutWhereThereIsNothingToFit) {
  ProgramRun run;
  const std::string kFitOfDefaults =
      "tirvanox: measured NGC 3198: 9 points; model chi^2 219, reduced 24.33, rms 47.21 km/s\n"
      "tirvanox: fit: bulge scale 0.6923 +- 0.1557, disk scale 0.8183 +- 0.1218; chi^2 111.7, reduced 15.96, "
      "rms 28.47 km/s\n";
  const std::string inside = run.script("inside.csv", kCurve).string();
  const std::string beyond = run.script("beyond.csv", "# units: ly km/s\n75000 200 10\n90000 190 10\n").string();
  const std::string escaped = read_file(fs::path(TIRVANOX_EXAMPLES) / "escape_during_sweep.keys");
  struct Case {
    const char* name;
    std::string keys;
    std::string data;
    std::string err;
  };
  const Case cases[] = {
      {"stopped", escaped, inside,
       "tirvanox: no fit on the graph: its curve is not all from one completed run (stopped with Esc)\n"},
      // The rows the stopped sweep did not reach are the first run's (no
      // calibration pass in the second run writes any of them).
      {"stopped after a whole run", kDefaultCycle.substr(0, 5) + "9\n3\n11\n0\n\n{Poll 5000}\\e\n\n\n-1\n", inside,
       kFitOfDefaults + "tirvanox: no fit on the graph: its curve is not all from one completed run (stopped with "
                        "Esc)\n"},
      {"beyond", kDefaultCycle, beyond,
       "tirvanox: " + beyond + ": no measured point lies inside the model's last distance (21.46 kpc)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Shots points = headless_shots(run, std::string(c.name) + "-points", c.keys, {"--data", c.data});
    const Shots fitted = headless_shots(run, std::string(c.name) + "-fit", c.keys, {"--data", c.data, "--fit"});
    ASSERT_EQ(points.status, 0) << points.err;
    ASSERT_EQ(fitted.status, 0) << fitted.err;
    ASSERT_FALSE(fitted.graphs().empty());
    EXPECT_EQ(fitted.png[fitted.graphs().back()], points.png[points.graphs().back()]);
    EXPECT_EQ(fitted.err, c.err);
  }
}

TEST(MeasuredCurveRun, ABadFileIsRefusedWithItsLineBeforeTheRun) {
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& c : {Case{"1 2 3\n", "curve.csv:1: units not given"},
                        Case{"# units: kpc km/s\n1 2 3\n4 5\n", "curve.csv:3: missing column"},
                        Case{"# units: kpc km/s\n1 2 -3\n", "curve.csv:2: negative error"},
                        Case{"# units: kpc km/s\n1 2 x\n", "curve.csv:2: error 'x' is not a finite number"}}) {
    ProgramRun run;
    const std::string data = run.script("curve.csv", c.text).string();
    EXPECT_EQ(run({"--headless", "--keys", run.script("run.keys", "-1\n").string(), "--snapshots",
                   run.snapshots().string(), "--data", data}),
              2);
    const std::string folder = data.substr(0, data.size() - std::string("curve.csv").size());
    EXPECT_EQ(run.err.rfind("tirvanox: " + folder + c.message, 0), 0u) << run.err;
    EXPECT_EQ(run.files_in_snapshots(), 0u);
  }
  ProgramRun missing;
  EXPECT_EQ(missing({"--headless", "--keys", missing.script("run.keys", "-1\n").string(), "--data", "/nonexistent.csv"}), 2);
  EXPECT_EQ(missing.err, "tirvanox: /nonexistent.csv: cannot open: No such file or directory\n");
  for (const auto& args : {std::vector<std::string>{"run", "--fit"}, std::vector<std::string>{"run", "--halo", "nfw"},
                           std::vector<std::string>{"--data"}}) {
    ProgramRun run;
    EXPECT_EQ(run(args), 2) << args.back();
    EXPECT_NE(run.err.find("tirvanox: --"), std::string::npos) << run.err;
  }
  ProgramRun fit;
  const std::string keys = fit.script("run.keys", "-1\n").string();
  const std::string data = fit.script("curve.csv", kCurve).string();
  struct Refusal {
    std::vector<std::string> args;
    const char* err;
  };
  for (const Refusal& r : {Refusal{{"--fit"}, "tirvanox: --fit needs --data FILE\n"},
                           Refusal{{"--data", data, "--halo", "nfw"}, "tirvanox: --halo needs --fit\n"},
                           Refusal{{"--data", data, "--fit", "--halo", "cored"},
                                   "tirvanox: --halo takes nfw, isothermal or burkert, not 'cored'\n"}}) {
    std::vector<std::string> args = {"--headless", "--keys", keys, "--snapshots", fit.snapshots().string()};
    args.insert(args.end(), r.args.begin(), r.args.end());
    EXPECT_EQ(fit(args), 2);
    EXPECT_EQ(fit.err, r.err);
    EXPECT_EQ(fit.files_in_snapshots(), 0u);
  }
}

}  // namespace
}  // namespace tirvanox::e2e
