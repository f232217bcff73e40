#include "convergence/graph_overlay.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "console/arith.h"
#include "console/backends/backend.h"
#include "console/keyboard.h"
#include "console/line_draw.h"
#include "console/runtime_error.h"
#include "console/screen.h"
#include "display/rotation_graph.h"

namespace tirvanox {

namespace {

// The graph's scales: 600 pixels for its distance range, speed 0 on pixel
// row 479 and 450 pixels for its speed range.
struct Point {
  float x = 0;
  float y = 0;
};

Point graph_point(double distance_km, double speed_kms) {
  const double x = distance_km / (kKmPerLy * kGraphRangeLy) * 600;
  const double y = 479 - speed_kms * 450 / kGraphSpeedMaxKms;
  return Point{static_cast<float>(x), static_cast<float>(y)};
}

// A polyline through the rows whose value is finite.
template <class Value>
void draw_polyline(Console& console, const ConvergenceReport& report, Value value) {
  bool have_previous = false;
  Point previous;
  for (const RowReport& row : report.rows) {
    const double v = value(row);
    if (!std::isfinite(v)) {
      have_previous = false;
      continue;
    }
    const Point point = graph_point(row.distance_km, v);
    if (have_previous) draw_line(console, previous.x, previous.y, point.x, point.y);
    previous = point;
    have_previous = true;
  }
}

}  // namespace

void draw_convergence_overlay(Console& console, const ConvergenceReport& report) {
  PreservedFaultFlags preserved;
  const int colour = console.screen().text_colour;
  if (report.levels.size() >= 2) {
    const auto estimate = [](const RowReport& row) { return row.model.estimate; };
    console.set_text_colour(kBandColour);
    draw_polyline(console, report, [&](const RowReport& row) {
      return estimate(row).extrapolated + estimate(row).extrapolated_error;
    });
    draw_polyline(console, report, [&](const RowReport& row) {
      return estimate(row).extrapolated - estimate(row).extrapolated_error;
    });
    console.set_text_colour(kExtrapolatedColour);
    draw_polyline(console, report, [&](const RowReport& row) { return estimate(row).extrapolated; });
  }
  console.set_text_colour(kExtrapolatedColour);
  console.move_cursor(kOverlayLegendRow, kOverlayLegendColumn);
  char text[80];
  if (report.levels.size() >= 2) {
    std::snprintf(text, sizeof text, "E = B extrapolated over %zu grids, band = its error", report.levels.size());
  } else {
    std::snprintf(text, sizeof text, "E: no extrapolation (%s)",
                  report.failure.empty() ? "fewer than two grids" : "the run failed");
  }
  console.print_text(text);
  console.end_line();
  console.set_text_colour(colour);
}

namespace {

// A count of cells in few characters: "340123", "85.6 M", "2140 M".
std::string cells_text(double cells) {
  char text[32];
  if (cells < 1e6) {
    std::snprintf(text, sizeof text, "%.0f", cells);
  } else if (cells < 1e9) {
    std::snprintf(text, sizeof text, "%.3g M", cells / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.0f M", cells / 1e6);
  }
  return text;
}

const char* direction_words(Refine direction) {
  switch (direction) {
    case Refine::radial: return "radial divisions alone";
    case Refine::vertical: return "vertical divisions alone";
    case Refine::angle: return "angle step alone";
    case Refine::all: return "";
  }
  return "";
}

}  // namespace

std::string progress_words(const ReportProgress& progress) {
  PreservedFaultFlags preserved;
  std::string words = "grid " + std::to_string(progress.grid + 1) + " of " + std::to_string(progress.grids);
  if (progress.cells_planned > 0) {
    // The plan is foreseen from the chosen grid's run; a finer level's
    // calibration may take a pass more or less than it did.
    const double share = std::floor(100 * progress.cells_done / progress.cells_planned);
    words += ", " + std::to_string(static_cast<int>(std::clamp(share, 0.0, 99.0))) + " % of " +
             cells_text(progress.cells_planned) + " cells";
  } else {
    words += ", " + cells_text(progress.cells_done) + " cells";
  }
  return words;
}

std::string progress_legend(const ReportProgress& progress) {
  return "E: computing " + progress_words(progress) + "; Esc stops";
}

std::string progress_title(const ReportProgress& progress) {
  std::string title = "computing the grid report: " + progress_words(progress);
  if (progress.direction != Refine::all) title += std::string(", ") + direction_words(progress.direction);
  return title;
}

void ConvergenceOverlay::simulation_starts(const ModelState& state) {
  start_ = state;
  have_start_ = true;
}

void ConvergenceOverlay::operator()(Console& console, const ModelState& state, IntegrationEngine& engine) {
  // The levels start from the state the graph's run started from: a run
  // that calibrates from where the last one left it (calibration modes 2
  // and up) has moved that state on by the time the graph is drawn.
  const ModelState& chosen = have_start_ ? start_ : state;
  Key key;
  for (int i = 0; i < 11; ++i) key.parameters[static_cast<std::size_t>(i)] = parameter_value(chosen, i + 1);
  for (std::size_t row = 0; row < key.curve.size(); ++row) key.curve[row] = state.results.curve_table[row][2];
  key.start_mass_kg = chosen.calibration.start_mass_kg;
  key.mass_correction_kg = chosen.calibration.mass_correction_kg;
  if (!have_report_ || !(key == key_)) {
    // Keys that arrive while the report computes: an Esc ends it, the rest
    // wait in the queue in their order. An end the backend gives stops the
    // report and is given on once it has stopped.
    std::optional<ProgramExit> ended;
    const StopProbe esc_typed = [&console, &ended] {
      PreservedFaultFlags preserved;
      if (ended) return true;
      try {
        console.backend().pump_keys(console.keys());
      } catch (const ProgramExit& exit) {
        ended = exit;
        return true;
      }
      std::vector<std::string> kept;
      bool esc = false;
      while (!console.keys().empty()) {
        std::string key_text = console.keys().pop();
        if (key_text == key::ordinary(key::esc)) {
          esc = true;
        } else {
          kept.push_back(std::move(key_text));
        }
      }
      for (std::string& key_text : kept) console.keys().push(std::move(key_text));
      return esc;
    };
    // The progress goes on the legend's row over the graph as it was, which
    // is put back whole before the overlay is drawn.
    const auto graph = std::make_unique<const Screen>(console.screen());  // large: off the stack
    std::string shown;
    const ReportProgressSink show_progress = [&](const ReportProgress& progress) {
      PreservedFaultFlags preserved;
      std::string legend = progress_legend(progress);
      if (legend == shown) return;
      shown = std::move(legend);
      // Told from inside a level's run: an end the backend gives here must
      // not be taken for that run's own end.
      try {
        console.screen() = *graph;
        console.set_text_colour(kExtrapolatedColour);
        console.move_cursor(kOverlayLegendRow, kOverlayLegendColumn);
        console.print_text(shown);
        console.backend().activity(progress_title(progress));
      } catch (const ProgramExit& exit) {
        if (!ended) ended = exit;
      }
    };
    const std::atomic<bool> never{false};
    report_ = convergence_report(chosen, engine, options_, never, esc_typed, show_progress);
    console.screen() = *graph;
    console.backend().screen_changed(console.screen());
    console.backend().activity({});
    if (ended) throw *ended;
    key_ = key;
    have_report_ = !report_.interrupted;  // an interrupted report is made again next time
  }
  draw_convergence_overlay(console, report_);
}

}  // namespace tirvanox
