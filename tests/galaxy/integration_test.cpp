/*
 * Checks the ring-by-ring integration of a galaxy's disk and bulge, which yields pull, mass and
 * volume sums for one distance from the centre. The fixture holds one ModelState in which
 * parameters, grid and sums live together, so the grid must be prepared before an integration runs
 * on it. Expected values come from an independent re-computation, from stored digits compared
 * exactly, and from ratios worked out by hand. Other tests use the scripted keyboard and the
 * console to pin down when Esc stops a run, how often keys are polled and what a ring without
 * thickness prints.
 */
#include "galaxy/integration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "model/model_state.h"
#include "console/keyboard.h"
#include "console/runtime_error.h"
#include "console/screen.h"
#include "model/disk_profile.h"
#include "galaxy/checkpoints.h"
#include "support/scripted_backend.h"
#include "support/screen_rows.h"

namespace tirvanox {
namespace {

using test_support::ScriptedBackend;
using test_support::text_row;

constexpr double kModelMassKg = 9.5e40;

double km(double ly) { return ly * kKmPerLy; }

// Filled by position in the exact-digits test, and the two rows differ in order: after the pull,
// the disk lists volume then mass, the bulge mass then volume. Reordering members would silently
// assign stored numbers to other quantities.
struct Sums {
  double disk_pull = 0, disk_volume = 0, disk_mass = 0, disk_inside = 0;
  double bulge_pull = 0, bulge_mass = 0, bulge_volume = 0, bulge_inside = 0;
};

// The integration written the plain way, in double arithmetic with no regard
// for where values are stored: it guards the formulas, not the digits.
// max_rings limits the rings integrated (an abort after that many rings).
Sums plain_sums(const ModelState& s, double distance_km, int max_rings = 1 << 30) {
  Sums sums;
  const double step = s.parameters.angle_step_deg;
  const double vd = s.parameters.vertical_divisions;
  const double width = s.grid_quantities.ring_width_km;
  // Pull along the x axis at the point (distance_km, 0, 0): mass over d squared, times dx / d for
  // the direction. Mass at a smaller x than the point counts as positive, mass beyond it as
  // negative. No gravitational constant is applied.
  auto pull = [&](double x, double y, double z, double mass) {
    const double dx = distance_km - x;
    const double d = std::sqrt(z * z + dx * dx + y * y);
    return mass / (d * d) * dx / d;
  };
  for (int i = 1; i <= s.grid_quantities.disk_ring_count && i <= max_rings; ++i) {
    const double r = (i - 0.5) * width;
    const double h = disk_profile(s.parameters, s.lengths, r);
    // The disk weight is 1.5 - (i - 0.5) / count, a straight fall with the mid-ring number. With
    // 350 rings, ring 1 gets about 1.4986 and ring 350 about 0.5014.
    const double w = (i - 0.5) * ((0.5 * 2 - 2) / s.grid_quantities.disk_ring_count) + 1.5;
    // Cells cover half a turn on one side of the plane; the factor 4 adds their mirror images
    // across the x axis and across the plane, which pull equally along x. Only whole steps count:
    // a step of 7 gives a = 0 to 168, 25 cells.
    for (double a = 0; a <= 180 - step; a += step) {
      const double theta = (step / 2 + a) * kPiTruncated / 180;
      const double column_volume = kPiTruncated * width * step * h * r / 180;
      const double cell_mass = column_volume / vd * s.grid_quantities.reference_density * s.parameters.disk_density_correction * w;
      for (double k = 1; k <= vd; ++k) {
        sums.disk_pull += 4 * pull(std::cos(theta) * r, std::sin(theta) * r, (k - 0.5) * h / vd, cell_mass);
      }
      // Added once per column, outside the layer loop, so a fractional vd changes the pull but not
      // the disk's volume or mass.
      sums.disk_volume += 4 * column_volume;
      sums.disk_mass += 4 * column_volume * s.grid_quantities.reference_density * s.parameters.disk_density_correction * w;
    }
    // Overwritten at each ring whose mid radius lies below the distance, so the last such ring
    // leaves the running total. With the default rings of 171.43 ly and a distance of 25000 ly,
    // that is ring 146, mid radius about 24943 ly.
    if (r < distance_km) sums.disk_inside = sums.disk_mass;
  }
  // The bulge ring count can be fractional. With 43.75 the loop ends at ring 43, whose mid radius
  // is still below the bulge radius, so the root taken for h has a positive argument.
  for (int i = 1; i <= s.grid_quantities.bulge_ring_count && i <= max_rings; ++i) {
    const double r = (i - 0.5) * width;
    const double h = std::sqrt(s.lengths.bulge_radius_km * s.lengths.bulge_radius_km - r * r);
    const double c = single::k0_1;
    // Unlike the disk's, this weight uses i itself, not the mid-ring number. It runs in a straight
    // line from 2 - c at i = 0 to c at i = bulge_ring_count.
    const double w = i * ((c * 2 - 2) / s.grid_quantities.bulge_ring_count) + (2 - c);
    for (double a = 0; a <= 180 - step; a += step) {
      const double theta = (step / 2 + a) * kPiTruncated / 180;
      const double cell_volume = kPiTruncated * width * step * h * r / 180 / vd;
      const double cell_mass = cell_volume * s.grid_quantities.reference_density * w;
      for (double k = 1; k <= vd; ++k) {
        // Each term is rounded to a whole number after the factor 4 and before it is added.
        // Rounding only the finished sum would generally give another value, and this sum is
        // compared exactly.
        sums.bulge_pull += std::nearbyint(4 * pull(std::cos(theta) * r, std::sin(theta) * r, (k - 0.5) * h / vd, cell_mass));
        sums.bulge_mass += 4 * cell_mass;
        sums.bulge_volume += 4 * cell_volume;
      }
    }
    if (r < distance_km) sums.bulge_inside = sums.bulge_mass;
  }
  return sums;
}

// The tolerance is relative, one part in 1e12. For an expected zero only the 1e-300 remains, so
// the actual value must then be practically zero too.
void expect_close(double actual, double expected, const char* what) {
  EXPECT_NEAR(actual, expected, 1e-12 * std::fabs(expected) + 1e-300) << what;
}

class IntegrationTest : public ::testing::Test {
 protected:
  IntegrationTest() {
    console.set_screen_mode(12);
    load_defaults(state);
  }

