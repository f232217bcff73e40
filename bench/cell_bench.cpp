// The bare arithmetic of one cell, as the yardstick of the integration's cost
// per cell: the 80-bit operations alone (a square root, two divisions, the
// products and sums, the stores to double, the running sum), and the same
// done by the exact AVX2 arithmetic the fast evaluation uses (its column
// preparation, cells and running sum), both over one ring of the fine grid's
// shape (60 angle steps, 10 layers) with nothing else around them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "console/arith.h"
#include "galaxy/cell_kernel_avx2.h"
#include "galaxy/plain_rings.h"

namespace tirvanox {
namespace {

constexpr int kAngles = 60;
constexpr int kLayers = 10;
constexpr double kDistanceKm = 2.365e17;
constexpr double kCellMassKg = 1.234e35;

// One ring's distance-independent values, as the cell cache holds them.
struct Ring {
  std::vector<double> x_km, yy_high, yy_low;
  std::vector<ext> yy, zz;
  std::vector<double> zz_high, zz_low;
  Ring() {
    const double radius_km = 1.2e17;
    for (int a = 0; a < kAngles + 8; ++a) {
      const double theta = (1.5 + 3 * (a % kAngles)) * 3.141592653589 / 180;
      x_km.push_back(std::cos(theta) * radius_km);
      const double y_km = std::sin(theta) * radius_km;
      yy.push_back(static_cast<ext>(y_km) * y_km);
      yy_high.push_back(static_cast<double>(yy.back()));
      yy_low.push_back(static_cast<double>(yy.back() - yy_high.back()));
    }
    for (int k = 1; k <= kLayers; ++k) {
      const double z_km = (k - 0.5) * 9.46e14;
      zz.push_back(static_cast<ext>(z_km) * z_km);
      zz_high.push_back(static_cast<double>(zz.back()));
      zz_low.push_back(static_cast<double>(zz.back() - zz_high.back()));
    }
  }
};

void report(benchmark::State& bench) {
  bench.counters["ns_per_cell"] = benchmark::Counter(static_cast<double>(bench.iterations()) * kAngles * kLayers / 1e9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The plain ring's cell arithmetic and the disk's running sum, nothing else.
void BM_Bare80BitCell(benchmark::State& bench) {
  const Ring ring;
  double sum = 0;
  for (auto _ : bench) {
    for (int a = 0; a < kAngles; ++a) {
      const double dx = static_cast<double>(static_cast<ext>(kDistanceKm) - ring.x_km[a]);
      const ext dxdx = static_cast<ext>(dx) * dx;
      for (int k = 0; k < kLayers; ++k) {
        const double pull = detail::cell_pull(ring.zz[k], dxdx, ring.yy[a], dx, kCellMassKg);
        sum = static_cast<double>(4 * static_cast<ext>(pull) + sum);
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  report(bench);
}

// The exact AVX2 arithmetic of the same ring: columns, cells, running sum.
void BM_BareExactVectorCell(benchmark::State& bench) {
  if (!detail::avx2::available()) {
    bench.SkipWithError("no AVX2 with FMA here");
    return;
  }
  const Ring ring;
  constexpr std::uint32_t kPadded = kAngles + 8;
  std::vector<double> dx(kPadded), dxdx_high(kPadded), dxdx_low(kPadded), pulls(kAngles * kLayers);
  std::vector<std::uint8_t> hazard(kPadded);
  std::vector<std::uint32_t> handed_back(kAngles * kLayers);
  double sum = 0;
  for (auto _ : bench) {
    detail::avx2::prepare_columns(ring.x_km.data(), ring.yy_high.data(), kPadded - 4, kDistanceKm, ring.zz_high.front(),
                                  ring.zz_high.back(), dx.data(), dxdx_high.data(), dxdx_low.data(), hazard.data());
    detail::avx2::CellBlock block;
    block.zz_high = ring.zz_high.data();
    block.zz_low = ring.zz_low.data();
    block.layers = kLayers;
    block.dx_km = dx.data();
    block.dxdx_high = dxdx_high.data();
    block.dxdx_low = dxdx_low.data();
    block.yy_high = ring.yy_high.data();
    block.yy_low = ring.yy_low.data();
    block.column_hazard = hazard.data();
    block.columns = kAngles;
    block.cell_mass_kg = kCellMassKg;
    benchmark::DoNotOptimize(detail::avx2::cell_pulls(block, pulls.data(), handed_back.data()));
    sum = detail::avx2::chain_sum(pulls.data(), pulls.size(), sum);
    benchmark::DoNotOptimize(sum);
  }
  report(bench);
}

BENCHMARK(BM_Bare80BitCell)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareExactVectorCell)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tirvanox
