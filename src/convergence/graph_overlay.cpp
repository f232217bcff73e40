#include "convergence/graph_overlay.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "console/arith.h"
#include "console/backends/backend.h"
#include "console/keyboard.h"
#include "console/line_draw.h"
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
  console.move_cursor(kOverlayLegendRow, 20);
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

void ConvergenceOverlay::operator()(Console& console, const ModelState& state, IntegrationEngine& engine) {
  std::array<double, 11> parameters{};
  for (int i = 0; i < 11; ++i) parameters[static_cast<std::size_t>(i)] = parameter_value(state, i + 1);
  std::array<double, kReportRows> curve{};
  for (std::size_t row = 0; row < curve.size(); ++row) curve[row] = state.results.curve_table[row][2];
  if (!have_report_ || parameters != parameters_ || curve != curve_) {
    // Keys that arrive while the report computes: an Esc ends it, the rest
    // wait in the queue in their order.
    const StopProbe esc_typed = [&console] {
      PreservedFaultFlags preserved;
      console.backend().pump_keys(console.keys());
      std::vector<std::string> kept;
      bool esc = false;
      while (!console.keys().empty()) {
        std::string key = console.keys().pop();
        if (key == key::ordinary(key::esc)) {
          esc = true;
        } else {
          kept.push_back(std::move(key));
        }
      }
      for (std::string& key : kept) console.keys().push(std::move(key));
      return esc;
    };
    const std::atomic<bool> never{false};
    report_ = convergence_report(state, engine, options_, never, esc_typed);
    parameters_ = parameters;
    curve_ = curve;
    have_report_ = !report_.interrupted;  // an interrupted report is made again next time
  }
  draw_convergence_overlay(console, report_);
}

}  // namespace tirvanox
