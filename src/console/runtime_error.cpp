#include "console/runtime_error.h"

#include <cstdio>

#include "console/backends/backend.h"
#include "console/exit_status.h"
#include "console/line_input.h"
#include "console/screen.h"

namespace tirvanox {

namespace {

// Module name as the error report shows it.
constexpr const char* kModuleName = "TIRVANOX";

// The report's common ending: the prompt, a key (typed-ahead keys do not
// count), and the end.
[[noreturn]] void wait_and_end(Console& console) {
  console.line_end();
  console.write_chars("Hit any key to return to system");
  console.keys().clear();
  wait_for_any_key(console, WaitKind::error_report);
  console.line_end();
  console.backend().program_ends(console.screen());
  throw ProgramExit{exit_status::kSuccess};
}

}  // namespace

std::string location_code(Location where) {
  char text[10];
  std::snprintf(text, sizeof text, "%04X:%04X", static_cast<unsigned>(where.segment),
                static_cast<unsigned>(where.offset));
  return text;
}

void end_program(Console& console) {
  console.backend().program_ends(console.screen());
  throw ProgramExit{exit_status::kSuccess};
}

void report_runtime_error(Console& console, const RuntimeFault& fault) {
  // The fault that brought us here must not trip the report's own characters.
  clear_faults();
  console.end_statement();
  console.line_end();
  console.write_chars(fault_message(fault.kind));
  console.write_chars(" in ");
  console.write_chars("module ");
  console.write_chars(kModuleName);
  console.write_chars(" at address ");
  console.write_chars(location_code(fault.where));
  console.line_end();
  wait_and_end(console);
}

void report_break(Console& console) {
  clear_faults();
  console.end_statement();
  console.keys().clear();
  console.write_chars("*Break*");
  wait_and_end(console);
}

}  // namespace tirvanox
