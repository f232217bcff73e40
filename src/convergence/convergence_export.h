// "run --convergence": the single run's export (its head and columns as the
// batch command writes them) with the convergence report's head lines and
// columns added, computed on an engine of its own.
//
// SIGINT, SIGTERM or SIGHUP end it early, cleanly, with the levels reached.
// Where the text goes is the batch command's.
#pragma once

#include <memory>
#include <string>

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
// report before the run (SIGINT, SIGTERM and SIGHUP stop it, and from then
// until the addition goes they no longer end the program), its overlay on
// the --png graph, the merged file, and 128 + the signal as the exit status.
class ConvergenceAddition final : public SingleRunAddition {
 public:
  explicit ConvergenceAddition(ConvergenceRequest request);
  ~ConvergenceAddition() override;
  void prepare(const ModelState& parameters) override;
  void draw_on_graph(Console& console, const ModelState& state) override;
  std::string file_text(const RunResult& result, ExportFormat format) override;
  int exit_status() const override;

  const ConvergenceReport& report() const { return report_; }

 private:
  class Signals;
  ConvergenceRequest request_;
  std::unique_ptr<Signals> signals_;
  ModelState parameters_;
  ConvergenceReport report_;
};

// The run's CSV or JSON export text with the report added: the head lines
// after the run's head, the columns after the run's columns, row by row.
std::string merge_csv(const std::string& run_csv, const ConvergenceReport& report, const ModelState& parameters);
std::string merge_json(const std::string& run_json, const ConvergenceReport& report, const ModelState& parameters);

}  // namespace tirvanox
