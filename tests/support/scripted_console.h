// A console on the headless backend fed by a key script, in graphics mode on a
// cleared screen, with readers for the text grid as the snapshots show it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "console/backends/headless.h"
#include "console/screen.h"
#include "support/screen_rows.h"

namespace tirvanox::test_support {

class ScriptedConsole {
 public:
  explicit ScriptedConsole(std::string_view script)
      : backend_(keys_of(script), std::nullopt), console_(backend_) {
    console_.set_screen_mode(12);
    console_.clear_screen();
  }

  Console& console() { return console_; }
  const Screen& screen() const { return console_.screen(); }

  // Row r as NNN.txt holds it: columns 1..80, trailing blanks removed.
  std::string row(int r) const { return text_row(screen(), r); }
  // Row r as NNN.attr holds it.
  std::string colours(int r) const { return colour_row(screen(), r); }
  // The first row at or below `from` that begins with the text; 0 if none.
  int find_row(std::string_view start, int from = 1) const {
    for (int r = from; r <= kTextRows; ++r) {
      if (row(r).starts_with(start)) return r;
    }
    return 0;
  }

 private:
  static std::vector<ScriptKey> keys_of(std::string_view script) {
    KeyScript parsed = parse_key_script(script);
    EXPECT_FALSE(parsed.error.has_value()) << "bad key script in the test";
    return parsed.keys;
  }

  HeadlessBackend backend_;
  Console console_;
};

// The console is large (the framebuffer); keep it off the stack.
inline std::unique_ptr<ScriptedConsole> scripted(std::string_view script) {
  return std::make_unique<ScriptedConsole>(script);
}

}  // namespace tirvanox::test_support
