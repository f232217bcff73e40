// The convergence report drawn on the rotation graph (display 2): the
// extrapolated model curve and the band of its own error bar, in
// colours the graph does not use, and a legend line. Drawn only when asked
// for; the graph itself is display/rotation_graph.h.
#pragma once

#include "convergence/report.h"

namespace tirvanox {

class Console;

// The graph draws in colours 7 and 15, a measured curve in 12, a fit in 10.
inline constexpr int kExtrapolatedColour = 13;  // light magenta: the extrapolated curve
inline constexpr int kBandColour = 5;           // magenta: the band's edges
inline constexpr int kOverlayLegendRow = 9;  // below the measured curve's C and the fit's D

// Draws over what is on the screen, on the graph's scales; the text colour is
// left as it was. Rows without an extrapolated value are left out; with
// fewer than two levels only the legend says why.
void draw_convergence_overlay(Console& console, const ConvergenceReport& report);

// What a front end started with the option calls after drawing the graph:
// the report for the parameters and curve the graph shows (computed once for
// each, on the program's engine), then the overlay. An Esc typed while it
// computes ends the report with the levels reached; other keys stay queued.
class ConvergenceOverlay {
 public:
  explicit ConvergenceOverlay(ReportOptions options) : options_(options) {}
  void operator()(Console& console, const ModelState& state, IntegrationEngine& engine);

 private:
  ReportOptions options_;
  bool have_report_ = false;
  std::array<double, 11> parameters_{};
  std::array<double, kReportRows> curve_{};
  ConvergenceReport report_;
};

}  // namespace tirvanox
