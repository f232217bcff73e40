// Whole-program runs on the headless backend, checked through the snapshots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/run_tirvanox.h"
#include "support/fault_report.h"

namespace tirvanox::e2e {
namespace {

const std::string kNextDisplay = std::string(19, ' ') + "NEXT DISPLAY ?";
const std::string kNextDisplayColours = std::string(19, '.') + "eeee.eeeeeee.e";

// The speed of a progress row: the "####.#" field in columns 48 to 53.
std::string progress_speed(const Snapshot& shot, int row) { return columns(shot.row(row), 48, 6); }

// The rows of the distance (first number of the row) at or after `from`.
std::vector<int> rows_of_distance(const Snapshot& shot, const std::string& distance_ly, int from = 1) {
  std::vector<int> rows;
  for (int r = from; r <= 30; ++r) {
    if (shot.row(r).starts_with(" " + distance_ly + " ")) rows.push_back(r);
  }
  return rows;
}

bool is_png_640x480(const std::string& bytes) {
  const std::string header = "\x89PNG\r\n\x1a\n";
  if (bytes.size() < 24 || bytes.compare(0, 8, header) != 0) return false;
  const auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
           (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
  };
  return be32(16) == 640 && be32(20) == 480;
}

// The value table: the row of a distance in light years (first column).
int table_row(const Snapshot& shot, const std::string& distance_ly) {
  for (int r = 3; r <= 24; ++r) {
    if (shot.row(r).starts_with(" " + distance_ly + " ")) return r;
  }
  return 0;
}

void expect_value_table_page(const Snapshot& shot) {
  EXPECT_TRUE(shot.row(1).starts_with("distance   v km/sec    v km/sec    mass < dist"));
  EXPECT_EQ(shot.row(2), "           in center   mass = 3d");
  for (int r = 3; r <= 24; ++r) EXPECT_FALSE(shot.row(r).empty()) << "row " << r;
  EXPECT_EQ(shot.row(25), "");
  EXPECT_EQ(shot.row(26), "distance Sun   =  25000 lightyear");
  EXPECT_EQ(shot.row(27), "height disk    =   2000 lightyear");
  EXPECT_EQ(shot.row(28), "diameter bulge =  15000 lightyear");
  EXPECT_EQ(shot.row(29), kNextDisplay);
  EXPECT_EQ(shot.row(30), "");
  // The Sun's row in grey, the others white.
  const int sun = table_row(shot, "25000");
  ASSERT_EQ(sun, 15);
  EXPECT_EQ(shot.colours(sun).find_first_not_of("7."), std::string::npos);
  EXPECT_EQ(shot.colours(sun + 1).find_first_not_of("f."), std::string::npos);
}

// The example a user runs first: ENTER, ENTER at the calibration prompt, a key
// at each of the three displays, -1.
TEST(HeadlessRun, DefaultCycleFromTheMenuThroughTheThreeDisplays) {
  ProgramRun run;
  const int status = run({"--headless", "--keys", std::string(TIRVANOX_EXAMPLES) + "/default_cycle.keys",
                          "--snapshots", run.snapshots().string()});
  ASSERT_EQ(status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.snapshot_count(), 7);  // menu, calibration, displays 1-3, menu, end
  EXPECT_EQ(run.files_in_snapshots(), 21u);
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(is_png_640x480(run.png(i))) << "snapshot " << i;

  const Snapshot menu = run.snapshot(0);
  EXPECT_EQ(menu.row(10), "Parameter ?");

  // Six calibration passes at 25,000 light years below the mass table head.
  const Snapshot calibration = run.snapshot(1);
  const int head = calibration.first_row_starting("distance    mass < dist");
  ASSERT_EQ(head, 12);
  const std::vector<std::string> pass_speeds = {" 379.8", " 339.7", " 303.8", " 271.7", " 252.6", " 250.2"};
  for (std::size_t i = 0; i < pass_speeds.size(); ++i) {
    const int r = head + 1 + static_cast<int>(i);
    EXPECT_TRUE(calibration.row(r).starts_with(" 25000 ")) << calibration.row(r);
    EXPECT_EQ(progress_speed(calibration, r), pass_speeds[i]);
    EXPECT_EQ(calibration.colours(r).find_first_not_of("7."), std::string::npos);
  }
  EXPECT_EQ(calibration.row(head + 7), "Calibration finished - Start calculation ?");

  // Display 1 at its end: the sweep, the summary ending on row 28, the prompt on 29.
  const Snapshot sweep = run.snapshot(2);
  const int prompt_row = sweep.first_row_starting("Calibration finished");
  ASSERT_NE(prompt_row, 0);
  struct Figure {
    const char* distance_ly;
    const char* speed;
  };
  for (const Figure& f : {Figure{"5000", " 226.4"}, Figure{"25000", " 250.8"}, Figure{"55000", " 309.1"},
                          Figure{"70000", " 260.6"}}) {
    const auto rows = rows_of_distance(sweep, f.distance_ly, prompt_row + 1);
    ASSERT_EQ(rows.size(), 1u) << f.distance_ly;
    EXPECT_EQ(progress_speed(sweep, rows[0]), f.speed) << f.distance_ly;
  }
  EXPECT_EQ(rows_of_distance(sweep, "70000", prompt_row + 1)[0], 22);
  EXPECT_TRUE(sweep.row(23).starts_with("      mass bulge"));
  EXPECT_TRUE(sweep.row(28).starts_with("vol "));
  EXPECT_TRUE(sweep.row(28).ends_with(" m0/pc"));
  EXPECT_EQ(sweep.row(28).size(), 73u);
  EXPECT_EQ(sweep.row(29), kNextDisplay);
  EXPECT_EQ(sweep.colours(29), kNextDisplayColours);

  // Display 2: the graph with its prompt on row 26.
  const Snapshot graph = run.snapshot(3);
  EXPECT_EQ(columns(graph.row(1), 25, 21), "GALAXY ROTATION CURVE");
  EXPECT_EQ(graph.row(26), kNextDisplay);
  EXPECT_NE(run.png(3), run.png(2));

  // Display 3: the value table, curve A freshly computed (not the built-in 1245.45).
  const Snapshot table = run.snapshot(4);
  expect_value_table_page(table);
  EXPECT_EQ(columns(table.row(3), 12, 8), " 1245.46");
  EXPECT_EQ(columns(table.row(table_row(table, "25000")), 24, 8).substr(0, 7), "  250.8");

  EXPECT_EQ(run.snapshot(5).row(10), "Parameter ?");
  const Snapshot end = run.snapshot(6);
  EXPECT_EQ(end.row(10), "Parameter ? -1");
  EXPECT_EQ(end.row(11), "END 1");
}

// Esc during the calibration and during the sweep: the graph and the table
// show the partly filled result, and the next ENTER does not run it again.
TEST(HeadlessRun, EscapeLeavesAPartlyFilledResult) {
  ProgramRun run;
  // The sweep polls once per ring: 7 distances inside the bulge at 350 + 43
  // rings, then 350 rings a distance; poll 10976 falls in 31,000 light years.
  const std::string keys = "\n{Poll 100}\\e" "x" "x" "x"   // Esc in the first calibration pass
                           "11\n1\n"                        // clears results_valid
                           "\n\n{Poll 10976}\\e" "x" "x" "x"
                           "\n" "x" "x"                     // results count as complete
                           "-1\n";
  ASSERT_EQ(run.headless(keys), 0) << run.err;
  // 0 menu, 1 display 1 (Esc), 2 graph, 3 table, 4 menu, 5 value, 6 menu,
  // 7 calibration, 8 display 1 (Esc), 9 graph, 10 table, 11 menu, 12 graph,
  // 13 table, 14 menu, 15 end.
  ASSERT_EQ(run.snapshot_count(), 16);

  const Snapshot first_abort = run.snapshot(1);
  EXPECT_EQ(first_abort.row(12).substr(0, 23), "distance    mass < dist");
  for (int r = 13; r <= 28; ++r) EXPECT_EQ(first_abort.row(r), "") << "row " << r;
  EXPECT_EQ(first_abort.row(29), kNextDisplay);

  EXPECT_EQ(run.snapshot(2).row(26), kNextDisplay);
  const Snapshot first_table = run.snapshot(3);
  expect_value_table_page(first_table);
  // Curve A came from the point-mass sweep; curve B and the rest are built in.
  EXPECT_EQ(columns(first_table.row(3), 1, 46),
            " 1000" + std::string(6, ' ') + " 1245.46" + std::string(4, ' ') + "   44.63" + std::string(4, ' ') +
                " 3.270D+039");

  EXPECT_EQ(run.snapshot(7).row(19), "Calibration finished - Start calculation ?");
  const Snapshot second_abort = run.snapshot(8);
  EXPECT_EQ(second_abort.row(29), kNextDisplay);
  const int last_progress = second_abort.last_row_starting(" 30000 ");
  ASSERT_NE(last_progress, 0);
  EXPECT_TRUE(second_abort.row(last_progress - 1).starts_with(" 25000 "));
  for (int r = last_progress + 1; r <= 28; ++r) EXPECT_EQ(second_abort.row(r), "") << "row " << r;

  const Snapshot second_table = run.snapshot(10);
  expect_value_table_page(second_table);
  const std::string done = second_table.row(table_row(second_table, "30000"));
  const std::string left = second_table.row(table_row(second_table, "35000"));
  EXPECT_NE(columns(done, 24, 8), "  258.41");    // computed in this run
  EXPECT_EQ(columns(left, 24, 8), "  269.63");    // still the built-in value
  EXPECT_EQ(columns(left, 36, 11), " 3.232D+041");

  // The second ENTER went straight to the graph, showing the same result.
  EXPECT_EQ(run.snapshot(12).text, run.snapshot(9).text);
  EXPECT_EQ(run.png(12), run.png(9));
  EXPECT_EQ(run.snapshot(13).text, second_table.text);
}

// Calibration modes 0 (no calibration, first run: zero mass), 30 (one pass)
// and 2 (continues from the kept zero mass until the pass limit).
TEST(HeadlessRun, CalibrationModes) {
  ProgramRun run;
  const std::string keys = "11\n0\n" "\n" "x" "x" "x"
                           "8\n250\n" "11\n30\n" "\n" "\n{Poll 1}\\e" "x" "x" "x"
                           "11\n2\n" "\n" "\n{Poll 1}\\e" "x" "x" "x"
                           "-1\n";
  ASSERT_EQ(run.headless(keys), 0) << run.err;
  // 0-2 an entry and the menu, 3 display 1, 4 graph, 5 table, 6 menu, 7-10
  // two entries, 11 calibration, 12-14 displays, 15-17 an entry and the menu,
  // 18 calibration, 19-21 displays, 22 menu, 23 end.
  ASSERT_EQ(run.snapshot_count(), 24);

  const Snapshot zero_run = run.snapshot(3);
  EXPECT_EQ(zero_run.row(1),
            "distance" + std::string(12, ' ') + "v km/sec" + std::string(11, ' ') + "rev time in million years");
  EXPECT_TRUE(zero_run.row(2).starts_with("distance    mass < dist"));
  for (int r = 3; r <= 16; ++r) {
    EXPECT_TRUE(zero_run.row(r).starts_with(" " + std::to_string((r - 2) * 5000) + " ")) << zero_run.row(r);
    EXPECT_EQ(progress_speed(zero_run, r), "   0.0");
  }
  EXPECT_TRUE(zero_run.row(22).starts_with("vol "));
  for (int r = 23; r <= 28; ++r) EXPECT_EQ(zero_run.row(r), "") << "row " << r;
  EXPECT_EQ(zero_run.row(29), kNextDisplay);
  // Curve A was not computed: the built-in 1245.45 stays.
  EXPECT_EQ(columns(run.snapshot(5).row(3), 12, 8), " 1245.45");
  // The speed at 25,000 light years replaced the target speed.
  EXPECT_EQ(columns(run.snapshot(6).row(3), 30, 16), "8 = sp vel    0 ");

  const Snapshot one_pass = run.snapshot(11);
  const int head = one_pass.first_row_starting("distance    mass < dist");
  ASSERT_EQ(head, 12);
  EXPECT_TRUE(one_pass.row(13).starts_with(" 25000 "));
  EXPECT_EQ(one_pass.row(14), "Calibration finished - Start calculation ?");

  // 29 passes scroll the screen: every visible row above the prompt is a pass.
  const Snapshot many_passes = run.snapshot(18);
  EXPECT_EQ(many_passes.row(29), "Calibration finished - Start calculation ?");
  for (int r = 1; r <= 28; ++r) {
    EXPECT_TRUE(many_passes.row(r).starts_with(" 25000 ")) << "row " << r << ": " << many_passes.row(r);
    EXPECT_NE(many_passes.row(r).find("0.0000D+000"), std::string::npos);
  }
}

TEST(HeadlessRun, DiskTypeFiveEndsAtTheFirstRingWithoutThickness) {
  ProgramRun run;
  ASSERT_EQ(run.headless("9\n5\n\n"), 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.snapshot_count(), 4);  // menu, value, menu, end
  const Snapshot end = run.snapshot(3);
  const int r = end.last_row_starting("END dzdiskcor");
  ASSERT_NE(r, 0);
  EXPECT_EQ(end.row(r), "END dzdiskcor 0 r1 7628  5");
  EXPECT_EQ(end.row(r - 1).substr(0, 23), "distance    mass < dist");
}

TEST(HeadlessRun, GalaxyRadiusZeroIsADivisionByZero) {
  ProgramRun run;
  ASSERT_EQ(run.headless("5\n0\n\nq"), 0) << run.err;
  ASSERT_EQ(run.snapshot_count(), 5);  // menu, value, menu, error report, end
  const Snapshot report = run.snapshot(3);
  const int r = report.last_row_starting("Division by zero");
  ASSERT_NE(r, 0);
  EXPECT_TRUE(test_support::is_fault_report(report.row(r), "Division by zero")) << report.row(r);
  EXPECT_EQ(report.row(r + 2), "Hit any key to return to system");
  // Before the mass table head: the point-mass table is the last thing printed.
  EXPECT_EQ(report.first_row_starting("distance    mass < dist"), 0);
  EXPECT_EQ(run.snapshot(4).text, report.text);
}

}  // namespace
}  // namespace tirvanox::e2e
