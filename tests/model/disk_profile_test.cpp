/*
 * Checks the half-thickness of the disk at a given distance, for each disk type, and the linear
 * weight function. The fixture loads the defaults and derives the lengths from them; disk_profile
 * then needs both the parameters and those lengths. The expected profile has three zones: full
 * thickness inside the bulge, a taper that aims at 70000 light years, and nothing past the galaxy
 * radius. Distances go in as light years and are converted to kilometres for the call.
 */
#include "model/disk_profile.h"
#include "model/checkpoints.h"

#include <array>
#include <cmath>

#include <gtest/gtest.h>

namespace tirvanox {
namespace {

class DiskProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    load_defaults(state);
    compute_derived_lengths(state.parameters, state.lengths);
    clear_faults();
  }
  // The lengths depend on the parameters, so they are computed again after each entry; otherwise
  // disk_profile would work with the old radii.
  void set(int parameter, double value) {
    apply_parameter_entry(state, parameter, value);
    compute_derived_lengths(state.parameters, state.lengths);
  }
  double profile_ly(double disk_type, double distance_ly) {
    // Set directly and not through apply_parameter_entry, so that 0 and 2.5 arrive unchanged.
    state.parameters.disk_type = disk_type;
    const double distance_km = static_cast<double>(static_cast<ext>(distance_ly) * kKmPerLy);
    return disk_profile(state.parameters, state.lengths, distance_km) / kKmPerLy;
  }
  // What the height test prints: the floor of h / kKmPerLy, in extended precision.
  std::array<long double, 5> height_row(double distance_ly) {
    std::array<long double, 5> row{};
    for (int type = 1; type <= 5; ++type) {
      state.parameters.disk_type = type;
      const double distance_km = static_cast<double>(static_cast<ext>(distance_ly) * kKmPerLy);
      row[type - 1] = floor_ext(static_cast<ext>(disk_profile(state.parameters, state.lengths, distance_km)) / kKmPerLy);
    }
    return row;
  }
  ModelState state;
};

