// A stand-in for the display in tests below the program: keys handed out one
// per wait, keys scheduled for a given keyboard poll (as if typed while the
// run computes), and a record of everything the console told it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/backends/backend.h"
#include "console/backends/key_script.h"
#include "console/exit_status.h"
#include "console/keyboard.h"
#include "console/runtime_error.h"
#include "console/screen.h"
#include "support/screen_rows.h"

namespace tirvanox::test_support {

class ScriptedBackend : public Backend {
 public:
  ScriptedBackend() = default;
  // The keys of a key script, one per wait ({Poll N} is not for this backend).
  explicit ScriptedBackend(std::string_view script) {
    const KeyScript parsed = parse_key_script(script);
    EXPECT_FALSE(parsed.error) << "bad key script in the test";
    for (const ScriptKey& k : parsed.keys) {
      EXPECT_EQ(k.polls_before, 0) << "{Poll N} in a script for the scripted backend";
      key_at_wait(k.key);
    }
  }

  // The key arrives at the poll with this number, counted from 1 over the
  // backend's whole life.
  void key_at_poll(long poll_number, std::string key) { at_poll_.emplace(poll_number, std::move(key)); }
  // Handed out, one per wait, in order. A wait with none left ends the
  // program as a key script that ran out.
  void key_at_wait(std::string key) { at_wait_.push_back(std::move(key)); }
  std::size_t keys_left() const { return at_wait_.size(); }

  struct Cursor {
    bool visible = false;
    int row = 0;
    int column = 0;
    friend bool operator==(const Cursor&, const Cursor&) = default;
  };

  long polls() const { return polls_; }
  int key_waits() const { return key_waits_; }
  int changes() const { return changes_; }
  int bells() const { return bells_; }
  int ends() const { return ends_; }
  bool ended() const { return ends_ > 0; }
  const std::vector<WaitKind>& wait_kinds() const { return wait_kinds_; }
  // The rows of NNN.txt as they stood at each wait that began.
  const std::vector<std::vector<std::string>>& screens_at_waits() const { return screens_; }
  // Where the text cursor stood at each wait for a key.
  const std::vector<Cursor>& cursor_at_waits() const { return cursor_at_waits_; }
  const Cursor& cursor() const { return cursor_; }
  const std::vector<std::string>& activities() const { return activities_; }

  void screen_changed(const Screen&) override { ++changes_; }
  void wait_begins(WaitKind kind, const Screen& screen) override {
    wait_kinds_.push_back(kind);
    screens_.push_back(text_rows(screen));
  }
  void poll(KeyQueue& queue) override {
    ++polls_;
    const auto [first, last] = at_poll_.equal_range(polls_);
    for (auto it = first; it != last; ++it) queue.push(it->second);
  }
  void wait_for_key(KeyQueue& queue, const Screen&) override {
    ++key_waits_;
    cursor_at_waits_.push_back(cursor_);
    if (at_wait_.empty()) throw ProgramExit{exit_status::kScriptRanOut};
    queue.push(std::move(at_wait_.front()));
    at_wait_.pop_front();
  }
  void text_cursor(bool visible, int row, int column) override { cursor_ = {visible, row, column}; }
  void bell() override { ++bells_; }
  void activity(std::string_view text) override {
    if (!text.empty()) activities_.emplace_back(text);
  }
  void program_ends(const Screen&) override { ++ends_; }
  void restore() override {}

 private:
  std::multimap<long, std::string> at_poll_;
  std::deque<std::string> at_wait_;
  long polls_ = 0;
  int key_waits_ = 0;
  int changes_ = 0;
  int bells_ = 0;
  int ends_ = 0;
  std::vector<WaitKind> wait_kinds_;
  std::vector<std::vector<std::string>> screens_;
  std::vector<Cursor> cursor_at_waits_;
  Cursor cursor_;
  std::vector<std::string> activities_;
};

}  // namespace tirvanox::test_support
