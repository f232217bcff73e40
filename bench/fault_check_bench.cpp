// What the arithmetic-fault checkpoint costs in the integration's hot loop: a
// ring of cells, each a square root and two divisions in extended precision
// with the sum stored as a double, without checks, with one check per ring and
// with one per cell.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>

#include "console/arith.h"
#include "galaxy/checkpoints.h"

namespace tirvanox {
namespace {

constexpr int kCellsPerRing = 54;
constexpr double kKmPerLy = 9.46e12;

struct Ring {
  std::array<double, kCellsPerRing> x_km{};
  std::array<double, kCellsPerRing> z2_km2{};
  std::array<double, kCellsPerRing> mass_kg{};
};

Ring make_ring() {
  Ring ring;
  for (int i = 0; i < kCellsPerRing; ++i) {
    const double angle = 6.283185307178 * i / kCellsPerRing;
    ring.x_km[i] = 12000.0 * kKmPerLy * std::cos(angle);
    ring.z2_km2[i] = (300.0 * kKmPerLy) * (300.0 * kKmPerLy) * (1 + i % 3);
    ring.mass_kg[i] = 1e38 * (1 + i % 5);
  }
  return ring;
}

enum class Checks { none, per_ring, per_cell };

template <Checks checks>
void BM_Ring(benchmark::State& state) {
  const Ring ring = make_ring();
  clear_faults();
  double distance_km = 25000.0 * kKmPerLy;
  double pull_sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCellsPerRing; ++i) {
      const ext dx = static_cast<ext>(distance_km) - ring.x_km[i];
      const ext d2 = dx * dx + ring.z2_km2[i];
      const ext d = std::sqrt(d2);
      pull_sum = static_cast<double>(pull_sum + ring.mass_kg[i] / d2 * (dx / d));
      if constexpr (checks == Checks::per_cell) check_faults(Location{kGalaxySegment, 1});
    }
    if constexpr (checks == Checks::per_ring) check_faults(Location{kGalaxySegment, 1});
    benchmark::DoNotOptimize(pull_sum);
    distance_km = static_cast<double>(static_cast<ext>(distance_km) + 1.0);
  }
  state.counters["cells"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCellsPerRing,
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ring<Checks::none>)->Name("BM_RingNoCheck");
BENCHMARK(BM_Ring<Checks::per_ring>)->Name("BM_RingCheckPerRing");
BENCHMARK(BM_Ring<Checks::per_cell>)->Name("BM_RingCheckPerCell");

void BM_CheckFaultsAlone(benchmark::State& state) {
  clear_faults();
  for (auto _ : state) check_faults(Location{kGalaxySegment, 1});
}
BENCHMARK(BM_CheckFaultsAlone);

}  // namespace
}  // namespace tirvanox
