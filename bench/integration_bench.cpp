// Speed of the mass integration: one distance on the default grid, the whole
// default simulation run (calibration passes and sweep), and a heavy grid.
// Reports cells per second; every ring polls the keyboard once, and all rings
// of both grids have the same number of cells, so cells = polls x cells per ring.
#include <benchmark/benchmark.h>

#include <string_view>

#include "app/model_state.h"
#include "console/backends/backend.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "galaxy/integration.h"
#include "galaxy/simulation.h"

namespace tirvanox {
namespace {

// Shows nothing, answers every wait with ENTER and counts the polls.
class CountingBackend : public Backend {
 public:
  void screen_changed(const Screen&) override {}
  void wait_begins(WaitKind, const Screen&) override {}
  void poll(KeyQueue&) override { ++polls; }
  void wait_for_key(KeyQueue& queue, const Screen&) override { queue.push(key::ordinary(key::enter)); }
  void text_cursor(bool, int, int) override {}
  void bell() override {}
  void program_ends(const Screen&) override {}
  void restore() override {}

  long polls = 0;
};

struct Grid {
  double radial_divisions = 5;
  double vertical_divisions = 3;
  double angle_step_deg = 10;
};
constexpr Grid kDefaultGrid{};
constexpr Grid kHeavyGrid{30, 10, 3};

ModelState model_with(const Grid& grid) {
  ModelState state;
  load_defaults(state);
  state.radial_divisions = grid.radial_divisions;
  state.vertical_divisions = grid.vertical_divisions;
  state.angle_step_deg = grid.angle_step_deg;
  compute_derived_lengths(state);
  return state;
}

// Angle steps times layers, counted as the integration's loops count them.
double cells_per_ring(const ModelState& state) {
  double steps = 0;
  double alpha = 0;
  counted_loop(alpha, 0, 180 - state.angle_step_deg, state.angle_step_deg, [&] { ++steps; });
  double layers = 0;
  double layer = 0;
  counted_loop(layer, 1, state.vertical_divisions, 1, [&] { ++layers; });
  return steps * layers;
}

void report_cells(benchmark::State& bench, const ModelState& state, long polls) {
  bench.counters["cells"] = benchmark::Counter(static_cast<double>(polls) * cells_per_ring(state) /
                                                    static_cast<double>(bench.iterations()),
                                                benchmark::Counter::kDefaults);
  bench.counters["cells_per_s"] = benchmark::Counter(static_cast<double>(polls) * cells_per_ring(state),
                                                      benchmark::Counter::kIsRate);
}

void integrate_one_distance(benchmark::State& bench, const Grid& grid) {
  CountingBackend backend;
  Console console(backend);
  console.set_screen_mode(12);
  ModelState state = model_with(grid);
  compute_ring_counts(state);
  state.model_mass_kg = 9.55e40;
  compute_grid_quantities(state);
  for (auto _ : bench) {
    integrate_disk(console, state, state.sun_distance_km);
    integrate_bulge(console, state, state.sun_distance_km);
    benchmark::DoNotOptimize(state.disk_pull_sum);
    benchmark::DoNotOptimize(state.bulge_pull_sum);
  }
  report_cells(bench, state, backend.polls);
}

void whole_run(benchmark::State& bench, const Grid& grid) {
  CountingBackend backend;
  Console console(backend);
  console.set_screen_mode(12);
  ModelState state = model_with(grid);
  for (auto _ : bench) {
    // Every run starts from the galaxy mass (calibration mode 1).
    console.clear_screen();
    compute_derived_lengths(state);
    run_simulation(console, state);
    benchmark::DoNotOptimize(state.curve_table);
  }
  report_cells(bench, state, backend.polls);
}

void BM_DefaultOneDistance(benchmark::State& bench) { integrate_one_distance(bench, kDefaultGrid); }
void BM_DefaultRun(benchmark::State& bench) { whole_run(bench, kDefaultGrid); }
void BM_HeavyGridOneDistance(benchmark::State& bench) { integrate_one_distance(bench, kHeavyGrid); }
void BM_HeavyGridRun(benchmark::State& bench) { whole_run(bench, kHeavyGrid); }

BENCHMARK(BM_DefaultOneDistance)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DefaultRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeavyGridOneDistance)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeavyGridRun)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace tirvanox