  // The grid as a run sets it up before its first distance.
  void prepare_grid() {
    // The order matters: ring counts are derived from the lengths, and the reference density is
    // the model mass over the bulge sphere's volume, so the mass must be set before the last call.
    compute_derived_lengths(state.parameters, state.lengths);
    compute_ring_counts(state.parameters, state.lengths, state.grid_quantities);
    state.calibration.model_mass_kg = kModelMassKg;
    compute_grid_quantities(state.lengths, state.calibration, state.grid_quantities);
  }

  // Returns at once when Esc ends the disk, without starting the bulge, so the bulge sums belong
  // to this distance only if the result is completed.
  IntegrationResult integrate_both(double distance_km) {
    if (integrate_disk(console, state, distance_km) == IntegrationResult::escaped) return IntegrationResult::escaped;
    return integrate_bulge(console, state, distance_km);
  }

  // The console is built from the backend, so the backend has to be declared first: members are
  // constructed in this order and destroyed in reverse.
  ScriptedBackend backend;
  Console console{backend};
  ModelState state;
};

// 60000 ly over 350 rings makes each 171.43 ly wide, and the bulge's 7500 ly span 43.75 of them;
// the fraction is kept. The sphere factor departs from 4 pi / 3 in the seventh decimal, so putting
// in the exact value would fail the comparison.
TEST_F(IntegrationTest, DefaultGrid) {
  prepare_grid();
  EXPECT_EQ(state.grid_quantities.disk_ring_count, 350);
  EXPECT_EQ(state.grid_quantities.bulge_ring_count, 43.75);
  EXPECT_DOUBLE_EQ(state.grid_quantities.ring_width_km / kKmPerLy, 60000.0 / 350);
  const double radius_km = km(7500);
  EXPECT_DOUBLE_EQ(state.grid_quantities.bulge_sphere_volume_km3, 4.18879032962101 * radius_km * radius_km * radius_km);
  EXPECT_DOUBLE_EQ(state.grid_quantities.reference_density, kModelMassKg / state.grid_quantities.bulge_sphere_volume_km3);
}

// Deriving the lengths from a zero radius stands outside the try and must succeed; the fault is
// expected from the ring counts. The last check requires that no fault stays pending once it has
// been thrown.
TEST_F(IntegrationTest, GalaxyRadiusZeroDividesByZero) {
  state.parameters.galaxy_radius_ly = 0;
  compute_derived_lengths(state.parameters, state.lengths);
  try {
    compute_ring_counts(state.parameters, state.lengths, state.grid_quantities);
    FAIL() << "no fault";
  } catch (const RuntimeFault& fault) {
    EXPECT_EQ(fault.kind, FaultKind::division_by_zero);
    EXPECT_EQ(fault.where.segment, kGalaxySegment);
  }
  EXPECT_FALSE(faults_pending());
}

struct SumsCase {
  const char* name;
  std::function<void(ModelState&)> change;
  double distance_ly;
};

// Each case: parameters and a distance; all eight sums must agree with the
// plain re-computation.
TEST_F(IntegrationTest, AgreesWithPlainComputation) {
  const SumsCase cases[] = {
      {"defaults at the Sun", [](ModelState&) {}, 25000},
      {"inside the bulge", [](ModelState&) {}, 3000},
      {"near the centre", [](ModelState&) {}, 1000},
      {"beyond the galaxy radius", [](ModelState&) {}, 65000},
      {"vertical 2.5", [](ModelState& s) { s.parameters.vertical_divisions = 2.5; }, 25000},
      {"angle step 7", [](ModelState& s) { s.parameters.angle_step_deg = 7; }, 5000},
      {"radial 2.5, type 1", [](ModelState& s) { s.parameters.radial_divisions = 2.5; s.parameters.disk_type = 1; }, 40000},
      {"type 3, shape 0.5", [](ModelState& s) { s.parameters.disk_type = 3; s.parameters.disk_shape = 0.5; }, 12000},
      {"type 4, no density correction", [](ModelState& s) { s.parameters.disk_type = 4; s.parameters.disk_density_correction = 0; }, 20000},
      {"small galaxy", [](ModelState& s) { s.parameters.galaxy_radius_ly = 20000; s.parameters.bulge_radius_ly = 4000; }, 30000},
  };
  for (const SumsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes are made in the shared state, so each case reloads the defaults first and rebuilds
    // the grid after its change.
    load_defaults(state);
    c.change(state);
    prepare_grid();
    ASSERT_EQ(integrate_both(km(c.distance_ly)), IntegrationResult::completed);
    const Sums expected = plain_sums(state, km(c.distance_ly));
    expect_close(state.sums.disk_pull_sum, expected.disk_pull, "disk pull");
    expect_close(state.sums.disk_volume_sum, expected.disk_volume, "disk volume");
    expect_close(state.sums.disk_mass_sum, expected.disk_mass, "disk mass");
    expect_close(state.sums.disk_mass_inside, expected.disk_inside, "disk inside");
    // Whole-number terms: a difference would need a term within 1e-11 of a half.
    EXPECT_EQ(state.sums.bulge_pull_sum, expected.bulge_pull);
    expect_close(state.sums.bulge_mass_sum, expected.bulge_mass, "bulge mass");
    expect_close(state.sums.bulge_volume_sum, expected.bulge_volume, "bulge volume");
    expect_close(state.sums.bulge_mass_inside, expected.bulge_inside, "bulge inside");
  }
}

// The digits themselves: these sums come from a separate re-computation with
// a 64-bit significand per operation, rounded to double at every stored value.
// Keeping an angle or a coordinate in extended precision instead changes the
// last digits of the disk pull.
TEST_F(IntegrationTest, ExactSumsOfTheDefaultGrid) {
  const struct {
    double distance_ly;
    Sums sums;
  } cases[] = {
      {25000,
       {2576741.9400692224, 1.293560975496544e+52, 4.4528666627322248e+41, 1.5028251396673816e+41, 1371563,
        7.7777213706118625e+40, 1.4872485659894086e+51, 7.7777213706118625e+40}},
      {3000,
       {552586.94523210241, 1.293560975496544e+52, 4.4528666627322248e+41, 2.526202700223496e+39, 12303995,
        7.7777213706118625e+40, 1.4872485659894086e+51, 2.9315264727774823e+40}},
  };
  // One grid serves both distances. Volumes and total masses do not depend on where the pull is
  // measured, so both rows repeat them; the pulls and the inside masses differ.
  prepare_grid();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distance_ly);
    ASSERT_EQ(integrate_both(km(c.distance_ly)), IntegrationResult::completed);
    EXPECT_EQ(state.sums.disk_pull_sum, c.sums.disk_pull);
    EXPECT_EQ(state.sums.disk_volume_sum, c.sums.disk_volume);
    EXPECT_EQ(state.sums.disk_mass_sum, c.sums.disk_mass);
    EXPECT_EQ(state.sums.disk_mass_inside, c.sums.disk_inside);
    EXPECT_EQ(state.sums.bulge_pull_sum, c.sums.bulge_pull);
    EXPECT_EQ(state.sums.bulge_mass_sum, c.sums.bulge_mass);
    EXPECT_EQ(state.sums.bulge_volume_sum, c.sums.bulge_volume);
    EXPECT_EQ(state.sums.bulge_mass_inside, c.sums.bulge_inside);
  }
}

