#include "convergence/convergence_export.h"

#include <array>
#include <atomic>
#include <csignal>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "console/exit_status.h"
#include "convergence/graph_overlay.h"
#include "galaxy/integration_engine.h"

namespace tirvanox {

namespace {

// What the handlers touch: lock-free atomics only.
std::atomic<bool> g_stop{false};
std::atomic<int> g_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void stop_on_signal(int signal_number) {
  g_signal.store(signal_number, std::memory_order_relaxed);
  g_stop.store(true, std::memory_order_relaxed);
}

// While the report runs, the three signals stop it instead of the process;
// the handlers before are put back afterwards.
class StopOnSignals {
 public:
  StopOnSignals() {
    g_stop.store(false);
    g_signal.store(0);
    struct sigaction action {};
    action.sa_handler = stop_on_signal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &action, &previous_[i]);
  }
  ~StopOnSignals() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> previous_{};
};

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
  const std::size_t rows = lines.size() - header - 1;
  for (std::size_t r = 0; r < rows; ++r) {
    text += lines[header + 1 + r];
    if (r < report.rows.size() && !report.levels.empty()) {
      for (const std::string& field : report_row_fields(report, report.rows[r])) text += ',' + field;
    } else {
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
  nlohmann::ordered_json rows = std::move(convergence["rows"]);
  convergence.erase("rows");
  document["convergence"] = std::move(convergence);
  nlohmann::ordered_json& run_rows = document["rows"];
  for (std::size_t r = 0; r < run_rows.size() && r < rows.size(); ++r) {
    for (const char* part : {"model", "bulge", "disk"}) run_rows[r]["convergence_" + std::string(part)] = rows[r][part];
  }
  return json_text(document);
}

class ConvergenceAddition::Signals : public StopOnSignals {};

ConvergenceAddition::ConvergenceAddition(ConvergenceRequest request) : request_(request) {}
ConvergenceAddition::~ConvergenceAddition() = default;

void ConvergenceAddition::prepare(const ModelState& parameters) {
  parameters_ = parameters;
  compute_derived_lengths(parameters_.parameters, parameters_.lengths);
  signals_ = std::make_unique<Signals>();
  IntegrationEngine engine(request_.threads);
  report_ = convergence_report(parameters_, engine, request_.report, g_stop);
  if (report_.interrupted) report_.stopped = "stopped by signal " + std::to_string(g_signal.load());
}

void ConvergenceAddition::draw_on_graph(Console& console, const ModelState&) {
  draw_convergence_overlay(console, report_);
}

std::string ConvergenceAddition::file_text(const RunResult& result, ExportFormat format) {
  const std::string run_text = export_text(result, format);
  return format == ExportFormat::json ? merge_json(run_text, report_, parameters_)
                                      : merge_csv(run_text, report_, parameters_);
}

int ConvergenceAddition::exit_status() const {
  const int signal_number = g_signal.load();
  return signal_number != 0 ? exit_status::of_signal(signal_number) : exit_status::kSuccess;
}

}  // namespace tirvanox
