// Start-up, the main loop alternating between the menu and the three displays,
// the display pass with its common tail, and the outermost handler that turns
// a run-time fault into the error report and an end into an exit status.
#pragma once

#include <functional>

namespace tirvanox {

class Backend;
struct GraphOverlay;
class Console;
class IntegrationEngine;
struct ModelState;
class SimulationObserver;

struct RunOptions {
  // Threads that compute the simulation's integration: 0 for all cores, 1
  // for the program thread alone. The results do not depend on it.
  unsigned threads = 0;
  // What the rotation graph draws over the curves (a measured curve); none
  // when null. It must outlive the run.
  const GraphOverlay* graph_overlay = nullptr;
  // When set, asked before each rotation graph with the state it is drawn
  // from for what to draw over the curves, in place of graph_overlay (a fit
  // to the curve shown); the pointer must stay valid until the next call.
  std::function<const GraphOverlay*(const ModelState&)> graph_overlay_for;
  // Told of every distance of every simulation run; none when null. It must
  // outlive the run.
  SimulationObserver* simulation_observer = nullptr;
  // Called after the rotation graph is drawn, before its prompt, with the
  // state as the graph left it and the program's engine: draws more on the
  // graph. Empty (the default): the graph exactly as it always was.
  std::function<void(Console&, const ModelState&, IntegrationEngine&)> after_graph;
  // An engine the caller made ahead, so that its threads are made while the
  // caller still sets the run up; threads is then not looked at. Null (the
  // default): the run makes its own. It must outlive the run.
  IntegrationEngine* engine = nullptr;
  // Called before display 1 computes, with the state it starts from (its
  // derived lengths computed). Empty (the default): nothing is called.
  std::function<void(const ModelState&)> simulation_starts;
};

// Runs the whole program on the backend; returns the exit status after the
// display has been given back.
int run_program(Backend& backend, const RunOptions& options = {});

}  // namespace tirvanox