TEST_F(DiskProfile, ProfilesOfTheDefaults) {
  struct Row {
    double distance_ly;
    double type_ly[5];
  };
  // 38750 is halfway between 7500 and 70000, so the straight line of type 1 gives 1000 - 900 / 2 =
  // 550. Type 4 meets that line there, while types 2 and 3 pass above and below it.
  const Row rows[] = {
      {0, {1000, 1000, 1000, 1000, 1000}},
      {7500, {1000, 1000, 1000, 1000, 0}},
      {10000, {964.0, 998.2, 943.5, 996.5, 0}},
      {25000, {748.0, 914.3, 616.8, 836.8, 0}},
      {38750, {550.0, 736.4, 363.6, 550.0, 0}},
      {60000, {244.0, 323.8, 128.3, 155.7, 0}},
      {65000, {0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    for (int type = 1; type <= 5; ++type) {
      EXPECT_NEAR(profile_ly(type, row.distance_ly), row.type_ly[type - 1], 0.05)
          << "type " << type << " at " << row.distance_ly << " ly";
    }
  }
  EXPECT_FALSE(faults_pending());
}

TEST_F(DiskProfile, ExactValuesAtTheZoneEdges) {
  for (int type = 1; type <= 5; ++type) {
    EXPECT_EQ(profile_ly(type, 0), 1000) << type;       // inside the bulge: the stored half-thickness
    EXPECT_EQ(profile_ly(type, 65000), 0) << type;      // beyond the galaxy radius
  }
  EXPECT_EQ(profile_ly(5, 7500), 0);  // the bulge radius itself is already in the taper zone
  EXPECT_GT(profile_ly(1, 60000), 0);  // and so is the galaxy radius itself
  EXPECT_EQ(profile_ly(0, 30000), 0);   // a type outside 1..4 has no taper
  // The type has to match a whole number exactly; 2.5 is not taken as 2.
  EXPECT_EQ(profile_ly(2.5, 30000), 0);
}

using HeightRow = std::array<long double, 5>;

TEST_F(DiskProfile, HeightTestFloorsOfTheDefaults) {
  EXPECT_EQ(height_row(0), (HeightRow{1000, 1000, 1000, 1000, 1000}));
  EXPECT_EQ(height_row(5000), (HeightRow{1000, 1000, 1000, 1000, 1000}));
  // These are floors, not rounded values: 998.2 gives 998 and 996.5 gives 996.
  EXPECT_EQ(height_row(10000), (HeightRow{964, 998, 943, 996, 0}));
  EXPECT_EQ(height_row(25000), (HeightRow{748, 914, 616, 836, 0}));
  EXPECT_EQ(height_row(40000), (HeightRow{532, 716, 343, 521, 0}));
  EXPECT_EQ(height_row(60000), (HeightRow{244, 323, 128, 155, 0}));
  EXPECT_EQ(height_row(65000), (HeightRow{0, 0, 0, 0, 0}));
  EXPECT_EQ(height_row(70000), (HeightRow{0, 0, 0, 0, 0}));
}

TEST_F(DiskProfile, HeightTestFloorsWithGalaxyRadius70000) {
  set(5, 70000);
  // For type 1 this is 1000 - 900 x 57500 / 62500 = 172.
  EXPECT_EQ(height_row(65000), (HeightRow{172, 212, 107, 114, 0}));
  EXPECT_EQ(height_row(70000), (HeightRow{100, 100, 100, 100, 0}));
}

TEST_F(DiskProfile, HeightTestFloorsWithGalaxyRadiusInsideTheBulge) {
  set(5, 5000);
  EXPECT_EQ(height_row(0), (HeightRow{1000, 1000, 1000, 1000, 1000}));
  EXPECT_EQ(height_row(5000), (HeightRow{1000, 1000, 1000, 1000, 1000}));
  // These distances lie past the galaxy radius, and that cut wins over the taper that would start
  // at 7500.
  for (double d = 10000; d <= 70000; d += 5000) {
    EXPECT_EQ(height_row(d), (HeightRow{0, 0, 0, 0, 0})) << d;
  }
}

TEST_F(DiskProfile, ShapeOneKeepsTheFullThicknessToTheGalaxyRadius) {
  set(7, 1);
  // Type 5 is left out because it has no taper and is 0 from the bulge radius on.
  for (int type = 1; type <= 4; ++type) {
    for (double d : {7500.0, 10000.0, 33333.0, 60000.0}) {
      EXPECT_EQ(profile_ly(type, d), 1000) << "type " << type << " at " << d;
    }
  }
}

TEST_F(DiskProfile, ShapeZeroTapersToNothingAt70000) {
  set(7, 0);
  set(5, 70000);
  // The galaxy radius has to be raised for this check: at the default 60000 the cut alone would
  // give 0.
  EXPECT_EQ(profile_ly(1, 70000), 0);
  EXPECT_EQ(profile_ly(4, 70000), 0);
}

TEST_F(DiskProfile, ZeroTaperLengthIsAnInvalidOperation) {
  set(4, 70000);
  set(5, 70000);
  for (int type = 1; type <= 4; ++type) {
    SCOPED_TRACE(type);
    // Cleared for each type, so that a fault raised by the previous one cannot make this one pass.
    clear_faults();
    state.parameters.disk_type = type;
    // The distance equals the bulge radius, which is already in the taper zone, so the taper
    // divides 0 by 0. volatile makes the compiler store the result even though the test is mainly
    // after the fault it raises.
    const volatile double h = disk_profile(state.parameters, state.lengths, 70000 * kKmPerLy);
    EXPECT_TRUE(std::isnan(h));
    try {
      check_faults(Location{kModelSegment, 1});
      ADD_FAILURE() << "no fault pending";
    } catch (const RuntimeFault& fault) {
      EXPECT_EQ(fault.kind, FaultKind::overflow);
      EXPECT_STREQ(fault_message(fault.kind), "Overflow");
    }
  }
  // Inside the bulge the taper is never evaluated.
  clear_faults();
  state.parameters.disk_type = 1;
  EXPECT_EQ(disk_profile(state.parameters, state.lengths, 10000 * kKmPerLy), state.lengths.disk_half_thickness_km);
  EXPECT_FALSE(faults_pending());
}

TEST(LinearWeight, EndpointsAndDefaultRings) {
  // The weight falls in a straight line from 2 - c at 0 to c at the end. With c = 0.5 and length
  // 350 the slope is -1 / 350, so half a step gives 1.5 - 0.5 / 350 = 1.49857.
  EXPECT_EQ(linear_weight(0, 350, 0.5), 1.5);
  EXPECT_NEAR(linear_weight(350, 350, 0.5), 0.5, 1e-15);
  EXPECT_NEAR(linear_weight(0.5, 350, 0.5), 1.49857, 5e-6);
  EXPECT_NEAR(linear_weight(349.5, 350, 0.5), 0.50143, 5e-6);
  // The bulge weight with the single-precision 0.1: 1.9 - 1.8 i / 43.75.
  const double c = single::k0_1;
  EXPECT_EQ(linear_weight(0, 43.75, c), static_cast<double>(2 - static_cast<long double>(c)));
  EXPECT_NEAR(linear_weight(43.75, 43.75, c), c, 1e-15);
  // The tolerance leaves room for the small gap between the single-precision 0.1 and the decimal
  // 0.1 used here.
  EXPECT_NEAR(linear_weight(20, 43.75, c), 1.9 - 1.8 * 20 / 43.75, 1e-8);
}

TEST(LinearWeight, SlopeAndOffsetAreStoredDoubles) {
  // Slope -1/3 rounded to double, then 7 x slope + 1.5 in extended: both a
  // slope kept in extended and a product in double give other last digits.
  EXPECT_EQ(linear_weight(7, 3, 0.5), -0.83333333333333326);
}

}  // namespace
}  // namespace tirvanox
