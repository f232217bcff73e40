// Reading the text grid as the snapshot files hold it: rows of NNN.txt and
// NNN.attr taken from a screen or from a file's text, and the row expected
// when given texts stand at given columns.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/backends/snapshot_files.h"
#include "console/screen.h"

namespace tirvanox::test_support {

// The lines of a text, line feeds dropped (a snapshot's 30 rows).
inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The 30 rows of NNN.txt for the screen: trailing blanks removed.
inline std::vector<std::string> text_rows(const Screen& screen) { return lines_of(snapshot_text(screen)); }
// Row r (1..30) of NNN.txt.
inline std::string text_row(const Screen& screen, int row) {
  return text_rows(screen).at(static_cast<std::size_t>(row - 1));
}
// The 30 rows of NNN.attr: a hex digit per written character, '.' for blanks.
inline std::vector<std::string> colour_rows(const Screen& screen) { return lines_of(snapshot_attributes(screen)); }
inline std::string colour_row(const Screen& screen, int row) {
  return colour_rows(screen).at(static_cast<std::size_t>(row - 1));
}

// An 80-column row with the texts placed at their 1-based columns, trailing
// blanks removed as the snapshot removes them.
inline std::string row_with(std::initializer_list<std::pair<int, std::string>> items) {
  std::string row(kTextColumns, ' ');
  for (const auto& [column, text] : items) row.replace(static_cast<std::size_t>(column - 1), text.size(), text);
  row.erase(row.find_last_not_of(' ') + 1);
  return row;
}

}  // namespace tirvanox::test_support
