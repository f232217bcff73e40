// --convergence on a headless run: the rotation graph gains the extrapolated
// curve, its band and a legend line; every other snapshot stays identical.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/run_tirvanox.h"

namespace tirvanox::e2e {
namespace {

const std::string kCycle = read_file(fs::path(TIRVANOX_EXAMPLES) / "default_cycle.keys");

struct Shots {
  std::vector<Snapshot> snapshots;
  std::vector<std::string> pngs;
};

// One run's snapshots, read before the scratch folder goes.
Shots run_cycle(const std::vector<std::string>& extra) {
  ProgramRun run;
  std::vector<std::string> args{"--headless", "--keys", run.script("run.keys", kCycle).string(), "--snapshots",
                                run.snapshots().string()};
  args.insert(args.end(), extra.begin(), extra.end());
  EXPECT_EQ(run(args), 0) << run.err;
  Shots shots;
  for (int i = 0; i < run.snapshot_count(); ++i) {
    shots.snapshots.push_back(run.snapshot(i));
    shots.pngs.push_back(run.png(i));
  }
  return shots;
}

TEST(ConvergenceGraph, OnlyTheGraphChanges) {
  const Shots plain = run_cycle({});
  const Shots with = run_cycle({"--convergence", "2", "--threads", "3"});
  ASSERT_EQ(with.snapshots.size(), plain.snapshots.size());
  int graphs = 0;
  for (std::size_t i = 0; i < plain.snapshots.size(); ++i) {
    const Snapshot& a = plain.snapshots[i];
    const Snapshot& b = with.snapshots[i];
    if (a.first_row_starting("                        GALAXY ROTATION CURVE") == 1) {
      ++graphs;
      EXPECT_TRUE(plain.pngs[i] != with.pngs[i]);
      for (int r = 1; r <= 30; ++r) {
        if (r == 9) continue;
        EXPECT_EQ(a.row(r), b.row(r)) << "snapshot " << i << " row " << r;
        EXPECT_EQ(a.colours(r), b.colours(r)) << "snapshot " << i << " row " << r;
      }
      EXPECT_EQ(b.row(9), "                   E = B extrapolated over 2 grids, band = its error");
      EXPECT_EQ(b.colours(9).find_first_not_of(". d"), std::string::npos) << b.colours(9);
    } else {
      EXPECT_EQ(a.text, b.text) << "snapshot " << i;
      EXPECT_EQ(a.attr, b.attr) << "snapshot " << i;
      EXPECT_TRUE(plain.pngs[i] == with.pngs[i]) << "snapshot " << i;
    }
  }
  EXPECT_EQ(graphs, 1);
}

// A fresh program's overlay is the report "run --convergence" makes for the
// same parameters, in every calibration mode: the graph's snapshot is the
// run command's --png, byte for byte.
TEST(ConvergenceGraph, TheRunCommandsGraphInEveryCalibrationMode) {
  for (const int mode : {0, 1, 2, 3}) {
    SCOPED_TRACE(mode);
    ProgramRun run;
    // The entry, the start, the calibration prompt (modes 1 to 3), display 1's prompt.
    const std::string keys = "11\n" + std::to_string(mode) + "\n\n" + (mode > 0 ? "\n" : "") + "\n\n\n-1\n";
    ASSERT_EQ(run({"--headless", "--keys", run.script("run.keys", keys).string(), "--snapshots",
                   run.snapshots().string(), "--convergence", "2", "--threads", "3"}),
              0)
        << run.err;
    int graph = -1;
    for (int i = 0; i < run.snapshot_count(); ++i) {
      if (run.snapshot(i).first_row_starting("                        GALAXY ROTATION CURVE") == 1) graph = i;
    }
    ASSERT_GE(graph, 0);
    const fs::path png = run.folder() / "graph.png";
    ASSERT_EQ(run({"run", "--quiet", "--set", "calibration_mode=" + std::to_string(mode), "--convergence", "2",
                   "--output", (run.folder() / "run.csv").string(), "--png", png.string()}),
              0)
        << run.err;
    EXPECT_TRUE(read_file(png) == run.png(graph)) << "the graph differs from the run command's";
  }
}

}  // namespace
}  // namespace tirvanox::e2e
