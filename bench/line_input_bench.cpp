// The once-per-ring keyboard poll of a simulation: what it costs when no key
// is waiting (the usual case) and when a scheduled key arrives.
#include <benchmark/benchmark.h>

#include "console/backends/headless.h"
#include "console/line_input.h"
#include "console/screen.h"

namespace {

void BM_PollKeyNothingWaiting(benchmark::State& state) {
  tirvanox::HeadlessBackend backend({}, std::nullopt);
  tirvanox::Console console(backend);
  for (auto _ : state) benchmark::DoNotOptimize(tirvanox::poll_key(console));
}
BENCHMARK(BM_PollKeyNothingWaiting);

void BM_PollKeyScheduledKeyPending(benchmark::State& state) {
  // A key scheduled far beyond the run: every poll counts, none delivers.
  tirvanox::HeadlessBackend backend({{"\x1b", 1'000'000'000'000L}}, std::nullopt);
  tirvanox::Console console(backend);
  for (auto _ : state) benchmark::DoNotOptimize(tirvanox::poll_key(console));
}
BENCHMARK(BM_PollKeyScheduledKeyPending);

}  // namespace
