// The two ways the program ends: the orderly end, and the run-time error report
// with its "Hit any key to return to system" wait. Both unwind to main through
// ProgramExit, which gives the display back and sets the exit status.
#pragma once

#include <string>

#include "console/arith.h"

namespace tirvanox {

class Console;

// Thrown to end the program; main catches it, restores the display and exits
// with the status.
struct ProgramExit {
  int status = 0;
};

[[noreturn]] void end_program(Console& console);
[[noreturn]] void report_runtime_error(Console& console, const RuntimeFault& fault);
// Ctrl+C at a prompt: "*Break*", then the report's wait and the end.
[[noreturn]] void report_break(Console& console);

// "SSSS:OOOO", upper-case hexadecimal.
std::string location_code(Location where);

}  // namespace tirvanox
