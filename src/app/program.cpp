#include "app/program.h"

#include <cstdint>
#include <memory>
#include <optional>

#include "app/checkpoints.h"
#include "model/builtin_tables.h"
#include "model/model_state.h"
#include "console/arith.h"
#include "console/backends/backend.h"
#include "console/line_input.h"
#include "console/runtime_error.h"
#include "console/screen.h"
#include "display/rotation_graph.h"
#include "display/value_table.h"
#include "galaxy/integration_engine.h"
#include "display/simulation.h"
#include "menu/menu.h"

namespace tirvanox {

namespace {

constexpr int kPromptColour = 14;
constexpr int kPromptColumn = 20;


void start_up(ModelState& state) {
  read_builtin_tables(state.results);
  load_defaults(state);
}

// "NEXT DISPLAY ? " below the display just shown, and any key to go on.
void common_tail(Console& console, ModelState& state) {
  console.set_text_colour(kPromptColour);
  state.loop.display_phase = static_cast<std::int16_t>(state.loop.display_phase + 1);
  console.move_cursor(round_to_i16(state.loop.next_prompt_row, app_checkpoint::prompt_row), kPromptColumn);
  console.print_text("NEXT DISPLAY ? ");
  state.loop.key_text = wait_for_any_key(console);
}

void display_pass(Console& console, ModelState& state, IntegrationEngine& engine, const RunOptions& options) {
  console.clear_screen();
  compute_derived_lengths(state.parameters, state.lengths);
  // The table already belongs to these parameters: go straight to the graph.
  if (state.loop.results_valid == 1 && state.loop.display_phase == 1) state.loop.display_phase = 2;
  switch (state.loop.display_phase) {
    case 1:
      if (options.simulation_starts) options.simulation_starts(state);
      run_simulation(console, state, engine, options.simulation_observer);
      break;
    case 2:
      draw_rotation_graph(console, state,
                          options.graph_overlay_for ? options.graph_overlay_for(state) : options.graph_overlay);
      if (options.after_graph) options.after_graph(console, state, engine);
      break;
    case 3: print_value_table(console, state); break;
    default: break;
  }
  common_tail(console, state);
}

[[noreturn]] void main_loop(Console& console, ModelState& state, IntegrationEngine& engine,
                            const RunOptions& options) {
  for (;;) {
    console.set_screen_mode(kGraphicsMode);
    // A parameter entry or the height test comes back here, without setting
    // the mode again, and redraws the menu.
    bool show_displays = state.loop.display_phase != 1 && state.loop.display_phase != 4;
    while (!show_displays) {
      console.clear_screen();
      state.loop.display_phase = 1;
      draw_menu(console, state.parameters);
      show_displays = read_and_dispatch_choice(console, state) == MenuOutcome::start_display_pass;
    }
    display_pass(console, state, engine, options);
  }
}

// Everything between start-up and the end; the status of the way it ended.
int run_until_end(Console& console, ModelState& state, IntegrationEngine& engine, const RunOptions& options) {
  try {
    try {
      start_up(state);
      main_loop(console, state, engine, options);
    } catch (const RuntimeFault& fault) {
      report_runtime_error(console, fault);
    }
  } catch (const ProgramExit& exit) {
    return exit.status;
  }
}

}  // namespace

int run_program(Backend& backend, const RunOptions& options) {
  int status = 0;
  try {
    // The screen is large; keep it off the stack.
    auto console = std::make_unique<Console>(backend);
    // A headless run without snapshots shows its screens to nobody.
    console->keep_image(backend.image_seen());
    auto state = std::make_unique<ModelState>();
    std::optional<IntegrationEngine> own_engine;
    if (options.engine == nullptr) own_engine.emplace(options.threads);
    IntegrationEngine& engine = options.engine != nullptr ? *options.engine : *own_engine;
    status = run_until_end(*console, *state, engine, options);
  } catch (...) {
    backend.restore();
    throw;
  }
  backend.restore();
  return status;
}

}  // namespace tirvanox
