// The shape of a run-time error report's first row, for tests that cannot
// know its location code in advance:
// "<fault> in module TIRVANOX at address SSSS:OOOO", SSSS:OOOO in upper-case hex.
#pragma once

#include <string>
#include <string_view>

namespace tirvanox::test_support {

inline bool is_fault_report(std::string_view row, std::string_view fault) {
  const std::string head = std::string(fault) + " in module TIRVANOX at address ";
  if (row.size() != head.size() + 9 || row.substr(0, head.size()) != head) return false;
  for (std::size_t i = 0; i < 9; ++i) {
    const char c = row[head.size() + i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (i == 4 ? c != ':' : !hex) return false;
  }
  return true;
}

}  // namespace tirvanox::test_support
