#include "menu/menu.h"

#include <string_view>

#include "model/model_state.h"
#include "console/line_input.h"
#include "console/runtime_error.h"
#include "console/screen.h"
#include "menu/height_test.h"

namespace tirvanox {

namespace {

constexpr int kLabelColour = 15;
constexpr int kValueColour = 14;

constexpr int kFirstParameter = 1;
constexpr int kLastParameter = 11;

// A label at a column: tab_to moves to the next row first when the cursor has
// passed the column, which is how a long value pushes later items down.
void label_at(Console& console, int column, std::string_view text) {
  console.set_text_colour(kLabelColour);
  console.tab_to(column);
  console.print_text(text);
}

void value_at(Console& console, int column, double value) {
  console.set_text_colour(kValueColour);
  console.tab_to(column);
  console.print_number(value);
}

void value(Console& console, double number) {
  console.set_text_colour(kValueColour);
  console.print_number(number);
}

void instruction(Console& console, int colour, std::string_view text) {
  console.set_text_colour(colour);
  console.print_text(text);
  console.end_line();
}

}  // namespace

void draw_menu(Console& console, const ModelState& state) {
  label_at(console, 2, "1 = # r  ");
  value_at(console, 15, state.radial_divisions);
  label_at(console, 30, "2 = # z");
  value_at(console, 40, state.vertical_divisions);
  label_at(console, 58, "3 = d alpha  ");
  value(console, state.angle_step_deg);

  label_at(console, 2, "4 = Rad bulge");
  value(console, state.bulge_radius_ly);
  label_at(console, 30, "5 = Rad v galaxy");
  value(console, state.galaxy_radius_ly);
  label_at(console, 58, "6 = z disk ");
  value(console, state.disk_thickness_ly);

  label_at(console, 2, "7 = shape disk ");
  // The shape is a fraction; one decimal is all the menu has room for.
  console.set_text_colour(kValueColour);
  console.begin_format("#.#");
  console.print_number(state.disk_shape);
  console.end_statement();
  label_at(console, 30, "8 = sp vel   ");
  value(console, state.sun_speed_kms);
  label_at(console, 58, "9 = disk type ");
  value(console, state.disk_type);

  label_at(console, 2, "10 = Disk Dens correct");
  value(console, state.disk_density_correction);
  label_at(console, 30, "11 = Calibration");
  value(console, state.calibration_mode);
  console.end_line();

  instruction(console, kValueColour, " ");
  instruction(console, kLabelColour, " Enter value 1 - 11 to modify parameter");
  instruction(console, kLabelColour, " Enter value 12 perform disk type height test");
  instruction(console, kLabelColour, " Enter -1 to end program");
  instruction(console, kValueColour, " or press ENTER key to start simulation");
}

MenuOutcome read_and_dispatch_choice(Console& console, ModelState& state) {
  console.set_text_colour(kLabelColour);
  state.menu_choice = input_number(console, "Parameter ");
  const double choice = state.menu_choice;

  if (choice < 0) {
    console.print_text("END 1");
    console.end_line();
    end_program(console);
  }
  if (choice == 0) return MenuOutcome::start_display_pass;

  // The value prompt and the flag reset below use different lower bounds on
  // purpose: a choice between 0 and 1 asks for a value but keeps the flags.
  if (choice > 0 && choice <= kLastParameter) {
    console.set_text_colour(kLabelColour);
    state.menu_value = input_number(console, "value ");
  }

  bool matched = false;
  for (int parameter = kFirstParameter; parameter <= kLastParameter; ++parameter) {
    if (choice == parameter) {
      apply_parameter_entry(state, parameter, state.menu_value);
      matched = true;
      break;
    }
  }
  if (!matched) run_height_test(console, state);

  if (choice >= kFirstParameter && choice <= kLastParameter) {
    state.display_phase = 1;
    state.results_valid = 0;
  }
  return MenuOutcome::redraw_menu;
}

}  // namespace tirvanox
