#include "display/value_table.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "console/screen.h"
#include "display/screen_fixture.h"
#include "support/screen_rows.h"

namespace tirvanox {
namespace {

using test_support::lines_of;
using test_support::row_with;

class ValueTableTest : public test_support::DefaultStateScreen {
 protected:
  void print() {
    print_value_table(console, state);
    text = lines_of(snapshot_text(console.screen()));
    attributes = lines_of(snapshot_attributes(console.screen()));
  }

  std::vector<std::string> text;        // rows 1..30 at index 0..29
  std::vector<std::string> attributes;
};

TEST_F(ValueTableTest, BuiltInTableFillsExactlyTwentyEightLines) {
  print();
  EXPECT_EQ(text[0], row_with({{1, "distance"},
                               {12, "v km/sec"},
                               {24, "v km/sec"},
                               {36, "mass < dist"},
                               {50, "ax bulge"},
                               {61, "ax disk"},
                               {71, "hgt disk"}}));
  EXPECT_EQ(text[1], row_with({{12, "in center"}, {24, "mass = 3d"}}));
  // The first row, every column where it belongs and nothing in between.
  EXPECT_EQ(text[2], row_with({{2, "1000"},
                               {13, "1245.45"},
                               {27, "44.63"},
                               {37, "3.270D+039"},
                               {51, "3022808"},
                               {62, "134902"},
                               {74, "2000"}}));

  // Rows 0..8, then every fifth row from 10000 light years on.
  std::vector<int> distances_ly;
  for (int d = 1000; d <= 9000; d += 1000) distances_ly.push_back(d);
  for (int d = 10000; d <= 70000; d += 5000) distances_ly.push_back(d);
  ASSERT_EQ(distances_ly.size(), 22u);
  for (std::size_t i = 0; i < distances_ly.size(); ++i) {
    const std::string distance = std::to_string(distances_ly[i]);
    EXPECT_EQ(text[2 + i].substr(0, distance.size() + 2), " " + distance + " ") << "row " << 3 + i;
  }
  EXPECT_EQ(text[24], "");
  EXPECT_EQ(text[25], "distance Sun   =  25000 lightyear");
  EXPECT_EQ(text[26], "height disk    =   2000 lightyear");
  EXPECT_EQ(text[27], "diameter bulge =  15000 lightyear");
  EXPECT_EQ(text[28], "");
  EXPECT_EQ(text[29], "");
  EXPECT_EQ(console.screen().cursor_row, 29);
  EXPECT_EQ(console.screen().cursor_column, 1);

  EXPECT_EQ(state.loop.results_valid, 1);
  EXPECT_EQ(state.loop.next_prompt_row, 29);
  EXPECT_EQ(state.loop.screen_mode, 12);
}

TEST_F(ValueTableTest, SunDistanceRowAloneInColourSeven) {
  // Whatever colour was left set, the table starts in 15.
  console.set_text_colour(14);
  print();
  for (int row = 1; row <= 28; ++row) {
    const std::string& line = attributes[static_cast<std::size_t>(row - 1)];
    // Row 15 on screen is table row 24, 25000 light years.
    const char colour = row == 15 ? '7' : 'f';
    if (row == 25) {
      EXPECT_EQ(line, "");
      continue;
    }
    ASSERT_FALSE(line.empty()) << "row " << row;
    EXPECT_EQ(line.find_first_not_of(std::string(".") + colour), std::string::npos) << "row " << row << ": " << line;
  }
  EXPECT_EQ(text[14].substr(0, 7), " 25000 ");
}

TEST_F(ValueTableTest, ThicknessColumnFollowsTheCurrentDiskProfile) {
  print();
  // Inside the bulge the full 2000; beyond the galaxy radius 0.
  EXPECT_EQ(text[8].substr(69), "    2000");   // 7000 light years
  EXPECT_EQ(text[22].substr(69), "       0");  // 65000 light years
  EXPECT_EQ(text[23].substr(69), "       0");  // 70000 light years
  // Type 2 at the galaxy radius itself: 2 x 323.8 light years.
  EXPECT_EQ(text[21].substr(69), "     648");  // 60000 light years
}

TEST_F(ValueTableTest, PullsBeyondEightDigitsPrintBehindAPercentSign) {
  state.results.ax_bulge_table[0] = 100000000;
  state.results.ax_disk_table[0] = 99999999;
  state.results.ax_bulge_table[1] = -12345678;
  state.results.ax_disk_table[1] = 100000000;
  print();
  // Nine digits take the two blanks of the tab that follows, so the next
  // field still starts at its column.
  EXPECT_EQ(text[2].substr(49), "%100000000" "99999999" "  " "    2000");
  EXPECT_EQ(text[3].substr(49), "%-12345678" "%100000000" "    2000");
  EXPECT_EQ(text[4].substr(0, 6), " 3000 ");  // nothing wrapped
}

}  // namespace
}  // namespace tirvanox
