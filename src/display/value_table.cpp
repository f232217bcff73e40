/*
 * Prints the stored results of a run as a table, with three closing lines on the model's
 * dimensions. The speeds, masses and pulls come straight from the result tables, so a run has to
 * have filled them; only the disk's thickness is worked out here, from the current parameters. Two
 * counted loops choose the rows and share table_row with print_row as the index.
 */
#include "display/value_table.h"

#include "console/screen.h"
#include "display/checkpoints.h"
#include "model/disk_profile.h"

namespace tirvanox {

namespace {

namespace checkpoint = display_checkpoint;

constexpr int kTableColour = 15;
constexpr int kSunRowColour = 7;
// Row r holds the distance of r + 1 steps of 1000 light years, so row 9 is 10000 light years and
// steps of five rows keep to multiples of 5000.
constexpr int kFirstSparseRow = 9;  // from here on every fifth row

double ly_from_km(double length_km) {
  return static_cast<double>(static_cast<ext>(length_km) / static_cast<ext>(kKmPerLy));
}

void print_heading(Console& console) {
  console.print_text("distance");
  console.tab_to(12);
  console.print_text("v km/sec");
  console.tab_to(24);
  console.print_text("v km/sec");
  console.tab_to(36);
  console.print_text("mass < dist");
  console.tab_to(50);
  console.print_text("ax bulge");
  console.tab_to(61);
  console.print_text("ax disk");
  console.tab_to(71);
  console.print_text("hgt disk");
  // Column 12 lies left of the cursor: the heading wraps to its second row.
  console.tab_to(12);
  console.print_text("in center");
  console.tab_to(24);
  console.print_text("mass = 3d");
  console.end_line();
}

// One row of the table; the sparse rows take their colour from whether they
// are the Sun's distance, the dense ones keep the colour they find.
void print_row(Console& console, ModelState& state, bool sparse) {
  const int row = round_to_i16(static_cast<ext>(state.loop.table_row), checkpoint::row_index);
  const auto& entry = state.results.curve_table[static_cast<std::size_t>(row)];
  // Computed and checked before the row's first output, so a fault in the profile leaves no
  // partial row.
  const double half_thickness_km = disk_profile(state.parameters, state.lengths, entry[0]);
  check_faults(checkpoint::row_profile);

  if (sparse) {
    // The comparison is exact, and only sparse rows make it: a Sun distance below 10000 light
    // years is not highlighted.
    console.set_text_colour(entry[0] == state.lengths.sun_distance_km ? kSunRowColour : kTableColour);
  }

  const double distance_ly = ly_from_km(entry[0]);
  check_faults(checkpoint::row_distance);
  console.print_number(distance_ly);
  console.tab_to(12);

  // One format serves both speeds: column 1 is the orbit around a point mass, column 2 the orbit
  // in the distributed mass.
  console.begin_format("#####.##");
  console.print_number(entry[1]);
  console.tab_to(24);
  console.print_number(entry[2]);
  console.tab_to(36);
  console.end_statement();

  console.begin_format("##.###^^^^^");
  console.print_number(entry[3]);
  console.end_statement();

  // The two pulls and the thickness share this format, which has no decimals, so the thickness
  // appears in whole light years.
  console.begin_format("########");
  console.tab_to(50);
  console.print_number(state.results.ax_bulge_table[static_cast<std::size_t>(row)]);
  console.tab_to(60);
  console.print_number(state.results.ax_disk_table[static_cast<std::size_t>(row)]);
  console.tab_to(70);
  // The full thickness: the product is formed before the division.
  const double thickness_ly = static_cast<double>(static_cast<ext>(half_thickness_km) * 2 /
                                                  static_cast<ext>(kKmPerLy));
  check_faults(checkpoint::row_thickness);
  console.print_number(thickness_ly);
  console.end_line();
}

// The text goes out before the value is narrowed to double and checked, so a fault here comes
// after the label is on the screen.
void print_closing_line(Console& console, const char* text, ext value_ly, Location checkpoint) {
  console.print_text(text);
  const double stored_ly = static_cast<double>(value_ly);
  check_faults(checkpoint);
  console.print_number(stored_ly);
  console.print_text("lightyear");
  console.end_line();
}

}  // namespace

void print_value_table(Console& console, ModelState& state) {
  console.set_text_colour(kTableColour);
  state.loop.screen_mode = kGraphicsMode;
  console.set_screen_mode(state.loop.screen_mode);
  state.loop.next_prompt_row = 29;

  print_heading(console);
  // Every row up to 9000 light years, then every 5000 light years.
  counted_loop(state.loop.table_row, 0, kFirstSparseRow - 1, 1, [&] { print_row(console, state, false); });
  // Gives rows 9, 14 and so on to 69, that is 10000 to 70000 light years in 13 rows.
  counted_loop(state.loop.table_row, kFirstSparseRow, kLastRow - 1, 5, [&] { print_row(console, state, true); });

  console.print_text(" ");
  console.end_line();

  print_closing_line(console, "distance Sun   = ",
                     static_cast<ext>(state.lengths.sun_distance_km) / static_cast<ext>(kKmPerLy),
                     checkpoint::sun_distance_line);
  print_closing_line(console, "height disk    =  ", static_cast<ext>(state.parameters.disk_thickness_ly),
                     checkpoint::thickness_line);
  // The parameter is a radius, hence the factor 2.
  print_closing_line(console, "diameter bulge = ", 2 * static_cast<ext>(state.parameters.bulge_radius_ly),
                     checkpoint::bulge_diameter_line);

  // Set last, so a fault raised while printing leaves the flag unchanged.
  state.loop.results_valid = 1;
}

}  // namespace tirvanox
