// A stand-in keyboard and display for the galaxy tests: keys scheduled for a
// given keyboard poll (as if typed while the run computes), keys handed out at
// the waits of a line input, and the text grid recorded when a wait begins.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/backends/backend.h"
#include "console/keyboard.h"
#include "console/runtime_error.h"
#include "console/screen.h"

namespace tirvanox::testing {

// Text row r (1..30) of the grid, trailing blanks removed.
inline std::string text_row(const Screen& screen, int row) {
  std::string line;
  for (int column = 1; column <= kTextColumns; ++column) line += screen.cell(row, column).character;
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

inline std::vector<std::string> text_rows(const Screen& screen) {
  std::vector<std::string> rows;
  for (int row = 1; row <= kTextRows; ++row) rows.push_back(text_row(screen, row));
  return rows;
}

class ScriptedBackend : public Backend {
 public:
  // The key arrives at the poll with this number, counted from 1 over the
  // backend's whole life.
  void key_at_poll(long poll_number, std::string key) { at_poll_.emplace(poll_number, std::move(key)); }
  // Keys handed out, one per wait, when the program waits for a key.
  void key_at_wait(std::string key) { at_wait_.push_back(std::move(key)); }

  long polls() const { return polls_; }
  // The text grid as it stood at each wait that began.
  const std::vector<std::vector<std::string>>& screens_at_waits() const { return screens_; }
  const std::vector<std::string>& activities() const { return activities_; }

  void screen_changed(const Screen&) override {}
  void wait_begins(WaitKind, const Screen& screen) override { screens_.push_back(text_rows(screen)); }
  void poll(KeyQueue& queue) override {
    ++polls_;
    const auto [first, last] = at_poll_.equal_range(polls_);
    for (auto it = first; it != last; ++it) queue.push(it->second);
  }
  void wait_for_key(KeyQueue& queue, const Screen&) override {
    // A wait the test did not plan for ends the program as a script that ran out.
    if (next_wait_ >= at_wait_.size()) throw ProgramExit{3};
    queue.push(at_wait_[next_wait_++]);
  }
  void text_cursor(bool, int, int) override {}
  void bell() override {}
  void activity(std::string_view text) override {
    if (!text.empty()) activities_.emplace_back(text);
  }
  void program_ends(const Screen&) override { ended_ = true; }
  void restore() override {}

  bool ended() const { return ended_; }

 private:
  std::multimap<long, std::string> at_poll_;
  std::vector<std::string> at_wait_;
  std::size_t next_wait_ = 0;
  long polls_ = 0;
  std::vector<std::vector<std::string>> screens_;
  std::vector<std::string> activities_;
  bool ended_ = false;
};

}  // namespace tirvanox::testing