TEST_F(IntegrationTest, DefaultMassesAndVolumes) {
  prepare_grid();
  ASSERT_EQ(integrate_both(km(25000)), IntegrationResult::completed);
  EXPECT_NEAR(state.sums.bulge_mass_sum / kModelMassKg, 0.8187, 5e-5);
  EXPECT_NEAR(state.sums.disk_mass_sum / kModelMassKg, 4.687, 5e-4);
  // The ratio stays below 1 because 43 of 43.75 rings are integrated, which leaves out the rim of
  // the sphere.
  EXPECT_NEAR(state.sums.bulge_volume_sum / state.grid_quantities.bulge_sphere_volume_km3, 0.9941, 5e-5);
  // Inside the Sun's distance lie the whole bulge (43 rings) and part of the disk.
  EXPECT_EQ(state.sums.bulge_mass_inside, state.sums.bulge_mass_sum);
  EXPECT_GT(state.sums.disk_mass_inside, 0);
  EXPECT_LT(state.sums.disk_mass_inside, state.sums.disk_mass_sum);
  // Every bulge term is a whole number, so is their sum.
  EXPECT_EQ(state.sums.bulge_pull_sum, std::floor(state.sums.bulge_pull_sum));
  EXPECT_GT(state.sums.disk_pull_sum, 0);
}

