// The convergence report drawn on the rotation graph (display 2): the
// extrapolated model curve, the band of its error bar and a legend line, in
// colours the graph does not use; while it computes, its progress.
//
// The progress shows on the legend's line and in the title. Drawn only when
// asked for; the graph itself is display/rotation_graph.h.
#pragma once

#include <string>

#include "convergence/report.h"
#include "model/model_state.h"

namespace tirvanox {

class Console;

// The graph draws in colours 7 and 15, a measured curve in 12, a fit in 10.
inline constexpr int kExtrapolatedColour = 13;  // light magenta: the extrapolated curve
inline constexpr int kBandColour = 5;           // magenta: the band's edges
inline constexpr int kOverlayLegendRow = 9;  // below the measured curve's C and the fit's D
inline constexpr int kOverlayLegendColumn = 20;

// Draws over what is on the screen, on the graph's scales; the text colour is
// left as it was. Rows without an extrapolated value are left out; with
// fewer than two levels only the legend says why.
void draw_convergence_overlay(Console& console, const ConvergenceReport& report);

// How far a report has come, in words: "grid 3 of 4, 37 % of 856 M cells"
// (the share once the chosen grid has run, never 100 % before the end).
std::string progress_words(const ReportProgress& progress);
// The legend row's text while the report computes (at most 60 columns) and
// the title's.
std::string progress_legend(const ReportProgress& progress);
std::string progress_title(const ReportProgress& progress);

// What a front end started with the option calls: simulation_starts before
// display 1 computes, with the state it starts from, and the call operator
// after drawing the graph. The report is made for the state the graph's run
// started from (so that every level is calibrated from where that run was),
// once for each set of parameters and curve, on the program's engine, then
// drawn. While it computes the legend row and the title say how far it is,
// and the screen is as before once it is done. An Esc typed meanwhile ends
// the report with the levels reached; other keys stay queued; an end of the
// program the backend gives (Ctrl+C, a signal, the window closed) stops the
// report and then ends the program.
class ConvergenceOverlay {
 public:
  explicit ConvergenceOverlay(ReportOptions options) : options_(options) {}
  void simulation_starts(const ModelState& state);
  void operator()(Console& console, const ModelState& state, IntegrationEngine& engine);

  const ConvergenceReport& report() const { return report_; }

 private:
  struct Key {
    std::array<double, 11> parameters{};
    std::array<double, kReportRows> curve{};
    double start_mass_kg = 0;
    double mass_correction_kg = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  ReportOptions options_;
  bool have_start_ = false;
  ModelState start_;
  bool have_report_ = false;
  Key key_;
  ConvergenceReport report_;
};

}  // namespace tirvanox
