/*
 * Runs the disk height test on a scripted console and checks the printed table cell by cell. A
 * script string holds the lines the program will read, a ModelState carries the parameters, and
 * expect_table compares the screen rows with known heights. Two tests reach the table through the
 * menu and the others call run_height_test directly, so the row where the table starts depends on
 * what was printed before it.
 */
#include "menu/height_test.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model/model_state.h"
#include "console/arith.h"
#include "support/scripted_console.h"
#include "menu/menu.h"

namespace tirvanox {
namespace {

using test_support::ScriptedConsole;
using test_support::scripted;

// The numbers of a row with the column each one starts in.
std::vector<std::pair<int, std::string>> numbers_of(const std::string& row) {
  std::vector<std::pair<int, std::string>> numbers;
  std::size_t i = 0;
  while (i < row.size()) {
    if (row[i] == ' ') {
      ++i;
      continue;
    }
    const std::size_t end = row.find(' ', i);
    const std::size_t stop = end == std::string::npos ? row.size() : end;
    // Columns count from 1 while i counts from 0: in " 5000" the number starts at i = 1 and is
    // reported as column 2.
    numbers.emplace_back(static_cast<int>(i) + 1, row.substr(i, stop - i));
    i = stop;
  }
  return numbers;
}

using Heights = std::vector<std::string>;  // types 1..5

// Checks the fifteen rows from first_row: distance from column 2, heights
// from columns 9, 17, 25, 33, 41; the rows named in `known` hold those values.
void expect_table(const ScriptedConsole& fx, int first_row, const std::map<int, Heights>& known) {
  EXPECT_EQ(fx.row(first_row - 1), "        1       2       3       4       5");
  for (int i = 0; i < 15; ++i) {
    const int distance_ly = i * 5000;
    SCOPED_TRACE("distance " + std::to_string(distance_ly));
    const auto numbers = numbers_of(fx.row(first_row + i));
    // Leaves the function on a short row, because the checks below index numbers[1] to numbers[5].
    ASSERT_EQ(numbers.size(), 6u) << fx.row(first_row + i);
    EXPECT_EQ(numbers[0], std::make_pair(2, std::to_string(distance_ly)));
    for (int type = 1; type <= 5; ++type) EXPECT_EQ(numbers[type].first, type * 8 + 1);
    // A distance missing from known has its layout checked but not its heights.
    if (const auto it = known.find(distance_ly); it != known.end()) {
      for (int type = 1; type <= 5; ++type) EXPECT_EQ(numbers[type].second, it->second[type - 1]);
    }
    EXPECT_EQ(fx.colours(first_row + i).find_first_not_of("f."), std::string::npos);
  }
  EXPECT_EQ(fx.row(first_row + 15), "?");
}

// With the defaults the taper runs from 7500 to 70000 light years. Type 1 is a straight line from
// 1000 to 100: at 10000 it gives 1000 - 900 x 2500 / 62500 = 964. The galaxy radius of 60000 cuts
// the disk before the taper ends, hence the zeros from 65000 on.
const std::map<int, Heights> kDefaultHeights = {
    {0, {"1000", "1000", "1000", "1000", "1000"}},  {5000, {"1000", "1000", "1000", "1000", "1000"}},
    {10000, {"964", "998", "943", "996", "0"}},     {25000, {"748", "914", "616", "836", "0"}},
    {40000, {"532", "716", "343", "521", "0"}},     {60000, {"244", "323", "128", "155", "0"}},
    {65000, {"0", "0", "0", "0", "0"}},             {70000, {"0", "0", "0", "0", "0"}},
};

ModelState defaults() {
  ModelState state;
  load_defaults(state);
  return state;
}

TEST(HeightTest, DefaultTableBelowTheMenu) {
  // 12 picks the height test and the empty line answers the ? under the table.
  auto fx = scripted("12\n\n");
  ModelState state = defaults();
  draw_menu(fx->console(), state.parameters);
  read_and_dispatch_choice(fx->console(), state);

  EXPECT_EQ(fx->row(1).substr(0, 10), " 1 = # r  ");  // printed below the menu, nothing cleared
  expect_table(*fx, 12, kDefaultHeights);
  // The header is on row 11, the distances on rows 12 to 26 and the ? on row 27; the line read
  // there leaves the cursor on 28.
  EXPECT_EQ(fx->screen().cursor_row, 28);
}

TEST(HeightTest, OneRowLowerAfterAValuePrompt) {
  // 0.5 is the choice, the first empty line is the value and the second answers the ?.
  auto fx = scripted("0.5\n\n\n");
  ModelState state = defaults();
  draw_menu(fx->console(), state.parameters);
  read_and_dispatch_choice(fx->console(), state);

  EXPECT_EQ(fx->row(11), "value ?");
  expect_table(*fx, 13, kDefaultHeights);
}

TEST(HeightTest, GalaxyRadiusCutsTheDisk) {
  struct Case {
    double galaxy_radius_ly;
    std::map<int, Heights> known;
  };
  const Heights full = {"1000", "1000", "1000", "1000", "1000"};
  const Heights none = {"0", "0", "0", "0", "0"};
  const std::vector<Case> cases = {
      {70000,
       {{0, full}, {60000, {"244", "323", "128", "155", "0"}},
        {65000, {"172", "212", "107", "114", "0"}}, {70000, {"100", "100", "100", "100", "0"}}}},
      {5000, {{0, full}, {5000, full}, {10000, none}, {40000, none}, {70000, none}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.galaxy_radius_ly);
    auto fx = scripted("\n");
    ModelState state = defaults();
    apply_parameter_entry(state, 5, c.galaxy_radius_ly);
    fx->console().end_line();  // header on row 2
    run_height_test(fx->console(), state);
    expect_table(*fx, 3, c.known);
  }
}

TEST(HeightTest, RestoresTheDiskTypeAndReadsOneLine) {
  for (double disk_type : {1.0, 3.0, 5.0}) {
    SCOPED_TRACE(disk_type);
    auto fx = scripted("a\"b\n");
    ModelState state = defaults();
    apply_parameter_entry(state, 9, disk_type);
    run_height_test(fx->console(), state);
    // The table needs types 1 to 5 in turn, so the caller's type has to be back in place
    // afterwards.
    EXPECT_EQ(state.parameters.disk_type, disk_type);
    EXPECT_EQ(state.loop.saved_disk_type, disk_type);
    EXPECT_EQ(state.loop.key_text, "a\"b");
    // The derived lengths follow the current parameters.
    EXPECT_EQ(state.lengths.galaxy_radius_km, 60000 * kKmPerLy);
  }
}

TEST(HeightTest, ZeroTaperLengthStopsWithOverflow) {
  // Bulge and galaxy both reach 70000 light years: the last row divides 0 by 0.
  auto fx = scripted("\n");
  ModelState state = defaults();
  apply_parameter_entry(state, 4, 70000);
  apply_parameter_entry(state, 5, 70000);
  try {
    run_height_test(fx->console(), state);
    ADD_FAILURE() << "no fault";
  } catch (const RuntimeFault& fault) {
    EXPECT_EQ(fault.kind, FaultKind::overflow);
  }
  // The fault state lives outside ModelState, so it is cleared before another test can see it.
  clear_faults();
  EXPECT_TRUE(fx->row(15).starts_with(" 65000  1000    1000    1000    1000    1000"));
  // The distance is printed before the heights are worked out, so it is on the screen when the
  // fault stops the row.
  EXPECT_EQ(fx->row(16), " 70000");
}

}  // namespace
}  // namespace tirvanox
