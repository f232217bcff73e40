#include "display/mass_summary.h"

#include <string_view>

#include "console/screen.h"

namespace tirvanox {

namespace {

constexpr Location at(std::uint16_t offset) { return Location{module::display, offset}; }

// Checkpoint numbers of this file (the display module shares its segment with
// rotation_graph.cpp and value_table.cpp, which number from 0x100 and 0x200).
constexpr std::uint16_t kAlignedColumn = 0x01;
constexpr std::uint16_t kBulgeMass = 0x02;
constexpr std::uint16_t kDiskMass = 0x03;
constexpr std::uint16_t kTotalMass = 0x04;
constexpr std::uint16_t kDerivedValues = 0x05;
constexpr std::uint16_t kBulgeDensityLy = 0x06;
constexpr std::uint16_t kBulgeDensityPc = 0x07;
constexpr std::uint16_t kDiskDensityLy = 0x08;
constexpr std::uint16_t kDiskDensityPc = 0x09;

// The printed width of a free-format number in each size class; the first
// class whose lower bound the value reaches wins.
int aligned_width(double value) {
  if (value >= 10000000) return 10;
  if (value >= 1000000) return 9;
  if (value >= 100000) return 8;
  if (value >= 10000) return 7;
  if (value >= -10000) return 6;
  if (value >= -100000) return 7;
  if (value >= -1000000) return 8;
  return 9;
}

// One value through one format, as its own statement.
void print_formatted(Console& console, std::string_view format, double value) {
  console.begin_format(format);
  console.print_number(value);
  console.end_statement();
}

// One mass of the second line in units of 1e41 kg, with its exponent text.
void print_mass_units(Console& console, ext mass_kg, std::uint16_t checkpoint) {
  const double units = static_cast<double>(mass_kg / static_cast<ext>(kSummaryMassUnitKg));
  check_faults(at(checkpoint));
  print_formatted(console, "##.#####", units);
  console.print_text(" D+41");
}

// Volume, mass and density of bulge or disk in one volume unit: lines 3 to 6.
void print_volume_line(Console& console, double volume, std::string_view mass_format, double mass_m0,
                       std::string_view unit_text, std::uint16_t checkpoint) {
  print_formatted(console, "vol ###############", volume);
  print_formatted(console, mass_format, mass_m0);
  // The density is formed at the moment it is printed and stored nowhere.
  const double density = static_cast<double>(static_cast<ext>(mass_m0) / static_cast<ext>(volume));
  check_faults(at(checkpoint));
  print_formatted(console, "m0  dens ##.#####", density);
  console.print_text(unit_text);
  console.end_line();
}

}  // namespace

void print_aligned(Console& console, double column, double value) {
  const int width = aligned_width(value);
  const std::int16_t target =
      round_to_i16(static_cast<ext>(column) - static_cast<ext>(width), at(kAlignedColumn));
  console.tab_to(target);
  console.print_number(value);
}

void print_mass_summary(Console& console, const ModelState& state) {
  console.tab_to(7);
  console.print_text("mass bulge");
  console.tab_to(31);
  console.print_text("mass disk");
  console.tab_to(49);
  console.print_text("total mass galaxy");
  console.end_line();

  // Each mass is formed just before it is printed; the total's sum comes
  // before its division, in one expression.
  console.tab_to(7);
  print_mass_units(console, static_cast<ext>(state.bulge_mass_sum), kBulgeMass);
  console.tab_to(31);
  print_mass_units(console, static_cast<ext>(state.disk_mass_sum), kDiskMass);
  console.tab_to(49);
  print_mass_units(console, static_cast<ext>(state.bulge_mass_sum) + static_cast<ext>(state.disk_mass_sum),
                   kTotalMass);
  console.end_line();

  const double bulge_volume_ly3 =
      static_cast<double>(static_cast<ext>(state.bulge_volume_sum) / static_cast<ext>(kKm3PerLy3));
  const double bulge_mass_m0 =
      static_cast<double>(static_cast<ext>(state.bulge_mass_sum) / static_cast<ext>(state.sun_mass_kg));
  const double bulge_volume_pc3 =
      static_cast<double>(static_cast<ext>(bulge_volume_ly3) / static_cast<ext>(kLy3PerPc3));
  const double disk_volume_ly3 =
      static_cast<double>(static_cast<ext>(state.disk_volume_sum) / static_cast<ext>(kKm3PerLy3));
  const double disk_mass_m0 =
      static_cast<double>(static_cast<ext>(state.disk_mass_sum) / static_cast<ext>(state.sun_mass_kg));
  const double disk_volume_pc3 =
      static_cast<double>(static_cast<ext>(disk_volume_ly3) / static_cast<ext>(kLy3PerPc3));
  check_faults(at(kDerivedValues));

  print_volume_line(console, bulge_volume_ly3, " ly  mass bulge ###############", bulge_mass_m0, " m0/ly",
                    kBulgeDensityLy);
  print_volume_line(console, bulge_volume_pc3, " pc  mass bulge ###############", bulge_mass_m0, " m0/pc",
                    kBulgeDensityPc);
  print_volume_line(console, disk_volume_ly3, " ly  mass disk  ###############", disk_mass_m0, " m0/ly",
                    kDiskDensityLy);
  print_volume_line(console, disk_volume_pc3, " pc  mass disk  ###############", disk_mass_m0, " m0/pc",
                    kDiskDensityPc);
}

}  // namespace tirvanox
