// A run against a measured curve: the model's fit statistics and, on request,
// the fitted mass scale factors and halo, as the export's head, columns and
// points table, a summary for standard error and the graph's overlay.
//
// The numerics are the fit layer's; this only joins them to a run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "batch/export.h"
#include "batch/model_run.h"
#include "display/rotation_graph.h"
#include "fit/rotation_fit.h"
#include "model/measured_curve.h"

namespace tirvanox {

struct MeasuredRequest {
  std::string path;
  MeasuredCurve curve;
  bool fit = false;
  HaloKind halo = HaloKind::none;
};

struct MeasuredReport {
  const MeasuredRequest* request = nullptr;
  ModelComponents model;
  FitData plain;             // the model's points without gas, for its own statistics
  RotationFit as_it_stands;  // scale factors 1, no halo, no gas
  FitData fit_data;          // with the gas where the file has it
  std::optional<RotationFit> fit;
};

// The model's components from the run's rows (km/s, signed as v |v|).
ModelComponents model_components(const RunResult& result);

// Throws FitError when the curve leaves too few points inside the model.
MeasuredReport measure(const RunResult& result, const MeasuredRequest& request);

ExportAddition measured_export(const MeasuredReport& report);
// One line each: the model's statistics, then the fit's values and statistics.
std::vector<std::string> measured_summary(const MeasuredReport& report);
// The measured points and, after a fit, its total through their radii.
GraphOverlay measured_overlay(const MeasuredReport& report);

}  // namespace tirvanox