TEST_F(IntegrationTest, FractionalLayerCountAndAngleSteps) {
  prepare_grid();
  ASSERT_EQ(integrate_both(km(25000)), IntegrationResult::completed);
  // A full copy, because the later runs overwrite the sums in state.
  const ModelState whole = state;

  // 2.5 layers: two cells of h / 2.5; the disk still counts full columns, the
  // bulge only its two cells.
  state.parameters.vertical_divisions = 2.5;
  ASSERT_EQ(integrate_both(km(25000)), IntegrationResult::completed);
  EXPECT_EQ(state.sums.disk_volume_sum, whole.sums.disk_volume_sum);
  EXPECT_EQ(state.sums.disk_mass_sum, whole.sums.disk_mass_sum);
  // Two cells of h / 2.5 fill 2 / 2.5 = 0.8 of the column.
  EXPECT_NEAR(state.sums.bulge_volume_sum / whole.sums.bulge_volume_sum, 0.8, 1e-12);
  EXPECT_NEAR(state.sums.bulge_mass_sum / whole.sums.bulge_mass_sum, 0.8, 1e-12);

  // 7 degrees: 25 steps reaching 175 degrees, against 18 of 10 degrees.
  state.parameters.vertical_divisions = 3;
  state.parameters.angle_step_deg = 7;
  ASSERT_EQ(integrate_both(km(25000)), IntegrationResult::completed);
  EXPECT_NEAR(state.sums.disk_volume_sum / whole.sums.disk_volume_sum, 175.0 / 180.0, 1e-12);
  EXPECT_NEAR(state.sums.bulge_volume_sum / whole.sums.bulge_volume_sum, 175.0 / 180.0, 1e-12);
}

// The last permitted start angle is 180 - 181 = -1, so even the cell at 0 is skipped. The rings
// are still walked with one poll each, and the sums preset to 1 must come back as 0.
TEST_F(IntegrationTest, AngleStepBeyondHalfTurnHasNoCells) {
  state.parameters.angle_step_deg = 181;
  state.parameters.disk_type = 5;  // the thickness check is never reached either
  prepare_grid();
  state.sums.disk_pull_sum = state.sums.bulge_mass_sum = 1;  // left over from an earlier distance
  ASSERT_EQ(integrate_both(km(25000)), IntegrationResult::completed);
  for (double sum : {state.sums.disk_pull_sum, state.sums.disk_volume_sum, state.sums.disk_mass_sum, state.sums.disk_mass_inside,
                     state.sums.bulge_pull_sum, state.sums.bulge_mass_sum, state.sums.bulge_volume_sum, state.sums.bulge_mass_inside}) {
    EXPECT_EQ(sum, 0);
  }
  EXPECT_EQ(backend.polls(), 350 + 43);
}

