/*
 * Checks the table that describes the model's parameters, and the lookups into it by name or by
 * menu number. The row order, labels and member pointers are compared with a list written out
 * here, so a change to the table needs the same change in that list. Other tests take a row and
 * use its rule, its default and its access to a ModelState.
 */
#include "model/parameter_table.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tirvanox {
namespace {

TEST(ParameterTable, RowsInMenuOrder) {
  struct Expected {
    std::string_view name;
    std::string_view label;
    // A pointer to member shows which field a row really reads and writes, which equal names and
    // labels alone would not prove.
    double Parameters::*member;
  };
  const Expected expected[] = {
      {"radial_divisions", "1 = # r  ", &Parameters::radial_divisions},
      {"vertical_divisions", "2 = # z", &Parameters::vertical_divisions},
      {"angle_step_deg", "3 = d alpha  ", &Parameters::angle_step_deg},
      {"bulge_radius_ly", "4 = Rad bulge", &Parameters::bulge_radius_ly},
      {"galaxy_radius_ly", "5 = Rad v galaxy", &Parameters::galaxy_radius_ly},
      {"disk_thickness_ly", "6 = z disk ", &Parameters::disk_thickness_ly},
      {"disk_shape", "7 = shape disk ", &Parameters::disk_shape},
      {"sun_speed_kms", "8 = sp vel   ", &Parameters::sun_speed_kms},
      {"disk_type", "9 = disk type ", &Parameters::disk_type},
      {"disk_density_correction", "10 = Disk Dens correct", &Parameters::disk_density_correction},
      {"calibration_mode", "11 = Calibration", &Parameters::calibration_mode},
  };
  const auto table = parameter_table();
  // Stops the test on a size mismatch, because the loop indexes both lists with the same i.
  ASSERT_EQ(table.size(), std::size(expected));
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(table[i].number, static_cast<int>(i) + 1);
    EXPECT_EQ(table[i].name, expected[i].name);
    EXPECT_EQ(table[i].label, expected[i].label);
    EXPECT_EQ(table[i].member, expected[i].member);
    EXPECT_FALSE(table[i].rule_text.empty());
  }
}

TEST(ParameterTable, EveryDefaultPassesItsOwnRule) {
  for (const ParameterRow& row : parameter_table()) {
    // A default must come through its entry rule unchanged, or typing the default value in would
    // store something else.
    EXPECT_EQ(row.entry_rule(row.default_value), row.default_value) << row.name;
  }
}

TEST(ParameterTable, FindsByNameOrMenuNumber) {
  std::set<const ParameterRow*> seen;
  for (const ParameterRow& row : parameter_table()) {
    // Rows are compared by address, so repeated calls of parameter_table() must give the same
    // stored rows and not fresh copies.
    EXPECT_EQ(find_parameter(row.name), &row);
    EXPECT_EQ(find_parameter(std::to_string(row.number)), &row);
    EXPECT_EQ(parameter_row(row.number), &row);
    seen.insert(&row);
  }
  EXPECT_EQ(seen.size(), parameter_table().size());
  // Only an exact name or a plain menu number matches: case, blanks, signs, fractions and hex are
  // refused. The last text is too large for a 64-bit integer and must give null too, not wrap
  // round to a valid number.
  for (std::string_view unknown : {"", "0", "12", "-1", "+3", " 3", "3 ", "3.0", "0x3",
                                   "Disk_type", "disk_type ", "disk", "99999999999999999999"}) {
    EXPECT_EQ(find_parameter(unknown), nullptr) << '"' << unknown << '"';
  }
  EXPECT_EQ(parameter_row(0), nullptr);
  EXPECT_EQ(parameter_row(12), nullptr);
}

TEST(ParameterTable, EnterStoresThroughTheRule) {
  ModelState state;
  const ParameterRow& disk_type = *find_parameter("disk_type");
  // The rule for this row rounds down, so 4.7 is stored as 4, and value_in reads back the stored
  // value, not the typed one.
  disk_type.enter(state, 4.7);
  EXPECT_EQ(state.parameters.disk_type, 4);
  EXPECT_EQ(disk_type.value_in(state), 4);
  disk_type.store_default(state.parameters);
  EXPECT_EQ(state.parameters.disk_type, 2);
}

}  // namespace
}  // namespace tirvanox
