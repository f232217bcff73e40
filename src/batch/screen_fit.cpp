#include "batch/screen_fit.h"

#include <utility>

#include "fit/rotation_fit.h"

namespace tirvanox {

namespace {

bool same_components(const ModelComponents& a, const ModelComponents& b) {
  return a.radius_kpc == b.radius_kpc && a.bulge_kms == b.bulge_kms && a.disk_kms == b.disk_kms;
}

}  // namespace

ScreenFit::ScreenFit(MeasuredRequest request) : request_(std::move(request)) { overlay_.measured = &request_.curve; }

void ScreenFit::distance_done(const ModelState& state, std::size_t row, double calibration_pass) {
  if (row >= kept_.size()) return;
  // A calibration pass writes the row of its distance without the pulls
  // the sweep's row has; the sweep after it writes the row again.
  if (calibration_pass >= 1) {
    kept_[row] = false;
    return;
  }
  // Every sweep over all distances starts at row 0; rows a stopped sweep
  // did not reach are left from an earlier one.
  if (row == 0) ++sweep_;
  sweep_of_[row] = sweep_;
  pulls_.bulge_pull[row] = state.sums.bulge_pull_sum;
  pulls_.disk_pull[row] = state.sums.disk_pull_sum;
  pulls_.orbit_radius_km[row] = state.current.orbit_radius_km;
  kept_rows_[row] = state.results.curve_table[row];
  kept_[row] = true;
}

const GraphOverlay* ScreenFit::overlay_for(const ModelState& state) {
  // Every row from the last sweep, as it left them: after an Esc, rows are
  // left from an earlier sweep, never computed, or written since by a
  // calibration pass or the point-mass sweep of the stopped run.
  bool whole = sweep_ > 0;
  for (std::size_t row = 0; row < static_cast<std::size_t>(kCurveRows); ++row) {
    whole = whole && kept_[row] && sweep_of_[row] == sweep_ && kept_rows_[row] == state.results.curve_table[row];
  }
  overlay_.fitted_total.clear();
  overlay_.fitted_label.clear();
  if (!whole) {
    if (!showing_no_fit_) {
      summary_.push_back("no fit on the graph: its curve is not all from one completed run (stopped with Esc)");
    }
    showing_no_fit_ = true;
    return &overlay_;
  }
  showing_no_fit_ = false;
  RunResult result;
  result.rows = curve_rows(state, pulls_);
  const ModelComponents components = model_components(result);
  if (failed_for_ && same_components(*failed_for_, components)) return &overlay_;
  if (!report_ || !same_components(report_->model, components)) {
    try {
      report_ = measure(result, request_);
      failed_for_.reset();
      for (const std::string& line : measured_summary(*report_)) summary_.push_back(line);
    } catch (const FitError& error) {
      report_.reset();
      failed_for_ = components;
      summary_.push_back(error.what());
      return &overlay_;
    }
  }
  overlay_ = measured_overlay(*report_);
  return &overlay_;
}

}  // namespace tirvanox
