#include "convergence/convergence_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "batch/model_run.h"
#include "model/model_state.h"

namespace tirvanox {
namespace {

ModelState coarse() {
  ModelState state;
  load_defaults(state);
  state.parameters.radial_divisions = 2;
  state.parameters.vertical_divisions = 1;
  state.parameters.angle_step_deg = 30;
  return state;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t fields(const std::string& line) { return static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1; }

struct AdditionTest : ::testing::Test {
  AdditionTest() : addition(request()) {
    addition.prepare(coarse());
    run = run_model(coarse(), 2);
  }
  static ConvergenceRequest request() {
    ConvergenceRequest r;
    r.report.levels = 2;
    r.threads = 2;
    return r;
  }
  ConvergenceAddition addition;
  RunResult run;
};

// The run's own file, untouched, with the report's head after its head and
// the report's columns after its columns on every row.
TEST_F(AdditionTest, CsvKeepsTheRunsFileAndAddsTheColumns) {
  ASSERT_TRUE(run.ok());
  const std::vector<std::string> plain = lines_of(export_text(run, ExportFormat::csv));
  const std::vector<std::string> merged = lines_of(addition.file_text(run, ExportFormat::csv));
  std::size_t head = 0;
  while (plain[head].starts_with("#")) ++head;
  ASSERT_EQ(merged.size(), plain.size() + report_head_lines(addition.report(), coarse()).size());
  for (std::size_t i = 0; i < head; ++i) EXPECT_EQ(merged[i], plain[i]);
  const std::size_t offset = merged.size() - plain.size();
  EXPECT_NE(std::find(merged.begin(), merged.end(), "# convergence: " + summary_line(addition.report())), merged.end());
  const std::size_t added = report_column_names(addition.report()).size();
  for (std::size_t i = head; i < plain.size(); ++i) {
    EXPECT_TRUE(merged[i + offset].starts_with(plain[i] + ",")) << i;
    EXPECT_EQ(fields(merged[i + offset]), fields(plain[i]) + added) << i;
  }
  EXPECT_EQ(plain.size() - head - 1, 70u);
  EXPECT_EQ(addition.exit_status(), 0);
}

TEST_F(AdditionTest, JsonRowsGainTheirEstimates) {
  const nlohmann::json plain = nlohmann::json::parse(export_text(run, ExportFormat::json));
  const nlohmann::json merged = nlohmann::json::parse(addition.file_text(run, ExportFormat::json));
  EXPECT_EQ(merged["convergence"]["summary"], summary_line(addition.report()));
  ASSERT_EQ(merged["rows"].size(), 70u);
  for (std::size_t r = 0; r < 70; ++r) {
    for (const auto& [key, value] : plain["rows"][r].items()) EXPECT_EQ(merged["rows"][r][key], value) << key;
    EXPECT_EQ(merged["rows"][r]["convergence_model"]["extrapolated_kms"].get<double>(),
              addition.report().rows[r].model.estimate.extrapolated);
    EXPECT_EQ(merged["rows"][r]["convergence_disk"]["levels_kms"].size(), 2u);
  }
  // The chosen grid's speed is the run's own.
  EXPECT_EQ(merged["rows"][4]["convergence_model"]["levels_kms"][0].get<double>(), run.rows[4].model_speed_kms);
}

}  // namespace
}  // namespace tirvanox
