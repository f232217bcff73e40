#include "fit/rotation_fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

#include <gsl/gsl_blas.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_multifit_nlinear.h>
#include <gsl/gsl_vector.h>

namespace tirvanox {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

MonotoneCubic v2_interpolation(const ModelComponents& model, const std::vector<double>& speeds_kms) {
  if (model.radius_kpc.empty() || speeds_kms.size() != model.radius_kpc.size()) {
    throw FitError("model curve: no distances, or not one speed per distance");
  }
  std::vector<double> xs{0.0};
  std::vector<double> ys{0.0};
  for (std::size_t i = 0; i < speeds_kms.size(); ++i) {
    xs.push_back(model.radius_kpc[i]);
    // A component speed is signed (v |v| = G pull r): its sign carries over.
    const long double v = speeds_kms[i];
    ys.push_back(static_cast<double>(v * std::fabs(v)));
  }
  try {
    return MonotoneCubic(std::move(xs), std::move(ys), true);
  } catch (const std::invalid_argument& e) {
    throw FitError(std::string("model curve: ") + e.what());
  }
}

// Statistics of the speeds under a fit with the given number of free parameters.
FitStatistics statistics_of(const RotationFit& fit, const FitData& data, int free_parameters) {
  FitStatistics s;
  s.points = data.points.size();
  s.free_parameters = free_parameters;
  s.degrees_of_freedom = static_cast<int>(s.points) - free_parameters;
  long double chi2 = 0;
  long double squares = 0;
  for (const FitPoint& p : data.points) {
    const long double residual = static_cast<long double>(p.speed_kms) - signed_sqrt(fit.total_v2(p));
    const long double pull = residual / p.error_kms;
    chi2 += pull * pull;
    squares += residual * residual;
  }
  s.chi2 = static_cast<double>(chi2);
  s.reduced_chi2 = s.degrees_of_freedom > 0 ? static_cast<double>(chi2 / s.degrees_of_freedom) : kNaN;
  s.rms_kms = s.points > 0 ? static_cast<double>(std::sqrt(squares / s.points)) : kNaN;
  return s;
}

// ---- mass scale factors, closed form ----

// The weighted problem in v^2: minimise sum w (t - a b - c d)^2 over a, c >= 0,
// with t = v_obs^2 - err^2 - gas (v_obs^2 overestimates v^2 by err^2 on
// average) and w = 1 / (2 err sqrt(v_obs^2 + err^2))^2, the propagated
// variance of v^2, kept finite where v_obs is near 0.
struct LinearProblem {
  long double bb = 0, bd = 0, dd = 0, bt = 0, dt = 0, tt = 0;
  std::size_t n = 0;
};

LinearProblem linear_problem(const FitData& data) {
  LinearProblem q;
  for (const FitPoint& p : data.points) {
    const long double v = p.speed_kms;
    const long double e = p.error_kms;
    const long double sigma_v2 = 2 * e * std::sqrt(v * v + e * e);
    const long double w = 1 / (sigma_v2 * sigma_v2);
    const long double t = v * v - e * e - p.gas_v2;
    q.bb += w * p.bulge_v2 * p.bulge_v2;
    q.bd += w * p.bulge_v2 * p.disk_v2;
    q.dd += w * p.disk_v2 * p.disk_v2;
    q.bt += w * p.bulge_v2 * t;
    q.dt += w * p.disk_v2 * t;
    q.tt += w * t * t;
    ++q.n;
  }
  return q;
}

// Weighted sum of squares at (a, c), from the sums alone.
long double squares_at(const LinearProblem& q, long double a, long double c) {
  return q.tt - 2 * a * q.bt - 2 * c * q.dt + a * a * q.bb + 2 * a * c * q.bd + c * c * q.dd;
}

}  // namespace

double signed_sqrt(double v2) {
  if (v2 == 0) return 0;
  return v2 / std::sqrt(std::fabs(v2));
}

ComponentInterpolation::ComponentInterpolation(const ModelComponents& model)
    : bulge_(v2_interpolation(model, model.bulge_kms)), disk_(v2_interpolation(model, model.disk_kms)) {}

