/*
 * Adds a convergence report to a single run's output. prepare() computes the report and keeps it
 * with a copy of the parameters; the overlay, the merged file text and the notes later read that
 * stored result, so prepare() has to come first. The merge functions work on the finished export
 * text and pair run rows with report rows by index alone, so both must be in the same order.
 */
#include "convergence/convergence_export.h"

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "batch/progress.h"
#include "console/stop_signals.h"
#include "convergence/graph_overlay.h"
#include "galaxy/integration_engine.h"

namespace tirvanox {

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::string merge_csv(const std::string& run_csv, const ConvergenceReport& report, const ModelState& parameters) {
  const std::vector<std::string> lines = lines_of(run_csv);
  std::size_t header = 0;
  while (header < lines.size() && lines[header].starts_with("#")) ++header;
  if (header >= lines.size()) throw std::logic_error("the run's CSV has no column line");
  std::string text;
  for (std::size_t i = 0; i < header; ++i) text += lines[i] + '\n';
  for (const std::string& line : report_head_lines(report, parameters)) text += "# convergence: " + line + '\n';
  const std::vector<std::string> columns = report_column_names(report);
  text += lines[header];
  for (const std::string& column : columns) text += ',' + column;
  text += '\n';
  // Every line after the column line counts as a data row: 10 lines with the column line at index
  // 4 give 5 rows.
  const std::size_t rows = lines.size() - header - 1;
  for (std::size_t r = 0; r < rows; ++r) {
    text += lines[header + 1 + r];
    if (r < report.rows.size() && !report.levels.empty()) {
      for (const std::string& field : report_row_fields(report, report.rows[r])) text += ',' + field;
    } else {
      // A row beyond the report's, or a report without levels, gets one nan per added column, so
      // the line still matches the widened column line.
      for (std::size_t c = 0; c < columns.size(); ++c) text += ",nan";
    }
    text += '\n';
  }
  return text;
}

std::string merge_json(const std::string& run_json, const ConvergenceReport& report, const ModelState& parameters) {
  // Read in order and written back by the run's own writer: the run's part of
  // the file stays as it was, every number in shortest round-trip form.
  nlohmann::ordered_json document = nlohmann::ordered_json::parse(run_json);
  nlohmann::ordered_json convergence = report_json(report, parameters);
  // The rows are taken out first, so that the "convergence" object keeps only the report-wide part
  // while the row values go into the run's own rows.
  nlohmann::ordered_json rows = std::move(convergence["rows"]);
  convergence.erase("rows");
  document["convergence"] = std::move(convergence);
  nlohmann::ordered_json& run_rows = document["rows"];
  // Run rows beyond the report's stay without the added keys, where the CSV would hold nan.
  for (std::size_t r = 0; r < run_rows.size() && r < rows.size(); ++r) {
    for (const char* part : {"model", "bulge", "disk"}) run_rows[r]["convergence_" + std::string(part)] = rows[r][part];
  }
  return json_text(document);
}

std::string report_progress_line(const ReportProgress& progress, double seconds) {
  std::string line = "grid report: " + progress_words(progress);
  // Assumes time grows in step with cells: 30 s at a share of 0.25 foresees 120 s in all, so 90 s
  // left. The conditions avoid a division by zero and a remainder of zero or less once the plan is
  // reached.
  if (progress.cells_planned > 0 && progress.cells_done > 0 && progress.cells_done < progress.cells_planned) {
    const double share = progress.cells_done / progress.cells_planned;
    line += ", " + format_duration(seconds / share - seconds) + " left";
  }
  return line;
}

ConvergenceAddition::ConvergenceAddition(ConvergenceRequest request) : request_(request) {}

bool ConvergenceAddition::prepare(const ModelState& parameters, Progress& progress) {
  parameters_ = parameters;
  compute_derived_lengths(parameters_.parameters, parameters_.lengths);
  IntegrationEngine engine(request_.threads);
  // Nothing sets this flag; the stop comes from the callback that polls StopSignals.
  const std::atomic<bool> no_stop{false};
  const auto start = std::chrono::steady_clock::now();
  ReportProgressSink shown;
  if (progress.shown()) {
    shown = [&](const ReportProgress& now) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      progress.working_on(report_progress_line(now, seconds));
    };
  }
  report_ = convergence_report(parameters_, engine, request_.report, no_stop, [] { return StopSignals::raised(); },
                               shown);
  progress.working_on("");
  if (report_.interrupted) {
    report_.stopped = std::string("stopped by ") + StopSignals::signal_name(StopSignals::signal_number());
  }
  // False only when the stop came before any level was finished. An interrupted report with at
  // least one level is still used.
  return !(report_.interrupted && report_.levels.empty());
}

void ConvergenceAddition::draw_on_graph(Console& console, const ModelState&) {
  draw_convergence_overlay(console, report_);
}

std::string ConvergenceAddition::file_text(const RunResult& result, ExportFormat format) {
  const std::string run_text = export_text(result, format);
  return format == ExportFormat::json ? merge_json(run_text, report_, parameters_)
                                      : merge_csv(run_text, report_, parameters_);
}

std::vector<std::string> ConvergenceAddition::notes() const {
  // An interrupted report gives no note here, although prepare() has filled in its stop reason.
  if (report_.interrupted || report_.stopped.empty()) return {};
  std::string note = "grid report: " + std::to_string(report_.levels.size()) + " of " +
                     std::to_string(request_.report.levels) + " levels; refinement stopped: " + report_.stopped;
  if (report_.over_budget) note += " (--cell-budget N allows more)";
  return {note};
}

std::string ConvergenceAddition::reached() const {
  return "grid report " + std::to_string(report_.levels.size()) + " of " + std::to_string(request_.report.levels) +
         " levels done";
}

}  // namespace tirvanox
