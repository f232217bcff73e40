// One run of the model as the batch command makes it for `tirvanox run`: the
// default parameters, an engine of its own, no screen. The yardstick of the
// Python module's run() (bench/python_side_by_side.py quotes the two side by
// side).
#include <benchmark/benchmark.h>

#include "batch/model_run.h"

namespace tirvanox {
namespace {

void BM_DefaultRun(benchmark::State& state) {
  const unsigned threads = static_cast<unsigned>(state.range(0));
  const ModelState parameters = startup_state();
  for (auto _ : state) {
    RunResult result = run_model(parameters, threads);
    benchmark::DoNotOptimize(result.rows.data());
  }
}
// 0: all cores, as `tirvanox run` without --threads.
BENCHMARK(BM_DefaultRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tirvanox
