// Cost of the number texts: the free format of typical model values and the
// formatted fields of the program's tables.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "console/arith.h"
#include "console/number_format.h"

namespace tirvanox {
namespace {

// BM_FormatFreeDouble picks from these by index, so the order decides which benchmark argument
// times which value.
const double kTypicalValues[] = {25000.0, 100.0 / 3.0, 2.2000000331044257e41, single::k0_1, 231.4567, -0.5, 0.0};

void BM_FormatFreeDouble(benchmark::State& state) {
  const double value = kTypicalValues[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(format_free(value));
}
// DenseRange includes both ends: 0 to 6 covers the seven values. A value added to the table goes
// untimed until the 6 is raised, and an index past the table would read beyond it.
BENCHMARK(BM_FormatFreeDouble)->DenseRange(0, 6);

void BM_FormatFreeInt32(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(format_free(std::int32_t{-123456}));
}
BENCHMARK(BM_FormatFreeInt32);

void BM_FormatFieldPositional(benchmark::State& state) {
  // Width 4 + 1 + 1 = 6, so 231.4567 fits with a place to spare.
  const FieldSpec field{4, true, 1, 0};  // "####.#"
  for (auto _ : state) benchmark::DoNotOptimize(format_field(field, 231.4567));
}
BENCHMARK(BM_FormatFieldPositional);

void BM_FormatFieldExponent(benchmark::State& state) {
  // Width 2 + 1 + 4 + 5 = 12: the five carets are the exponent letter, its sign and three digits.
  const FieldSpec field{2, true, 4, 3};  // "##.####^^^^^"
  for (auto _ : state) benchmark::DoNotOptimize(format_field(field, 1.23456e41));
}
BENCHMARK(BM_FormatFieldExponent);

void BM_FormatStateWithLiteral(benchmark::State& state) {
  FormatState format;
  // Begun once outside the loop, so only the repeated next_number calls on the same state are
  // timed.
  format.begin(" ly  mass bulge ###############");
  for (auto _ : state) benchmark::DoNotOptimize(format.next_number(2.2000000331044257e41));
}
BENCHMARK(BM_FormatStateWithLiteral);

}  // namespace
}  // namespace tirvanox
