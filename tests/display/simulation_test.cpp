#include "display/simulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/model_state.h"
#include "console/backends/headless.h"
#include "console/keyboard.h"
#include "console/runtime_error.h"
#include "console/screen.h"
#include "galaxy/integration.h"
#include "galaxy/checkpoints.h"
#include "support/scripted_backend.h"
#include "support/screen_rows.h"

namespace tirvanox {
namespace {

using test_support::row_with;
using test_support::ScriptedBackend;
using test_support::text_row;
using test_support::text_rows;

constexpr double kSentinel = -12345;
constexpr std::int32_t kSentinelPull = -777;

// Polls of one integrated distance with the default grid: 350 disk rings and
// 43 bulge rings; outside the bulge radius only the disk rings.
constexpr long kPollsWithBulge = 350 + 43;
constexpr long kPollsDiskOnly = 350;

// The number printed in columns first..last of a row ("D" exponents included).
double number_at(const std::string& row, int first, int last) {
  std::string text = row.substr(static_cast<std::size_t>(first - 1), static_cast<std::size_t>(last - first + 1));
  std::replace(text.begin(), text.end(), 'D', 'E');
  return std::stod(text);
}

const std::string kPointMassHead = row_with({{1, "distance"}, {21, "v km/sec"}, {40, "rev time in million years"}});
const std::string kMassTableHead = row_with(
    {{1, "distance"}, {13, "mass < dist"}, {29, "mass correct"}, {48, "v km/sec"}, {60, "ax bulge"}, {72, "ax disk"}});

// The speed column of a progress row ("####.#" in columns 48..53).
std::string speed_text(const std::string& row) { return row.substr(47, 6); }

std::string enter() { return key::ordinary(key::enter); }
std::string esc() { return key::ordinary(key::esc); }

class SimulationTest : public ::testing::Test {
 protected:
  SimulationTest() {
    console.set_screen_mode(12);
    load_defaults(state);
    for (auto& row : state.results.curve_table) row.fill(kSentinel);
    state.results.ax_bulge_table.fill(kSentinelPull);
    state.results.ax_disk_table.fill(kSentinelPull);
  }

  // A display pass as the main loop starts it.
  void run() {
    console.clear_screen();
    compute_derived_lengths(state.parameters, state.lengths);
    run_simulation(console, state);
  }

  // A display pass that must stop with a division by zero in the galaxy
  // segment (the integration's or the run's own checkpoints).
  void run_to_galaxy_division_by_zero() {
    try {
      run();
      ADD_FAILURE() << "no fault";
    } catch (const RuntimeFault& fault) {
      EXPECT_EQ(fault.kind, FaultKind::division_by_zero);
      EXPECT_EQ(fault.where.segment, kGalaxySegment);
    }
  }

  long calibration_passes() const {
    return std::count_if(backend.activities().begin(), backend.activities().end(),
                         [](const std::string& text) { return text.rfind("calibration", 0) == 0; });
  }

  std::vector<std::string> rows() const { return text_rows(console.screen()); }

