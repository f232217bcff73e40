#include "batch/shape_fit.h"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_multifit_nlinear.h>
#include <gsl/gsl_multimin.h>
#include <gsl/gsl_vector.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

#include "batch/model_run.h"
#include "console/arith.h"

namespace tirvanox {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The search moves in y = value / start value. Its first simplex reaches
// 10 % from the start along each parameter.
constexpr double kFirstStep = 0.1;
// A simplex whose mean distance from its centre is below this (0.1 % of each
// start value, well inside the errors a measured curve gives) ends the fit.
constexpr double kSizeTolerance = 1e-3;
// Forward differences of 5 % of each value for the errors: the model is a
// sum over rings of a fixed width whose count changes in steps as the bulge
// grows (171 ly on the default grid, 2.3 % of its radius), so a much finer
// difference would measure the steps, not the slope.
constexpr double kDifferenceStep = 0.05;
// Outside its range a value is held at the bound and chi^2 grows by this
// times the square of the excess (in units of the start value).
constexpr double kOutsidePenalty = 1e6;
constexpr int kDiskTypes = 5;
constexpr double kFailedChi2 = 1e300;

constexpr std::string_view kMethod =
    "Nelder-Mead simplex (GSL multimin nmsimplex2) on chi^2, in double precision over the model's long double "
    "runs, in each continuous shape parameter divided by its start value, first steps 10 %; every chi^2 is a "
    "calibrated model run with the mass scale factors (and the halo) refitted to it as --fit does, so they are "
    "profiled out; a value outside the entry rule's range is held at the bound with a penalty; stops when the "
    "simplex is within 0.1 % of the start values or when the budget of runs (less the runs kept for the errors) "
    "is spent; errors from (J^T J)^-1 scaled by the reduced chi^2, J the Jacobian of the residuals by forward "
    "differences of 5 % of each value at the result (the grid's ring count changes in steps finer than that); "
    "the disk type, a whole number, by a fit of the rest for each type from 1 to 5, each with an equal share of "
    "the budget, the least chi^2 chosen";

struct Range {
  double low = 0;
  double high = 0;
};

// The entry rules' ranges: a bulge of at least 2000 ly inside the galaxy, a
// disk height from 1000 to 10000 ly.
Range range_of(ShapeParameter parameter, const ModelState& start) {
  switch (parameter) {
    case ShapeParameter::bulge_radius: return {2000, std::max(2000.0, start.parameters.galaxy_radius_ly)};
    case ShapeParameter::disk_height: return {1000, 10000};
    case ShapeParameter::disk_type: return {1, kDiskTypes};
  }
  return {};
}

double& member(ModelState& state, ShapeParameter parameter) {
  switch (parameter) {
    case ShapeParameter::bulge_radius: return state.parameters.bulge_radius_ly;
    case ShapeParameter::disk_height: return state.parameters.disk_thickness_ly;
    case ShapeParameter::disk_type: return state.parameters.disk_type;
  }
  return state.parameters.disk_type;
}

double value_in(const ModelState& state, ShapeParameter parameter) {
  return member(const_cast<ModelState&>(state), parameter);
}

std::string general(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

struct BudgetSpent {};
// A run of the model ended in a run-time error (a ring of the disk without
// thickness, an overflow): that shape is no candidate.
struct RunFailed {
  std::string message;
};

// The residuals of the runs at given shape values, each the fit of the mass
// scales (and halo) to one model run; counts the runs against the budget.
class Problem {
 public:
  Problem(const ModelState& start, const MeasuredRequest& request, std::vector<ShapeParameter> continuous,
          IntegrationEngine& engine)
      : start_(start), request_(request), continuous_(std::move(continuous)), engine_(engine) {
    for (ShapeParameter p : continuous_) {
      ranges_.push_back(range_of(p, start));
      const Range& r = ranges_.back();
      starts_.push_back(std::clamp(value_in(start, p), r.low, r.high));
    }
  }

  std::size_t unknowns() const { return continuous_.size(); }
  const std::vector<double>& starts() const { return starts_; }
  const Range& range(std::size_t i) const { return ranges_[i]; }
  int evaluations() const { return evaluations_; }
  int failed_runs() const { return failed_runs_; }
  const std::string& first_failure() const { return first_failure_; }
  void set_budget(int budget) { budget_ = budget; }
  int budget() const { return budget_; }
  void set_disk_type(double type) { disk_type_ = type; }

  ModelState state_at(const std::vector<double>& values) const {
    ModelState state = start_;
    for (std::size_t i = 0; i < continuous_.size(); ++i) member(state, continuous_[i]) = values[i];
    if (disk_type_ > 0) state.parameters.disk_type = disk_type_;
    return state;
  }

  // (measured - fitted) / error at each point for the run at the values;
  // runs already made are not made again. Throws ShapeFitError, or
  // BudgetSpent when a run beyond `limit` runs would be needed.
  const std::vector<double>& residuals(const std::vector<double>& values, int limit) {
    for (const Cached& c : cache_) {
      if (c.values == values && c.disk_type == disk_type_) return c.f;
    }
    if (evaluations_ >= limit) throw BudgetSpent{};
    const ModelState state = state_at(values);
    ++evaluations_;
    const RunResult run = run_model(state, engine_);
    if (!run.ok()) {
      ++failed_runs_;
      if (first_failure_.empty()) first_failure_ = "the run at " + describe(state) + " failed: " + *run.error;
      throw RunFailed{"the run at " + describe(state) + " failed: " + *run.error};
    }
    std::optional<MeasuredReport> report;
    try {
      report = measure(run, request_);
    } catch (const FitError& error) {
      throw ShapeFitError("the fit at " + describe(state) + " failed: " + error.what());
    }
    Cached c;
    c.values = values;
    c.disk_type = disk_type_;
    for (const FitPoint& q : report->fit_data.points) {
      c.f.push_back((q.speed_kms - signed_sqrt(report->fit->total_v2(q))) / q.error_kms);
    }
    c.statistics = report->fit->statistics;
    cache_.push_back(std::move(c));
    return cache_.back().f;
  }
  const std::vector<double>& residuals(const std::vector<double>& values) { return residuals(values, budget_); }
  FitStatistics statistics_at(const std::vector<double>& values) {
    residuals(values);
    for (const Cached& c : cache_) {
      if (c.values == values && c.disk_type == disk_type_) return c.statistics;
    }
    return {};
  }

  std::string describe(const ModelState& state) const {
    std::string text;
    for (ShapeParameter p : continuous_) {
      if (!text.empty()) text += ", ";
      text += std::string(shape_parameter_name(p)) + " " + general(value_in(state, p));
    }
    if (disk_type_ > 0) text += std::string(text.empty() ? "" : ", ") + "disk_type " + general(disk_type_);
    return text;
  }

  // What the search's callback met: a failed run, or the budget.
  std::string failure;
  bool spent = false;

 private:
  struct Cached {
    std::vector<double> values;
    double disk_type = 0;
    std::vector<double> f;
    FitStatistics statistics;
  };

  const ModelState& start_;
  const MeasuredRequest& request_;
  std::vector<ShapeParameter> continuous_;
  std::vector<Range> ranges_;
  std::vector<double> starts_;
  IntegrationEngine& engine_;
  int evaluations_ = 0;
  int failed_runs_ = 0;
  std::string first_failure_;
  int budget_ = 0;
  double disk_type_ = 0;  // 0: the start's
  std::vector<Cached> cache_;
};

// The search's point y as values held inside their ranges, and how far
// outside the ranges it lies (in units of the start values).
std::vector<double> values_at(const Problem& problem, const gsl_vector* y, double& excess2) {
  std::vector<double> values;
  excess2 = 0;
  for (std::size_t i = 0; i < problem.unknowns(); ++i) {
    const double start = problem.starts()[i];
    const double raw = gsl_vector_get(y, i) * start;
    const double held = std::clamp(raw, problem.range(i).low, problem.range(i).high);
    excess2 += ((raw - held) / start) * ((raw - held) / start);
    values.push_back(held);
  }
  return values;
}

struct SearchCall {
  Problem* problem = nullptr;
  int limit = 0;  // runs the search may reach; the rest are the errors'
};

// chi^2 for the search; NaN (which ends its iteration) when a run fails or
// the budget is spent: no exception crosses the library.
double search_chi2(const gsl_vector* y, void* params) {
  SearchCall& call = *static_cast<SearchCall*>(params);
  try {
    double excess2 = 0;
    const std::vector<double> values = values_at(*call.problem, y, excess2);
    double chi2 = 0;
    for (double r : call.problem->residuals(values, call.limit)) chi2 += r * r;
    return chi2 + kOutsidePenalty * excess2;
  } catch (const BudgetSpent&) {
    call.problem->spent = true;
  } catch (const RunFailed&) {
    // Far worse than any curve the model can draw: the search moves away.
    return kFailedChi2;
  } catch (const ShapeFitError& error) {
    call.problem->failure = error.what();
  }
  return kNaN;
}

struct Outcome {
  std::vector<double> values;
  std::vector<double> covariance;  // unscaled, unknowns x unknowns; empty when unknown
  FitStatistics statistics;       // of the mass-scale fit at the values
  int iterations = 0;
  bool converged = false;
};

Outcome fit_continuous(Problem& problem) {
  const std::size_t p = problem.unknowns();
  Outcome out;
  SearchCall call{&problem, problem.budget() - static_cast<int>(p)};
  gsl_multimin_function function{search_chi2, p, &call};
  const auto search = std::unique_ptr<gsl_multimin_fminimizer, void (*)(gsl_multimin_fminimizer*)>(
      gsl_multimin_fminimizer_alloc(gsl_multimin_fminimizer_nmsimplex2, p), gsl_multimin_fminimizer_free);
  const auto y0 = std::unique_ptr<gsl_vector, void (*)(gsl_vector*)>(gsl_vector_alloc(p), gsl_vector_free);
  const auto steps = std::unique_ptr<gsl_vector, void (*)(gsl_vector*)>(gsl_vector_alloc(p), gsl_vector_free);
  gsl_vector_set_all(y0.get(), 1.0);
  gsl_vector_set_all(steps.get(), kFirstStep);
  problem.spent = false;
  problem.failure.clear();
  int status = gsl_multimin_fminimizer_set(search.get(), &function, y0.get(), steps.get());
  if (!problem.failure.empty()) throw ShapeFitError(problem.failure);
  if (status != GSL_SUCCESS) throw BudgetSpent{};
  while (status == GSL_SUCCESS) {
    status = gsl_multimin_fminimizer_iterate(search.get());
    ++out.iterations;
    if (status != GSL_SUCCESS) break;
    if (gsl_multimin_test_size(gsl_multimin_fminimizer_size(search.get()), kSizeTolerance) == GSL_SUCCESS) {
      out.converged = true;
      break;
    }
  }
  if (!problem.failure.empty()) throw ShapeFitError(problem.failure);
  double excess2 = 0;
  out.values = values_at(problem, gsl_multimin_fminimizer_x(search.get()), excess2);

  // The Jacobian of the residuals at the result, from the runs kept for it.
  const std::vector<double> base = problem.residuals(out.values);
  const std::size_t n = base.size();
  if (n > p) {
    const auto jacobian = std::unique_ptr<gsl_matrix, void (*)(gsl_matrix*)>(gsl_matrix_alloc(n, p), gsl_matrix_free);
    bool whole = true;
    for (std::size_t j = 0; j < p && whole; ++j) {
      std::vector<double> moved = out.values;
      const double step = (moved[j] * (1 + kDifferenceStep) <= problem.range(j).high ? 1 : -1) * kDifferenceStep * moved[j];
      moved[j] += step;
      try {
        const std::vector<double> r = problem.residuals(moved);
        for (std::size_t i = 0; i < n; ++i) gsl_matrix_set(jacobian.get(), i, j, (r[i] - base[i]) / step);
      } catch (const RunFailed&) {
        whole = false;  // no errors: the shape next to the result cannot be run
      }
    }
    const auto covariance = std::unique_ptr<gsl_matrix, void (*)(gsl_matrix*)>(gsl_matrix_alloc(p, p), gsl_matrix_free);
    if (whole && gsl_multifit_nlinear_covar(jacobian.get(), 0.0, covariance.get()) == GSL_SUCCESS) {
      for (std::size_t r = 0; r < p; ++r) {
        for (std::size_t c = 0; c < p; ++c) out.covariance.push_back(gsl_matrix_get(covariance.get(), r, c));
      }
    }
  }
  out.statistics = problem.statistics_at(out.values);
  return out;
}

}  // namespace

std::string_view shape_parameter_name(ShapeParameter parameter) {
  switch (parameter) {
    case ShapeParameter::bulge_radius: return "bulge_radius_ly";
    case ShapeParameter::disk_height: return "disk_thickness_ly";
    case ShapeParameter::disk_type: return "disk_type";
  }
  return "";
}

ShapeFit fit_shape(const ModelState& start, const MeasuredRequest& request, const ShapeRequest& shape,
                   IntegrationEngine& engine) {
  // GSL's default handler aborts the process; every call here checks its status.
  static std::once_flag once;
  std::call_once(once, [] { gsl_set_error_handler_off(); });
  // The fit's own arithmetic (and the library's) stays out of the model's
  // fault tests; every run sets its own.
  PreservedFaultFlags preserved;
  std::vector<ShapeParameter> continuous;
  bool disk_type = false;
  for (ShapeParameter p : shape.parameters) {
    if (p == ShapeParameter::disk_type) {
      disk_type = true;
    } else {
      continuous.push_back(p);
    }
  }
  Problem problem(start, request, continuous, engine);
  std::vector<double> types;
  if (disk_type) {
    for (int t = 1; t <= kDiskTypes; ++t) types.push_back(t);
  } else {
    types.push_back(0);
  }
  const int budget = shape.budget > 0 ? shape.budget : kDefaultShapeBudget * static_cast<int>(types.size());

  ShapeFit fit;
  fit.budget = budget;
  fit.method = std::string(kMethod);
  std::optional<Outcome> best;
  double best_type = 0;
  for (std::size_t k = 0; k < types.size(); ++k) {
    // An equal share of what is left for each type still to try.
    const int left = budget - problem.evaluations();
    const int share = left / static_cast<int>(types.size() - k);
    if (share < 1) {
      fit.budget_exhausted = true;
      break;
    }
    problem.set_budget(problem.evaluations() + share);
    problem.set_disk_type(types[k]);
    Outcome outcome;
    try {
      if (continuous.empty()) {
        outcome.values = problem.starts();
        outcome.statistics = problem.statistics_at(outcome.values);
        outcome.converged = true;
      } else {
        outcome = fit_continuous(problem);
      }
    } catch (const BudgetSpent&) {
      fit.budget_exhausted = true;
      continue;
    } catch (const RunFailed& failure) {
      // Every shape the search tried for this disk type failed (or, with
      // the disk type alone, its one run).
      if (disk_type) fit.failed_disk_types.emplace_back(static_cast<int>(types[k]), failure.message);
      continue;
    }
    if (!outcome.converged) fit.budget_exhausted = true;
    fit.iterations += outcome.iterations;
    if (disk_type) fit.chi2_by_disk_type.emplace_back(static_cast<int>(types[k]), outcome.statistics.chi2);
    if (!best || outcome.statistics.chi2 < best->statistics.chi2) {
      best = outcome;
      best_type = types[k];
    }
  }
  fit.evaluations = problem.evaluations();
  fit.failed_runs = problem.failed_runs();
  if (!best && !problem.first_failure().empty()) throw ShapeFitError(problem.first_failure());
  if (!best) throw ShapeFitError("the budget of " + std::to_string(budget) + " runs is too small for one fit");
  if (best->statistics.chi2 >= kFailedChi2) throw ShapeFitError(problem.first_failure());
  fit.converged = !fit.budget_exhausted;

  fit.statistics = best->statistics;
  fit.statistics.free_parameters += static_cast<int>(continuous.size());
  fit.statistics.degrees_of_freedom = static_cast<int>(fit.statistics.points) - fit.statistics.free_parameters;
  fit.statistics.reduced_chi2 =
      fit.statistics.degrees_of_freedom > 0 ? fit.statistics.chi2 / fit.statistics.degrees_of_freedom : kNaN;
  const double scale = std::sqrt(fit.statistics.reduced_chi2);
  problem.set_disk_type(best_type);
  fit.best = problem.state_at(best->values);
  const std::size_t p = continuous.size();
  for (std::size_t i = 0; i < p; ++i) {
    ShapeEstimate e;
    e.parameter = continuous[i];
    e.start = value_in(start, continuous[i]);
    e.value = best->values[i];
    e.at_bound = e.value <= problem.range(i).low || e.value >= problem.range(i).high;
    const double variance = best->covariance.empty() ? kNaN : best->covariance[i * p + i];
    e.error = e.at_bound || !(variance >= 0) ? kNaN : std::sqrt(variance) * scale;
    fit.estimates.push_back(e);
  }
  if (disk_type) {
    ShapeEstimate e;
    e.parameter = ShapeParameter::disk_type;
    e.start = start.parameters.disk_type;
    e.value = best_type;
    e.error = 0;
    fit.estimates.push_back(e);
  }
  return fit;
}

HeadSection shape_fit_head(const ShapeFit& fit) {
  HeadSection section{"shape_fit", {}};
  section.entries.push_back({"method", fit.method, ""});
  std::string names;
  for (const ShapeEstimate& e : fit.estimates) names += (names.empty() ? "" : ",") + std::string(shape_parameter_name(e.parameter));
  section.entries.push_back({"parameters", names, ""});
  for (const ShapeEstimate& e : fit.estimates) {
    const std::string key(shape_parameter_name(e.parameter));
    const std::string_view unit = e.parameter == ShapeParameter::disk_type ? "" : "ly";
    section.entries.push_back({key + "_start", e.start, unit});
    section.entries.push_back({key, e.value, unit});
    if (e.parameter != ShapeParameter::disk_type) {
      section.entries.push_back({key + "_error", e.error, unit});
      section.entries.push_back({key + "_at_bound", std::string(e.at_bound ? "yes" : "no"), ""});
    }
  }
  for (const auto& [type, chi2] : fit.chi2_by_disk_type) {
    section.entries.push_back({"chi2_disk_type_" + std::to_string(type), chi2, ""});
  }
  for (const auto& [type, message] : fit.failed_disk_types) {
    section.entries.push_back({"chi2_disk_type_" + std::to_string(type), "none: " + message, ""});
  }
  section.entries.push_back({"failed_runs", static_cast<long long>(fit.failed_runs), ""});
  section.entries.push_back({"evaluations", static_cast<long long>(fit.evaluations), ""});
  section.entries.push_back({"budget", static_cast<long long>(fit.budget), ""});
  section.entries.push_back({"iterations", static_cast<long long>(fit.iterations), ""});
  section.entries.push_back({"converged", std::string(fit.converged ? "yes" : "no: the budget of runs was spent first"), ""});
  section.entries.push_back({"points", static_cast<long long>(fit.statistics.points), ""});
  section.entries.push_back({"free_parameters", static_cast<long long>(fit.statistics.free_parameters), ""});
  section.entries.push_back({"degrees_of_freedom", static_cast<long long>(fit.statistics.degrees_of_freedom), ""});
  section.entries.push_back({"chi2", fit.statistics.chi2, ""});
  section.entries.push_back({"reduced_chi2", fit.statistics.reduced_chi2, ""});
  section.entries.push_back({"rms_kms", fit.statistics.rms_kms, "km/s"});
  return section;
}

std::string shape_fit_summary(const ShapeFit& fit) {
  std::string line = "shape fit:";
  bool first = true;
  for (const ShapeEstimate& e : fit.estimates) {
    line += std::string(first ? " " : ", ") + std::string(shape_parameter_name(e.parameter)) + " " + general(e.value);
    first = false;
    if (e.parameter == ShapeParameter::disk_type) continue;
    line += e.at_bound ? " (at its bound)" : " +- " + general(e.error);
  }
  line += "; chi^2 " + general(fit.statistics.chi2) + ", reduced " + general(fit.statistics.reduced_chi2) + "; " +
          std::to_string(fit.evaluations) + " of " + std::to_string(fit.budget) + " runs";
  line += fit.converged ? ", converged" : ", budget spent before convergence";
  return line;
}

}  // namespace tirvanox
