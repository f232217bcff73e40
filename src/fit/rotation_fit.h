// How well a model's rotation curve matches a measured one, and the fits that
// improve it without re-integrating; the interpolation of the model at
// measured radii and the statistics.
//
// The bulge and disk mass scale factors are fitted in closed form, a dark halo
// added in quadrature by GSL nonlinear least squares. Reading files is
// measured_curve.h's, the halo formulas halo.h's.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "fit/halo.h"
#include "fit/monotone_cubic.h"
#include "model/measured_curve.h"

namespace tirvanox {

// The model's components on its own distances: the bulge's and the disk's
// circular speeds, which add in quadrature to the model's speed.
struct ModelComponents {
  std::vector<double> radius_kpc;  // strictly ascending, > 0
  std::vector<double> bulge_kms;
  std::vector<double> disk_kms;
};

// v^2 of each component at any radius from 0 to the model's last distance:
// Fritsch-Carlson monotone cubic (monotone_cubic.h) on v^2, through the node
// (0, 0) with slope 0 (v^2 grows as r^2 from a centre of finite density) and
// one node per model distance. v^2 rather than v because v^2 is what adds
// between components and scales with mass.
class ComponentInterpolation {
 public:
  explicit ComponentInterpolation(const ModelComponents& model);
  bool covers(double r_kpc) const { return r_kpc >= 0 && r_kpc <= bulge_.last_x(); }
  double last_radius_kpc() const { return bulge_.last_x(); }
  double bulge_v2(double r_kpc) const { return bulge_(r_kpc); }
  double disk_v2(double r_kpc) const { return disk_(r_kpc); }

 private:
  MonotoneCubic bulge_;
  MonotoneCubic disk_;
};

// One measured point with the model's components at its radius.
struct FitPoint {
  double radius_kpc = 0;
  double speed_kms = 0;
  double error_kms = 0;
  double gas_v2 = 0;  // Vgas * |Vgas| where the gas is added, else 0
  double bulge_v2 = 0;
  double disk_v2 = 0;
};

struct FitData {
  std::vector<FitPoint> points;  // the measured points the model covers, in file order
  std::size_t left_out = 0;      // measured points beyond the model's last distance
  bool gas_added = false;
};

// The points of the curve inside the model's range; with add_gas and the
// database layout, each point's measured gas v^2 (Vgas * |Vgas|).
FitData make_fit_data(const ComponentInterpolation& model, const MeasuredCurve& curve, bool add_gas);

struct FitStatistics {
  std::size_t points = 0;
  int free_parameters = 0;
  int degrees_of_freedom = 0;  // points - free parameters
  double chi2 = 0;             // sum of ((measured - fitted) / error)^2 over the speeds
  double reduced_chi2 = 0;     // chi2 / degrees of freedom; NaN when there are none
  double rms_kms = 0;          // root mean square of measured - fitted, unweighted
};

struct FitParameter {
  double value = 0;
  double error = 0;    // one standard deviation, scaled by sqrt(reduced chi2); NaN when unknown
  bool fitted = false; // false: held at its value (at the bound 0, or not in this fit)
};

// The components at one radius under a fit, in km/s (signed square roots of v^2).
struct FittedSpeeds {
  double gas_kms = 0;
  double bulge_kms = 0;
  double disk_kms = 0;
  double halo_kms = 0;
  double total_kms = 0;
};

struct RotationFit {
  HaloKind halo = HaloKind::none;
  bool gas_added = false;
  FitParameter bulge_scale{1, 0, false};  // multiplies the bulge's mass, so its v^2
  FitParameter disk_scale{1, 0, false};
  FitParameter halo_rho0;                 // M_sun / kpc^3
  FitParameter halo_r0;                   // kpc
  FitStatistics statistics;
  int iterations = 0;  // of the nonlinear solver; 0 for the closed form
  bool converged = true;
  std::string method;  // one line saying how the values were found

  double total_v2(const FitPoint& p) const;
  FittedSpeeds speeds(double r_kpc, double gas_v2, double bulge_v2, double disk_v2) const;
};

class FitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The model as it stands (scale factors 1, no halo; the gas where the data
// adds it): statistics with no free parameter.
RotationFit model_as_it_stands(const FitData& data);

// The bulge and disk scale factors minimising the weighted squares in v^2
// (closed form, factors >= 0). Throws FitError with fewer than 3 points.
RotationFit fit_mass_scales(const FitData& data);

// The two scale factors and a halo's two parameters by nonlinear least squares
// on the speeds. Throws FitError with fewer than 5 points.
RotationFit fit_halo(const FitData& data, HaloKind kind);

// The signed square root: u / sqrt(|u|), 0 at 0.
double signed_sqrt(double v2);

}  // namespace tirvanox
