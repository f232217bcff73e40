/*
 * Reads the built-in result tables into a ModelState before each test and compares them with known
 * values. Some tests pin single cells exactly, others check rules that hold down a whole column,
 * such as even distance steps or a speed that can be computed again from the masses. Rows below
 * kLastRow hold data, and the row at kLastRow itself is all zeros.
 */
#include "model/builtin_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

namespace tirvanox {
namespace {

class BuiltinTables : public ::testing::Test {
 protected:
  void SetUp() override {
    // Garbage first, so that a cell the reader skips shows up.
    for (auto& row : state.results.curve_table) row.fill(-1);
    state.results.ax_bulge_table.fill(-1);
    state.results.ax_disk_table.fill(-1);
    read_builtin_tables(state.results);
  }
  ModelState state;
};

TEST_F(BuiltinTables, RowZero) {
  EXPECT_EQ(state.results.curve_table[0][0], 9.46e15);
  EXPECT_EQ(state.results.curve_table[0][1], 1245.45);
  EXPECT_EQ(state.results.curve_table[0][2], 44.63);
  EXPECT_EQ(state.results.curve_table[0][3], 3.27011756617339e39);
  EXPECT_EQ(state.results.ax_bulge_table[0], 3022808);
  EXPECT_EQ(state.results.ax_disk_table[0], 134902);
}

struct RowCase {
  int row;
  double speed_a_kms, speed_b_kms, mass_kg;
  std::int32_t ax_bulge, ax_disk;
};

TEST_F(BuiltinTables, OtherRows) {
  // The rows include the two peaks, 6 and 47, then 59, where the mass stops growing, and 69, at 70
  // distance steps.
  const RowCase cases[] = {
      {6, 470.73, 311.16, 1.20129796964217e41, 21145140, 776200},
      {8, 415.15, 307.95, 1.3254422058432e41, 15752767, 947454},
      {15, 311.36, 254.8, 1.68794219991402e41, 4981771, 1449453},
      {24, 249.09, 250, 2.35422615543546e41, 2040391, 1921762},
      {34, 210.52, 269.63, 3.232476222133e41, 1040993, 2251057},
      {47, 179.76, 298.94, 4.32491925706199e41, 553474, 2397160},
      {59, 160.78, 303.83, 4.91748447872511e41, 354222, 2084259},
      {69, 148.86, 249.07, 4.91748447872511e41, 260244, 1144318},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(state.results.curve_table[c.row][1], c.speed_a_kms);
    EXPECT_EQ(state.results.curve_table[c.row][2], c.speed_b_kms);
    EXPECT_EQ(state.results.curve_table[c.row][3], c.mass_kg);
    EXPECT_EQ(state.results.ax_bulge_table[c.row], c.ax_bulge);
    EXPECT_EQ(state.results.ax_disk_table[c.row], c.ax_disk);
  }
}

TEST_F(BuiltinTables, DistanceColumnIsTheExactMultipleOfTheStep) {
  // Each distance has to equal a single multiplication; a running sum would gather rounding errors
  // on the way down.
  for (int r = 0; r < kLastRow; ++r) EXPECT_EQ(state.results.curve_table[r][0], 9.46e15 * (r + 1)) << r;
  EXPECT_EQ(state.results.curve_table[69][0], 6.622e17);
}

TEST_F(BuiltinTables, LastRowIsZero) {
  // SetUp filled this row with -1, so zeros here show that the reader wrote it.
  for (double cell : state.results.curve_table[kLastRow]) EXPECT_EQ(cell, 0);
  EXPECT_EQ(state.results.ax_bulge_table[kLastRow], 0);
  EXPECT_EQ(state.results.ax_disk_table[kLastRow], 0);
}

TEST_F(BuiltinTables, ReferenceRunShowsItsSettings) {
  EXPECT_EQ(*std::max_element(state.results.ax_bulge_table.begin(), state.results.ax_bulge_table.end()), 21145140);
  EXPECT_EQ(std::max_element(state.results.ax_bulge_table.begin(), state.results.ax_bulge_table.end()) -
                state.results.ax_bulge_table.begin(), 6);
  EXPECT_EQ(std::max_element(state.results.ax_disk_table.begin(), state.results.ax_disk_table.end()) -
                state.results.ax_disk_table.begin(), 47);
  // Row 59 is step 60, at 5.676e17 km; from there on the mass column stays the same.
  for (int r = 59; r < kLastRow; ++r) EXPECT_EQ(state.results.curve_table[r][3], 4.91748447872511e41) << r;
  for (int r = 0; r < kLastRow; ++r) {
    EXPECT_GT(state.results.curve_table[r][1], 0) << r;
    EXPECT_GT(state.results.curve_table[r][2], 0) << r;
    EXPECT_GT(state.results.ax_bulge_table[r], 0) << r;
  }
}

TEST_F(BuiltinTables, CurveAColumnIsThePointMassSpeedCutToTwoDecimals) {
  // The orbit of one solar mass around the galaxy's mass in one point.
  const long double galaxy_mass_kg = 2.2000000331044257e41;
  const long double sun_mass_kg = kSunMassKg;
  const long double grav_const = kGravConstKm3PerKgS2;
  for (int r = 0; r < kLastRow; ++r) {
    const long double d = 9.46e15L * (r + 1);
    // The distance of the solar mass from the common centre of mass, a little less than the
    // separation d.
    const long double radius = d - d * sun_mass_kg / (galaxy_mass_kg + sun_mass_kg);
    // Solves v^2 / radius = G M / d^2 for v.
    const long double speed_kms = std::sqrt(radius * galaxy_mass_kg * grav_const) / d;
    // Row 0 gives about 1245.4568, which is cut to 1245.45 where rounding would give 1245.46. The
    // table side is rounded because 1245.45 x 100 may land just beside the whole number in binary.
    EXPECT_EQ(std::floor(speed_kms * 100), std::round(state.results.curve_table[r][1] * 100)) << r;
  }
}

// The read itself has already happened in SetUp.
TEST_F(BuiltinTables, LeavesNoFaultPending) { EXPECT_FALSE(faults_pending()); }

}  // namespace
}  // namespace tirvanox
