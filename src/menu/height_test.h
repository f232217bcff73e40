// The disk height test: the half-thickness of the five disk profiles every
// 5000 light years, printed below whatever is on screen, then a pause.
#pragma once

#include "model/model_state.h"

namespace tirvanox {

class Console;

void run_height_test(Console& console, ModelState& state);

}  // namespace tirvanox
