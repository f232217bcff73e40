// A measured curve on the command line: drawn on the graph of a headless run
// with every other screen unchanged, and refused with its file and line.
#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace tirvanox::e2e
