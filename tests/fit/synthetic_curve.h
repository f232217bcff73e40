// Measured curves made from known parameters: a smooth bulge and disk on the
// model's 70 distances, and points drawn from a chosen fit with Gaussian noise
// from a fixed seed (Box-Muller on mt19937_64, the same on every library).
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "fit/halo.h"
#include "fit/rotation_fit.h"
#include "model/measured_curve.h"
#include "model/constants.h"

namespace tirvanox::testing {

// Row j of the model lies at 1000 (j + 1) light years.
inline double model_radius_kpc(int j) { return 1000.0 * (j + 1) * kKmPerLy / kKmPerKpc; }

// Cored like the model's own (finite density at the centre): a Plummer bulge
// (1.5e10 M_sun, a = 0.8 kpc) and a Plummer-like disk (6e10 M_sun, b = 3 kpc),
// shapes apart enough for both factors to be found.
inline double bulge_v2_of(double r) { return G_KPC_KMS2_PER_MSUN * 1.5e10 * r * r / std::pow(r * r + 0.64, 1.5); }
inline double disk_v2_of(double r) { return G_KPC_KMS2_PER_MSUN * 6e10 * r * r / std::pow(r * r + 9.0, 1.5); }

inline ModelComponents synthetic_model() {
  ModelComponents m;
  for (int j = 0; j < 70; ++j) {
    const double r = model_radius_kpc(j);
    m.radius_kpc.push_back(r);
    m.bulge_kms.push_back(std::sqrt(bulge_v2_of(r)));
    m.disk_kms.push_back(std::sqrt(disk_v2_of(r)));
  }
  return m;
}

struct Truth {
  double bulge_scale = 1;
  double disk_scale = 1;
  HaloKind halo = HaloKind::none;
  double rho0 = 0;
  double r0 = 1;
};

class Gaussian {
 public:
  explicit Gaussian(std::uint64_t seed) : engine_(seed) {}
  double operator()() {
    const double u1 = (static_cast<double>(engine_() >> 11) + 0.5) * 0x1p-53;
    const double u2 = (static_cast<double>(engine_() >> 11) + 0.5) * 0x1p-53;
    return std::sqrt(-2 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }

 private:
  std::mt19937_64 engine_;
};

// count points from 0.5 kpc evenly to last_kpc, each with error error_kms;
// noise 0 gives the exact speeds. The curve is of the plain layout.
inline MeasuredCurve synthetic_curve(const Truth& truth, std::uint64_t seed, double error_kms, int count = 30,
                                     double last_kpc = 20.0, bool noisy = true) {
  Gaussian noise(seed);
  MeasuredCurve curve;
  curve.name = "synthetic";
  for (int i = 0; i < count; ++i) {
    const double r = 0.5 + (last_kpc - 0.5) * i / (count - 1);
    const double v2 = truth.bulge_scale * bulge_v2_of(r) + truth.disk_scale * disk_v2_of(r) +
                      halo_v2(truth.halo, truth.rho0, truth.r0, r);
    MeasuredPoint p;
    p.radius_kpc = r;
    p.speed_kms = std::sqrt(v2) + (noisy ? error_kms * noise() : 0.0);
    p.error_kms = error_kms;
    curve.points.push_back(p);
  }
  return curve;
}

// The fit's points with the components exact at each radius (no
// interpolation): what the fits alone can do.
inline FitData exact_fit_data(const MeasuredCurve& curve) {
  FitData data;
  for (const MeasuredPoint& m : curve.points) {
    data.points.push_back(FitPoint{m.radius_kpc, m.speed_kms, m.error_kms, 0, bulge_v2_of(m.radius_kpc),
                                   disk_v2_of(m.radius_kpc)});
  }
  return data;
}

}  // namespace tirvanox::testing
