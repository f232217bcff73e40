// The program in a real terminal (a tmux pane): its text screens agree cell
// for cell with the headless snapshots of the same keys, lines show as dots,
// keys reach it as typed, and every way out gives the terminal back.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console/screen.h"
#include "e2e/run_tirvanox.h"
#include "e2e/shell_pane.h"
#include "e2e/terminal_pane.h"

namespace tirvanox::e2e {
namespace {

using namespace std::chrono_literals;

enum class Dots { braille, ascii };

int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  return -1;
}

bool is_dot_glyph(const std::string& glyph) {
  return braille_dots_of(glyph) != 0 || glyph == "'" || glyph == "." || glyph == ":";
}

// How the pane differs from a headless snapshot: every character with its
// colour, and blanks where the snapshot has none (dots of lines allowed where
// `lines_shown`). Empty when they agree.
std::string differences(const PaneScreen& pane, const Snapshot& shot, bool lines_shown) {
  std::string report;
  int count = 0;
  for (int r = 1; r <= kTextRows; ++r) {
    const std::string text = columns(shot.row(r), 1, kTextColumns);
    const std::string colours = shot.colours(r) + std::string(kTextColumns, '.');
    for (int c = 1; c <= kTextColumns; ++c) {
      const char want = text[static_cast<std::size_t>(c - 1)];
      const int want_colour = hex_value(colours[static_cast<std::size_t>(c - 1)]);
      const PaneCell cell = pane.at(r, c);
      const bool same = want == ' ' ? cell.glyph == " " || (lines_shown && is_dot_glyph(cell.glyph))
                                    : cell.glyph == std::string(1, want) && cell.colour == want_colour;
      if (!same && ++count <= 6) {
        report += "row " + std::to_string(r) + " column " + std::to_string(c) + ": wants '" + want + "' in " +
                  std::to_string(want_colour) + ", shows '" + cell.glyph + "' in " + std::to_string(cell.colour) +
                  "\n";
      }
    }
  }
  if (count > 0) report += std::to_string(count) + " cells differ\n";
  return report;
}

// The snapshot's picture as colour numbers.
std::vector<std::uint8_t> png_colours(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::vector<std::uint8_t> rgb;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGB;
  rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) || image.width != kScreenWidth ||
      image.height != kScreenHeight) {
    return {};
  }
  std::vector<std::uint8_t> colours(static_cast<std::size_t>(kScreenWidth) * kScreenHeight);
  for (std::size_t i = 0; i < colours.size(); ++i) {
    for (std::uint8_t c = 0; c < 16; ++c) {
      if (kPalette[c].r == rgb[3 * i] && kPalette[c].g == rgb[3 * i + 1] && kPalette[c].b == rgb[3 * i + 2]) {
        colours[i] = c;
      }
    }
  }
  return colours;
}

// The cells without a character must show the picture's pixels: each dot
// set when its 4 x 4 block of the cell has a pixel that is not black, in a
// colour the cell's pixels have. Returns what differs; counts the dot cells.
std::string dot_differences(const PaneScreen& pane, const Snapshot& shot, const std::vector<std::uint8_t>& picture,
                            Dots dots, int& dot_cells) {
  std::string report;
  int count = 0;
  dot_cells = 0;
  for (int r = 1; r <= kTextRows; ++r) {
    const std::string text = columns(shot.row(r), 1, kTextColumns);
    for (int c = 1; c <= kTextColumns; ++c) {
      if (text[static_cast<std::size_t>(c - 1)] != ' ') continue;
      int want = 0;
      std::set<int> colours;
      for (int y = 0; y < kCellHeight; ++y) {
        for (int x = 0; x < kCellWidth; ++x) {
          const std::uint8_t pixel =
              picture[static_cast<std::size_t>((r - 1) * kCellHeight + y) * kScreenWidth + (c - 1) * kCellWidth + x];
          if (pixel == 0) continue;
          colours.insert(pixel);
          const int dot_row = y / 4, dot_column = x / 4;
          want |= dot_row < 3 ? 1 << (dot_column * 3 + dot_row) : 1 << (6 + dot_column);
        }
      }
      const PaneCell cell = pane.at(r, c);
      std::string want_glyph = " ";
      if (want != 0) {
        ++dot_cells;
        if (dots == Dots::braille) {
          const int code = 0x2800 + want;
          want_glyph = {static_cast<char>(0xe0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3f)),
                        static_cast<char>(0x80 | (code & 0x3f))};
        } else {
          const bool upper = (want & 0x1b) != 0, lower = (want & 0xe4) != 0;
          want_glyph = upper && lower ? ":" : upper ? "'" : ".";
        }
      }
      const bool same = cell.glyph == want_glyph && (want == 0 || colours.count(cell.colour) == 1);
      if (!same && ++count <= 6) {
        report += "row " + std::to_string(r) + " column " + std::to_string(c) + ": wants '" + want_glyph +
                  "', shows '" + cell.glyph + "' in " + std::to_string(cell.colour) + "\n";
      }
    }
  }
  if (count > 0) report += std::to_string(count) + " cells differ\n";
  return report;
}

