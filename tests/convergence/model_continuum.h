// The continuum of the model's own density: the pull of its bulge and disk
// on a star in the mid-plane by quadrature (GSL), and the speeds a
// convergence report's levels converge to, scaled as the report scales them.
//
// The grid's disk cells carry the density times disk_density_correction
// times the linear weight 1.5 - r/R_galaxy at their ring's mid radius, up to
// the disk profile's half-thickness; its bulge cells the density times the
// weight 1.9 - 1.8 r/R_bulge (taken at the ring's outer edge: a first-order
// error of the grid) up to the sphere; inside the bulge's radius its pull is
// summed, outside it is that of its mass at the centre. Both pulls are
// integrated with the height in closed form and the ring radius and angle by
// adaptive Gauss-Kronrod quadrature, split where the integrand has a jump or
// a kink (the star's radius, the bulge's radius), to about 1e-10 relative (a
// star-centred formulation agrees to 1e-9). A calibrated report scales each
// level to the chosen grid's speed at 25000 ly, so the continuum curve is
// scaled alike; without calibration the density is the run's (its model mass
// over the bulge's sphere).
#pragma once

#include <gsl/gsl_errno.h>
#include <gsl/gsl_integration.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <numbers>
#include <thread>
#include <vector>

#include "console/arith.h"
#include "convergence/report.h"
#include "model/disk_profile.h"
#include "model/model_state.h"

namespace tirvanox::test_support {

namespace model_continuum_detail {

// A body with a cylindrical radius profile: half-height h(r), weight w(r)
// (lengths in ly), both zero beyond `radius`.
struct Body {
  double radius = 0;
  std::function<double(double)> half_height;
  std::function<double(double)> weight;
};

struct Point {
  const Body* body;
  double distance;
  double r;
};

struct Workspace {
  gsl_integration_workspace* w = gsl_integration_workspace_alloc(4000);
  ~Workspace() { gsl_integration_workspace_free(w); }
  Workspace() = default;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
};

inline double inner(double phi, void* data) {
  const auto* p = static_cast<const Point*>(data);
  const double h = p->body->half_height(p->r);
  const double s2 = p->distance * p->distance + p->r * p->r - 2 * p->distance * p->r * std::cos(phi);
  return (p->distance - p->r * std::cos(phi)) * 2 * h / (s2 * std::sqrt(s2 + h * h));
}

inline double outer(double r, void* data) {
  Point at = *static_cast<const Point*>(data);
  at.r = r;
  gsl_function f{inner, &at};
  Workspace ws;
  double result = 0, error = 0;
  gsl_integration_qags(&f, 0, std::numbers::pi, 0, 1e-12, 4000, ws.w, &result, &error);
  return 2 * r * at.body->weight(r) * result;
}

// The mid-plane pull toward the centre at `distance` per unit density (ly).
inline double body_pull(const Body& body, double distance, std::vector<double> splits) {
  Point point{&body, distance, 0};
  gsl_function f{outer, &point};
  Workspace ws;
  splits.push_back(0);
  splits.push_back(body.radius);
  if (distance < body.radius) {
    splits.push_back(distance);
    splits.push_back((distance + body.radius) / 2);
  }
  std::erase_if(splits, [&](double s) { return s < 0 || s > body.radius; });
  std::sort(splits.begin(), splits.end());
  splits.erase(std::unique(splits.begin(), splits.end()), splits.end());
  double pull = 0, error = 0;
  gsl_integration_qagp(&f, splits.data(), splits.size(), 0, 1e-10, 4000, ws.w, &pull, &error);
  return pull;
}

inline double body_mass(const Body& body) {
  struct Data {
    const Body* body;
  } data{&body};
  gsl_function f{[](double r, void* d) {
                   const Body& b = *static_cast<Data*>(d)->body;
                   return 2 * std::numbers::pi * r * 2 * b.half_height(r) * b.weight(r);
                 },
                 &data};
  Workspace ws;
  double mass = 0, error = 0;
  gsl_integration_qags(&f, 0, body.radius, 0, 1e-12, 4000, ws.w, &mass, &error);
  return mass;
}

}  // namespace model_continuum_detail

struct Truth {
  // Speeds (km/s) as the report's levels are scaled: model, bulge, disk.
  std::array<std::array<double, 3>, kReportRows> kms{};
};

// rows: the report rows (0 .. kReportRows - 1) wanted, and row 24 (25000 ly)
// for the scale; the others are left 0.
inline Truth continuum(const ModelState& state, const ConvergenceReport& report, std::vector<int> rows = {}) {
  // Not the model's arithmetic: what the quadrature raises must not reach the
  // next report's checkpoints.
  PreservedFaultFlags preserved;
  const Parameters& p = state.parameters;
  const double rb = p.bulge_radius_ly, rg = p.galaxy_radius_ly;
  const double bulge_end = static_cast<double>(0.1f), disk_end = 0.5;
  model_continuum_detail::Body bulge{rb, [rb](double r) { return r < rb ? std::sqrt(rb * rb - r * r) : 0.0; },
             [=](double r) { return (2 - bulge_end) + (2 * bulge_end - 2) * r / rb; }};
  model_continuum_detail::Body disk{rg, [&state](double r) { return disk_profile(state.parameters, state.lengths, r * kKmPerLy) / kKmPerLy; },
            [=, &p](double r) { return p.disk_density_correction * ((2 - disk_end) + (2 * disk_end - 2) * r / rg); }};
  const double bulge_mass = model_continuum_detail::body_mass(bulge);
  std::array<double, kReportRows> bulge_pull{}, disk_pull{};
  if (rows.empty()) {
    for (int row = 0; row < kReportRows; ++row) rows.push_back(row);
  }
  rows.push_back(24);
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    gsl_set_error_handler_off();
    for (std::size_t i; (i = next.fetch_add(1)) < rows.size();) {
      const int row = rows[i];
      const double d = 1000.0 * (row + 1);
      bulge_pull[row] = d < rb ? model_continuum_detail::body_pull(bulge, d, {}) : bulge_mass / (d * d);
      disk_pull[row] = model_continuum_detail::body_pull(disk, d, {rb});
    }
  };
  std::vector<std::thread> threads;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < std::min<unsigned>(cores, static_cast<unsigned>(rows.size())); ++t) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  // Per unit density in ly: times kKmPerLy for kg/km^2 per kg/km^3.
  const LevelResult& first = report.levels.front();
  const auto speed = [&](double pull, double density, int row) {
    return component_speed_kms(first.grav_const, pull * kKmPerLy * density, first.distance_km[row]);
  };
  double density = 1;
  if (report.calibrated) {
    const int sun = 24;
    density = std::pow(first.model_speed_kms[sun] / speed(bulge_pull[sun] + disk_pull[sun], 1, sun), 2);
  } else {
    const double rb_km = state.lengths.bulge_radius_km;
    density = first.model_mass_kg / (kSphereVolumeFactor * rb_km * rb_km * rb_km);
  }
  Truth truth;
  for (const int row : rows) {
    truth.kms[row] = {speed(bulge_pull[row] + disk_pull[row], density, row), speed(bulge_pull[row], density, row),
                      speed(disk_pull[row], density, row)};
  }
  return truth;
}

}  // namespace tirvanox::test_support
