/*
 * Runs the whole program from a written key script and checks the waits it went through, its exit
 * status and the last screen it left. RecordingBackend passes the program's calls on to a
 * HeadlessBackend, which holds the parsed keys, and notes the waits, the prompt's colour and
 * column, and how often the program ended and restored the display. describe_wait turns the screen
 * at a wait into a short name, so that a test can compare a whole session with a list of words.
 * One test also uses the hooks of RunOptions to copy the calibration before and after each run.
 */
#include "app/program.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/backends/headless.h"
#include "console/screen.h"
#include "model/model_state.h"
#include "support/fault_report.h"
#include "support/screen_rows.h"

namespace tirvanox {
namespace {

std::string row_of(const Screen& screen, int r) { return test_support::text_row(screen, r); }

// What the screen showed when the program began to wait, named by what it is.
std::string describe_wait(WaitKind kind, const Screen& screen) {
  // A wait that fits no known screen comes back with the text of its row, so a failed comparison
  // shows what was on the screen instead of a bare mismatch.
  switch (kind) {
    case WaitKind::error_report: return "error report";
    case WaitKind::line_input: {
      const std::string line = row_of(screen, screen.cursor_row);
      if (line.starts_with("Parameter ?")) return "menu";
      if (line.starts_with("value ?")) return "value";
      if (line == "?") return "height pause";
      if (line.starts_with("Calibration finished")) return "calibration";
      return "line input: " + line;
    }
    case WaitKind::any_key: {
      // 19 blanks put the prompt's 14 characters in columns 20 to 33. The graph has it on row 26,
      // the two text displays on row 29.
      const std::string prompt = std::string(19, ' ') + "NEXT DISPLAY ?";
      if (row_of(screen, 26) == prompt && row_of(screen, 1).find("GALAXY ROTATION CURVE") != std::string::npos) {
        return "graph";
      }
      if (row_of(screen, 29) == prompt) {
        const std::string top = row_of(screen, 1);
        if (top.starts_with("distance   v km/sec")) return "table";
        if (top.find("rev time in million years") != std::string::npos) return "simulation";
      }
      return "any key: " + row_of(screen, screen.cursor_row);
    }
  }
  return "?";
}

// The headless backend with a record of what the program asked of it.
class RecordingBackend : public Backend {
 public:
  explicit RecordingBackend(std::string_view script) : inner_(keys_of(script), std::nullopt) {}

  void screen_changed(const Screen& screen) override { inner_.screen_changed(screen); }
  void wait_begins(WaitKind kind, const Screen& screen) override {
    // Recorded before the throw below, so the wait that fails is in the list and is counted.
    waits.push_back(describe_wait(kind, screen));
    if (kind == WaitKind::any_key) {
      // Column 20 is the N of NEXT DISPLAY, so this is the colour of the prompt's own text.
      prompt_colour.push_back(screen.cell(screen.cursor_row, 20).colour);
      prompt_end_column.push_back(screen.cursor_column);
    }
    // With throw_at_wait = 2 the second wait throws, and the inner backend never hears of it.
    if (throw_at_wait && waits.size() == *throw_at_wait) throw std::runtime_error("backend failed");
    inner_.wait_begins(kind, screen);
  }
  void poll(KeyQueue& queue) override { inner_.poll(queue); }
  void wait_for_key(KeyQueue& queue, const Screen& screen) override { inner_.wait_for_key(queue, screen); }
  void text_cursor(bool visible, int row, int column) override { inner_.text_cursor(visible, row, column); }
  void bell() override { inner_.bell(); }
  void program_ends(const Screen& screen) override {
    ++ends;
    last_screen = screen;
    inner_.program_ends(screen);
  }
  void restore() override {
    ++restores;
    inner_.restore();
  }

  std::vector<std::string> waits;
  std::vector<int> prompt_colour;
  std::vector<int> prompt_end_column;
  // Counts waits from 1; left empty, no wait throws.
  std::optional<std::size_t> throw_at_wait;
  int ends = 0;
  int restores = 0;
  std::optional<Screen> last_screen;

 private:
  static std::vector<ScriptKey> keys_of(std::string_view script) {
    KeyScript parsed = parse_key_script(script);
    // A script that does not parse marks the test as failed, but the run still goes on with the
    // keys that were read.
    EXPECT_FALSE(parsed.error.has_value());
    return parsed.keys;
  }
  HeadlessBackend inner_;
};

// A grid small enough for a whole run in a unit test: 140 rings, one angle
// step, one layer, and no calibration.
constexpr const char* kSmallModel = "1\n2\n2\n1\n3\n180\n11\n-1\n";

TEST(Program, MenuAndDisplayCycle) {
  // kSmallModel answers four pairs of menu and value. After it, an empty line at the menu starts
  // the displays, and one key ends each of them.
  const std::string script = std::string(kSmallModel) +
                             "\n" "x" "{F1}" "\\e"  // displays 1, 2, 3 (an extended key and Esc end waits too)
                             "\n" "x" "x"           // complete results: the graph comes first
                             "12\n" "\n"            // height test keeps the flags
                             "\n" "x" "x"
                             "11\n-1\n"             // the same value still clears results_valid
                             "\n" "x" "x" "x"
                             "-1\n";
  auto backend = std::make_unique<RecordingBackend>(script);
  EXPECT_EQ(run_program(*backend), 0);

  std::vector<std::string> expected;
  // The four parameters set by kSmallModel: 1, 2, 3 and 11, each a menu wait and then a value
  // wait.
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), {"menu", "value"});
  // The simulation shows up only twice: in the first run, and after parameter 11 was entered
  // again. In between, the results still hold and the graph comes at once.
  const std::vector<std::string> cycle = {"menu", "simulation", "graph", "table", "menu", "graph", "table",
                                          "menu", "height pause", "menu", "graph", "table",
                                          "menu", "value", "menu", "simulation", "graph", "table", "menu"};
  expected.insert(expected.end(), cycle.begin(), cycle.end());
  EXPECT_EQ(backend->waits, expected);

