// Speed of the mass integration: one distance and the whole simulation run
// (calibration passes and sweep, display 1 without the screen's waits) on the
// default grid and on the fine grid (30 radial divisions, 10 layers, 3
// degrees), with the plain evaluation, the cached 80-bit one and the fast one
// on 1 to 15 threads, and one distance of a heavy grid (300, 30, 3). Reports cells per second; every ring polls the keyboard
// once, and all rings of both grids have the same number of cells, so
// cells = polls x cells per ring.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "model/model_state.h"
#include "console/backends/backend.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "galaxy/cell_grid.h"
#include "galaxy/integration.h"
#include "galaxy/integration_engine.h"
#include "display/simulation.h"
#include "galaxy/worker_pool.h"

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
constexpr Grid kFineGrid{30, 10, 3};
// 21000 disk rings of 1800 cells: a ring's pulls no longer fit a small
// buffer, and a pass is mostly the program thread adding them up.
constexpr Grid kHeavyGrid{300, 30, 3};

ModelState model_with(const Grid& grid) {
  ModelState state;
  load_defaults(state);
  state.parameters.radial_divisions = grid.radial_divisions;
  state.parameters.vertical_divisions = grid.vertical_divisions;
  state.parameters.angle_step_deg = grid.angle_step_deg;
  compute_derived_lengths(state.parameters, state.lengths);
  return state;
}

// Angle steps times layers, counted as the integration's loops count them.
double cells_per_ring(const ModelState& state) {
  double steps = 0;
  double alpha = 0;
  counted_loop(alpha, 0, 180 - state.parameters.angle_step_deg, state.parameters.angle_step_deg, [&] { ++steps; });
  double layers = 0;
  double layer = 0;
  counted_loop(layer, 1, state.parameters.vertical_divisions, 1, [&] { ++layers; });
  return steps * layers;
}