FitData make_fit_data(const ComponentInterpolation& model, const MeasuredCurve& curve, bool add_gas) {
  FitData data;
  data.gas_added = add_gas && curve.has_gas();
  for (const MeasuredPoint& m : curve.points) {
    if (!model.covers(m.radius_kpc)) {
      ++data.left_out;
      continue;
    }
    FitPoint p;
    p.radius_kpc = m.radius_kpc;
    p.speed_kms = m.speed_kms;
    p.error_kms = m.error_kms;
    p.gas_v2 = data.gas_added ? m.gas_kms * std::fabs(m.gas_kms) : 0;
    p.bulge_v2 = model.bulge_v2(m.radius_kpc);
    p.disk_v2 = model.disk_v2(m.radius_kpc);
    data.points.push_back(p);
  }
  return data;
}

double RotationFit::total_v2(const FitPoint& p) const {
  const long double halo_v2_ = halo == HaloKind::none ? 0 : tirvanox::halo_v2(halo, halo_rho0.value, halo_r0.value, p.radius_kpc);
  return static_cast<double>(static_cast<long double>(p.gas_v2) + static_cast<long double>(bulge_scale.value) * p.bulge_v2 +
                             static_cast<long double>(disk_scale.value) * p.disk_v2 + halo_v2_);
}

FittedSpeeds RotationFit::speeds(double r_kpc, double gas_v2, double bulge_v2, double disk_v2) const {
  FitPoint p;
  p.radius_kpc = r_kpc;
  p.gas_v2 = gas_v2;
  p.bulge_v2 = bulge_v2;
  p.disk_v2 = disk_v2;
  FittedSpeeds s;
  s.gas_kms = signed_sqrt(gas_v2);
  s.bulge_kms = signed_sqrt(bulge_scale.value * bulge_v2);
  s.disk_kms = signed_sqrt(disk_scale.value * disk_v2);
  s.halo_kms = halo == HaloKind::none ? 0 : std::sqrt(halo_v2(halo, halo_rho0.value, halo_r0.value, r_kpc));
  s.total_kms = signed_sqrt(total_v2(p));
  return s;
}

RotationFit model_as_it_stands(const FitData& data) {
  RotationFit fit;
  fit.gas_added = data.gas_added;
  fit.method = "the model as computed: scale factors 1, no halo";
  fit.statistics = statistics_of(fit, data, 0);
  return fit;
}

RotationFit fit_mass_scales(const FitData& data) {
  if (data.points.size() < 3) throw FitError("a mass-scale fit needs at least 3 measured points inside the model's range");
  const LinearProblem q = linear_problem(data);
  // The convex problem's minimum over the quadrant a, c >= 0 is the free
  // minimum when it lies inside, else the best of the minima on the two edges
  // (one factor 0) and the corner.
  struct Candidate {
    long double a, c;
    bool a_free, c_free;
  };
  std::vector<Candidate> candidates{{0, 0, false, false}};
  if (q.bb > 0) candidates.push_back({std::max(0.0L, q.bt / q.bb), 0, q.bt > 0, false});
  if (q.dd > 0) candidates.push_back({0, std::max(0.0L, q.dt / q.dd), false, q.dt > 0});
  const long double det = q.bb * q.dd - q.bd * q.bd;
  if (det > 0 && det > 1e-12L * q.bb * q.dd) {
    const long double a = (q.bt * q.dd - q.dt * q.bd) / det;
    const long double c = (q.dt * q.bb - q.bt * q.bd) / det;
    if (a >= 0 && c >= 0) candidates.push_back({a, c, true, true});
  }
  Candidate best = candidates.front();
  for (const Candidate& k : candidates) {
    if (squares_at(q, k.a, k.c) < squares_at(q, best.a, best.c)) best = k;
  }

  RotationFit fit;
  fit.gas_added = data.gas_added;
  fit.bulge_scale = {static_cast<double>(best.a), 0, best.a_free};
  fit.disk_scale = {static_cast<double>(best.c), 0, best.c_free};
  const int k = (best.a_free ? 1 : 0) + (best.c_free ? 1 : 0);
  // Covariance: the inverse of the normal matrix over the free factors, scaled
  // by the reduced chi^2 of the v^2 problem that the factors minimise.
  const long double dof = static_cast<long double>(q.n) - k;
  const long double scale = dof > 0 ? squares_at(q, best.a, best.c) / dof : kNaN;
  if (best.a_free && best.c_free) {
    fit.bulge_scale.error = static_cast<double>(std::sqrt(q.dd / det * scale));
    fit.disk_scale.error = static_cast<double>(std::sqrt(q.bb / det * scale));
  } else if (best.a_free) {
    fit.bulge_scale.error = static_cast<double>(std::sqrt(scale / q.bb));
  } else if (best.c_free) {
    fit.disk_scale.error = static_cast<double>(std::sqrt(scale / q.dd));
  }
  fit.method =
      "weighted linear least squares in v^2 (closed form, factors >= 0): "
      "t = Vobs^2 - errV^2 - gas, weight 1 / (2 errV sqrt(Vobs^2 + errV^2))^2";
  fit.statistics = statistics_of(fit, data, k);
  return fit;
}

