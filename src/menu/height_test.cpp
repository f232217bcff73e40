/*
 * Tabulates disk_profile in whole light years, with a row per distance and a column per disk type.
 * The run works on the live ModelState: it refreshes the derived lengths, overwrites the current
 * distance and key text, and borrows the disk type until the pause ends.
 */
#include "menu/height_test.h"

#include "model/model_state.h"
#include "console/arith.h"
#include "console/line_input.h"
#include "console/screen.h"
#include "menu/checkpoints.h"
#include "model/disk_profile.h"

namespace tirvanox {

namespace {

constexpr double kFirstDistanceLy = 0;
constexpr double kLastDistanceLy = 70000;
constexpr double kDistanceStepLy = 5000;
constexpr double kFirstDiskType = 1;
constexpr double kLastDiskType = 5;
constexpr int kColumnWidth = 8;


// Stops fall at columns 9, 17, 25, 33 and 41, one to the right of where the values are tabbed.
void print_header(Console& console) {
  const char* const labels[] = {"1", "2", "3", "4", "5"};
  int column = kColumnWidth + 1;
  for (const char* text : labels) {
    console.tab_to(column);
    console.print_text(text);
    column += kColumnWidth;
  }
  console.end_line();
}

}  // namespace

void run_height_test(Console& console, ModelState& state) {
  // disk_profile takes these lengths as input, and a menu entry may have changed the parameters
  // behind them.
  compute_derived_lengths(state.parameters, state.lengths);
  print_header(console);

  // disk_profile reads disk_type from the state, so the parameter itself
  // serves as the column counter and is put back afterwards.
  state.loop.saved_disk_type = state.parameters.disk_type;
  double distance_ly = 0;
  counted_loop(distance_ly, kFirstDistanceLy, kLastDistanceLy, kDistanceStepLy, [&] {
    console.print_number(distance_ly);
    counted_loop(state.parameters.disk_type, kFirstDiskType, kLastDiskType, 1.0, [&] {
      state.current.distance_km = static_cast<double>(static_cast<ext>(distance_ly) * kKmPerLy);
      const double half_thickness_km = disk_profile(state.parameters, state.lengths, state.current.distance_km);
      check_faults(menu_checkpoint::height_test_profile);
      // Type 3 goes to column 24, under the label at 25.
      console.tab_to(round_to_i16(static_cast<ext>(state.parameters.disk_type) * kColumnWidth,
                                  menu_checkpoint::height_test_column));
      // Floor, not rounding: 1.9 light years prints as 1.
      const ext half_thickness_ly = floor_ext(static_cast<ext>(half_thickness_km) / kKmPerLy);
      console.print_number(static_cast<double>(half_thickness_ly));
    });
    console.end_line();
  });

  // The pause in which the table is read; whatever is typed is ignored.
  state.loop.key_text = input_text(console, "");
  state.parameters.disk_type = state.loop.saved_disk_type;
}

}  // namespace tirvanox
