// The terminal given back on the ways out that the everyday terminal tests do
// not take: SIGTERM and SIGHUP while a run computes, SIGINT and SIGTERM at the
// prompts, a terminal resized while a run computes, and standard error or
// output closed. The program runs in a tmux pane, started from a shell script
// that notes the terminal's settings before and after and the exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_tirvanox.h"
#include "e2e/terminal_pane.h"

namespace tirvanox::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kMarker = "shell before tirvanox";
const std::string kMassHead = "distance    mass < dist     mass correct       v km/sec    ax bulge    ax disk";
const std::string kNextDisplay = std::string(19, ' ') + "NEXT DISPLAY ?";

class PaneRun {
 public:
  // `redirections` are shell redirections for the program (e.g. "2>&-").
  explicit PaneRun(const ProgramRun& run, const std::string& redirections = "") : folder_(run.folder()) {
    const std::string script =
        "#!/bin/sh\n"
        "cd " + shell_quote(folder_.string()) + "\n"
        "unset DISPLAY WAYLAND_DISPLAY LC_ALL LC_CTYPE TMUX\n"
        "LANG=C.UTF-8 TERM=tmux-256color\n"
        "export LANG TERM\n"
        "printf '%s\\n' " + shell_quote(kMarker) + "\n"
        "stty -g > before.stty\n"
        "sh -c 'echo $$ > program.pid; exec \"$@\"' sh " + shell_quote(TIRVANOX_BIN) +
        " --terminal --threads 1 " + redirections + "\n"
        "status=$?\n"
        "stty -g > after.stty\n"
        "echo \"status=$status\"\n"
        "exec sleep 600\n";
    write_file(folder_ / "pane.sh", script);
    pane_ = std::make_unique<TmuxPane>(80, 30, "sh " + (folder_ / "pane.sh").string());
  }

  TmuxPane& pane() { return *pane_; }

  pid_t program_pid() const {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
      const std::string text = read_file(folder_ / "program.pid");
      if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }

  void enter(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
      pane_->type(entry);
      pane_->press({"Enter"});
    }
  }

  // Starts a run that stays inside its first ring (1e12 layers) until a key
  // or a signal comes: the mass table's head is its last sign of life.
  void start_endless_run() {
    ASSERT_TRUE(pane_->wait_for_text("Parameter ?")) << pane_->last().all_text();
    enter({"2", "1e12", ""});
    ASSERT_TRUE(pane_->wait_for_text(kMassHead)) << pane_->last().all_text();
    std::this_thread::sleep_for(200ms);
  }

  // The shell has its screen, its settings and its cursor back, and shows
  // the status; `lines` are the shell's lines after the marker.
  void expect_given_back(const std::vector<std::string>& lines, bool reflowed = false) {
    ASSERT_TRUE(pane_->wait_for_text("status=")) << pane_->last().all_text();
    const PaneScreen& screen = pane_->last();
    std::vector<std::string> shown;
    for (int r = 1; r <= static_cast<int>(screen.rows.size()); ++r) {
      if (!screen.text(r).empty()) shown.push_back(screen.text(r));
    }
    if (reflowed) {
      // tmux rewraps the shell's screen after a resize: the marker may move.
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(shown.back(), lines.back()) << screen.all_text();
    } else {
      std::vector<std::string> expected = {kMarker};
      expected.insert(expected.end(), lines.begin(), lines.end());
      EXPECT_EQ(shown, expected) << screen.all_text();
    }
    EXPECT_EQ(pane_->format("#{alternate_on} #{cursor_flag} #{keypad_cursor_flag} #{keypad_flag}"), "0 1 0 0");
    const std::string before = read_file(folder_ / "before.stty");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(read_file(folder_ / "after.stty"), before);
  }

 private:
  fs::path folder_;
  std::unique_ptr<TmuxPane> pane_;
};

#define REQUIRE_TMUX()                                                                                   \
  do {                                                                                                   \
    if (!tmux_installed()) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh installs it)";       \
  } while (false)

