// The terminal backend: the text grid as characters in the console's 16
// colours, the drawn lines as braille dots, the terminal's key sequences as
// console keys, and the terminal given back as found on every way out.
//
// Curses stays inside terminal.cpp; what can be tested without a terminal is
// terminal_render.h.
#pragma once

#include <memory>
#include <string_view>

#include "console/backends/backend.h"

namespace tirvanox {

// Whether standard input and standard output are both a terminal.
bool terminal_available();

struct TerminalOptions {
  bool palette_greys = false;  // 256 colours: the greys in the console palette's shades
};

class TerminalBackend : public Backend {
 public:
  // Takes the terminal over (its alternate screen, keys unprocessed); throws
  // std::runtime_error with a one-line reason when it cannot.
  explicit TerminalBackend(TerminalOptions options = {});
  // Gives the terminal back if restore() has not.
  ~TerminalBackend() override;
  TerminalBackend(const TerminalBackend&) = delete;
  TerminalBackend& operator=(const TerminalBackend&) = delete;

  void screen_changed(const Screen& screen) override;
  void wait_begins(WaitKind kind, const Screen& screen) override;
  // Ctrl+C read here, while the program computes, ends it like an interrupt
  // (ProgramExit with exit_status::kInterrupt); at a line input it is the key
  // the line editor answers with "*Break*". Ctrl+Z suspends the program as a
  // job. While the terminal is too small for the grid, keys are dropped except
  // Esc during a computation and Ctrl+C, which then always ends the program.
  void poll(KeyQueue& queue) override;
  void pump_keys(KeyQueue& queue) override;  // as poll
  void wait_for_key(KeyQueue& queue, const Screen& screen) override;
  void text_cursor(bool visible, int row, int column) override;
  void bell() override;
  // Shown in the terminal's title where it has one, as the window does.
  void activity(std::string_view text) override;
  void program_ends(const Screen& screen) override;
  void restore() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tirvanox