namespace {

// ---- a halo by nonlinear least squares ----

// The solver's unknowns: the scale factors still free, then ln(rho0 / guess)
// and ln(r0 / guess), logarithms so that both stay positive and are of one size.
struct HaloProblem {
  const FitData* data = nullptr;
  HaloKind kind = HaloKind::none;
  bool bulge_free = true;
  bool disk_free = true;
  double rho0_guess = 1;
  double r0_guess = 1;

  std::size_t unknowns() const { return (bulge_free ? 1u : 0u) + (disk_free ? 1u : 0u) + 2u; }

  // A fit from the solver's unknowns; factors held are 0.
  RotationFit fit_at(const gsl_vector* x) const {
    RotationFit fit;
    fit.halo = kind;
    fit.gas_added = data->gas_added;
    std::size_t i = 0;
    fit.bulge_scale = {bulge_free ? gsl_vector_get(x, i++) : 0.0, 0, bulge_free};
    fit.disk_scale = {disk_free ? gsl_vector_get(x, i++) : 0.0, 0, disk_free};
    // The logarithms are held inside +-200 so that a wild step cannot overflow.
    const double ln_rho = std::clamp(gsl_vector_get(x, i++), -200.0, 200.0);
    const double ln_r0 = std::clamp(gsl_vector_get(x, i), -200.0, 200.0);
    fit.halo_rho0 = {rho0_guess * std::exp(ln_rho), 0, true};
    fit.halo_r0 = {r0_guess * std::exp(ln_r0), 0, true};
    return fit;
  }
};

int halo_residuals(const gsl_vector* x, void* params, gsl_vector* f) {
  const HaloProblem& problem = *static_cast<const HaloProblem*>(params);
  const RotationFit fit = problem.fit_at(x);
  for (std::size_t i = 0; i < problem.data->points.size(); ++i) {
    const FitPoint& p = problem.data->points[i];
    gsl_vector_set(f, i, (p.speed_kms - signed_sqrt(fit.total_v2(p))) / p.error_kms);
  }
  return GSL_SUCCESS;
}

struct SolverResult {
  RotationFit fit;
  std::vector<double> covariance;  // unknowns x unknowns, row by row, unscaled
  std::size_t unknowns = 0;
  bool ok = false;
};

SolverResult solve(const HaloProblem& problem, const std::vector<double>& start) {
  const std::size_t n = problem.data->points.size();
  const std::size_t p = problem.unknowns();
  gsl_multifit_nlinear_fdf fdf{};
  fdf.f = halo_residuals;
  fdf.df = nullptr;  // forward differences, GSL's step sqrt(eps) |x|
  fdf.fvv = nullptr;
  fdf.n = n;
  fdf.p = p;
  fdf.params = const_cast<HaloProblem*>(&problem);
  gsl_multifit_nlinear_parameters settings = gsl_multifit_nlinear_default_parameters();
  settings.trs = gsl_multifit_nlinear_trs_lm;
  settings.scale = gsl_multifit_nlinear_scale_more;
  settings.solver = gsl_multifit_nlinear_solver_qr;
  gsl_multifit_nlinear_workspace* work = gsl_multifit_nlinear_alloc(gsl_multifit_nlinear_trust, &settings, n, p);
  gsl_vector* x0 = gsl_vector_alloc(p);
  for (std::size_t i = 0; i < p; ++i) gsl_vector_set(x0, i, start[i]);
  SolverResult out;
  out.unknowns = p;
  int info = 0;
  int status = gsl_multifit_nlinear_init(x0, &fdf, work);
  if (status == GSL_SUCCESS) {
    constexpr std::size_t kMaxIterations = 200;
    status = gsl_multifit_nlinear_driver(kMaxIterations, 1e-10, 1e-10, 0.0, nullptr, nullptr, &info, work);
    out.fit = problem.fit_at(gsl_multifit_nlinear_position(work));
    out.fit.iterations = static_cast<int>(gsl_multifit_nlinear_niter(work));
    out.fit.converged = status == GSL_SUCCESS;
    gsl_matrix* covariance = gsl_matrix_alloc(p, p);
    if (gsl_multifit_nlinear_covar(gsl_multifit_nlinear_jac(work), 0.0, covariance) == GSL_SUCCESS) {
      out.covariance.resize(p * p);
      for (std::size_t r = 0; r < p; ++r) {
        for (std::size_t c = 0; c < p; ++c) out.covariance[r * p + c] = gsl_matrix_get(covariance, r, c);
      }
    }
    gsl_matrix_free(covariance);
    out.ok = true;
  }
  gsl_vector_free(x0);
  gsl_multifit_nlinear_free(work);
  return out;
}

void gsl_errors_returned() {
  // GSL's default handler aborts the process; every call here checks its status.
  static std::once_flag once;
  std::call_once(once, [] { gsl_set_error_handler_off(); });
}

}  // namespace

