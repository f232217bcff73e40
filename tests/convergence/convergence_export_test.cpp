#include "convergence/convergence_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "batch/model_run.h"
#include "batch/progress.h"
#include "model/model_state.h"
#include "support/screen_rows.h"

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

using test_support::lines_of;

std::size_t fields(const std::string& line) { return static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1; }

struct AdditionTest : ::testing::Test {
  AdditionTest() : addition(request()) {
    Progress progress(1, false);
    prepared = addition.prepare(coarse(), progress);
    run = run_model(coarse(), 2);
  }
  static ConvergenceRequest request() {
    ConvergenceRequest r;
    r.report.levels = 2;
    r.threads = 2;
    return r;
  }
  ConvergenceAddition addition;
  bool prepared = false;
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
  EXPECT_TRUE(prepared);
  EXPECT_TRUE(addition.notes().empty());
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

// The number texts of a JSON text, strings left out.
std::vector<std::string> json_numbers(const std::string& text) {
  std::vector<std::string> numbers;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t end = text.find_first_not_of("+-0123456789.eE", i);
      numbers.push_back(text.substr(i, end - i));
      i = end;
    } else {
      ++i;
    }
  }
  return numbers;
}

// Significant digits of a number text: leading and trailing zeros left out.
int significant_digits(const std::string& number) {
  std::string digits;
  for (char c : number.substr(0, number.find_first_of("eE"))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  return static_cast<int>(digits.find_last_not_of('0') - first + 1);
}

// The fewest significant digits that read back to the value.
int fewest_digits(double value) {
  for (int digits = 1; digits < 17; ++digits) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) return digits;
  }
  return 17;
}

// Every number of both JSON files reads back to the value written and is the
// shortest text that does: no digits added, no ".0" on whole numbers. The
// run's own part of the merged file is the run's file as it is written alone.
TEST_F(AdditionTest, JsonNumbersAreShortestRoundTripTexts) {
  std::ostringstream own;
  write_report_json(own, addition.report(), coarse());
  const std::string alone = own.str();
  const std::string merged = addition.file_text(run, ExportFormat::json);
  for (const std::string* text : {&alone, &merged}) {
    const std::vector<std::string> numbers = json_numbers(*text);
    ASSERT_GT(numbers.size(), 1000u);
    for (const std::string& number : numbers) {
      const double value = std::strtod(number.c_str(), nullptr);
      char shortest[40];
      const auto end = std::to_chars(shortest, shortest + sizeof shortest, value).ptr;
      EXPECT_EQ(number, std::string(shortest, end));
      EXPECT_EQ(significant_digits(number), fewest_digits(value)) << number;
    }
  }
  // The values read back bit for bit.
  const nlohmann::json document = nlohmann::json::parse(merged);
  const ConvergenceReport& report = addition.report();
  for (std::size_t r = 0; r < 70; ++r) {
    const nlohmann::json& model = document["rows"][r]["convergence_model"];
    const Extrapolation& e = report.rows[r].model.estimate;
    EXPECT_EQ(model["extrapolated_kms"].get<double>(), e.extrapolated) << r;
    EXPECT_EQ(model["error_chosen_kms"].get<double>(), e.chosen_error) << r;
    EXPECT_EQ(model["error_extrapolated_kms"].get<double>(), e.extrapolated_error) << r;
    for (std::size_t k = 0; k < report.levels.size(); ++k) {
      EXPECT_EQ(document["rows"][r]["convergence_disk"]["levels_kms"][k].get<double>(),
                report.rows[r].disk.levels[k] / report.scale[k]);
    }
  }
  EXPECT_EQ(document["convergence"]["levels"][1]["model_mass_kg"].get<double>(), report.levels[1].model_mass_kg);
  // Without the report's additions the merged file is the run's, byte for byte.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(merged);
  ordered.erase("convergence");
  for (auto& row : ordered["rows"]) {
    for (const char* part : {"convergence_model", "convergence_bulge", "convergence_disk"}) row.erase(part);
  }
  EXPECT_EQ(json_text(ordered), export_text(run, ExportFormat::json));
}

}  // namespace
}  // namespace tirvanox
