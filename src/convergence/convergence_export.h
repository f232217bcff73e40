// "run --convergence": the single run's export (its head and columns as the
// batch command writes them) with the convergence report's head lines and
// columns added, computed on an engine of its own.
//
// Its progress goes on the batch command's progress line; SIGINT, SIGTERM or
// SIGHUP end it early, cleanly, with the levels reached. Where the text goes
// is the batch command's.
#pragma once

#include <string>
#include <vector>

#include "batch/batch_command.h"
#include "batch/export.h"
#include "convergence/report.h"
#include "model/model_state.h"

namespace tirvanox {

struct ConvergenceRequest {
  ReportOptions report;
  unsigned threads = 0;  // 0: all cores
};

// "run --convergence" as the batch command's addition to a single run: the
// report before the run (stopped by the end signals the batch command
// catches, with the levels reached), its overlay on the --png graph, the
// merged file, and a note when the budget kept levels back.
class ConvergenceAddition final : public SingleRunAddition {
 public:
  explicit ConvergenceAddition(ConvergenceRequest request);
  bool prepare(const ModelState& parameters, Progress& progress) override;
  void draw_on_graph(Console& console, const ModelState& state) override;
  std::string file_text(const RunResult& result, ExportFormat format) override;
  std::vector<std::string> notes() const override;
  std::string reached() const override;

  const ConvergenceReport& report() const { return report_; }

 private:
  ConvergenceRequest request_;
  ModelState parameters_;
  ConvergenceReport report_;
};

// The progress line's words while the report computes, after "tirvanox: ":
// "grid report: grid 3 of 4, 37 % of 856 M cells, 5 s left" (the time left
// once the share of the planned cells is known), `seconds` since it began.
std::string report_progress_line(const ReportProgress& progress, double seconds);

// The run's CSV or JSON export text with the report added: the head lines
// after the run's head, the columns after the run's columns, row by row.
std::string merge_csv(const std::string& run_csv, const ConvergenceReport& report, const ModelState& parameters);
std::string merge_json(const std::string& run_json, const ConvergenceReport& report, const ModelState& parameters);

}  // namespace tirvanox
