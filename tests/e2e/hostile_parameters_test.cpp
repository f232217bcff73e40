// Parameters far outside what the model was made for, typed at the menu of a
// headless run: each run completes, stops with the run-time error that the
// arithmetic rules give, or stops at once with Esc; none crashes, runs on with
// no way out, or takes the machine's memory.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "e2e/reliability_run.h"

namespace tirvanox::e2e {
namespace {

constexpr long kMemoryLimit_kb = 512 * 1024;
// Far above what any of these runs takes, even sanitized on two cores, and
// far below what a run that cannot be stopped would take.
constexpr auto kRunLimit = 60s;

const std::string kNextDisplay = std::string(19, ' ') + "NEXT DISPLAY ?";
const std::string kMassHead = "distance    mass < dist     mass correct       v km/sec    ax bulge    ax disk";

struct HostileRun {
  ChildEnd end;
  std::string err;
};

// The menu entries (choice, value, ...), then the rest of the keys.
HostileRun run_hostile(ProgramRun& run, const std::vector<std::string>& entries, const std::string& rest) {
  std::string keys;
  for (const std::string& entry : entries) keys += entry + "\n";
  Child child(headless_setup(run, keys + rest));
  HostileRun result{child.finish(kRunLimit), child.err()};
  std::cout << ::testing::UnitTest::GetInstance()->current_test_info()->name() << ": status " << result.end.status
            << ", " << result.end.seconds << " s, peak RSS " << result.end.peak_rss_kb / 1024 << " MB\n";
  EXPECT_FALSE(result.end.killed_at_limit) << "still running after " << kRunLimit.count() << " s";
  if (result.end.peak_rss_kb >= 0) {
    EXPECT_LT(result.end.peak_rss_kb, kMemoryLimit_kb);
  } else {
    std::cout << "peak memory not measured: " << kTimeTool << " is missing (scripts/setup.sh installs it)\n";
  }
  EXPECT_EQ(snapshot_faults(run.snapshots()), "");
  return result;
}

// The first snapshot at or after `from` with a row holding the text; -1 if none.
int snapshot_with(const ProgramRun& run, const std::string& text, int from = 0) {
  for (int i = from; i < run.snapshot_count(); ++i) {
    for (const std::string& row : run.snapshot(i).text) {
      if (row.find(text) != std::string::npos) return i;
    }
  }
  return -1;
}

// The error report: the message line, then the prompt, on the last snapshot
// but one (the last is the end, after the key).
void expect_report(const ProgramRun& run, const std::string& report) {
  const int count = run.snapshot_count();
  ASSERT_GE(count, 2);
  const Snapshot shot = run.snapshot(count - 2);
  const int row = shot.last_row_starting(report);
  ASSERT_GT(row, 0) << "no '" << report << "'";
  EXPECT_EQ(shot.row(row), report);
  EXPECT_EQ(shot.row(row + 1), "");
  EXPECT_EQ(shot.row(row + 2), "Hit any key to return to system");
}

// The entries, then the simulation started and Esc at ring poll `poll`: the
// run ends with status 0 within 20 s, and the screen it stopped on shows the
// mass table's head with not a single progress row under it. Returns that
// snapshot's number.
int expect_esc_stops_before_any_row(ProgramRun& run, const std::vector<std::string>& entries, int poll) {
  const HostileRun result = run_hostile(run, entries, "\n{Poll " + std::to_string(poll) + "}\\e\n\n\n-1\n");
  EXPECT_EQ(result.end.status, 0) << result.err;
  EXPECT_LT(result.end.seconds, 20.0);
  const int aborted = snapshot_with(run, kNextDisplay);
  if (aborted < 0) {
    ADD_FAILURE() << "no snapshot shows " << kNextDisplay;
    return -1;
  }
  const Snapshot shot = run.snapshot(aborted);
  const int head = shot.first_row_starting("distance    mass < dist");
  EXPECT_GT(head, 0);
  if (head > 0) {
    EXPECT_EQ(shot.row(head), kMassHead);
    EXPECT_EQ(shot.row(head + 1), "");
  }
  return aborted;
}

// 70 x 1e9 rings per distance: the run would take years, and Esc at the
// fifth ring poll stops it at once, with no progress row and no summary.
TEST(HostileParameters, BillionRadialDivisionsStopAtOnceWithEsc) {
  ProgramRun run;
  const int aborted = expect_esc_stops_before_any_row(run, {"1", "1e9"}, 5);
  ASSERT_GE(aborted, 0);
  EXPECT_EQ(run.snapshot(aborted).first_row_starting("      mass bulge"), 0);
  // The graph and the table of the partly filled results follow, then the menu.
  EXPECT_GE(snapshot_with(run, "distance   v km/sec", aborted), 0);
  EXPECT_EQ(run.snapshot(run.snapshot_count() - 1).row(10), "Parameter ? -1");
}

// 1e12 layers per column: one ring would take hours. Esc at the first poll
// stops it before any cell; without it the ring computes in constant memory
// until the run is ended from outside.
TEST(HostileParameters, TrillionVerticalDivisionsStopAtTheFirstPollAndRunInConstantMemory) {
  {
    SCOPED_TRACE("Esc at the first ring");
    ProgramRun run;
    expect_esc_stops_before_any_row(run, {"2", "1e12"}, 1);
  }
  {
    SCOPED_TRACE("the first ring left to compute");
    ProgramRun run;
    Child child(headless_setup(run, "2\n1e12\n\n{Poll 2}\\e", {}, true));
    // The menu, the value prompt and the menu again: then only the ring.
    ASSERT_TRUE(child.wait_until([&] { return run.snapshot_count() >= 3; }));
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(child.running()) << child.err();
    const long early_kb = child.peak_rss_kb_now();
    std::this_thread::sleep_for(2s);
    const long late_kb = child.peak_rss_kb_now();
    child.signal(SIGTERM);
    const ChildEnd end = child.finish(30s);
    std::cout << "one ring of 1e12 layers: peak RSS " << early_kb / 1024 << " MB after 2 s, " << late_kb / 1024
              << " MB after 4 s\n";
    EXPECT_EQ(end.status, 128 + SIGTERM);
    EXPECT_LT(late_kb, kMemoryLimit_kb);
    EXPECT_LT(late_kb, early_kb + 16 * 1024) << "memory grows while one ring computes";
    EXPECT_EQ(run.snapshot_count(), 3);
    EXPECT_EQ(snapshot_faults(run.snapshots()), "");
  }
}

// 1e10 layers on 300 radial divisions with 3-degree steps: a grid the cell
// cache takes, whose bulge rings' volume and mass sums (6e11 additions a
// ring, no run of equal steps to jump) would keep the sweep's start busy for
// hours before the first poll. The start leaves them to the rings: Esc at
// the first poll stops the run at once, and SIGTERM ends it while the first
// ring computes.
TEST(HostileParameters, TenBillionLayersReachTheFirstPollAtOnce) {
  {
    SCOPED_TRACE("Esc at the first ring");
    ProgramRun run;
    expect_esc_stops_before_any_row(run, {"1", "300", "2", "1e10", "3", "3"}, 1);
  }
  {
    SCOPED_TRACE("SIGTERM in the first ring");
    ProgramRun run;
    Child child(headless_setup(run, "1\n300\n2\n1e10\n3\n3\n\n{Poll 2}\\e", {}, true));
    ASSERT_TRUE(child.wait_until([&] { return run.snapshot_count() >= 7; }));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(child.running()) << child.err();
    const auto signalled = std::chrono::steady_clock::now();
    child.signal(SIGTERM);
    const ChildEnd end = child.finish(30s);
    EXPECT_EQ(end.status, 128 + SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
  }
}

// An angle step beyond 180 degrees leaves every angle loop empty: no cell,
// every sum 0. The calibration runs its 30 passes at speed 0, the sweep
// prints zeros, and the summary's first density, 0 m0 in 0 ly3, is 0 / 0:
// "Overflow" at the density checkpoint.
TEST(HostileParameters, HugeAngleStepGivesEmptyGridsAndTheZeroDensityOverflow) {
  ProgramRun run;
  const HostileRun result = run_hostile(run, {"3", "1e300"}, "\n\nq");
  EXPECT_EQ(result.end.status, 0) << result.err;
  const int prompt = snapshot_with(run, "Calibration finished - Start calculation ?");
  ASSERT_GE(prompt, 0);
  const Snapshot shot = run.snapshot(run.snapshot_count() - 2);
  const int last_row = shot.first_row_starting(" 70000 ");
  ASSERT_GT(last_row, 0);
  EXPECT_EQ(shot.row(last_row), " 70000      0.0000D+000     0.0000D+000           0.0         0           0");
  EXPECT_EQ(shot.row(last_row + 2), "       0.00000 D+41            0.00000 D+41      0.00000 D+41");
  EXPECT_EQ(shot.row(last_row + 3), "vol               0 ly  mass bulge               0");
  expect_report(run, "Overflow in module TIRVANOX at address 0E01:0006");
}

// A negative galaxy radius puts every ring outside the galaxy: the first disk
// ring has no thickness and the program ends with its diagnostic line. The
// ring width is negative, so the ring's mid radius floors to -1 ly.
TEST(HostileParameters, NegativeGalaxyRadiusEndsAtTheFirstRingWithoutThickness) {
  ProgramRun run;
  const HostileRun result = run_hostile(run, {"5", "-5"}, "\n");
  EXPECT_EQ(result.end.status, 0) << result.err;
  const Snapshot last = run.snapshot(run.snapshot_count() - 1);
  const int head = last.last_row_starting("distance    mass < dist");
  ASSERT_GT(head, 0);
  EXPECT_EQ(last.row(head + 1), "END dzdiskcor 0 r1-1  2");
}

// Bulge and galaxy both 70000 ly: the bulge fills the whole sweep, which
// completes, and so does the graph; the value table's row at 70000 ly asks the
// disk profile for its taper, whose length is now 0: 0 / 0, "Overflow".
TEST(HostileParameters, BulgeAsLargeAsTheGalaxyCompletesUntilTheZeroTaperLength) {
  ProgramRun run;
  const HostileRun result = run_hostile(run, {"4", "70000", "5", "70000"}, "\n\n\n\nq");
  EXPECT_EQ(result.end.status, 0) << result.err;
  const int summary = snapshot_with(run, "total mass galaxy");
  ASSERT_GE(summary, 0);
  EXPECT_GT(run.snapshot(summary).first_row_starting(" 70000 "), 0);
  EXPECT_GE(snapshot_with(run, "GALAXY ROTATION CURVE"), 0);
  const Snapshot table = run.snapshot(run.snapshot_count() - 2);
  EXPECT_GT(table.first_row_starting(" 65000 "), 0);
  EXPECT_EQ(table.first_row_starting(" 70000 "), 0);
  expect_report(run, "Overflow in module TIRVANOX at address 0E01:0202");
}

// A density correction of 1e300 makes the first disk column's mass about
// 1e334 kg, beyond the double range when it is stored: "Overflow" in the
// first calibration pass, before any progress row.
TEST(HostileParameters, HugeDensityCorrectionOverflowsInTheFirstPass) {
  ProgramRun run;
  const HostileRun result = run_hostile(run, {"10", "1e300"}, "\nq");
  EXPECT_EQ(result.end.status, 0) << result.err;
  const Snapshot shot = run.snapshot(run.snapshot_count() - 2);
  const int head = shot.last_row_starting("distance    mass < dist");
  ASSERT_GT(head, 0);
  EXPECT_EQ(shot.row(head + 1), "");
  expect_report(run, "Overflow in module TIRVANOX at address 0D01:0103");
}

}  // namespace
}  // namespace tirvanox::e2e