  for (int colour : backend->prompt_colour) EXPECT_EQ(colour, 14);
  // The prompt ends in column 33 and a blank fills 34, which leaves the cursor in 35.
  for (int column : backend->prompt_end_column) EXPECT_EQ(column, 35);  // behind "NEXT DISPLAY ? "
  EXPECT_EQ(backend->ends, 1);
  EXPECT_EQ(backend->restores, 1);
  ASSERT_TRUE(backend->last_screen);
  EXPECT_EQ(row_of(*backend->last_screen, 11), "END 1");
}

TEST(Program, ArithmeticFaultIsReportedAndEndsWithStatusZero) {
  // Galaxy radius 0: the ring counts divide by zero once the point-mass table is out.
  auto backend = std::make_unique<RecordingBackend>("5\n0\n\nq");
  // The keys set parameter 5 to 0, start the run with an empty line, and q answers the error
  // report.
  EXPECT_EQ(run_program(*backend), 0);
  EXPECT_EQ(backend->waits, (std::vector<std::string>{"menu", "value", "menu", "error report"}));
  ASSERT_TRUE(backend->last_screen);
  const Screen& screen = *backend->last_screen;
  // Screen rows count from 1, so 0 can stand for a report that was not found.
  int report_row = 0;
  for (int r = 1; r <= kTextRows; ++r) {
    if (row_of(screen, r).starts_with("Division by zero")) report_row = r;
  }
  ASSERT_NE(report_row, 0);
  EXPECT_TRUE(test_support::is_fault_report(row_of(screen, report_row), "Division by zero"))
      << row_of(screen, report_row);
  EXPECT_EQ(row_of(screen, report_row + 1), "");
  EXPECT_EQ(row_of(screen, report_row + 2), "Hit any key to return to system");
  EXPECT_EQ(backend->ends, 1);
  EXPECT_EQ(backend->restores, 1);
}

TEST(Program, EveryWayOutRestoresTheDisplayOnce) {
  {
    SCOPED_TRACE("key script runs out");
    auto backend = std::make_unique<RecordingBackend>("");
    // A script without keys fails at the first wait, with a status of its own that differs from
    // the 0 of a normal end.
    EXPECT_EQ(run_program(*backend), 3);
    EXPECT_EQ(backend->restores, 1);
  }
  {
    SCOPED_TRACE("Ctrl+C at the menu");
    auto backend = std::make_unique<RecordingBackend>("{Ctrl+C}x");
    EXPECT_EQ(run_program(*backend), 0);
    EXPECT_EQ(backend->restores, 1);
    ASSERT_TRUE(backend->last_screen);
    EXPECT_EQ(row_of(*backend->last_screen, 10), "Parameter ? *Break*");
  }
  {
    SCOPED_TRACE("a failing backend");
    auto backend = std::make_unique<RecordingBackend>("12\n\n-1\n");
    // The first wait is the menu that takes 12, the second the height pause, so the failure comes
    // in the middle of a command.
    backend->throw_at_wait = 2;
    EXPECT_THROW(run_program(*backend), std::runtime_error);
    EXPECT_EQ(backend->restores, 1);
    // The exception leaves run_program after the display was restored, but without the call that
    // marks a normal end.
    EXPECT_EQ(backend->ends, 0);
  }
}

// The hook before display 1 sees the state the run starts from: a second run
// that goes on calibrating (mode 2) toward a new speed starts from the
// calibration the first left, and moves it on.
TEST(Program, SimulationStartsSeesTheStateBeforeEachRun) {
  const std::string script = "1\n2\n2\n1\n3\n180\n"  // a small grid, calibrated (mode 1)
                             "\n" "\n" "x" "x" "x"    // the run, its calibration prompt, displays 1 to 3
                             "11\n2\n8\n215\n"        // go on calibrating, toward another speed
                             "\n" "\n" "x" "x" "x"
                             "-1\n";
  auto backend = std::make_unique<RecordingBackend>(script);
  std::vector<Calibration> starts, after;
  std::vector<double> modes;
  RunOptions options;
  // The calibration is copied here because the run that follows changes the state it comes from.
  options.simulation_starts = [&](const ModelState& state) {
    starts.push_back(state.calibration);
    modes.push_back(state.parameters.calibration_mode);
  };
  options.after_graph = [&](Console&, const ModelState& state, IntegrationEngine&) {
    after.push_back(state.calibration);
  };
  EXPECT_EQ(run_program(*backend, options), 0);
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(modes, (std::vector<double>{1, 2}));
  // Nothing has been calibrated before the first run, so its start mass is still 0.
  EXPECT_EQ(starts[0].start_mass_kg, 0);
  EXPECT_EQ(starts[1].start_mass_kg, after[0].start_mass_kg);
  EXPECT_EQ(starts[1].mass_correction_kg, after[0].mass_correction_kg);
  // Without this check, a second run that merely kept the old calibration would pass too.
  EXPECT_NE(after[1].mass_correction_kg, starts[1].mass_correction_kg);
}

}  // namespace
}  // namespace tirvanox
