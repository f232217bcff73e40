#include "display/mass_summary.h"

#include <string_view>

#include "console/screen.h"
#include "display/checkpoints.h"

namespace tirvanox {

namespace {

namespace checkpoint = display_checkpoint;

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
void print_mass_units(Console& console, ext mass_kg, Location checkpoint) {
  const double units = static_cast<double>(mass_kg / static_cast<ext>(kSummaryMassUnitKg));
  check_faults(checkpoint);
  print_formatted(console, "##.#####", units);
  console.print_text(" D+41");
}

// Volume, mass and density of bulge or disk in one volume unit: lines 3 to 6.
void print_volume_line(Console& console, double volume, std::string_view mass_format, double mass_m0,
                       std::string_view unit_text, Location checkpoint) {
  print_formatted(console, "vol ###############", volume);
  print_formatted(console, mass_format, mass_m0);
  // The density is formed at the moment it is printed and stored nowhere.
  const double density = static_cast<double>(static_cast<ext>(mass_m0) / static_cast<ext>(volume));
  check_faults(checkpoint);
  print_formatted(console, "m0  dens ##.#####", density);
  console.print_text(unit_text);
  console.end_line();
}

}  // namespace

void print_aligned(Console& console, double column, double value) {
  const int width = aligned_width(value);
  const std::int16_t target =
      round_to_i16(static_cast<ext>(column) - static_cast<ext>(width), checkpoint::aligned_column);
  console.tab_to(target);
  console.print_number(value);
}

void print_mass_summary(Console& console, const IntegrationSums& sums, const RunConstants& run) {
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
  print_mass_units(console, static_cast<ext>(sums.bulge_mass_sum), checkpoint::bulge_mass);
  console.tab_to(31);
  print_mass_units(console, static_cast<ext>(sums.disk_mass_sum), checkpoint::disk_mass);
  console.tab_to(49);
  print_mass_units(console, static_cast<ext>(sums.bulge_mass_sum) + static_cast<ext>(sums.disk_mass_sum),
                   checkpoint::total_mass);
  console.end_line();

  const double bulge_volume_ly3 =
      static_cast<double>(static_cast<ext>(sums.bulge_volume_sum) / static_cast<ext>(kKm3PerLy3));
  const double bulge_mass_m0 =
      static_cast<double>(static_cast<ext>(sums.bulge_mass_sum) / static_cast<ext>(run.sun_mass_kg));
  const double bulge_volume_pc3 =
      static_cast<double>(static_cast<ext>(bulge_volume_ly3) / static_cast<ext>(kLy3PerPc3));
  const double disk_volume_ly3 =
      static_cast<double>(static_cast<ext>(sums.disk_volume_sum) / static_cast<ext>(kKm3PerLy3));
  const double disk_mass_m0 =
      static_cast<double>(static_cast<ext>(sums.disk_mass_sum) / static_cast<ext>(run.sun_mass_kg));
  const double disk_volume_pc3 =
      static_cast<double>(static_cast<ext>(disk_volume_ly3) / static_cast<ext>(kLy3PerPc3));
  check_faults(checkpoint::derived_values);

  print_volume_line(console, bulge_volume_ly3, " ly  mass bulge ###############", bulge_mass_m0, " m0/ly",
                    checkpoint::bulge_density_ly);
  print_volume_line(console, bulge_volume_pc3, " pc  mass bulge ###############", bulge_mass_m0, " m0/pc",
                    checkpoint::bulge_density_pc);
  print_volume_line(console, disk_volume_ly3, " ly  mass disk  ###############", disk_mass_m0, " m0/ly",
                    checkpoint::disk_density_ly);
  print_volume_line(console, disk_volume_pc3, " pc  mass disk  ###############", disk_mass_m0, " m0/pc",
                    checkpoint::disk_density_pc);
}

}  // namespace tirvanox
