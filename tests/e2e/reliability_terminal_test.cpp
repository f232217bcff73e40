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
#include "e2e/shell_pane.h"
#include "e2e/terminal_pane.h"

namespace tirvanox::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kMassHead = "distance    mass < dist     mass correct       v km/sec    ax bulge    ax disk";
const std::string kNextDisplay = std::string(19, ' ') + "NEXT DISPLAY ?";

// Starts a run that stays inside its first ring (1e12 layers) until a key
// or a signal comes: the mass table's head is its last sign of life.
void start_endless_run(TerminalRun& terminal) {
  TmuxPane& pane = terminal.pane();
  ASSERT_TRUE(pane.wait_for_text("Parameter ?")) << pane.last().all_text();
  terminal.enter({"2", "1e12", ""});
  ASSERT_TRUE(pane.wait_for_text(kMassHead)) << pane.last().all_text();
  std::this_thread::sleep_for(200ms);
}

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
    TerminalRun terminal(run, one_thread());
    TmuxPane& pane = terminal.pane();
    switch (c.where) {
      case Where::computing: start_endless_run(terminal); break;
      case Where::menu_prompt: ASSERT_TRUE(pane.wait_for_text("Parameter ?")); break;
      case Where::value_prompt:
        ASSERT_TRUE(pane.wait_for_text("Parameter ?"));
        terminal.enter({"3"});
        ASSERT_TRUE(pane.wait_for_text("value ?")) << pane.last().all_text();
        break;
      case Where::next_display:
        start_endless_run(terminal);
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
  TerminalRun terminal(run, one_thread());
  TmuxPane& pane = terminal.pane();
  start_endless_run(terminal);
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
  terminal.expect_given_back({"status=0"}, ShellScreen::reflowed);
}

// Standard error closed: the terminal run needs none of it. Standard output
// closed: no terminal to draw on, so --terminal is refused on standard error
// and the terminal is never touched.
TEST(ReliabilityTerminal, ClosedStandardStreams) {
  REQUIRE_TMUX();
  {
    SCOPED_TRACE("standard error closed");
    ProgramRun run;
    TerminalRun terminal(run, one_thread("2>&-"));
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
    TerminalRun terminal(run, one_thread(">&-"));
    // The one line, as the 80-column pane wraps it.
    const std::string message =
        "tirvanox: --terminal needs standard input and output on a terminal; run it headless: tirvanox --headless "
        "--keys FILE";
    terminal.expect_given_back({message.substr(0, 80), message.substr(80), "status=2"});
  }
}

}  // namespace
}  // namespace tirvanox::e2e
