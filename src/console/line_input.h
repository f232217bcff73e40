// Reading keys: the two line inputs with their prompt, line editor and
// "Redo from start" loop, the non-blocking poll, and the blocking wait for any
// key. Number and text syntax of an entry is number_parse.h.
#pragma once

#include <string>
#include <string_view>

#include "console/backends/backend.h"

namespace tirvanox {

class Console;

// Prompt, "? ", an edited line, a line end, and the entry converted; asked
// again until acceptable. Ctrl+C ends the program with "*Break*".
double input_number(Console& console, std::string_view prompt);
std::string input_text(Console& console, std::string_view prompt);

// Never waits: the oldest key (1 or 2 bytes) or the empty text.
std::string poll_key(Console& console);

// Waits for one key without spinning; observably the same as polling until
// the poll returns a key. kind says which wait it is (for the snapshots).
// Nothing is echoed; extended keys come back as their two bytes.
std::string wait_for_any_key(Console& console, WaitKind kind = WaitKind::any_key);

}  // namespace tirvanox
