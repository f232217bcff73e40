// The model's shape (bulge radius, disk height, disk type) fitted to a
// measured curve by re-integration, within a budget of runs; the result is
// the parameters of the best run, with errors, and the export's head section.
//
// Every evaluation is a real calibrated run of the engine with the mass
// scales (and the halo) refitted to it as run --data --fit does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/export.h"
#include "batch/measured_fit.h"
#include "batch/run_plan.h"
#include "model/model_state.h"

namespace tirvanox {

class IntegrationEngine;

struct ShapeRequest {
  std::vector<ShapeParameter> parameters;  // each once, in the order given
  int budget = 0;  // model runs at most, in all; 0: kDefaultShapeBudget for each disk type tried
};

inline constexpr int kDefaultShapeBudget = 100;

struct ShapeEstimate {
  ShapeParameter parameter = ShapeParameter::bulge_radius;
  double start = 0;
  double value = 0;
  double error = 0;     // one standard deviation scaled by sqrt(reduced chi2); NaN when unknown; 0 for disk_type
  bool at_bound = false;  // held by the entry rule's range
};

struct ShapeFit {
  std::vector<ShapeEstimate> estimates;
  ModelState best;             // the start's parameters with the fitted shape
  FitStatistics statistics;    // of the best run, the shape parameters counted as free
  int evaluations = 0;         // model runs made
  int budget = 0;
  int iterations = 0;          // accepted and rejected steps, over every disk type tried
  bool converged = false;
  bool budget_exhausted = false;
  // With disk_type: the least chi^2 reached for each type tried (1..5).
  std::vector<std::pair<int, double>> chi2_by_disk_type;
  std::vector<std::pair<int, std::string>> failed_disk_types;  // types whose runs all failed, and why
  int failed_runs = 0;  // runs that ended in a run-time error (no candidate shapes)
  std::string method;
};

// Thrown when a run of the fit fails (a run-time error of the model) or the
// measured fit refuses its curve; the message says which parameters.
class ShapeFitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

ShapeFit fit_shape(const ModelState& start, const MeasuredRequest& request, const ShapeRequest& shape,
                   IntegrationEngine& engine);

HeadSection shape_fit_head(const ShapeFit& fit);
// One line for standard error.
std::string shape_fit_summary(const ShapeFit& fit);

std::string_view shape_parameter_name(ShapeParameter parameter);

}  // namespace tirvanox
