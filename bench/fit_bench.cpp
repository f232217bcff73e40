// Cost of the measured-curve fits beyond the model run: the model's 70 rows
// interpolated at 60 measured radii and the mass scale factors in closed form
// (target 5 ms), and each halo fit by nonlinear least squares (target 50 ms).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "fit/halo.h"
#include "fit/rotation_fit.h"
#include "model/measured_curve.h"
#include "model/constants.h"

namespace tirvanox {
namespace {

// A cored bulge and disk (Plummer shapes) on the model's distances.
double bulge_v2(double r) { return G_KPC_KMS2_PER_MSUN * 1.5e10 * r * r / std::pow(r * r + 0.64, 1.5); }
double disk_v2(double r) { return G_KPC_KMS2_PER_MSUN * 6e10 * r * r / std::pow(r * r + 9.0, 1.5); }

ModelComponents model() {
  ModelComponents m;
  for (int j = 0; j < 70; ++j) {
    const double r = 1000.0 * (j + 1) * kKmPerLy / kKmPerKpc;
    m.radius_kpc.push_back(r);
    m.bulge_kms.push_back(std::sqrt(bulge_v2(r)));
    m.disk_kms.push_back(std::sqrt(disk_v2(r)));
  }
  return m;
}

// 60 points of 0.7 bulge, 0.9 disk and the halo, with a fixed +-3 km/s
// alternation in place of noise.
MeasuredCurve curve(HaloKind halo, double rho0, double r0) {
  MeasuredCurve c;
  for (int i = 0; i < 60; ++i) {
    const double r = 0.5 + 20.5 * i / 59;
    const double v2 = 0.7 * bulge_v2(r) + 0.9 * disk_v2(r) + halo_v2(halo, rho0, r0, r);
    c.points.push_back(MeasuredPoint{r, std::sqrt(v2) + (i % 2 ? 3.0 : -3.0), 4.0, 0, 0, 0});
  }
  return c;
}

void BM_MassScaleFit(benchmark::State& state) {
  const ModelComponents m = model();
  const MeasuredCurve c = curve(HaloKind::nfw, 8e6, 12);
  for (auto _ : state) {
    const ComponentInterpolation interpolation(m);
    benchmark::DoNotOptimize(fit_mass_scales(make_fit_data(interpolation, c, true)));
  }
}
BENCHMARK(BM_MassScaleFit)->Unit(benchmark::kMicrosecond);

void BM_HaloFit(benchmark::State& state) {
  const HaloKind kind = static_cast<HaloKind>(state.range(0));
  const ModelComponents m = model();
  const MeasuredCurve c = kind == HaloKind::nfw ? curve(kind, 8e6, 12)
                          : kind == HaloKind::isothermal ? curve(kind, 5e7, 3)
                                                         : curve(kind, 4e7, 5);
  state.SetLabel(std::string(halo_name(kind)));
  for (auto _ : state) {
    const ComponentInterpolation interpolation(m);
    benchmark::DoNotOptimize(fit_halo(make_fit_data(interpolation, c, true), kind));
  }
}
BENCHMARK(BM_HaloFit)
    ->Arg(static_cast<int>(HaloKind::nfw))
    ->Arg(static_cast<int>(HaloKind::isothermal))
    ->Arg(static_cast<int>(HaloKind::burkert))
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tirvanox
