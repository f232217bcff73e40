#include "model/parameter_table.h"

#include <array>
#include <charconv>

#include "console/arith.h"

namespace tirvanox {

namespace {

// The bounds are strict: a value equal to the bound is already in range.
constexpr double raise_to(double value, double lower) { return value < lower ? lower : value; }
constexpr double cap_at(double value, double upper) { return value > upper ? upper : value; }
// Floor of a double is a whole double again, so storing it rounds nothing.
double floor_of(double value) { return static_cast<double>(floor_ext(value)); }

// The entry rules, in menu order. Where a rule both caps and raises, the
// order of the two is part of the rule.
double radial_divisions_rule(double v) { return raise_to(v, 2); }
double vertical_divisions_rule(double v) { return raise_to(v, 1); }
double angle_step_rule(double v) { return raise_to(v, 3); }
double bulge_radius_rule(double v) { return raise_to(v, 2000); }
double galaxy_radius_rule(double v) { return cap_at(v, 70000); }
double disk_thickness_rule(double v) { return raise_to(cap_at(v, 10000), 1000); }
double disk_shape_rule(double v) { return raise_to(cap_at(v, 1), 0); }
double sun_speed_rule(double v) { return raise_to(v, 100); }
double disk_type_rule(double v) { return cap_at(raise_to(floor_of(v), 1), 5); }
double density_correction_rule(double v) { return raise_to(v, 0); }
double calibration_mode_rule(double v) { return floor_of(v); }

constexpr MenuPlace kLeft{2, 0};
constexpr MenuPlace kMiddle{30, 0};
constexpr MenuPlace kRight{58, 0};

constexpr std::array<ParameterRow, 11> kTable = {{
    {1, "radial_divisions", "1 = # r  ", &Parameters::radial_divisions, 5, radial_divisions_rule,
     "at least 2", "", {2, 15}, ""},
    {2, "vertical_divisions", "2 = # z", &Parameters::vertical_divisions, 3,
     vertical_divisions_rule, "at least 1", "", {30, 40}, ""},
    {3, "angle_step_deg", "3 = d alpha  ", &Parameters::angle_step_deg, 10, angle_step_rule,
     "at least 3", "deg", kRight, ""},
    {4, "bulge_radius_ly", "4 = Rad bulge", &Parameters::bulge_radius_ly, 7500, bulge_radius_rule,
     "at least 2000", "ly", kLeft, ""},
    {5, "galaxy_radius_ly", "5 = Rad v galaxy", &Parameters::galaxy_radius_ly, 60000,
     galaxy_radius_rule, "at most 70000", "ly", kMiddle, ""},
    {6, "disk_thickness_ly", "6 = z disk ", &Parameters::disk_thickness_ly, 2000,
     disk_thickness_rule, "from 1000 to 10000", "ly", kRight, ""},
    // The shape is a fraction; one decimal is all the menu has room for.
    {7, "disk_shape", "7 = shape disk ", &Parameters::disk_shape, single::k0_1, disk_shape_rule,
     "from 0 to 1", "", kLeft, "#.#"},
    {8, "sun_speed_kms", "8 = sp vel   ", &Parameters::sun_speed_kms, 250, sun_speed_rule,
     "at least 100", "km/s", kMiddle, ""},
    {9, "disk_type", "9 = disk type ", &Parameters::disk_type, 2, disk_type_rule,
     "whole number from 1 to 5", "", kRight, ""},
    {10, "disk_density_correction", "10 = Disk Dens correct", &Parameters::disk_density_correction,
     0.6, density_correction_rule, "at least 0", "", kLeft, ""},
    {11, "calibration_mode", "11 = Calibration", &Parameters::calibration_mode, 1,
     calibration_mode_rule, "whole number", "", kMiddle, ""},
}};

// Row n sits at index n - 1; the lookups rely on it.
constexpr bool numbered_in_order() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i].number != static_cast<int>(i) + 1) return false;
  }
  return true;
}
static_assert(numbered_in_order());

}  // namespace

std::span<const ParameterRow> parameter_table() { return kTable; }

const ParameterRow* parameter_row(int number) {
  if (number < 1 || number > static_cast<int>(kTable.size())) return nullptr;
  return &kTable[static_cast<std::size_t>(number - 1)];
}

const ParameterRow* find_parameter(std::string_view name_or_menu_number) {
  for (const ParameterRow& row : kTable) {
    if (row.name == name_or_menu_number) return &row;
  }
  if (name_or_menu_number.empty()) return nullptr;
  const char* const first = name_or_menu_number.data();
  const char* const last = first + name_or_menu_number.size();
  int number = 0;
  const auto [end, error] = std::from_chars(first, last, number);
  if (error != std::errc{} || end != last) return nullptr;
  return parameter_row(number);
}

}  // namespace tirvanox