  ScriptedBackend backend;
  Console console{backend};
  ModelState state;
};

TEST_F(SimulationTest, TwoBodyOrbitOfTheGalaxyMass) {
  state.run.sun_mass_kg = kSunMassKg;
  state.run.grav_const = kGravConstKm3PerKgS2;
  // Curve A at 1000, 25000 and 70000 ly, as the reference data carries it cut
  // to two decimals.
  const struct {
    double distance_ly, speed_kms;
  } cases[] = {{1000, 1245.45}, {25000, 249.09}, {70000, 148.86}};
  for (const auto& c : cases) {
    two_body_orbit(state.run, state.current, c.distance_ly * kKmPerLy, kGalaxyMassKg);
    EXPECT_EQ(std::floor(state.current.orbit_speed_kms * 100) / 100, c.speed_kms) << c.distance_ly;
    EXPECT_LT(state.current.orbit_radius_km, c.distance_ly * kKmPerLy);
  }
}

// The whole default run: point-mass table, six calibration passes, the
// prompt, the full sweep and the summary.
TEST_F(SimulationTest, DefaultFirstRun) {
  backend.key_at_wait(enter());
  run();

  ASSERT_EQ(backend.screens_at_waits().size(), 1u);
  const std::vector<std::string>& at_prompt = backend.screens_at_waits()[0];
  EXPECT_EQ(at_prompt[0], kPointMassHead);
  // Speeds and revolution times from a separate re-computation with a 64-bit
  // significand, rounded to double where the run stores; one print zone each.
  const struct {
    const char* distance;
    const char* speed;
    const char* revolution;
  } point_mass_rows[] = {
      {" 5000 ", " 556.9852426000343 ", " 16.90804337879622"},
      {" 10000 ", " 393.8480420633186 ", " 47.82316851897244"},
      {" 15000 ", " 321.5755797497789 ", " 87.85677056596079"},
      {" 20000 ", " 278.4926213000172 ", " 135.2643470303697"},
      {" 25000 ", " 249.0913729835777 ", " 189.0376718075179"},
      {" 30000 ", " 227.388273105064 ", " 248.4964729613662"},
      {" 35000 ", " 210.5206336932386 ", " 313.1413455589094"},
      {" 40000 ", " 196.9240210316593 ", " 382.5853481517795"},
      {" 45000 ", " 185.6617475333448 ", " 456.5171712274978"},
      {" 50000 ", " 176.1341989717554 ", " 534.6792785392515"},
  };
  for (int i = 0; i < 10; ++i) {
    const auto& expected = point_mass_rows[i];
    EXPECT_EQ(at_prompt[1 + i], row_with({{1, expected.distance}, {15, expected.speed}, {43, expected.revolution}}));
  }
  EXPECT_EQ(at_prompt[11], kMassTableHead);

  const char* calibration_speeds[] = {" 379.8", " 339.7", " 303.8", " 271.7", " 252.6", " 250.2"};
  std::vector<double> masses_inside;
  for (int pass = 0; pass < 6; ++pass) {
    const std::string& row = at_prompt[12 + pass];
    EXPECT_EQ(row.substr(0, 7), " 25000 ");
    EXPECT_EQ(speed_text(row), calibration_speeds[pass]) << row;
    masses_inside.push_back(number_at(row, 12, 23));
  }
  EXPECT_EQ(at_prompt[18], "Calibration finished - Start calculation ?");
  // The first three steps lower the mass by a fifth each, the later ones less.
  for (int step = 0; step < 3; ++step) EXPECT_NEAR(masses_inside[step + 1] / masses_inside[step], 0.8, 1e-4);
  for (int step = 3; step < 5; ++step) EXPECT_GT(masses_inside[step + 1] / masses_inside[step], 0.81);
  EXPECT_EQ(calibration_passes(), 6);
  EXPECT_NEAR(state.calibration.model_mass_kg, 9.55e40, 0.005e40);
  EXPECT_EQ(state.calibration.start_mass_kg, kGalaxyMassKg);
  EXPECT_EQ(state.calibration.calibration_pass, 0);
  EXPECT_EQ(state.parameters.sun_speed_kms, 250);

  // The screen scrolled: the mass table head is now row 1, the summary ends on row 28.
  const std::vector<std::string> final_rows = rows();
  EXPECT_EQ(final_rows[0], at_prompt[11]);
  EXPECT_EQ(final_rows[7], "Calibration finished - Start calculation ?");
  const struct {
    int screen_row;
    const char* distance;
    const char* speed;
  } sweep_rows[] = {{9, " 5000 ", " 226.4"}, {13, " 25000 ", " 250.8"}, {19, " 55000 ", " 309.1"},
                    {22, " 70000 ", " 260.6"}};
  for (const auto& expected : sweep_rows) {
    const std::string& row = final_rows[expected.screen_row - 1];
    EXPECT_EQ(row.rfind(expected.distance, 0), 0u) << row;
    EXPECT_EQ(speed_text(row), expected.speed) << row;
    // The Sun's row in grey, the others in white.
    EXPECT_EQ(console.screen().cell(expected.screen_row, 2).colour, expected.screen_row == 13 ? 7 : 15);
  }
  EXPECT_EQ(final_rows[22].substr(6, 10), "mass bulge");
  EXPECT_EQ(final_rows[27].substr(0, 4), "vol ");
  EXPECT_NE(final_rows[27].find(" pc  mass disk  "), std::string::npos);
  EXPECT_EQ(final_rows[28], "");
  EXPECT_EQ(console.screen().cursor_row, 29);
  EXPECT_EQ(console.screen().cursor_column, 1);

  EXPECT_NEAR(state.results.curve_table[4][2], 226.4, 0.05);
  EXPECT_NEAR(state.results.curve_table[24][2], 250.8, 0.05);
  EXPECT_NEAR(state.results.curve_table[54][2], 309.1, 0.05);
  EXPECT_NEAR(state.results.curve_table[69][2], 260.6, 0.05);

  // Rows 0..69 written in every column, row 70 untouched.
  for (int r = 0; r < kLastRow; ++r) {
    EXPECT_EQ(state.results.curve_table[r][0], 9.46e15 * (r + 1)) << r;
    for (int column = 1; column < 4; ++column) EXPECT_NE(state.results.curve_table[r][column], kSentinel) << r;
    EXPECT_NE(state.results.ax_bulge_table[r], kSentinelPull) << r;
    EXPECT_NE(state.results.ax_disk_table[r], kSentinelPull) << r;
  }
  for (int column = 0; column < 4; ++column) EXPECT_EQ(state.results.curve_table[kLastRow][column], kSentinel);
  EXPECT_EQ(state.results.ax_bulge_table[kLastRow], kSentinelPull);
  EXPECT_EQ(state.results.ax_disk_table[kLastRow], kSentinelPull);

  // The tables hold the pull sums rounded to nearest, the last row prints their floors.
  EXPECT_EQ(state.results.ax_bulge_table[69], static_cast<std::int32_t>(std::nearbyint(state.sums.bulge_pull_sum)));
  EXPECT_EQ(state.results.ax_disk_table[69], static_cast<std::int32_t>(std::nearbyint(state.sums.disk_pull_sum)));
  const std::string& last_row = final_rows[21];
  EXPECT_EQ(number_at(last_row, 54, 67), std::floor(state.sums.bulge_pull_sum)) << last_row;
  EXPECT_EQ(number_at(last_row, 68, 79), std::floor(state.sums.disk_pull_sum)) << last_row;
  // Inside the bulge every bulge term is whole: table and print agree there.
  EXPECT_EQ(state.results.ax_bulge_table[4], number_at(final_rows[8], 54, 67));
  // Elsewhere the table rounds where the row prints the floor: one apart
  // whenever the fraction is a half or more.
  int rounded_up = 0;
  for (int j = 0; j < 14; ++j) {
    const std::string& row = final_rows[8 + j];
    const int table_row = 5 * (j + 1) - 1;
    const double bulge_gap = state.results.ax_bulge_table[table_row] - number_at(row, 54, 67);
    const double disk_gap = state.results.ax_disk_table[table_row] - number_at(row, 68, 79);
    EXPECT_TRUE(bulge_gap == 0 || bulge_gap == 1) << row;
    EXPECT_TRUE(disk_gap == 0 || disk_gap == 1) << row;
    rounded_up += static_cast<int>(bulge_gap + disk_gap);
  }
  EXPECT_GT(rounded_up, 0);
}

// The stored digits of the default run, from a separate re-computation of the
// whole run (calibration and sweep) with a 64-bit significand per operation
// and a double at every stored value. Rows: the first, the last two inside
// the bulge radius, the Sun, the disk pull's peak, the galaxy radius, the end.
TEST_F(SimulationTest, DefaultRunDigits) {
  backend.key_at_wait(enter());
  run();
  EXPECT_EQ(state.calibration.model_mass_kg, 9.5494436628733525e+40);
  const struct {
    int row;
    double speed_kms, mass_inside_kg;
    std::int32_t ax_bulge, ax_disk;
  } rows_expected[] = {
      {0, 57.596681416515558, 4.922846169066486e+39, 5048100, 209384},
      {6, 260.08214874506865, 9.19564289499594e+40, 14197785, 1116830},
      {7, 274.16025331193669, 9.6300002980023107e+40, 13650376, 1239876},
      {24, 250.81494504900476, 2.2871092724018333e+41, 1397798, 2590153},
      {47, 304.28228373736232, 4.5389549241312309e+41, 379177, 2677821},
      {59, 304.58954413703435, 5.2525045700487176e+41, 242673, 2207866},
      {69, 260.63872988733738, 5.2525045700487176e+41, 178291, 1359733},
  };
  for (const auto& expected : rows_expected) {
    SCOPED_TRACE(expected.row);
    EXPECT_EQ(state.results.curve_table[expected.row][2], expected.speed_kms);
    EXPECT_EQ(state.results.curve_table[expected.row][3], expected.mass_inside_kg);
    EXPECT_EQ(state.results.ax_bulge_table[expected.row], expected.ax_bulge);
    EXPECT_EQ(state.results.ax_disk_table[expected.row], expected.ax_disk);
  }
}

TEST_F(SimulationTest, ProgressRowLayout) {
  state.parameters.calibration_mode = -1;
  state.calibration.start_mass_kg = 1e41;
  run();
  const std::vector<std::string> screen = rows();
  // Head of the point-mass table, head of the mass table, 14 rows, 6 summary lines.
  EXPECT_EQ(screen[1].substr(0, 8), "distance");
  const std::string& row = screen[6];  // 25000 ly
  EXPECT_EQ(row.substr(0, 11), " 25000     ");
  EXPECT_EQ(row.substr(11, 12).find_first_of("D"), 7u) << row;
  EXPECT_EQ(row.substr(23, 4), "    ");
  EXPECT_EQ(row.substr(27, 12).find_first_of("D"), 7u) << row;
  EXPECT_EQ(row.substr(39, 8), "        ");
  EXPECT_EQ(row.size(), 78u) << row;  // the disk pull ends in column 78, its blank in 79
  const std::string& last_row = screen[15];
  EXPECT_EQ(last_row.substr(0, 7), " 70000 ");
  EXPECT_EQ(screen[16].substr(6, 10), "mass bulge");
  EXPECT_EQ(screen[22], "");
  EXPECT_EQ(console.screen().cursor_row, 23);
  // Mass inside, equivalent mass and speed of the last distance, as printed.
  EXPECT_NEAR(number_at(last_row, 12, 23) / state.results.curve_table[69][3], 1, 1e-4);
  EXPECT_NEAR(number_at(last_row, 28, 39) / state.current.equivalent_mass_kg, 1, 1e-4);
  EXPECT_NEAR(number_at(last_row, 48, 53), state.current.orbit_speed_kms, 0.05);
}

TEST_F(SimulationTest, ModeZeroInTheFirstRunHasNoMass) {
  state.parameters.calibration_mode = 0;
  run();
  EXPECT_TRUE(backend.screens_at_waits().empty());
  EXPECT_EQ(calibration_passes(), 0);
  const std::vector<std::string> screen = rows();
  EXPECT_EQ(screen[0], kPointMassHead);
  EXPECT_EQ(screen[1], kMassTableHead);
  EXPECT_EQ(screen[2], row_with({{1, " 5000 "}, {12, " 0.0000D+000"}, {28, " 0.0000D+000"}, {48, "   0.0"},
                               {62, " 0 "}, {74, " 0 "}}));
  EXPECT_EQ(screen[21].substr(0, 4), "vol ");
  EXPECT_EQ(console.screen().cursor_row, 23);
  for (int r = 0; r < kLastRow; ++r) {
    EXPECT_EQ(state.results.curve_table[r][1], kSentinel) << r;  // curve A not computed
    EXPECT_EQ(state.results.curve_table[r][2], 0) << r;
    EXPECT_EQ(state.results.curve_table[r][3], 0) << r;
    EXPECT_EQ(state.results.ax_bulge_table[r], 0) << r;
    EXPECT_EQ(state.results.ax_disk_table[r], 0) << r;
  }
  EXPECT_EQ(state.parameters.sun_speed_kms, 0);

  // The run's constants, and where the prompt of the common tail goes.
  EXPECT_EQ(state.run.grav_const, 6.669999949889749e-20);
  EXPECT_EQ(state.run.galaxy_mass_kg, static_cast<double>(static_cast<ext>(kSunMassKg) * 1.1e11));
  EXPECT_EQ(state.run.sun_mass_kg, 2.0000000300949324e30);
  EXPECT_EQ(state.run.seconds_per_year, 31557600);
  EXPECT_EQ(state.run.distance_step_km, 9.46e15);
  EXPECT_EQ(state.loop.screen_mode, 12);
  EXPECT_EQ(state.loop.next_prompt_row, 29);

  // A calibration against a target of 0 km/s divides by zero at its first step.
  state.parameters.calibration_mode = 1;
  run_to_galaxy_division_by_zero();
  EXPECT_EQ(calibration_passes(), 1);
}

// Later runs start from the mass of the last calibration.
TEST_F(SimulationTest, KeptCalibrationState) {
  backend.key_at_wait(enter());
  run();
  const ModelState calibrated = state;

  // Mode -1: no curve A, no calibration, the same full sweep.
  for (auto& row : state.results.curve_table) row[1] = kSentinel;
  state.parameters.calibration_mode = -1;
  run();
  EXPECT_EQ(calibration_passes(), 6);
  EXPECT_EQ(backend.screens_at_waits().size(), 1u);
  for (int r = 0; r < kLastRow; ++r) {
    EXPECT_EQ(state.results.curve_table[r][1], kSentinel) << r;
    EXPECT_EQ(state.results.curve_table[r][2], calibrated.results.curve_table[r][2]) << r;
    EXPECT_EQ(state.results.ax_disk_table[r], calibrated.results.ax_disk_table[r]) << r;
  }
  EXPECT_EQ(state.parameters.sun_speed_kms, 250);

  // Mode 2 continues from the kept mass: already within 1 km/s after one pass.
  state.parameters.calibration_mode = 2;
  backend.key_at_wait(enter());
  run();
  EXPECT_EQ(calibration_passes(), 7);
  EXPECT_EQ(state.calibration.mass_correction_kg, calibrated.calibration.mass_correction_kg);
  EXPECT_EQ(state.results.curve_table[4][2], calibrated.results.curve_table[4][2]);

  // Mode 0 replaces the target speed by the computed one, to one decimal.
  state.parameters.calibration_mode = 0;
  run();
  EXPECT_EQ(state.parameters.sun_speed_kms, 250.8);
}

TEST_F(SimulationTest, CalibrationPassCounts) {
  const struct {
    double mode;
    long passes;
  } cases[] = {{2, 29}, {30, 1}, {45, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const long before = calibration_passes();
    load_defaults(state);
    state.parameters.calibration_mode = c.mode;
    backend.key_at_wait(enter());
    run();
    EXPECT_EQ(calibration_passes() - before, c.passes);
    // The first run with a mode other than 1 has no mass to calibrate from.
    EXPECT_EQ(state.calibration.start_mass_kg, 0);
    EXPECT_EQ(state.calibration.model_mass_kg, 0);
  }
}

TEST_F(SimulationTest, TypedAnswerIsKeptAndIgnored) {
  state.parameters.calibration_mode = 30;
  for (char c : std::string("go")) backend.key_at_wait(key::ordinary(c));
  backend.key_at_wait(enter());
  run();
  EXPECT_EQ(state.calibration.calibration_answer, "go");
}

TEST_F(SimulationTest, EscDuringCalibration) {
  // Esc at the tenth ring of the third pass.
  backend.key_at_poll(2 * kPollsWithBulge + 10, esc());
  run();
  EXPECT_TRUE(backend.screens_at_waits().empty());
  const std::vector<std::string> screen = rows();
  EXPECT_EQ(speed_text(screen[12]), " 379.8");
  EXPECT_EQ(speed_text(screen[13]), " 339.7");
  for (int r = 14; r < kTextRows; ++r) EXPECT_EQ(screen[r], "") << r;
  EXPECT_EQ(console.screen().cursor_row, 14);
  // Two correction steps, each a fifth of the model mass.
  EXPECT_NEAR(state.calibration.mass_correction_kg / kGalaxyMassKg, 0.36, 1e-7);
  // Row 24 holds the second pass; other rows of curve B were not reached.
  EXPECT_NEAR(state.results.curve_table[24][2], 339.7, 0.05);
  EXPECT_EQ(state.results.curve_table[23][2], kSentinel);
  EXPECT_EQ(state.results.curve_table[25][2], kSentinel);
}

TEST_F(SimulationTest, EscInTheFirstPassKeepsTheSetUpCorrection) {
  const struct {
    double mode;
    double correction_kg;
  } cases[] = {{1, 0}, {2, 1e40}, {-1, 1e40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    state.parameters.calibration_mode = c.mode;
    state.calibration.start_mass_kg = 1e41;
    state.calibration.mass_correction_kg = 1e40;
    backend.key_at_poll(backend.polls() + 5, esc());
    run();
    EXPECT_EQ(state.calibration.mass_correction_kg, c.correction_kg);
  }
}

// Through the key-script contract: ENTER at the prompt, then Esc at the
// fifth ring of 12000 ly (1000..7000 ly with the bulge, 8000..11000 without).
TEST_F(SimulationTest, EscDuringTheSweepFromAKeyScript) {
  const long polls_to_esc = 7 * kPollsWithBulge + 4 * kPollsDiskOnly + 5;
  const KeyScript script = parse_key_script("\\n{Poll " + std::to_string(polls_to_esc) + "}\\e");
  ASSERT_FALSE(script.error.has_value());
  HeadlessBackend headless(script.keys, std::nullopt);
  Console headless_console(headless);
  headless_console.set_screen_mode(12);
  compute_derived_lengths(state.parameters, state.lengths);
  run_simulation(headless_console, state);

  const std::vector<std::string> screen = text_rows(headless_console.screen());
  EXPECT_EQ(screen[18], "Calibration finished - Start calculation ?");
  EXPECT_EQ(screen[19].substr(0, 6), " 5000 ");
  EXPECT_EQ(screen[20].substr(0, 7), " 10000 ");
  for (int r = 21; r < kTextRows; ++r) EXPECT_EQ(screen[r], "") << r;
  for (int r = 0; r <= 10; ++r) EXPECT_NE(state.results.curve_table[r][2], kSentinel) << r;
  for (int r = 11; r < kLastRow; ++r) {
    // Row 24 keeps the last calibration pass.
    if (r == 24) continue;
    EXPECT_EQ(state.results.curve_table[r][2], kSentinel) << r;
    EXPECT_EQ(state.results.ax_disk_table[r], kSentinelPull) << r;
  }
  EXPECT_NEAR(state.results.curve_table[24][2], 250.2, 0.05);
  EXPECT_EQ(state.loop.key_text, esc());
}

TEST_F(SimulationTest, DiskTypeFiveEndsTheProgramInTheFirstPass) {
  state.parameters.disk_type = 5;
  try {
    run();
    FAIL() << "the program did not end";
  } catch (const ProgramExit& exit) {
    EXPECT_EQ(exit.status, 0);
  }
  const std::vector<std::string> screen = rows();
  EXPECT_EQ(screen[11].substr(0, 8), "distance");
  EXPECT_EQ(screen[12], "END dzdiskcor 0 r1 7628  5");
  EXPECT_EQ(calibration_passes(), 1);
}

TEST_F(SimulationTest, GalaxyRadiusZeroFaultsBeforeTheMassTable) {
  state.parameters.galaxy_radius_ly = 0;
  run_to_galaxy_division_by_zero();
  const std::vector<std::string> screen = rows();
  EXPECT_EQ(screen[10].substr(0, 7), " 50000 ");
  EXPECT_EQ(screen[11], "");
  // The point-mass sweep before it ran to its end.
  EXPECT_EQ(std::floor(state.results.curve_table[69][1] * 100) / 100, 148.86);
}

}  // namespace
}  // namespace tirvanox
