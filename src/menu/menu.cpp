#include "menu/menu.h"

#include <string_view>

#include "model/model_state.h"
#include "model/parameter_table.h"
#include "console/line_input.h"
#include "console/runtime_error.h"
#include "console/screen.h"
#include "menu/height_test.h"

namespace tirvanox {

namespace {

constexpr int kLabelColour = 15;
constexpr int kValueColour = 14;

// A label at a column: tab_to moves to the next row first when the cursor has
// passed the column, which is how a long value pushes later items down.
void label_at(Console& console, int column, std::string_view text) {
  console.set_text_colour(kLabelColour);
  console.tab_to(column);
  console.print_text(text);
}

// A value in the value colour, at its column or right after its label, in
// the row's format if it has one.
void value_of(Console& console, const ParameterRow& row, const Parameters& parameters) {
  console.set_text_colour(kValueColour);
  if (row.menu_place.value_column != 0) console.tab_to(row.menu_place.value_column);
  if (row.menu_format.empty()) {
    console.print_number(row.value_in(parameters));
    return;
  }
  console.begin_format(row.menu_format);
  console.print_number(row.value_in(parameters));
  console.end_statement();
}

void instruction(Console& console, int colour, std::string_view text) {
  console.set_text_colour(colour);
  console.print_text(text);
  console.end_line();
}

}  // namespace

void draw_menu(Console& console, const Parameters& parameters) {
  for (const ParameterRow& row : parameter_table()) {
    label_at(console, row.menu_place.label_column, row.label);
    value_of(console, row, parameters);
  }
  console.end_line();

  instruction(console, kValueColour, " ");
  instruction(console, kLabelColour, " Enter value 1 - 11 to modify parameter");
  instruction(console, kLabelColour, " Enter value 12 perform disk type height test");
  instruction(console, kLabelColour, " Enter -1 to end program");
  instruction(console, kValueColour, " or press ENTER key to start simulation");
}

MenuOutcome read_and_dispatch_choice(Console& console, ModelState& state) {
  console.set_text_colour(kLabelColour);
  state.loop.menu_choice = input_number(console, "Parameter ");
  const double choice = state.loop.menu_choice;

  if (choice < 0) {
    console.print_text("END 1");
    console.end_line();
    end_program(console);
  }
  if (choice == 0) return MenuOutcome::start_display_pass;

  // The value prompt and the flag reset below use different lower bounds on
  // purpose: a choice between 0 and 1 asks for a value but keeps the flags.
  const auto parameters = parameter_table();
  const int last_parameter = parameters.back().number;
  if (choice > 0 && choice <= last_parameter) {
    console.set_text_colour(kLabelColour);
    state.loop.menu_value = input_number(console, "value ");
  }

  bool matched = false;
  for (const ParameterRow& row : parameters) {
    if (choice == row.number) {
      row.enter(state, state.loop.menu_value);
      matched = true;
      break;
    }
  }
  if (!matched) run_height_test(console, state);

  if (choice >= parameters.front().number && choice <= last_parameter) {
    state.loop.display_phase = 1;
    state.loop.results_valid = 0;
  }
  return MenuOutcome::redraw_menu;
}

}  // namespace tirvanox