// The shortcut works from bulge_mass_sum, so a full bulge integration has to come first. It sets
// the pull to mass over distance squared, unrounded, and must leave both masses as they were at
// 7000 ly, where rings 42 and 43 (mid radii about 7114 and 7286 ly) lie outside.
TEST_F(IntegrationTest, BulgeShortcutTreatsBulgeAsPointMass) {
  prepare_grid();
  ASSERT_EQ(integrate_bulge(console, state, km(7000)), IntegrationResult::completed);
  const double mass_kg = state.sums.bulge_mass_sum;
  const double inside_kg = state.sums.bulge_mass_inside;
  bulge_shortcut(state.sums, km(30000));
  EXPECT_DOUBLE_EQ(state.sums.bulge_pull_sum, mass_kg / (km(30000) * km(30000)));
  EXPECT_NE(state.sums.bulge_pull_sum, std::floor(state.sums.bulge_pull_sum));
  EXPECT_EQ(state.sums.bulge_mass_sum, mass_kg);
  EXPECT_EQ(state.sums.bulge_mass_inside, inside_kg);
  // At 7000 ly the rings with mid radius beyond 7000 ly are not inside.
  EXPECT_LT(inside_kg, mass_kg);
}

// A ring polls the keyboard before its cells are added, so Esc at poll 3 leaves two rings summed.
TEST_F(IntegrationTest, EscAtARingPollLeavesTheSumsOfTheRingsBefore) {
  prepare_grid();
  backend.key_at_poll(1, "x");  // another key: read and dropped
  backend.key_at_poll(3, key::ordinary(key::esc));
  EXPECT_EQ(integrate_disk(console, state, km(25000)), IntegrationResult::escaped);
  EXPECT_EQ(backend.polls(), 3);
  EXPECT_EQ(state.loop.key_text, std::string(1, key::esc));
  const Sums two_rings = plain_sums(state, km(25000), 2);
  expect_close(state.sums.disk_volume_sum, two_rings.disk_volume, "disk volume of two rings");
  expect_close(state.sums.disk_pull_sum, two_rings.disk_pull, "disk pull of two rings");

  // Poll numbers run on across integrations: the disk used 1 to 3, the bulge's first ring takes 4,
  // and Esc at 5 stops it with one ring summed.
  backend.key_at_poll(5, key::ordinary(key::esc));
  EXPECT_EQ(integrate_bulge(console, state, km(25000)), IntegrationResult::escaped);
  expect_close(state.sums.bulge_volume_sum, plain_sums(state, km(25000), 1).bulge_volume, "bulge volume of one ring");
  EXPECT_TRUE(console.keys().empty());
}

TEST_F(IntegrationTest, ExtendedKeyIsNotEsc) {
  prepare_grid();
  backend.key_at_poll(2, key::extended(key::scan_f1));
  EXPECT_EQ(integrate_disk(console, state, km(25000)), IntegrationResult::completed);
  // 350 polls, one for each disk ring, show that the key at ring 2 did not stop the run.
  EXPECT_EQ(backend.polls(), 350);
}

struct ThinRingCase {
  const char* name;
  std::function<void(ModelState&)> change;
  const char* line;
};

TEST_F(IntegrationTest, RingWithoutThicknessEndsTheProgram) {
  const ThinRingCase cases[] = {
      {"disk type 5", [](ModelState& s) { s.parameters.disk_type = 5; }, "END dzdiskcor 0 r1 7628  5"},
      {"negative galaxy radius", [](ModelState& s) { s.parameters.galaxy_radius_ly = -1; }, "END dzdiskcor 0 r1-1  2"},
  };
  for (const ThinRingCase& c : cases) {
    SCOPED_TRACE(c.name);
    load_defaults(state);
    c.change(state);
    prepare_grid();
    // The message is expected in row 1, so each case starts on a cleared screen, and the cursor in
    // row 2 shows that the line was ended. A negative number has its sign where a positive one has
    // a blank: "r1-1" against "r1 7628".
    console.clear_screen();
    try {
      integrate_disk(console, state, km(25000));
      FAIL() << "the program did not end";
    } catch (const ProgramExit& exit) {
      EXPECT_EQ(exit.status, 0);
    }
    EXPECT_EQ(text_row(console.screen(), 1), c.line);
    EXPECT_EQ(console.screen().cursor_row, 2);
  }
}

}  // namespace
}  // namespace tirvanox
