/*
 * Checks that the model state stores its eleven numbered parameters, limits typed entries and
 * converts light-years to kilometres with exact results. Tests fill a ModelState, by load_defaults
 * or member by member, and read it back through parameter_value, which takes the numbers 1 to 11.
 * Typed values go through apply_parameter_entry, and a table of cases pins its limits and
 * rounding. compute_derived_lengths reads the parameters and fills the lengths, so the parameters
 * must be set before it is called. Comparisons are exact, so a change in rounding or in the order
 * of operations can fail them.
 */
#include "model/model_state.h"
#include "model/checkpoints.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace tirvanox {
namespace {

TEST(ModelState, DefaultsAreStoredExactly) {
  ModelState state;
  // These four members get values that differ from their defaults, so the checks below fail if
  // load_defaults leaves one of them alone.
  state.parameters.radial_divisions = 99;
  state.parameters.disk_shape = 0.5;
  state.loop.display_phase = 3;
  state.loop.results_valid = 1;
  load_defaults(state);
  // Item 7 is 0.1 rounded to float and widened back to double, hence the long literal; a plain 0.1
  // here would not compare equal.
  const double expected[] = {5, 3, 10, 7500, 60000, 2000, 0.100000001490116119384765625, 250, 2, 0.6, 1};
  for (int p = 1; p <= 11; ++p) EXPECT_EQ(parameter_value(state, p), expected[p - 1]) << "item " << p;
  EXPECT_EQ(state.parameters.disk_shape, static_cast<double>(0.1f));
  EXPECT_NE(state.parameters.disk_shape, 0.1);
  EXPECT_EQ(state.loop.display_phase, 1);
  EXPECT_EQ(state.loop.results_valid, 0);
  // A new state starts from the same defaults.
  const ModelState fresh;
  for (int p = 1; p <= 11; ++p) EXPECT_EQ(parameter_value(fresh, p), expected[p - 1]) << "item " << p;
}

TEST(ModelState, ParameterValueNamesTheRightMember) {
  ModelState state;
  // Each member holds 100 plus its own number, so two swapped members show up: item 7 must read
  // 107, and 106 would mean that the disk thickness was returned.
  state.parameters.radial_divisions = 101;
  state.parameters.vertical_divisions = 102;
  state.parameters.angle_step_deg = 103;
  state.parameters.bulge_radius_ly = 104;
  state.parameters.galaxy_radius_ly = 105;
  state.parameters.disk_thickness_ly = 106;
  state.parameters.disk_shape = 107;
  state.parameters.sun_speed_kms = 108;
  state.parameters.disk_type = 109;
  state.parameters.disk_density_correction = 110;
  state.parameters.calibration_mode = 111;
  for (int p = 1; p <= 11; ++p) EXPECT_EQ(parameter_value(state, p), 100 + p);
  EXPECT_THROW(parameter_value(state, 0), std::out_of_range);
  EXPECT_THROW(parameter_value(state, 12), std::out_of_range);
}

struct EntryCase {
  int parameter;
  double typed;
  double stored;
};

// GoogleTest prints a failing case through this operator; without it the report would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const EntryCase& c) {
  return os << "item " << c.parameter << " typed " << c.typed;
}

class ParameterEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ParameterEntryTest, AppliesTheEntryRule) {
  const EntryCase& c = GetParam();
  ModelState state;
  load_defaults(state);
  apply_parameter_entry(state, c.parameter, c.typed);
  EXPECT_EQ(parameter_value(state, c.parameter), c.stored);
  // -0.0 == 0 is true, so the comparison above would accept a negative zero. Where 0 is expected
  // the sign bit must be clear as well, as for item 7 typed -0.2.
  EXPECT_FALSE(std::signbit(parameter_value(state, c.parameter)) && c.stored == 0);
  // The other ten parameters keep their defaults.
  ModelState untouched;
  load_defaults(untouched);
  for (int p = 1; p <= 11; ++p) {
    if (p != c.parameter) {
      EXPECT_EQ(parameter_value(state, p), parameter_value(untouched, p)) << p;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ParameterEntryTest,
    ::testing::Values(
        // 1: below 2 becomes 2, fractions kept.
        EntryCase{1, 1.5, 2}, EntryCase{1, 2.5, 2.5}, EntryCase{1, 2, 2}, EntryCase{1, 0, 2},
        // 2: below 1 becomes 1.
        EntryCase{2, 0.5, 1}, EntryCase{2, 2.5, 2.5}, EntryCase{2, 0, 1},
        // 3: below 3 becomes 3.
        EntryCase{3, 2.9, 3}, EntryCase{3, 7, 7}, EntryCase{3, 0, 3},
        // 4: below 2000 becomes 2000.
        EntryCase{4, 1999.5, 2000}, EntryCase{4, 2000, 2000}, EntryCase{4, 80000, 80000},
        EntryCase{4, 0, 2000},
        // 5: above 70000 becomes 70000; no lower bound, no cross-check with the bulge.
        EntryCase{5, 100000, 70000}, EntryCase{5, 70000, 70000}, EntryCase{5, 5000, 5000},
        EntryCase{5, -1, -1}, EntryCase{5, 0, 0},
        // 6: capped at 10000, then raised to 1000.
        EntryCase{6, 500, 1000}, EntryCase{6, 20000, 10000}, EntryCase{6, 1000, 1000},
        EntryCase{6, 10000, 10000}, EntryCase{6, 0, 1000},
        // 7: capped at 1, then raised to 0.
        EntryCase{7, 1.5, 1}, EntryCase{7, -0.2, 0}, EntryCase{7, 0, 0}, EntryCase{7, 0.25, 0.25},
        EntryCase{7, 1, 1},
        // 8: below 100 becomes 100.
        EntryCase{8, 99.9, 100}, EntryCase{8, 220.5, 220.5}, EntryCase{8, 0, 100},
        // 9: floor, then raised to 1, then capped at 5.
        EntryCase{9, 7, 5}, EntryCase{9, -3, 1}, EntryCase{9, 3.99, 3}, EntryCase{9, 0.5, 1},
        EntryCase{9, 4.7, 4}, EntryCase{9, 5.9, 5}, EntryCase{9, 0, 1},
        // 10: below 0 becomes 0.
        EntryCase{10, -0.1, 0}, EntryCase{10, 1.25, 1.25}, EntryCase{10, 0, 0},
        // 11: floor only.
        EntryCase{11, 2.7, 2}, EntryCase{11, -0.5, -1}, EntryCase{11, 1e6 + 0.5, 1e6},
        EntryCase{11, -40, -40}, EntryCase{11, 0, 0}));

TEST(ModelState, EntryForOtherNumbersChangesNothing) {
  ModelState state;
  load_defaults(state);
  // 0 and 12 lie just outside the range 1 to 11. parameter_value throws for such numbers, but an
  // entry must return normally and leave the parameters as they were.
  for (int p : {0, 12, -1}) apply_parameter_entry(state, p, 12345);
  ModelState fresh;
  load_defaults(fresh);
  for (int p = 1; p <= 11; ++p) EXPECT_EQ(parameter_value(state, p), parameter_value(fresh, p));
}

TEST(ModelState, DerivedLengthsOfTheDefaults) {
  ModelState state;
  load_defaults(state);
  compute_derived_lengths(state.parameters, state.lengths);
  // The expected values work out to 9.46e12 km per light-year: 7500 * 9.46e12 = 7.095e16, and half
  // of the 2000 thickness gives 9.46e15. The sun and calibration distances both correspond to
  // 25000 light-years.
  EXPECT_EQ(state.lengths.bulge_radius_km, 7.095e16);
  EXPECT_EQ(state.lengths.sun_distance_km, 2.365e17);
  EXPECT_EQ(state.lengths.galaxy_radius_km, 5.676e17);
  EXPECT_EQ(state.lengths.max_distance_km, 6.622e17);
  EXPECT_EQ(state.lengths.disk_half_thickness_km, 9.46e15);
  EXPECT_EQ(state.lengths.calibration_distance_km, 2.365e17);
}

TEST(ModelState, DerivedLengthTooLargeForADoubleIsAnOverflow) {
  ModelState state;
  load_defaults(state);
  // 1e300 is itself a valid double, but times 9.46e12 it passes the largest one, about 1.8e308, so
  // the conversion is what overflows.
  state.parameters.bulge_radius_ly = 1e300;
  // Starts with no fault pending, so that one left by earlier arithmetic cannot be taken for this
  // overflow.
  clear_faults();
  try {
    compute_derived_lengths(state.parameters, state.lengths);
    FAIL() << "no fault";
  } catch (const RuntimeFault& fault) {
    EXPECT_EQ(fault.kind, FaultKind::overflow);
    EXPECT_EQ(fault.where.segment, kModelSegment);
  }
  // Once the fault has been thrown nothing may stay pending, or later code could report the same
  // overflow again.
  EXPECT_FALSE(faults_pending());
}

}  // namespace
}  // namespace tirvanox
