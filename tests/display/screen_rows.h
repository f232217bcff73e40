// Reading snapshot text in the display tests: the 30 rows of a snapshot, and
// the row expected when given texts stand at given columns.
#pragma once

#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "console/screen.h"

namespace tirvanox::testing_rows {

inline std::vector<std::string> lines_of(const std::string& snapshot) {
  std::vector<std::string> lines;
  std::istringstream in(snapshot);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  lines.resize(kTextRows);
  return lines;
}

// An 80-column row with the texts placed at their 1-based columns, trailing
// blanks removed as the snapshot removes them.
inline std::string row_with(std::initializer_list<std::pair<int, std::string>> items) {
  std::string row(kTextColumns, ' ');
  for (const auto& [column, text] : items) row.replace(static_cast<std::size_t>(column - 1), text.size(), text);
  row.erase(row.find_last_not_of(' ') + 1);
  return row;
}

}  // namespace tirvanox::testing_rows
