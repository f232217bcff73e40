// Drives the program in a real terminal: a tmux pane on a server of its own,
// keys typed with send-keys, the screen read back with capture-pane and
// decoded into characters and console colours, cell by cell.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/shell_command.h"

namespace tirvanox::e2e {

inline bool tmux_installed() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

using test_support::shell_quoted;

// One cell of the pane: its character (UTF-8) and the console colour its
// foreground shows (-1 for the terminal's default colour).
struct PaneCell {
  std::string glyph = " ";
  int colour = -1;
  int foreground = -1;  // the terminal colour number as set (0-255), -1 for the default
};

// Braille characters U+2801..U+28FF: line pixels shown in a cell. Returns the
// dot bits, 0 for anything else (the empty pattern U+2800 included).
inline int braille_dots_of(const std::string& glyph) {
  if (glyph.size() != 3) return 0;
  const auto b0 = static_cast<unsigned char>(glyph[0]), b1 = static_cast<unsigned char>(glyph[1]),
             b2 = static_cast<unsigned char>(glyph[2]);
  if (b0 != 0xe2 || b1 < 0xa0 || b1 > 0xa3) return 0;
  const int code = ((b0 & 0x0f) << 12) | ((b1 & 0x3f) << 6) | (b2 & 0x3f);
  return code - 0x2800;
}

struct PaneScreen {
  std::vector<std::vector<PaneCell>> rows;

  // 1-based; blank beyond what was captured.
  PaneCell at(int row, int column) const {
    if (row < 1 || row > static_cast<int>(rows.size())) return {};
    const auto& cells = rows[static_cast<std::size_t>(row - 1)];
    if (column < 1 || column > static_cast<int>(cells.size())) return {};
    return cells[static_cast<std::size_t>(column - 1)];
  }
  std::string text(int row) const {
    std::string line;
    if (row >= 1 && row <= static_cast<int>(rows.size())) {
      for (const PaneCell& cell : rows[static_cast<std::size_t>(row - 1)]) line += cell.glyph;
    }
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
  }
  std::string all_text() const {
    std::string joined;
    for (int r = 1; r <= static_cast<int>(rows.size()); ++r) joined += text(r) + "\n";
    return joined;
  }
  bool contains(std::string_view wanted) const { return all_text().find(wanted) != std::string::npos; }
};

// The console colour an ANSI colour number shows: the console counts in the
// PC order (1 blue, 4 red), ANSI the other way round (1 red, 4 blue).
inline int console_colour_of_ansi(int ansi) {
  constexpr int kConsoleOfAnsi[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
  return ansi >= 0 && ansi < 16 ? kConsoleOfAnsi[ansi] : -1;
}

// Decodes `capture-pane -p -e`: SGR sequences set the colour (30-37, 90-97,
// 38;5;N, and bold turning 30-37 bright, as an 8-colour terminal shows it),
// everything else is characters.
inline PaneScreen parse_capture(const std::string& bytes) {
  PaneScreen screen;
  screen.rows.emplace_back();
  int foreground = -1;
  bool bold = false;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n') {
      screen.rows.emplace_back();
      ++i;
    } else if (c == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7e)) ++end;
      if (end < bytes.size() && bytes[end] == 'm') {
        std::vector<int> values;
        int value = 0;
        for (std::size_t k = i + 2; k < end; ++k) {
          if (bytes[k] == ';') {
            values.push_back(value);
            value = 0;
          } else {
            value = value * 10 + (bytes[k] - '0');
          }
        }
        values.push_back(value);
        for (std::size_t k = 0; k < values.size(); ++k) {
          const int v = values[k];
          if (v == 0) {
            foreground = -1;
            bold = false;
          } else if (v == 1) {
            bold = true;
          } else if (v == 22) {
            bold = false;
          } else if (v >= 30 && v <= 37) {
            foreground = v - 30;
          } else if (v == 39) {
            foreground = -1;
          } else if (v >= 90 && v <= 97) {
            foreground = v - 90 + 8;
          } else if ((v == 38 || v == 48) && k + 2 < values.size() && values[k + 1] == 5) {
            if (v == 38) foreground = values[k + 2];
            k += 2;
          }
        }
      }
      i = end + 1;
    } else {
      std::size_t length = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      length = std::min(length, bytes.size() - i);
      const int ansi = bold && foreground >= 0 && foreground < 8 ? foreground + 8 : foreground;
      screen.rows.back().push_back(PaneCell{bytes.substr(i, length), console_colour_of_ansi(ansi), foreground});
      i += length;
    }
  }
  if (!screen.rows.empty() && screen.rows.back().empty()) screen.rows.pop_back();
  return screen;
}

// Bytes a process has read so far from all its files together (rchar in
// /proc/PID/io); -1 where that cannot be read.
inline long bytes_read_by(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/io");
  for (std::string name, value; file >> name >> value;) {
    if (name == "rchar:") return std::stol(value);
  }
  return -1;
}

// Waits until the process has read at least `count` bytes more than `before`
// (a count from bytes_read_by): keys typed into its terminal have been read,
// not merely sent. False when the limit passes first.
inline bool wait_until_read(pid_t pid, long before, long count,
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const long now = bytes_read_by(pid);
    if (before >= 0 && now >= before + count) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A tmux server with one pane running `command`, killed with everything in
// it when the object goes.
class TmuxPane {
 public:
  TmuxPane(int columns, int rows, const std::string& command) {
    static int count = 0;
    socket_ = "tirvanox-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    started_ = run("-f /dev/null new-session -d -s pane -x " + std::to_string(columns) + " -y " +
                   std::to_string(rows) + " " + shell_quoted(command)) == 0;
  }
  ~TmuxPane() { run("kill-server"); }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  bool started() const { return started_; }

  PaneScreen capture() const { return parse_capture(output("capture-pane -p -e -t pane")); }
  // A tmux format of the pane, such as #{alternate_on}.
  std::string format(const std::string& text) const {
    std::string value = output("display-message -p -t pane " + shell_quoted(text));
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }
  // Keys by tmux name (Enter, Escape, C-Left, BSpace, F1 ...).
  void press(const std::vector<std::string>& names) const {
    std::string command = "send-keys -t pane";
    for (const std::string& name : names) command += " " + shell_quoted(name);
    run(command);
  }
  void type(const std::string& text) const { run("send-keys -t pane -l -- " + shell_quoted(text)); }
  void resize(int columns, int rows) const {
    run("resize-window -t pane -x " + std::to_string(columns) + " -y " + std::to_string(rows));
  }

  // Reads the pane until `done` holds, a little while apart; false when the
  // limit passes first (last() then holds the screen that did not do).
  bool wait_until(const std::function<bool(const PaneScreen&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      last_ = capture();
      if (done(last_)) return true;
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool wait_for_text(const std::string& wanted, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wait_until([&](const PaneScreen& screen) { return screen.contains(wanted); }, limit);
  }
  const PaneScreen& last() const { return last_; }

 private:
  std::string tmux(const std::string& arguments) const {
    return "env -u TMUX tmux -L " + socket_ + " " + arguments;
  }
  int run(const std::string& arguments) const {
    return std::system((tmux(arguments) + " >/dev/null 2>&1").c_str());
  }
  std::string output(const std::string& arguments) const {
    std::string bytes;
    if (std::FILE* pipe = ::popen((tmux(arguments) + " 2>/dev/null").c_str(), "r")) {
      char buffer[4096];
      for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) bytes.append(buffer, got);
      ::pclose(pipe);
    }
    return bytes;
  }
  std::string socket_;
  bool started_ = false;
  PaneScreen last_;
};

}  // namespace tirvanox::e2e
