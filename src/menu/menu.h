// The parameter menu: the screen drawn from the current parameters, the
// "Parameter " prompt, and the dispatch of the choice (value prompt, parameter
// entry, height test, end). The display pass it starts is program.h.
#pragma once

#include "model/model_state.h"

namespace tirvanox {

class Console;

// Draws the menu on the cleared screen (cursor at row 1, column 1).
void draw_menu(Console& console, const Parameters& parameters);

enum class MenuOutcome { redraw_menu, start_display_pass };

// Reads menu_choice and dispatches it; ends the program for a negative choice.
MenuOutcome read_and_dispatch_choice(Console& console, ModelState& state);

}  // namespace tirvanox