RotationFit fit_halo(const FitData& data, HaloKind kind) {
  if (kind == HaloKind::none) return fit_mass_scales(data);
  if (data.points.size() < 5) throw FitError("a halo fit needs at least 5 measured points inside the model's range");
  gsl_errors_returned();

  // The deterministic start: half the mass-scale factors found without a
  // halo (a "half-maximum" disk and bulge, leaving room for the halo), r0 a
  // third of the outermost measured radius, rho0 such that the halo alone
  // gives the outermost point what the scaled components leave of its v^2
  // (at least a quarter of it).
  const RotationFit scales = fit_mass_scales(data);
  const double a0 = 0.5 * scales.bulge_scale.value;
  const double c0 = 0.5 * scales.disk_scale.value;
  const FitPoint* outer = &data.points.front();
  for (const FitPoint& p : data.points) {
    if (p.radius_kpc > outer->radius_kpc) outer = &p;
  }
  HaloProblem problem;
  problem.data = &data;
  problem.kind = kind;
  problem.r0_guess = outer->radius_kpc > 0 ? outer->radius_kpc / 3 : 1.0;
  const double observed_v2 = outer->speed_kms * outer->speed_kms;
  const double wanted_v2 =
      std::max(observed_v2 - outer->gas_v2 - a0 * outer->bulge_v2 - c0 * outer->disk_v2, 0.25 * observed_v2);
  const double unit_v2 = halo_v2(kind, 1.0, problem.r0_guess, outer->radius_kpc);
  problem.rho0_guess = unit_v2 > 0 && wanted_v2 > 0 ? wanted_v2 / unit_v2 : 1e7;

  // A factor that comes out negative is held at 0 and the fit made again
  // without it: at most two rounds more.
  SolverResult result;
  for (int round = 0; round < 3; ++round) {
    std::vector<double> start;
    if (problem.bulge_free) start.push_back(a0);
    if (problem.disk_free) start.push_back(c0);
    start.push_back(0.0);
    start.push_back(0.0);
    result = solve(problem, start);
    if (!result.ok) throw FitError("the halo fit could not start (the model or the data give no finite residual)");
    bool refit = false;
    if (problem.bulge_free && result.fit.bulge_scale.value < 0) {
      problem.bulge_free = false;
      refit = true;
    }
    if (problem.disk_free && result.fit.disk_scale.value < 0) {
      problem.disk_free = false;
      refit = true;
    }
    if (!refit) break;
  }

  RotationFit fit = result.fit;
  const int k = static_cast<int>(result.unknowns);
  fit.statistics = statistics_of(fit, data, k);
  const double scale = fit.statistics.reduced_chi2;
  const auto sigma = [&](std::size_t i) {
    if (result.covariance.empty() || !(scale >= 0)) return kNaN;
    return std::sqrt(result.covariance[i * result.unknowns + i] * scale);
  };
  std::size_t i = 0;
  if (fit.bulge_scale.fitted) fit.bulge_scale.error = sigma(i++);
  if (fit.disk_scale.fitted) fit.disk_scale.error = sigma(i++);
  // The logarithms' deviations carried to the values to first order.
  fit.halo_rho0.error = fit.halo_rho0.value * sigma(i++);
  fit.halo_r0.error = fit.halo_r0.value * sigma(i);
  fit.method =
      "nonlinear least squares on the speeds (GSL multifit_nlinear, Levenberg-Marquardt, "
      "forward-difference Jacobian) over the scale factors, ln rho0 and ln r0; start: half the "
      "closed-form factors, r0 = outermost radius / 3, rho0 from the outermost point";
  return fit;
}

}  // namespace tirvanox