std::string title_of(TmuxPane& pane) { return pane.format("#{pane_title}"); }

// Waits until the pane shows headless snapshot `index` of `run`.
::testing::AssertionResult shows_snapshot(TmuxPane& pane, const ProgramRun& run, int index,
                                          bool lines_shown = false) {
  const Snapshot shot = run.snapshot(index);
  if (pane.wait_until([&](const PaneScreen& screen) { return differences(screen, shot, lines_shown).empty(); })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "snapshot " << index << ":\n"
                                       << differences(pane.last(), shot, lines_shown) << "pane:\n"
                                       << pane.last().all_text();
}

// Once the menu shows, enters the heavy grid and starts the run, up to its
// first progress row: the rest of the sweep (about half a second a row on one
// thread, fourteen rows) leaves time for a key or a signal to arrive in the
// middle of it, also on a loaded machine, where the test's own steps take a
// second or more.
void start_heavy_sweep(TerminalRun& terminal) {
  TmuxPane& pane = terminal.pane();
  ASSERT_TRUE(pane.wait_for_text("Parameter ?")) << pane.last().all_text();
  terminal.enter({"1", "30", "2", "100", "3", "3", ""});
  ASSERT_TRUE(pane.wait_for_text("Calibration finished - Start calculation ?")) << pane.last().all_text();
  pane.press({"Enter"});
  ASSERT_TRUE(pane.wait_until([](const PaneScreen& screen) {
    for (int r = 1; r < 30; ++r) {
      if (screen.text(r).starts_with("Calibration finished") && screen.text(r + 1).starts_with(" 5000 ")) return true;
    }
    return false;
  })) << pane.last().all_text();
}

// The progress rows of a sweep on the screen (one every 5000 light years).
int progress_rows(const PaneScreen& screen) {
  int rows = 0;
  bool after_prompt = false;
  for (int r = 1; r <= 30; ++r) {
    const std::string text = screen.text(r);
    if (text.starts_with("Calibration finished")) {
      after_prompt = true;
    } else if (after_prompt && text.starts_with(" ") && text.find("D+0") != std::string::npos) {
      ++rows;
    }
  }
  return rows;
}

// The default cycle of the example: menu, calibration prompt, simulation,
// graph, value table, menu, end; in a 16-colour terminal, one described with
// 8 colours (bright colours by bold), and one without Unicode.
TEST(TerminalRunTest, DefaultCycleShowsWhatTheHeadlessRunRecords) {
  REQUIRE_TMUX();
  struct Case {
    const char* name;
    PaneSetup setup;
    Dots dots;
    ShellScreen shell;
  };
  const Case cases[] = {
      {"16 colours, chosen without an option", {"tmux-256color", "C.UTF-8", {}, 80, 30, "", false, ""}, Dots::braille, ShellScreen::kept},
      {"8 colours and bold", {"screen", "C.UTF-8", {"--terminal"}, 80, 30, "", false, ""}, Dots::braille, ShellScreen::kept},
      {"no Unicode", {"screen", "C", {"--terminal"}, 80, 30, "", false, ""}, Dots::ascii, ShellScreen::kept},
      {"Linux console: no braille font, no alternate screen", {"linux", "C.UTF-8", {"--terminal"}, 80, 30, "", false, ""}, Dots::ascii,
       ShellScreen::cleared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run;
    ASSERT_EQ(run.headless(read_file(fs::path(TIRVANOX_EXAMPLES) / "default_cycle.keys")), 0) << run.err;
    ASSERT_EQ(run.snapshot_count(), 7);
    TerminalRun terminal(run, c.setup);
    TmuxPane& pane = terminal.pane();
    ASSERT_TRUE(pane.started());

    ASSERT_TRUE(shows_snapshot(pane, run, 0));
    // The text cursor stands behind "Parameter ? ".
    EXPECT_EQ(pane.format("#{cursor_flag} #{cursor_x},#{cursor_y}"), "1 12,9");
    EXPECT_EQ(pane.format("#{alternate_on}"), c.shell == ShellScreen::kept ? "1" : "0");
    pane.press({"Enter"});
    ASSERT_TRUE(shows_snapshot(pane, run, 1));
    pane.press({"Enter"});
    ASSERT_TRUE(shows_snapshot(pane, run, 2));
    EXPECT_EQ(pane.format("#{cursor_flag}"), "0");  // no line input at "NEXT DISPLAY ? "
    pane.press({"Enter"});
    ASSERT_TRUE(shows_snapshot(pane, run, 3, true));
    const std::vector<std::uint8_t> picture = png_colours(run.snapshots() / "003.png");
    ASSERT_FALSE(picture.empty());
    int dot_cells = 0;
    EXPECT_EQ(dot_differences(pane.last(), run.snapshot(3), picture, c.dots, dot_cells), "");
    EXPECT_GT(dot_cells, 200);  // the axes, the ticks and both curves
    pane.press({"Enter"});
    ASSERT_TRUE(shows_snapshot(pane, run, 4));
    pane.press({"Enter"});
    ASSERT_TRUE(shows_snapshot(pane, run, 5));
    terminal.enter({"-1"});
    terminal.expect_terminal_given_back(0, "", c.shell);
  }
}

// --data --fit in the terminal: the graph's text and dots are those of the
// batch command's --png graph of the same run (the fitted total and its
// legend line in colour 10); the fit's lines follow on the shell's screen.
TEST(TerminalRunTest, FitShowsTheBatchCommandsGraph) {
  REQUIRE_TMUX();
  ProgramRun run;
  const std::string data = run.script("curve.csv", "# name: NGC 3198\n# units: kpc km/s\n1.5 150 10\n3 200 8\n"
                                                   "4.6 230 8\n6.1 240 6\n7.7 250 6\n9.2 248 7\n12.3 245 8\n"
                                                   "15.3 240 10\n18.4 238 12\n")
                                 .string();
  const std::string png = (run.folder() / "fit.png").string();
  ASSERT_EQ(run({"run", "--data", data, "--fit", "--halo", "nfw", "--output", "/dev/null", "--png", png}), 0)
      << run.err;
  const std::string batch_err = run.err;
  ASSERT_NE(batch_err.find("tirvanox: fit:"), std::string::npos) << batch_err;
  ASSERT_EQ(run({"--headless", "--keys", run.script("run.keys", "\n\n\n\n\n-1\n").string(), "--snapshots",
                 run.snapshots().string(), "--data", data, "--fit", "--halo", "nfw"}),
            0)
      << run.err;
  ASSERT_EQ(run.png(3), read_file(png));
  ASSERT_EQ(run.snapshot(3).row(8).find("D = fitted total"), 19u);

  PaneSetup setup;
  setup.args = {"--terminal", "--data", data, "--fit", "--halo", "nfw"};
  TerminalRun terminal(run, setup);
  TmuxPane& pane = terminal.pane();
  ASSERT_TRUE(pane.started());
  for (int shot = 0; shot < 3; ++shot) {
    ASSERT_TRUE(shows_snapshot(pane, run, shot));
    pane.press({"Enter"});
  }
  ASSERT_TRUE(shows_snapshot(pane, run, 3, true));
  const std::vector<std::uint8_t> picture = png_colours(png);
  ASSERT_FALSE(picture.empty());
  int dot_cells = 0;
  EXPECT_EQ(dot_differences(pane.last(), run.snapshot(3), picture, Dots::braille, dot_cells), "");
  int fitted_cells = 0;  // dots in the fit's colour: the fitted total
  for (int r = 1; r <= kTextRows; ++r) {
    for (int c = 1; c <= kTextColumns; ++c) {
      if (pane.last().at(r, c).colour == 10 && is_dot_glyph(pane.last().at(r, c).glyph)) ++fitted_cells;
    }
  }
  EXPECT_GT(fitted_cells, 30);
  pane.press({"Enter"});
  ASSERT_TRUE(shows_snapshot(pane, run, 4));
  pane.press({"Enter"});
  ASSERT_TRUE(shows_snapshot(pane, run, 5));
  terminal.enter({"-1"});
  ASSERT_TRUE(pane.wait_for_text("status=0")) << pane.last().all_text();
  // The shell's screen: its marker, the fit's lines (as the pane wraps
  // them, so compared without blanks), the status.
  const auto without_blanks = [](std::string text) {
    std::erase(text, ' ');
    std::erase(text, '\n');
    return text;
  };
  std::string shell;
  for (int r = 1; r <= 30; ++r) shell += pane.last().text(r);
  EXPECT_EQ(without_blanks(shell), without_blanks(kShellMarker + batch_err + "status=0"))
      << pane.last().all_text();
}

// The editing keys as a terminal sends them reach the line editor as the
// headless key names do.
TEST(TerminalRunTest, EditingKeysActAsInTheHeadlessRun) {
  REQUIRE_TMUX();
  ProgramRun run;
  ASSERT_EQ(run.headless("ab cd{Ctrl+Left}X{Home}1{Ins}2{End}\\b{Left}{Del}\\tz{F1}\n"
                         "777\\e4{Right}2{Left}{Ctrl+End}\n7000\n-1\n"),
            0)
      << run.err;
  ASSERT_EQ(run.snapshot_count(), 5);  // menu, "Redo from start", value prompt, menu, end
  TerminalRun terminal(run, {});
  TmuxPane& pane = terminal.pane();
  ASSERT_TRUE(shows_snapshot(pane, run, 0));
  pane.type("ab cd");
  pane.press({"C-Left"});
  pane.type("X");
  pane.press({"Home"});
  pane.type("1");
  pane.press({"IC"});
  pane.type("2");
  pane.press({"End", "BSpace", "Left", "DC", "Tab"});
  pane.type("z");
  pane.press({"F1", "Enter"});
  ASSERT_TRUE(shows_snapshot(pane, run, 1));
  pane.type("777");
  pane.press({"Escape"});
  pane.type("4");
  pane.press({"Right"});
  pane.type("2");
  pane.press({"Left", "C-End", "Enter"});
  ASSERT_TRUE(shows_snapshot(pane, run, 2));
  terminal.enter({"7000"});
  ASSERT_TRUE(shows_snapshot(pane, run, 3));
  terminal.enter({"-1"});
  terminal.expect_terminal_given_back(0);
}

// Esc typed in the middle of a long sweep ends it at once: "NEXT DISPLAY ? "
// follows the rows done so far, without the summary.
TEST(TerminalRunTest, EscAbortsAHeavyRun) {
  REQUIRE_TMUX();
  ProgramRun run;
  TerminalRun terminal(run, one_thread());
  TmuxPane& pane = terminal.pane();
  start_heavy_sweep(terminal);
  pane.press({"Escape"});
  const std::string next_display = std::string(19, ' ') + "NEXT DISPLAY ?";
  ASSERT_TRUE(pane.wait_until([&](const PaneScreen& screen) { return screen.text(29) == next_display; }))
      << pane.last().all_text();
  const PaneScreen aborted = pane.last();
  EXPECT_FALSE(aborted.contains("total mass galaxy")) << aborted.all_text();
  EXPECT_GE(progress_rows(aborted), 1) << aborted.all_text();
  EXPECT_LT(progress_rows(aborted), 14) << aborted.all_text();
  pane.press({"Enter"});
  ASSERT_TRUE(pane.wait_for_text("GALAXY ROTATION CURVE")) << pane.last().all_text();
  pane.press({"Enter"});
  ASSERT_TRUE(pane.wait_for_text("distance   v km/sec")) << pane.last().all_text();
  pane.press({"Enter"});
  ASSERT_TRUE(pane.wait_for_text("Parameter ?"));
  terminal.enter({"-1"});
  terminal.expect_terminal_given_back(0);
}

// A key typed right behind the Esc, while the sweep still computes, waits in
// the queue and answers "NEXT DISPLAY ? ": the graph follows by itself.
TEST(TerminalRunTest, KeysTypedWhileComputingWaitInTheQueue) {
  REQUIRE_TMUX();
  ProgramRun run;
  TerminalRun terminal(run, one_thread());
  TmuxPane& pane = terminal.pane();
  start_heavy_sweep(terminal);
  pane.press({"Escape", "Enter"});
  ASSERT_TRUE(pane.wait_for_text("GALAXY ROTATION CURVE")) << pane.last().all_text();
}

// Every other way out: the end at a ring without thickness, the error
// report, Ctrl+C at a prompt and while computing, and the signals that end a
// program.
TEST(TerminalRunTest, EveryWayOutGivesTheTerminalBack) {
  REQUIRE_TMUX();
  struct Case {
    const char* name;
    std::string headless_keys;         // the same keys headless, for the screen to compare
    std::vector<std::string> entries;  // typed at the menu, each with ENTER
    bool heavy_sweep;                  // then start the heavy sweep
    std::string press;                 // then this key (tmux name), if any
    int compared_snapshot;             // the headless screen shown then, or -1
    std::string last_key;              // the key that ends it, if any
    int signal;                        // or this signal to the program
    int status;
    const char* shell_note;
  };
  const std::vector<Case> cases = {
      {"END dzdiskcor", "", {"9", "5", ""}, false, "", -1, "", 0, 0, ""},
      {"error report", "5\n0\n\nq", {"5", "0", ""}, false, "", 3, "q", 0, 0, ""},
      {"Ctrl+C at a prompt", "{Ctrl+C}q", {}, false, "C-c", 1, "q", 0, 0, ""},
      {"Ctrl+C while computing", "", {}, true, "C-c", -1, "", 0, 130, ""},
      {"SIGINT while computing", "", {}, true, "", -1, "", SIGINT, 128 + SIGINT, ""},
      {"SIGTERM at the menu", "", {}, false, "", -1, "", SIGTERM, 128 + SIGTERM, "Terminated"},
      {"SIGHUP at the menu", "", {}, false, "", -1, "", SIGHUP, 128 + SIGHUP, "Hangup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run;
    if (!c.headless_keys.empty()) {
      ASSERT_EQ(run.headless(c.headless_keys), 0) << run.err;
    }
    TerminalRun terminal(run, one_thread());
    TmuxPane& pane = terminal.pane();
    ASSERT_TRUE(pane.wait_for_text("Parameter ?"));
    terminal.enter(c.entries);
    if (c.heavy_sweep) start_heavy_sweep(terminal);
    if (!c.press.empty()) pane.press({c.press});
    if (c.compared_snapshot >= 0) {
      ASSERT_TRUE(shows_snapshot(pane, run, c.compared_snapshot));
    }
    if (c.signal != 0) {
      const pid_t program = terminal.program_pid();
      ASSERT_GT(program, 0);
      ASSERT_EQ(::kill(program, c.signal), 0);
    }
    if (!c.last_key.empty()) pane.press({c.last_key});
    terminal.expect_terminal_given_back(c.status, c.shell_note);
  }
}

// A pane smaller than the grid (80 x 24, as most terminals open) asks to be
// enlarged and says how to quit; keys typed meanwhile act on nothing. Once
// large enough the whole screen is drawn, also after shrinking again.
TEST(TerminalRunTest, TooSmallPaneAsksToBeEnlargedAndDropsKeysMeanwhile) {
  REQUIRE_TMUX();
  ProgramRun run;
  ASSERT_EQ(run.headless("12\n\n-1\n"), 0) << run.err;
  ASSERT_EQ(run.snapshot_count(), 4);  // menu, height table, menu, end
  PaneSetup small;
  small.rows = 24;
  TerminalRun terminal(run, small);
  TmuxPane& pane = terminal.pane();
  ASSERT_TRUE(pane.wait_for_text("Please enlarge the terminal to at least 80 x 30 (it is 80 x 24)."))
      << pane.last().all_text();
  EXPECT_EQ(pane.last().text(2), "Ctrl+C quits; other keys wait for the screen.");
  const pid_t program = terminal.program_pid();
  ASSERT_GT(program, 0);
  // ENTER would start the simulation, Esc and Ctrl+U edit the entry. The
  // pane is enlarged only once the program has read the five bytes.
  long read_before = bytes_read_by(program);
  pane.type("12");
  pane.press({"Escape", "C-u", "Enter"});
  ASSERT_TRUE(wait_until_read(program, read_before, 5)) << "the program did not read the keys";
  pane.resize(80, 30);
  ASSERT_TRUE(shows_snapshot(pane, run, 0));
  EXPECT_EQ(pane.format("#{cursor_flag} #{cursor_x},#{cursor_y}"), "1 12,9");
  terminal.enter({"12"});
  ASSERT_TRUE(shows_snapshot(pane, run, 1));
  pane.resize(79, 30);
  ASSERT_TRUE(pane.wait_for_text("Please enlarge the terminal to at least 80 x 30 (it is 79 x 30)."))
      << pane.last().all_text();
  read_before = bytes_read_by(program);
  pane.press({"Enter"});
  ASSERT_TRUE(wait_until_read(program, read_before, 1)) << "the program did not read ENTER";
  pane.resize(80, 30);
  ASSERT_TRUE(shows_snapshot(pane, run, 1));
  pane.press({"Enter"});
  ASSERT_TRUE(shows_snapshot(pane, run, 2));
  terminal.enter({"-1"});
  terminal.expect_terminal_given_back(0);
}

// While the request to enlarge shows, Ctrl+C ends the program at once, at a
// prompt too (where it would otherwise be an unseen "*Break*"), and Esc still
// stops a run.
TEST(TerminalRunTest, TooSmallPaneStillTakesCtrlCAndEsc) {
  REQUIRE_TMUX();
  {
    SCOPED_TRACE("Ctrl+C at the menu");
    ProgramRun run;
    PaneSetup small;
    small.rows = 24;
    TerminalRun terminal(run, small);
    TmuxPane& pane = terminal.pane();
    ASSERT_TRUE(pane.wait_for_text("Please enlarge the terminal")) << pane.last().all_text();
    pane.press({"C-c"});
    terminal.expect_terminal_given_back(130);
  }
  {
    SCOPED_TRACE("Esc while computing");
    ProgramRun run;
    TerminalRun terminal(run, one_thread());
    TmuxPane& pane = terminal.pane();
    start_heavy_sweep(terminal);
    pane.resize(80, 24);
    ASSERT_TRUE(pane.wait_for_text("Please enlarge the terminal")) << pane.last().all_text();
    const pid_t program = terminal.program_pid();
    ASSERT_GT(program, 0);
    const long read_before = bytes_read_by(program);
    pane.press({"Escape"});
    ASSERT_TRUE(wait_until_read(program, read_before, 1)) << "the program did not read Esc";
    pane.resize(80, 30);
    ASSERT_TRUE(pane.wait_until([](const PaneScreen& screen) { return screen.text(29).ends_with("NEXT DISPLAY ?"); }))
        << pane.last().all_text();
    pane.press({"C-c"});  // at "NEXT DISPLAY ? " it interrupts
    terminal.expect_terminal_given_back(130);
  }
}

// A terminal type the grid cannot be drawn with is refused with one line
// that names a type that works, before the terminal is touched.
TEST(TerminalRunTest, UnusableTerminalTypesAreRefusedWithATypeThatWorks) {
  REQUIRE_TMUX();
  const struct {
    const char* term;
    const char* reason;
  } cases[] = {
      {"no-such-terminal", "tirvanox: cannot use the terminal type 'no-such-terminal': it has no description here"},
      {"dumb", "tirvanox: cannot use the terminal type 'dumb': it cannot move the cursor"},
      {"", "tirvanox: cannot use the terminal: TERM is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    ProgramRun run;
    PaneSetup setup;
    setup.term = c.term;
    TerminalRun terminal(run, setup);
    TmuxPane& pane = terminal.pane();
    ASSERT_TRUE(pane.wait_for_text("status=2")) << pane.last().all_text();
    const std::string advice = "; try TERM=xterm-256color tirvanox --terminal";
    std::string message;  // the one line, as the pane wraps it
    for (int r = 2; r <= 3; ++r) {
      for (const PaneCell& cell : pane.last().rows.at(static_cast<std::size_t>(r - 1))) message += cell.glyph;
    }
    message.erase(message.find_last_not_of(' ') + 1);
    EXPECT_EQ(message, std::string(c.reason) + advice) << pane.last().all_text();
    EXPECT_EQ(pane.last().text(4), "status=2") << pane.last().all_text();
    EXPECT_EQ(pane.format("#{alternate_on} #{cursor_flag}"), "0 1");
  }
}

// NO_COLOR: the screen in the terminal's own colour, the bright half bold.
TEST(TerminalRunTest, NoColorShowsTheScreenWithoutColours) {
  REQUIRE_TMUX();
  ProgramRun run;
  PaneSetup setup;
  setup.env = "NO_COLOR=1";
  TerminalRun terminal(run, setup);
  TmuxPane& pane = terminal.pane();
  ASSERT_TRUE(pane.wait_for_text("Parameter ?")) << pane.last().all_text();
  const PaneScreen& screen = pane.last();
  int cells = 0;
  for (int r = 1; r <= 30; ++r) {
    for (int c = 1; c <= 80; ++c) {
      if (screen.at(r, c).glyph == " ") continue;
      ++cells;
      EXPECT_EQ(screen.at(r, c).colour, -1) << "row " << r << " column " << c;
    }
  }
  EXPECT_GT(cells, 200);  // the menu
  terminal.enter({"-1"});
  terminal.expect_terminal_given_back(0);
}

// --palette-greys: in a terminal of 256 colours the console's bright white
// (and its two greys) come from the 256-colour palette, the other colours
// as without it.
TEST(TerminalRunTest, PaletteGreysShowWhiteFromThe256ColourPalette) {
  REQUIRE_TMUX();
  ProgramRun run;
  ASSERT_EQ(run.headless("-1\n"), 0) << run.err;
  PaneSetup setup;
  setup.args = {"--terminal", "--palette-greys"};
  TerminalRun terminal(run, setup);
  TmuxPane& pane = terminal.pane();
  ASSERT_TRUE(pane.wait_for_text("Parameter ?")) << pane.last().all_text();
  const Snapshot menu = run.snapshot(0);
  int white = 0;
  int yellow = 0;
  for (int r = 1; r <= 30; ++r) {
    for (int c = 1; c <= static_cast<int>(menu.colours(r).size()); ++c) {
      const char attr = menu.colours(r)[static_cast<std::size_t>(c - 1)];
      const PaneCell cell = pane.last().at(r, c);
      if (attr == 'f') {
        ++white;
        EXPECT_EQ(cell.foreground, 231) << "row " << r << " column " << c;
      } else if (attr == 'e') {
        ++yellow;
        EXPECT_EQ(cell.colour, 14) << "row " << r << " column " << c;
      }
    }
  }
  EXPECT_GT(white, 100);
  EXPECT_GT(yellow, 20);
  terminal.enter({"-1"});
  terminal.expect_terminal_given_back(0);
}

// The pane's title follows the program: waiting at every wait (the
// calibration prompt inside a run included), the distance while computing;
// at the end the pane has its own title back.
TEST(TerminalRunTest, TitleShowsWaitsAndProgress) {
  REQUIRE_TMUX();
  ProgramRun run;
  TerminalRun terminal(run, one_thread());
  TmuxPane& pane = terminal.pane();
  ASSERT_TRUE(pane.wait_for_text("Parameter ?"));
  const auto title_becomes = [&](const std::string& wanted) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (pane.format("#{pane_title}").starts_with(wanted)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  EXPECT_TRUE(title_becomes("tirvanox - waiting for your entry")) << pane.format("#{pane_title}");
  // The heavy grid of start_heavy_sweep, entered here to see the title between.
  terminal.enter({"1", "30", "2", "100", "3", "3", ""});
  ASSERT_TRUE(pane.wait_for_text("Calibration finished - Start calculation ?")) << pane.last().all_text();
  EXPECT_TRUE(title_becomes("tirvanox - waiting for your entry")) << pane.format("#{pane_title}");
  pane.press({"Enter"});
  EXPECT_TRUE(title_becomes("tirvanox - distance ")) << pane.format("#{pane_title}");
  pane.press({"Escape"});
  ASSERT_TRUE(pane.wait_until([](const PaneScreen& screen) { return screen.text(29).ends_with("NEXT DISPLAY ?"); }))
      << pane.last().all_text();
  EXPECT_TRUE(title_becomes("tirvanox - waiting for a key (next display)")) << pane.format("#{pane_title}");
  pane.press({"C-c"});
  terminal.expect_terminal_given_back(130);
  EXPECT_FALSE(pane.format("#{pane_title}").starts_with("tirvanox")) << pane.format("#{pane_title}");
}

// --convergence in the terminal: while the report computes, the legend's row
// (row 9, the overlay's colour) and the pane's title say how far it is; Esc
// ends it with the grids reached, drawn as the headless run of that many grids
// draws them; Ctrl+C while it computes again ends the program with 130 and
// gives the terminal back.
TEST(TerminalRunTest, ConvergenceProgressEscStopsCtrlCEnds) {
  REQUIRE_TMUX();
  ProgramRun run;
  PaneSetup setup = one_thread();
  // Five grids on one thread take far longer than the test waits.
  setup.args.insert(setup.args.end(), {"--convergence", "5", "--cell-budget", "1e10"});
  TerminalRun terminal(run, setup);
  TmuxPane& pane = terminal.pane();
  ASSERT_TRUE(pane.wait_for_text("Parameter ?"));
  const auto computing = [](const PaneScreen& screen) { return screen.text(9).find("E: computing grid ") != std::string::npos; };
  const auto to_the_report = [&] {
    pane.press({"Enter"});
    ASSERT_TRUE(pane.wait_for_text("Calibration finished - Start calculation ?")) << pane.last().all_text();
    pane.press({"Enter"});
    ASSERT_TRUE(pane.wait_for_text("NEXT DISPLAY ?")) << pane.last().all_text();
    pane.press({"Enter"});
    ASSERT_TRUE(pane.wait_until(computing)) << pane.last().all_text();
  };
  to_the_report();
  ASSERT_FALSE(HasFatalFailure());
  const std::string legend = pane.last().text(9);
  EXPECT_TRUE(legend.ends_with("; Esc stops")) << legend;
  EXPECT_EQ(pane.last().at(9, 20).glyph, "E");
  EXPECT_EQ(pane.last().at(9, 20).colour, 13);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  std::string title;
  while (!(title = pane.format("#{pane_title}")).starts_with("tirvanox - computing the grid report: grid ") &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(title.starts_with("tirvanox - computing the grid report: grid ")) << title;
  EXPECT_NE(title.find(" of 5, "), std::string::npos) << title;

  // Esc: the graph with the grids reached, as headless draws that many.
  pane.press({"Escape"});
  ASSERT_TRUE(pane.wait_until([](const PaneScreen& screen) {
    return screen.contains("NEXT DISPLAY ?") && screen.text(9).find("E: computing") == std::string::npos;
  })) << pane.last().all_text();
  const std::string reached = pane.last().text(9);
  int grids = 1;
  if (const std::size_t at = reached.find("extrapolated over "); at != std::string::npos) {
    grids = std::stoi(reached.substr(at + 18));
  } else {
    EXPECT_NE(reached.find("E: no extrapolation (fewer than two grids)"), std::string::npos) << reached;
  }
  ASSERT_LT(grids, 5) << reached;
  // (The scratch folder is the terminal's: its snapshot folder is unused.)
  ASSERT_EQ(run({"--headless", "--keys", run.script("run.keys", "\n\n\n\n\n-1\n").string(), "--snapshots",
                 run.snapshots().string(), "--convergence", std::to_string(grids)}),
            0)
      << run.err;
  ASSERT_TRUE(shows_snapshot(pane, run, 3, true));
  int dot_cells = 0;
  EXPECT_EQ(dot_differences(pane.last(), run.snapshot(3), png_colours(run.snapshots() / "003.png"), Dots::braille,
                            dot_cells),
            "");
  EXPECT_TRUE(title_of(pane).starts_with("tirvanox - waiting for a key")) << title_of(pane);

  // Through the table and the menu straight to the graph again (the results
  // are still valid), where the stopped report is made anew, and Ctrl+C in it.
  pane.press({"Enter"});
  ASSERT_TRUE(pane.wait_for_text("distance   v km/sec")) << pane.last().all_text();
  pane.press({"Enter"});
  ASSERT_TRUE(pane.wait_for_text("Parameter ?"));
  pane.press({"Enter"});
  ASSERT_TRUE(pane.wait_until(computing)) << pane.last().all_text();
  pane.press({"C-c"});
  terminal.expect_terminal_given_back(130);
}

// Ctrl+Z gives the terminal to the shell and stops the program as a job; fg
// brings it back with its screen drawn whole, and it goes on as before.
TEST(TerminalRunTest, CtrlZSuspendsAndFgRedraws) {
  REQUIRE_TMUX();
  ProgramRun run;
  ASSERT_EQ(run.headless("12\n\n-1\n"), 0) << run.err;
  PaneSetup setup;
  setup.job_control = true;
  TerminalRun terminal(run, setup);
  TmuxPane& pane = terminal.pane();
  ASSERT_TRUE(shows_snapshot(pane, run, 0));
  pane.press({"C-z"});
  ASSERT_TRUE(pane.wait_for_text("stopped")) << pane.last().all_text();
  EXPECT_EQ(pane.format("#{alternate_on} #{cursor_flag}"), "0 1");
  EXPECT_EQ(read_file(terminal.folder() / "stopped.stty"), read_file(terminal.folder() / "before.stty"));
  pane.press({"Enter"});  // to the shell: fg
  ASSERT_TRUE(shows_snapshot(pane, run, 0));
  terminal.enter({"12"});
  ASSERT_TRUE(shows_snapshot(pane, run, 1));
  pane.press({"Enter"});
  ASSERT_TRUE(shows_snapshot(pane, run, 2));
  terminal.enter({"-1"});
  ASSERT_TRUE(pane.wait_for_text("status=0")) << pane.last().all_text();
  EXPECT_EQ(pane.format("#{alternate_on} #{cursor_flag}"), "0 1");
  EXPECT_EQ(read_file(terminal.folder() / "after.stty"), read_file(terminal.folder() / "before.stty"));
}

TEST(TerminalRunTest, TerminalOptionWithoutATerminalIsRefused) {
  ProgramRun run;
  EXPECT_EQ(run({"--terminal"}), 2);
  EXPECT_NE(run.err.find("--terminal needs standard input and output on a terminal"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace tirvanox::e2e
