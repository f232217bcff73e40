// Any sequence of keys into the two line inputs of a headless console: every
// entry ends accepted or asked again, an accepted text is at most 255
// characters, an accepted number is finite, the typed entry leaves no fault
// flag behind, and the only ways out are the script running out (status 3)
// and Ctrl+C's break report (status 0).
//
// Input bytes: the first chooses which input each entry uses (bit i for entry
// i, cycling: set = input_text); then keys, one byte each, except that 0xE0
// makes the next byte the scan code of an extended key.
#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "console/arith.h"
#include "console/backends/headless.h"
#include "console/keyboard.h"
#include "console/line_input.h"
#include "console/runtime_error.h"
#include "console/screen.h"
#include "fuzz_check.h"

namespace {

constexpr int kFaultFlags = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;
constexpr std::size_t kMaxEntry = 255;

std::vector<tirvanox::ScriptKey> keys_of(const std::uint8_t* data, std::size_t size) {
  std::vector<tirvanox::ScriptKey> keys;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0xE0 && i + 1 < size) {
      keys.push_back({tirvanox::key::extended(data[++i]), 0});
    } else {
      keys.push_back({tirvanox::key::ordinary(static_cast<char>(data[i])), 0});
    }
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // "key script ran out" on every input would drown the fuzzer's own output.
  static std::ostringstream discarded;
  std::cerr.rdbuf(discarded.rdbuf());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  tirvanox::HeadlessBackend backend(keys_of(data + 1, size - 1), std::nullopt);
  auto console = std::make_unique<tirvanox::Console>(backend);
  tirvanox::clear_faults();
  console->set_screen_mode(12);
  console->clear_screen();

  int status = -1;
  try {
    for (unsigned entry = 0;; ++entry) {
      const bool text = ((choice >> (entry % 8)) & 1) != 0;
      if (text) {
        const std::string value = tirvanox::input_text(*console, "text ");
        FUZZ_CHECK(value.size() <= kMaxEntry);
      } else {
        const double value = tirvanox::input_number(*console, "number ");
        FUZZ_CHECK(std::isfinite(value));
      }
      FUZZ_CHECK(std::fetestexcept(kFaultFlags) == 0);
      const tirvanox::Screen& screen = console->screen();
      FUZZ_CHECK(screen.cursor_row >= 1 && screen.cursor_row <= tirvanox::kTextRows);
      FUZZ_CHECK(screen.cursor_column >= 1 && screen.cursor_column <= tirvanox::kTextColumns + 1);
    }
  } catch (const tirvanox::ProgramExit& exit) {
    status = exit.status;
  }
  FUZZ_CHECK(status == 3 || status == 0);
  return 0;
}
