#include "display/mass_summary.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "console/arith.h"
#include "console/backends/headless.h"
#include "console/screen.h"
#include "display/checkpoints.h"
#include "support/screen_rows.h"

namespace tirvanox {
namespace {

class MassSummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_faults();
    console.set_screen_mode(12);
  }

  std::string row_text(int row) const { return test_support::text_row(console.screen(), row); }

  HeadlessBackend backend{{}, std::nullopt};
  Console console{backend};
};

using test_support::row_with;

struct AlignedCase {
  double column;
  double value;
  int first_column;  // where the free-format text starts
  std::string text;
};

TEST_F(MassSummaryTest, PrintAlignedPlacesEachWidthClassAgainstTheColumn) {
  const std::vector<AlignedCase> cases = {
      {68, 0, 62, " 0 "},
      {68, 1234567, 59, " 1234567 "},
      {80, -5000, 74, "-5000 "},
      {80, 99999999, 70, " 99999999 "},
      // Each bound belongs to the class above it.
      {80, 10000000, 70, " 10000000 "},
      {80, 9999999, 71, " 9999999 "},
      {80, 1000000, 71, " 1000000 "},
      {80, 999999, 72, " 999999 "},
      {80, 100000, 72, " 100000 "},
      {80, 99999, 73, " 99999 "},
      {80, 10000, 73, " 10000 "},
      {80, 9999, 74, " 9999 "},
      {80, -10000, 74, "-10000 "},
      {80, -10001, 73, "-10001 "},
      {80, -100000, 73, "-100000 "},
      {80, -100001, 72, "-100001 "},
      {80, -1000000, 72, "-1000000 "},
      {80, -1000001, 71, "-1000001 "},
      // Nine digits reach past the edge; the width class stops at 10.
      {68, 123456789, 58, " 123456789 "},
      // column - w is rounded to nearest, ties to even: 61.5 goes to 62.
      {67.5, 0, 62, " 0 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "column " << c.column << " value " << c.value);
    console.clear_screen();
    console.move_cursor(4, 1);
    print_aligned(console, c.column, c.value);
    EXPECT_EQ(row_text(4), row_with({{c.first_column, c.text}}));
    EXPECT_EQ(console.screen().cursor_row, 4);
    EXPECT_EQ(console.screen().cursor_column, c.first_column + static_cast<int>(c.text.size()));
  }
}

TEST_F(MassSummaryTest, PrintAlignedPairEndsAProgressRowAndWrapsWhenLeftOfTheCursor) {
  console.move_cursor(7, 1);
  console.print_text("progress");
  print_aligned(console, 68, 3022808);
  print_aligned(console, 80, 134902);
  EXPECT_EQ(row_text(7), row_with({{1, "progress"}, {60, "3022808"}, {73, "134902"}}));

  // From column 70, column 62 lies behind the cursor: the number goes to the
  // next row at that column.
  console.move_cursor(9, 70);
  print_aligned(console, 68, 5);
  EXPECT_EQ(row_text(10), row_with({{63, "5"}}));
}

struct SummarySums {
  double bulge_mass_sum;
  double disk_mass_sum;
  double bulge_volume_sum;
  double disk_volume_sum;
};

void set_sums(ModelState& state, const SummarySums& sums) {
  state.sums.bulge_mass_sum = sums.bulge_mass_sum;
  state.sums.disk_mass_sum = sums.disk_mass_sum;
  state.sums.bulge_volume_sum = sums.bulge_volume_sum;
  state.sums.disk_volume_sum = sums.disk_volume_sum;
  state.run.sun_mass_kg = kSunMassKg;
}

TEST_F(MassSummaryTest, SixLinesWithTheirFieldsAtTheirColumns) {
  ModelState state;
  // Volumes of 1.7e12 and 3.4e13 cubic light years, in km^3.
  set_sums(state, {3.2e40, 4.6e41, 1.7e12 * 8.46590536e38, 3.4e13 * 8.46590536e38});
  // The last progress row leaves the cursor far right: the first tab wraps.
  console.move_cursor(3, 1);
  console.print_text(std::string(70, 'x'));
  console.set_text_colour(14);

  print_mass_summary(console, state.sums, state.run);

  EXPECT_EQ(row_text(4), row_with({{7, "mass bulge"}, {31, "mass disk"}, {49, "total mass galaxy"}}));
  EXPECT_EQ(row_text(5), row_with({{7, " 0.32000 D+41"}, {31, " 4.60000 D+41"}, {49, " 4.92000 D+41"}}));
  // Masses in solar masses of 2.0000000300949324e30 kg; volumes in pc^3 are
  // the ly^3 values over 34.64597320556640625.
  const std::vector<std::string> volume_lines = {
      "vol   1700000000000 ly  mass bulge     15999999759m0  dens  0.00941 m0/ly",
      "vol     49067751392 pc  mass bulge     15999999759m0  dens  0.32608 m0/pc",
      "vol  34000000000000 ly  mass disk     229999996539m0  dens  0.00676 m0/ly",
      "vol    981355027849 pc  mass disk     229999996539m0  dens  0.23437 m0/pc",
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(volume_lines[static_cast<std::size_t>(i)].size(), 73u);
    EXPECT_EQ(row_text(6 + i), row_with({{1, volume_lines[static_cast<std::size_t>(i)]}}));
  }
  EXPECT_EQ(console.screen().cursor_row, 10);
  EXPECT_EQ(console.screen().cursor_column, 1);

  // No colour of its own: every character in the colour it finds set.
  std::istringstream attributes(snapshot_attributes(console.screen()));
  std::string line;
  for (int r = 1; r <= 9; ++r) {
    std::getline(attributes, line);
    if (r < 4) continue;
    EXPECT_EQ(line.find_first_not_of(".e"), std::string::npos) << "row " << r << ": " << line;
  }
}

TEST_F(MassSummaryTest, OverflowingFieldsShiftTheRestOfTheirLine) {
  ModelState state;
  // 150e41 kg and more do not fit "##.#####"; 2e15 cubic light years and
  // 2.3e15 solar masses (16 digits) do not fit the 15-digit fields.
  set_sums(state, {1.5e43, 4.6e45, 2e15 * 8.46590536e38, 3.4e13 * 8.46590536e38});
  print_mass_summary(console, state.sums, state.run);

  EXPECT_EQ(row_text(2),
            row_with({{7, "%150.00000 D+41"}, {31, "%46000.00000 D+41"}, {49, "%46150.00000 D+41"}}));
  EXPECT_EQ(row_text(3),
            row_with({{1, "vol %2000000000000000 ly  mass bulge   7499999887144m0  dens  0.00375 m0/ly"}}));
  EXPECT_EQ(row_text(5),
            row_with({{1, "vol  34000000000000 ly  mass disk  %2299999965390829m0  dens 67.64706 m0/ly"}}));
  EXPECT_EQ(row_text(6),
            row_with({{1, "vol    981355027849 pc  mass disk  %2299999965390829m0  dens %2343.69815 m0/pc"}}));
}

TEST_F(MassSummaryTest, ZeroVolumeFaultsWhenItsDensityIsFormed) {
  ModelState state;
  set_sums(state, {3.2e40, 4.6e41, 0, 0});
  try {
    print_mass_summary(console, state.sums, state.run);
    FAIL() << "no fault";
  } catch (const RuntimeFault& fault) {
    EXPECT_EQ(fault.kind, FaultKind::division_by_zero);
    EXPECT_EQ(fault.where.segment, kDisplaySegment);
  }
  // Volume and mass were printed; the density never reaches the screen.
  EXPECT_EQ(row_text(3), row_with({{1, "vol               0 ly  mass bulge     15999999759"}}));
  EXPECT_EQ(console.screen().cursor_row, 3);
}

}  // namespace
}  // namespace tirvanox
