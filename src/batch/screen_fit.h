// --fit on the window, terminal and headless screens: the fit that
// "run --data FILE --fit" makes, for the curve the rotation graph shows,
// drawn by the graph's own overlay.
//
// It watches every simulation run for the pull sums the screens do not keep,
// fits once for each curve shown and keeps the fits' summary lines for the
// end of the program.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "batch/measured_fit.h"
#include "batch/model_run.h"
#include "display/rotation_graph.h"
#include "display/simulation.h"

namespace tirvanox {

class ScreenFit : public SimulationObserver {
 public:
  explicit ScreenFit(MeasuredRequest request);
  ScreenFit(const ScreenFit&) = delete;
  ScreenFit& operator=(const ScreenFit&) = delete;

  void distance_done(const ModelState& state, std::size_t row, double calibration_pass) override;

  // What the graph about to be drawn from `state` shows over its curves: the
  // measured points and, when each of the 70 rows of its curve is the one a
  // watched sweep wrote together with its pulls, the fitted total (as
  // run --png draws it for the same rows). Valid until the next call.
  const GraphOverlay* overlay_for(const ModelState& state);

  // The batch command's lines for each fit made, in order; a line when a
  // graph showed no fit, once each time that began.
  const std::vector<std::string>& summary() const { return summary_; }

 private:
  MeasuredRequest request_;
  RowPulls pulls_;
  // The result-table row as it stood when its pulls were kept.
  std::array<std::array<double, 4>, kTableRows> kept_rows_{};
  std::array<bool, kTableRows> kept_{};
  // Sweeps over all distances seen, and the one that wrote each row.
  unsigned long long sweep_ = 0;
  std::array<unsigned long long, kTableRows> sweep_of_{};
  std::optional<MeasuredReport> report_;
  std::optional<ModelComponents> failed_for_;  // the components a fit refused (FitError)
  bool showing_no_fit_ = false;
  GraphOverlay overlay_;
  std::vector<std::string> summary_;
};

}  // namespace tirvanox