void report_cells(benchmark::State& bench, const ModelState& state, long polls) {
  const double cells = static_cast<double>(polls) * cells_per_ring(state);
  bench.counters["cells"] = benchmark::Counter(cells / static_cast<double>(bench.iterations()));
  bench.counters["ns_per_cell"] =
      benchmark::Counter(cells / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

IntegrationEngine make_engine(benchmark::State& bench, Evaluation evaluation) {
  const auto threads = static_cast<unsigned>(bench.range(0));
  bench.SetLabel(std::string(evaluation == Evaluation::plain ? "plain"
                             : evaluation == Evaluation::x87 ? "x87"
                                                             : fast_cell_arithmetic()) +
                 ", " + std::to_string(threads) + " threads");
  return IntegrationEngine(threads, evaluation);
}

// The integration of the Sun's distance (disk and bulge), as one calibration
// pass; with a cache budget (MiB) where one is given.
void one_distance(benchmark::State& bench, const Grid& grid, Evaluation evaluation, std::size_t cache_mib = 0) {
  CountingBackend backend;
  Console console(backend);
  console.set_screen_mode(12);
  IntegrationEngine engine = make_engine(bench, evaluation);
  if (cache_mib > 0) engine.set_cache_budget(cache_mib << 20);
  ModelState state = model_with(grid);
  compute_ring_counts(state.parameters, state.lengths, state.grid_quantities);
  state.calibration.model_mass_kg = 9.55e40;
  state.calibration.calibration_pass = 1;
  compute_grid_quantities(state.lengths, state.calibration, state.grid_quantities);
  engine.begin_sweep(state);
  for (auto _ : bench) {
    engine.integrate(console, state, state.lengths.sun_distance_km, true);
    benchmark::DoNotOptimize(state.sums.disk_pull_sum);
    benchmark::DoNotOptimize(state.sums.bulge_pull_sum);
  }
  report_cells(bench, state, backend.polls);
}

// The first calibration pass of a run: a new engine each time (its threads
// made and its grid built untimed), nothing known yet about the sums, the
// pass's buffers new.
void first_pass(benchmark::State& bench, const Grid& grid) {
  CountingBackend backend;
  Console console(backend);
  console.set_screen_mode(12);
  const auto threads = static_cast<unsigned>(bench.range(0));
  bench.SetLabel(std::string(fast_cell_arithmetic()) + ", " + std::to_string(threads) + " threads");
  ModelState state = model_with(grid);
  compute_ring_counts(state.parameters, state.lengths, state.grid_quantities);
  state.calibration.model_mass_kg = 9.55e40;
  state.calibration.calibration_pass = 1;
  compute_grid_quantities(state.lengths, state.calibration, state.grid_quantities);
  for (auto _ : bench) {
    bench.PauseTiming();
    {
      IntegrationEngine engine(threads);
      engine.begin_sweep(state);
      bench.ResumeTiming();
      engine.integrate(console, state, state.lengths.sun_distance_km, true);
      bench.PauseTiming();
    }
    bench.ResumeTiming();
    benchmark::DoNotOptimize(state.sums.disk_pull_sum);
    benchmark::DoNotOptimize(state.sums.bulge_pull_sum);
  }
  report_cells(bench, state, backend.polls);
}

// A sweep start on a grid already built: every ring's masses and the
// running mass sums, for a new model mass each time.
void sweep_start(benchmark::State& bench, const Grid& grid) {
  WorkerPool pool(hardware_threads());
  detail::CellGrid cells;
  ModelState state = model_with(grid);
  compute_ring_counts(state.parameters, state.lengths, state.grid_quantities);
  state.calibration.model_mass_kg = 9.55e40;
  compute_grid_quantities(state.lengths, state.calibration, state.grid_quantities);
  cells.prepare(state.grid_inputs(), pool);
  double mass_kg = state.calibration.model_mass_kg;
  for (auto _ : bench) {
    mass_kg *= 1.0001;
    state.calibration.model_mass_kg = mass_kg;
    compute_grid_quantities(state.lengths, state.calibration, state.grid_quantities);
    cells.prepare(state.grid_inputs(), pool);
  }
  bench.counters["rings"] = benchmark::Counter(
      static_cast<double>(cells.cached_rings(detail::GridKind::disk) + cells.cached_rings(detail::GridKind::bulge)));
}

// Every timed run finds the engine as the run before left it (its grid
// built, its memory in place): one untimed run first, so that a single timed
// run measures the same as many. The first run of a new process is timed as
// a process by bench/peer/side_by_side.sh.
void whole_run(benchmark::State& bench, const Grid& grid, Evaluation evaluation) {
  CountingBackend backend;
  Console console(backend);
  console.set_screen_mode(12);
  IntegrationEngine engine = make_engine(bench, evaluation);
  ModelState state = model_with(grid);
  if (evaluation != Evaluation::plain) {
    compute_derived_lengths(state.parameters, state.lengths);
    run_simulation(console, state, engine);
    backend.polls = 0;
  }
  for (auto _ : bench) {
    // Every run starts from the galaxy mass (calibration mode 1).
    console.clear_screen();
    compute_derived_lengths(state.parameters, state.lengths);
    run_simulation(console, state, engine);
    benchmark::DoNotOptimize(state.results.curve_table);
  }
  report_cells(bench, state, backend.polls);
}

void BM_DefaultOneDistance(benchmark::State& bench) { one_distance(bench, kDefaultGrid, Evaluation::fast); }
void BM_FineOneDistance(benchmark::State& bench) { one_distance(bench, kFineGrid, Evaluation::fast); }
void BM_FineFirstPass(benchmark::State& bench) { first_pass(bench, kFineGrid); }
void BM_FineOneDistanceX87(benchmark::State& bench) { one_distance(bench, kFineGrid, Evaluation::x87); }
void BM_FineOneDistancePlain(benchmark::State& bench) { one_distance(bench, kFineGrid, Evaluation::plain); }
void BM_FineSweepStart(benchmark::State& bench) { sweep_start(bench, kFineGrid); }
void BM_HeavyOneDistance(benchmark::State& bench) { one_distance(bench, kHeavyGrid, Evaluation::fast); }
// The same with a cache of 8 MiB, which holds a fifth of the rings: the rest
// are formed as they are taken, as on a grid whose cells do not fit.
void BM_HeavyOneDistanceSmallCache(benchmark::State& bench) {
  one_distance(bench, kHeavyGrid, Evaluation::fast, 8);
}
void BM_DefaultRun(benchmark::State& bench) { whole_run(bench, kDefaultGrid, Evaluation::fast); }
void BM_DefaultRunPlain(benchmark::State& bench) { whole_run(bench, kDefaultGrid, Evaluation::plain); }
void BM_FineRun(benchmark::State& bench) { whole_run(bench, kFineGrid, Evaluation::fast); }
void BM_FineRunX87(benchmark::State& bench) { whole_run(bench, kFineGrid, Evaluation::x87); }
void BM_FineRunPlain(benchmark::State& bench) { whole_run(bench, kFineGrid, Evaluation::plain); }

void thread_counts(benchmark::internal::Benchmark* bench) {
  for (int threads : {1, 2, 4, 8, 15}) bench->Arg(threads);
}

BENCHMARK(BM_DefaultOneDistance)->Apply(thread_counts)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FineOneDistance)->Apply(thread_counts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FineFirstPass)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FineOneDistanceX87)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FineOneDistancePlain)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FineSweepStart)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeavyOneDistance)->Arg(1)->Arg(8)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeavyOneDistanceSmallCache)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DefaultRun)->Apply(thread_counts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DefaultRunPlain)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FineRun)->Apply(thread_counts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FineRunX87)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FineRunPlain)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tirvanox
