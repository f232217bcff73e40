// Heavy grids as a user runs them, headless: each run completes with its
// menu at the end, and the program's peak memory stays within 128 MB on any
// number of threads (the engine's room for pulls is bounded, not a multiple
// of grid size and threads). Under a limit on its memory, a run either
// completes or ends with one line and status 2, never with an abort.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/reliability_run.h"

namespace tirvanox::e2e {
namespace {

constexpr long kPeakLimit_kb = 128 * 1024;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // its shadow memory and quarantine are not the program's
#else
constexpr bool kSanitized = false;
#endif

struct Grid {
  std::string name;
  std::vector<std::string> entries;  // menu choice, value, ...
  std::string threads;               // "" for all cores
  unsigned min_cores;                // fewer cores: too slow for a test
};

std::string keys_of(const Grid& grid) {
  std::string keys;
  for (const std::string& entry : grid.entries) keys += entry + "\n";
  return keys + "\n\n\n\n\n-1\n";
}

TEST(HeavyGridMemory, RunsCompleteWithinTheBudgetOnAnyThreadCount) {
  if (kSanitized) GTEST_SKIP() << "peak memory is not the program's under the sanitizers";
  if (!fs::exists(kTimeTool)) GTEST_SKIP() << kTimeTool << " is missing (scripts/setup.sh installs it)";
  // Radial 500 / vertical 300 takes as much room but ten times as long: its
  // peak is measured by bench/heavy_grids.sh.
  const std::vector<Grid> grids = {
      {"radial 100 / vertical 100", {"1", "100", "2", "100"}, "256", 1},
      {"300/30/3", {"1", "300", "2", "30", "3", "3"}, "256", 4},
  };
  for (const Grid& grid : grids) {
    SCOPED_TRACE(grid.name + " on " + (grid.threads.empty() ? "all cores" : grid.threads + " threads"));
    if (std::thread::hardware_concurrency() < grid.min_cores) {
      std::cout << grid.name << ": skipped, fewer than " << grid.min_cores << " cores\n";
      continue;
    }
    ProgramRun run;
    std::vector<std::string> options;
    if (!grid.threads.empty()) options = {"--threads", grid.threads};
    Child child(headless_setup(run, keys_of(grid), options));
    const ChildEnd end = child.finish(600s);
    std::cout << grid.name << ", threads " << (grid.threads.empty() ? "all" : grid.threads) << ": " << end.seconds
              << " s, peak RSS " << end.peak_rss_kb / 1024 << " MB\n";
    EXPECT_FALSE(end.killed_at_limit);
    EXPECT_EQ(end.status, 0) << child.err();
    EXPECT_LE(end.peak_rss_kb, kPeakLimit_kb);
    ASSERT_GT(run.snapshot_count(), 0);
    EXPECT_EQ(run.snapshot(run.snapshot_count() - 1).row(10), "Parameter ? -1");
    EXPECT_EQ(snapshot_faults(run.snapshots()), "");
  }
}

// The data limit (heap, thread stacks and every private mapping) set from
// too small for a start to more than the run takes, on 15 threads (no
// snapshots: only the engine's memory is at stake): workers that cannot get
// memory, or cannot be made, leave their work to the program thread, and a
// program thread that cannot get it ends the run with one line and status 2.
TEST(HeavyGridMemory, ALimitOnMemoryEndsInACompleteRunOrOneLineAndStatus2) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' own mappings need more than these limits";
  int completed = 0;
  int refused = 0;
  for (const long limit_mb : {4L, 8L, 12L, 16L, 24L, 48L}) {
    SCOPED_TRACE("data limit " + std::to_string(limit_mb) + " MB");
    ProgramRun run;
    ChildSetup setup;
    setup.folder = run.folder();
    setup.command_prefix = {"prlimit", "--data=" + std::to_string(limit_mb << 20)};
    setup.args = {"--headless", "--keys", run.script("run.keys", "1\n100\n2\n100\n\n\n\n\n\n-1\n").string(),
                  "--threads", "15"};
    write_file(run.folder() / "stdin", "");
    Child child(setup);
    const ChildEnd end = child.finish(300s);
    EXPECT_FALSE(end.killed_at_limit);
    if (end.status == 0) {
      ++completed;
    } else {
      ++refused;
      EXPECT_EQ(end.status, 2);
      EXPECT_EQ(child.err(), "tirvanox: out of memory\n");
    }
  }
  std::cout << completed << " runs completed, " << refused << " ended for want of memory\n";
  EXPECT_GT(completed, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace tirvanox::e2e
