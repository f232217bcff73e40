// A run's result as a file: CSV with a "#" comment head, or JSON, both from
// one description of the head and the columns, numbers in shortest round-trip
// form. Writes text only; where it goes is output_file.h.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "batch/model_run.h"

namespace tirvanox {

enum class ExportFormat { csv, json };

// One figure of the head: a number, a whole number or a text.
using HeadValue = std::variant<double, long long, std::string>;
struct HeadEntry {
  std::string key;
  HeadValue value;
  std::string_view unit;  // empty for a count or a pure number
};
struct HeadSection {
  std::string name;
  std::vector<HeadEntry> entries;
};

// The head: program, parameters, grid, calibration, summary, arithmetic.
std::vector<HeadSection> export_head(const RunResult& result);

struct ExportColumn {
  std::string_view name;
  std::string_view unit;
  std::string_view meaning;
  double (*value)(const CurveRow& row);
};
const std::vector<ExportColumn>& export_columns();

// What another analysis adds to a run's file (a measured curve and its fit):
// head sections after the run's own, columns after the run's on each result
// row, and a table of its own after the rows.
struct ExportAddedColumn {
  std::string name;
  std::string unit;
  std::string meaning;
  std::vector<double> values;  // one per result row
};
struct ExportTable {
  std::string name;
  std::string meaning;
  std::vector<ExportAddedColumn> columns;  // values: one per table row
};
struct ExportAddition {
  std::vector<HeadSection> head;
  std::vector<ExportAddedColumn> row_columns;
  std::vector<ExportTable> tables;
};

// Shortest text that reads back to the same double.
std::string shortest(double value);
// The document as JSON text, one item a line, every floating-point number in
// its shortest round-trip form (the library's own printer is not always the
// shortest), texts escaped by the library.
std::string json_text(const nlohmann::ordered_json& document);

std::string export_csv(const RunResult& result, const ExportAddition* addition = nullptr);
std::string export_json(const RunResult& result, const ExportAddition* addition = nullptr);
std::string export_text(const RunResult& result, ExportFormat format, const ExportAddition* addition = nullptr);

}  // namespace tirvanox
