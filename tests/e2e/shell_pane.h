// The program started from a shell script in a tmux pane, as a user starts it:
// the script notes the terminal's settings before and after and the exit
// status, and the checks that the shell has its terminal back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_tirvanox.h"
#include "e2e/terminal_pane.h"

namespace tirvanox::e2e {

#define REQUIRE_TMUX()                                                                             \
  do {                                                                                             \
    if (!tmux_installed()) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh installs it)"; \
  } while (false)

// What the shell prints before it starts the program.
inline const std::string kShellMarker = "shell before tirvanox";

// What the shell's screen looks like after the program: as it was (the
// program ran on the alternate screen); as tmux rewraps it after a resize
// (the marker may have moved: only the last line is certain); cleared (a
// terminal without an alternate screen: the program's screen is wiped, not
// left behind).
enum class ShellScreen { kept, reflowed, cleared };

struct PaneSetup {
  std::string term = "tmux-256color";
  std::string lang = "C.UTF-8";
  std::vector<std::string> args = {"--terminal"};
  int columns = 80;
  int rows = 30;
  std::string env;           // more variables for the program, as NAME=value words
  bool job_control = false;  // a shell that takes a stopped program back with fg
  std::string redirections;  // shell redirections for the program (e.g. "2>&-")
};

// The program computing on one thread, so that a heavy run takes several
// seconds even on a machine with many cores; with shell redirections for it
// (e.g. "2>&-").
inline PaneSetup one_thread(const std::string& redirections = "") {
  PaneSetup setup;
  setup.args = {"--terminal", "--threads", "1"};
  setup.redirections = redirections;
  return setup;
}

class TerminalRun {
 public:
  TerminalRun(const ProgramRun& run, const PaneSetup& setup) : folder_(run.folder()) {
    std::string program = shell_quoted(TIRVANOX_BIN);
    for (const std::string& arg : setup.args) program += " " + shell_quoted(arg);
    // A stopped program (status 128 + SIGTSTP) is noted and continued with
    // fg once a line is typed at the shell.
    const std::string resume = setup.job_control
                                   ? "if [ $status -eq 148 ]; then echo stopped; stty -g > stopped.stty; "
                                     "read -r go; fg; status=$?; fi\n"
                                   : "";
    const std::string script =
        std::string(setup.job_control ? "set -m\n" : "") +
        "cd " + shell_quoted(folder_.string()) + "\n"
        "unset DISPLAY WAYLAND_DISPLAY LC_ALL LC_CTYPE TMUX\n"
        "LANG=" + shell_quoted(setup.lang) + " TERM=" + shell_quoted(setup.term) + "\n"
        "export LANG TERM\n"
        "printf '%s\\n' " + shell_quoted(kShellMarker) + "\n"
        "stty -g > before.stty\n"
        // The program keeps the pid of this sh, so it can be sent signals.
        "env " + setup.env + " sh -c 'echo $$ > program.pid; exec \"$@\"' sh " + program + " " +
        setup.redirections + "\n"
        "status=$?\n" + resume +
        "stty -g > after.stty\n"
        "echo \"status=$status\"\n"
        "exec sleep 600\n";
    write_file(folder_ / "pane.sh", script);
    pane_ = std::make_unique<TmuxPane>(setup.columns, setup.rows,
                                       std::string(setup.job_control ? "bash " : "sh ") + (folder_ / "pane.sh").string());
  }

  TmuxPane& pane() { return *pane_; }
  const fs::path& folder() const { return folder_; }

  pid_t program_pid() const {
    using namespace std::chrono_literals;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
      const std::string text = read_file(folder_ / "program.pid");
      if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }

  // Types each entry, with ENTER.
  void enter(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
      pane_->type(entry);
      pane_->press({"Enter"});
    }
  }

  // Waits for the program to end; checks that the shell shows `lines` after
  // its marker (the last of them its "status=" line) and has its own screen,
  // colours, cursor and settings back.
  void expect_given_back(const std::vector<std::string>& lines, ShellScreen shell = ShellScreen::kept) {
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(pane_->wait_for_text("status=")) << pane_->last().all_text();
    const PaneScreen& screen = pane_->last();
    std::vector<std::string> shown;
    int last_row = 0;
    for (int r = 1; r <= static_cast<int>(screen.rows.size()); ++r) {
      if (screen.text(r).empty()) continue;
      shown.push_back(screen.text(r));
      last_row = r;
    }
    std::vector<std::string> expected = {kShellMarker};
    expected.insert(expected.end(), lines.begin(), lines.end());
    switch (shell) {
      case ShellScreen::kept: EXPECT_EQ(shown, expected) << screen.all_text(); break;
      case ShellScreen::reflowed:
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), expected.back()) << screen.all_text();
        break;
      case ShellScreen::cleared: EXPECT_EQ(shown, lines) << screen.all_text(); break;
    }
    EXPECT_EQ(screen.at(last_row, 1).colour, -1) << "colours reset";
    // Main screen, cursor shown, cursor keys in their normal mode.
    EXPECT_EQ(pane_->format("#{alternate_on} #{cursor_flag} #{keypad_cursor_flag} #{keypad_flag}"), "0 1 0 0");
    const std::string before = read_file(folder_ / "before.stty");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(read_file(folder_ / "after.stty"), before);
  }

  // The same for a program that ended with `status`; `shell_note` is what the
  // shell itself says about a program a signal ended.
  void expect_terminal_given_back(int status, const std::string& shell_note = "",
                                  ShellScreen shell = ShellScreen::kept) {
    std::vector<std::string> lines;
    if (!shell_note.empty()) lines.push_back(shell_note);
    lines.push_back("status=" + std::to_string(status));
    expect_given_back(lines, shell);
  }

 private:
  fs::path folder_;
  std::unique_ptr<TmuxPane> pane_;
};

}  // namespace tirvanox::e2e
