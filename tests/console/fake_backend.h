// A stand-in for the display in console tests: counts what the console tells
// it and hands out scripted keys when the console waits for one.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "console/backends/backend.h"
#include "console/keyboard.h"
#include "console/runtime_error.h"
#include "console/screen.h"

namespace tirvanox::testing {

class FakeBackend : public Backend {
 public:
  std::deque<std::string> script;  // delivered one per wait_for_key
  int changes = 0;
  int ends = 0;
  std::vector<WaitKind> waits;

  void screen_changed(const Screen&) override { ++changes; }
  void wait_begins(WaitKind kind, const Screen&) override { waits.push_back(kind); }
  void poll(KeyQueue&) override {}
  void wait_for_key(KeyQueue& queue, const Screen&) override {
    if (script.empty()) throw ProgramExit{3};
    queue.push(script.front());
    script.pop_front();
  }
  void text_cursor(bool, int, int) override {}
  void bell() override {}
  void program_ends(const Screen&) override { ++ends; }
  void restore() override {}
};

// Text row r of the grid, trailing blanks removed.
inline std::string row_text(const Screen& screen, int row) {
  std::string text;
  for (int column = 1; column <= kTextColumns; ++column) text += screen.cell(row, column).character;
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

}  // namespace tirvanox::testing
