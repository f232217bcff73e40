// A long session: the whole cycle of simulation, graph, value table and menu
// over and over leaves the program's memory where one cycle leaves it.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "e2e/reliability_run.h"

namespace tirvanox::e2e {
namespace {

// One full cycle: a parameter entry (so the next ENTER simulates anew rather
// than showing the stored results), the simulation with its calibration
// prompt, then a key each for the graph, the value table and the menu.
const std::string kCycle = "8\n250\n\n\n\n\n\n";

long peak_rss_of_cycles(int cycles) {
  ProgramRun run;
  std::string keys;
  for (int i = 0; i < cycles; ++i) keys += kCycle;
  ChildSetup setup = headless_setup(run, keys + "-1\n");
  // The sanitizer's allocator keeps freed memory in quarantine, which would
  // look like growth: give it back at once instead.
  setup.environment = {{"ASAN_OPTIONS", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}};
  Child child(setup);
  const ChildEnd end = child.finish(600s);
  EXPECT_EQ(end.status, 0) << child.err();
  EXPECT_EQ(run.snapshot_count(), 1 + 7 * cycles + 1) << "the menu, seven waits a cycle, the end";
  EXPECT_EQ(snapshot_faults(run.snapshots()), "");
  // The last cycle's simulation completed like the first.
  EXPECT_GT(run.snapshot(run.snapshot_count() - 5).first_row_starting("      mass bulge"), 0);
  std::cout << cycles << " cycles: peak RSS " << end.peak_rss_kb << " kB, " << end.seconds << " s\n";
  return end.peak_rss_kb;
}

TEST(ReliabilitySession, MemoryStaysFlatOverManyCycles) {
  if (!fs::exists(kTimeTool)) GTEST_SKIP() << kTimeTool << " is missing (scripts/setup.sh installs it)";
  const long ten = peak_rss_of_cycles(10);
  const long fifty = peak_rss_of_cycles(50);
  EXPECT_LT(fifty, ten + 4 * 1024) << "40 more cycles took " << (fifty - ten) << " kB more";
}

}  // namespace
}  // namespace tirvanox::e2e
