// Speed of the convergence report on the default grid: 3 levels (about
// 1 + 8 + 64 default runs' cells, with the single-direction refinements) and
// 4 levels (+ 512), on all cores and on one thread, side by side. Reports the
// cells integrated and cells per second; the whole process is timed with
// hyperfine (see the report's closing note).
#include <benchmark/benchmark.h>

#include <atomic>

#include "convergence/report.h"
#include "galaxy/integration_engine.h"
#include "model/model_state.h"

namespace tirvanox {
namespace {

void BM_ConvergenceReport(benchmark::State& bench) {
  const int levels = static_cast<int>(bench.range(0));
  const auto threads = static_cast<unsigned>(bench.range(1));
  ModelState chosen;
  load_defaults(chosen);
  compute_derived_lengths(chosen.parameters, chosen.lengths);
  IntegrationEngine engine(threads);
  const std::atomic<bool> stop{false};
  ReportOptions options;
  options.levels = levels;
  double cells = 0;
  for (auto _ : bench) {
    const ConvergenceReport report = convergence_report(chosen, engine, options, stop);
    if (report.levels.size() != static_cast<std::size_t>(levels)) bench.SkipWithError("refinement stopped early");
    cells += report.cells;
    benchmark::DoNotOptimize(report.worst_error_kms);
  }
  bench.counters["cells"] = benchmark::Counter(cells / static_cast<double>(bench.iterations()));
  bench.counters["cells_per_s"] = benchmark::Counter(cells, benchmark::Counter::kIsRate);
}
// threads 0: all cores.
BENCHMARK(BM_ConvergenceReport)
    ->ArgNames({"levels", "threads"})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

}  // namespace
}  // namespace tirvanox