TEST(ReliabilityTerminal, SignalsWhileComputingAndAtPromptsGiveTheTerminalBack) {
  REQUIRE_TMUX();
  enum class Where { computing, menu_prompt, value_prompt, next_display };
  struct Case {
    const char* name;
    Where where;
    int signal;
    const char* shell_note;  // what the shell says of a program a signal ended
  };
  const std::vector<Case> cases = {
      {"SIGTERM while computing", Where::computing, SIGTERM, "Terminated"},
      {"SIGHUP while computing", Where::computing, SIGHUP, "Hangup"},
      {"SIGINT at the menu prompt", Where::menu_prompt, SIGINT, ""},
      {"SIGTERM at the value prompt", Where::value_prompt, SIGTERM, "Terminated"},
      {"SIGHUP at NEXT DISPLAY", Where::next_display, SIGHUP, "Hangup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run;
    PaneRun terminal(run);
    TmuxPane& pane = terminal.pane();
    switch (c.where) {
      case Where::computing: terminal.start_endless_run(); break;
      case Where::menu_prompt: ASSERT_TRUE(pane.wait_for_text("Parameter ?")); break;
      case Where::value_prompt:
        ASSERT_TRUE(pane.wait_for_text("Parameter ?"));
        terminal.enter({"3"});
        ASSERT_TRUE(pane.wait_for_text("value ?")) << pane.last().all_text();
        break;
      case Where::next_display:
        terminal.start_endless_run();
        pane.press({"Escape"});
        ASSERT_TRUE(pane.wait_until([](const PaneScreen& s) { return s.text(29) == kNextDisplay; }))
            << pane.last().all_text();
        break;
    }
    const pid_t program = terminal.program_pid();
    ASSERT_GT(program, 0);
    ASSERT_EQ(::kill(program, c.signal), 0);
    std::vector<std::string> lines;
    if (*c.shell_note != '\0') lines.push_back(c.shell_note);
    lines.push_back("status=" + std::to_string(128 + c.signal));
    terminal.expect_given_back(lines);
  }
}

// Resized while the run computes: larger, then too small (the request to
// enlarge), then the grid's size again. Esc still stops the run, the screen is
// whole at the size it ends with, and the terminal comes back.
TEST(ReliabilityTerminal, ResizedWhileComputing) {
  REQUIRE_TMUX();
  ProgramRun run;
  PaneRun terminal(run);
  TmuxPane& pane = terminal.pane();
  terminal.start_endless_run();
  pane.resize(120, 40);
  ASSERT_TRUE(pane.wait_until([](const PaneScreen& s) { return s.contains(kMassHead) && s.rows.size() == 40; }))
      << pane.last().all_text();
  pane.resize(60, 20);
  ASSERT_TRUE(pane.wait_for_text("Please enlarge the terminal to at least 80 x 30 (it is 60 x"))
      << pane.last().all_text();
  pane.resize(80, 30);
  ASSERT_TRUE(pane.wait_until([](const PaneScreen& s) {
    return s.text(1) == "distance            v km/sec           rev time in million years" && s.text(12) == kMassHead;
  })) << pane.last().all_text();
  pane.press({"Escape"});
  ASSERT_TRUE(pane.wait_until([](const PaneScreen& s) { return s.text(29) == kNextDisplay; }))
      << pane.last().all_text();
  EXPECT_EQ(pane.last().text(12), kMassHead);
  pane.press({"Enter"});
  ASSERT_TRUE(pane.wait_for_text("GALAXY ROTATION CURVE")) << pane.last().all_text();
  pane.press({"Enter"});
  ASSERT_TRUE(pane.wait_for_text("distance   v km/sec")) << pane.last().all_text();
  pane.press({"Enter"});
  ASSERT_TRUE(pane.wait_for_text("Parameter ?")) << pane.last().all_text();
  terminal.enter({"-1"});
  terminal.expect_given_back({"status=0"}, true);
}

// Standard error closed: the terminal run needs none of it. Standard output
// closed: no terminal to draw on, so --terminal is refused on standard error
// and the terminal is never touched.
TEST(ReliabilityTerminal, ClosedStandardStreams) {
  REQUIRE_TMUX();
  {
    SCOPED_TRACE("standard error closed");
    ProgramRun run;
    PaneRun terminal(run, "2>&-");
    TmuxPane& pane = terminal.pane();
    ASSERT_TRUE(pane.wait_for_text("Parameter ?")) << pane.last().all_text();
    terminal.enter({"12"});
    ASSERT_TRUE(pane.wait_for_text("1       2       3       4       5")) << pane.last().all_text();
    terminal.enter({"", "-1"});
    terminal.expect_given_back({"status=0"});
  }
  {
    SCOPED_TRACE("standard output closed");
    ProgramRun run;
    PaneRun terminal(run, ">&-");
    // The one line, as the 80-column pane wraps it.
    const std::string message =
        "tirvanox: --terminal needs standard input and output on a terminal; run it headless: tirvanox --headless "
        "--keys FILE";
    terminal.expect_given_back({message.substr(0, 80), message.substr(80), "status=2"});
  }
}

}  // namespace
}  // namespace tirvanox::e2e
