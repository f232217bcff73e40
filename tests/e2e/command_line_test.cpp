// The command line: options, key-script and folder checks, exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/run_tirvanox.h"

namespace tirvanox::e2e {
namespace {

// Each test drives the program through a ProgramRun: calling it with arguments, and optionally
// text for standard input, gives the exit status, and its out, err and snapshots are then checked.
// The tests cover command lines refused with status 2, the two information options, a bare double
// dash, and headless runs that end with 0 or 3. The helper here counts newline characters, so a
// last line without one adds nothing, and a count of 1 means exactly one newline.
std::size_t line_count(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Every refused command line: one line on standard error, status 2, and
// nothing written into the snapshot folder.
TEST(CommandLine, RefusedBeforeTheProgramStarts) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // KEYS, BAD_KEYS and SNAPS stand for files of the run
    const char* message;            // part of the error line
  };
  // Some rows hold two mistakes to pin which one is reported: {"--frobnicate", "--keys"} has an
  // unknown option and a missing value, and the leftmost, the unknown option, must win.
  const std::vector<Case> cases = {
      {"no options", {}, "--headless --keys FILE"},
      {"unknown option", {"--frobnicate"}, "unknown option '--frobnicate'"},
      {"stray argument", {"--headless", "--keys", "KEYS", "extra"}, "unknown option 'extra'"},
      {"keys without headless", {"--keys", "KEYS"}, "need --headless"},
      {"headless without keys", {"--headless"}, "--headless needs --keys"},
      {"keys without a value", {"--headless", "--keys"}, "--keys needs a value"},
      {"missing key file", {"--headless", "--keys", "/nonexistent/run.keys"}, "cannot read key script"},
      {"key file is a folder", {"--headless", "--keys", "SNAPS"}, "is a folder"},
      {"key script error", {"--headless", "--keys", "BAD_KEYS", "--snapshots", "SNAPS"}, "byte 3"},
      {"missing snapshot folder", {"--headless", "--keys", "KEYS", "--snapshots", "SNAPS/not-there"},
       "does not exist"},
      {"unwritable snapshot folder", {"--headless", "--keys", "KEYS", "--snapshots", "/proc"}, "not writable"},
      {"flag with a value", {"--headless=yes", "--keys", "KEYS"}, "--headless takes no value"},
      {"palette greys headless", {"--headless", "--keys", "KEYS", "--palette-greys"},
       "--palette-greys needs the terminal"},
      {"palette greys with a value", {"--terminal", "--palette-greys=yes"}, "--palette-greys takes no value"},
      {"empty value", {"--headless", "--keys="}, "--keys needs a file name"},
      {"option given twice", {"--headless", "--keys", "KEYS", "--keys", "KEYS"}, "--keys given twice"},
      {"argument after --", {"--headless", "--keys", "KEYS", "--", "extra"}, "unknown option 'extra'"},
      {"unknown before a missing value", {"--frobnicate", "--keys"}, "unknown option '--frobnicate'"},
      {"convergence levels out of range", {"--headless", "--keys", "KEYS", "--convergence", "9"},
       "--convergence needs a whole number from 1 to 8"},
      {"convergence levels not a number", {"--headless", "--keys", "KEYS", "--convergence=x"},
       "--convergence needs a whole number"},
      {"convergence given twice", {"--headless", "--keys", "KEYS", "--convergence", "--convergence"},
       "--convergence given twice"},
      {"cell budget without convergence", {"--headless", "--keys", "KEYS", "--cell-budget", "1e9"},
       "--cell-budget needs --convergence"},
      {"cell budget not a number", {"--headless", "--keys", "KEYS", "--convergence", "--cell-budget", "lots"},
       "--cell-budget needs a number of cells"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop so that output and snapshot folder belong to one case; a shared run
    // could let one case's files fail the count of another.
    ProgramRun run;
    // A script that is valid by itself, since -1 ends the program, so a refusal has to come from
    // the arguments.
    const std::string keys = run.script("ok.keys", "-1\n").string();
    // The brace follows '1', '2' and the newline, so its offset counted from zero is 3, the "byte
    // 3" that the key script error row expects.
    const std::string bad_keys = run.script("bad.keys", "12\n{Bogus}").string();
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
      if (arg == "KEYS") {
        args.push_back(keys);
      } else if (arg == "BAD_KEYS") {
        args.push_back(bad_keys);
      } else if (arg.starts_with("SNAPS")) {
        // Matching the prefix lets a row name a path below the folder: "SNAPS/not-there" loses its
        // first five characters and becomes the folder plus "/not-there", while plain "SNAPS" adds
        // an empty suffix.
        args.push_back(run.snapshots().string() + arg.substr(5));
      } else {
        args.push_back(arg);
      }
    }
    EXPECT_EQ(run(args), 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.starts_with("tirvanox: ")) << run.err;
    EXPECT_EQ(line_count(run.err), 1u) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.files_in_snapshots(), 0u);
    // The refusal must not create the missing folder as a side effect.
    EXPECT_FALSE(fs::exists(run.snapshots() / "not-there"));
  }
}

TEST(CommandLine, HelpAndVersion) {
  ProgramRun run;
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_NE(run.out.find("--headless --keys FILE [--snapshots DIR]"), std::string::npos);
  // The options, then the keys, the key scripts, the snapshots and the statuses.
  for (const char* section : {"Keys, in the window and the terminal:", "Key scripts (--keys FILE)",
                              "Snapshots (--snapshots DIR)", "Exit statuses:"}) {
    EXPECT_NE(run.out.find(section), std::string::npos) << section;
  }
  EXPECT_EQ(run.err, "");
  // The same run object is used again; out holds only the latest call's text, which the
  // single-line check below relies on after the long help.
  EXPECT_EQ(run({"--version"}), 0);
  EXPECT_TRUE(run.out.starts_with("tirvanox ")) << run.out;
  // The commit (or "unknown" outside a git checkout) and the build type.
  EXPECT_NE(run.out.find(" (commit "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" build)"), std::string::npos) << run.out;
  EXPECT_EQ(line_count(run.out), 1u);
}

TEST(CommandLine, DoubleDashEndsTheOptions) {
  ProgramRun run;
  // The lone "-" is the value of --keys and selects standard input, fed by the second argument.
  // Nothing follows "--", so it is accepted here, unlike the refused row with "extra" after it.
  EXPECT_EQ(run({"--headless", "--keys", "-", "--"}, "-1\n"), 0) << run.err;
  EXPECT_EQ(run.err, "");
}

TEST(CommandLine, ExitStatusOfAHeadlessRun) {
  {
    SCOPED_TRACE("the key script runs out at the menu");
    ProgramRun run;
    // An empty script never reaches the -1 that ends the program, hence status 3 rather than 0 or
    // the 2 of a refused command line.
    EXPECT_EQ(run.headless(""), 3);
    EXPECT_NE(run.err.find("key script ran out"), std::string::npos) << run.err;
    // The menu's own snapshot; the last one at the same wait shows the same screen.
    ASSERT_GE(run.snapshot_count(), 1);
    // The count was asserted to be at least 1, so this index cannot become -1; with a single
    // snapshot it is 0 and the comparison below is with itself.
    const Snapshot last = run.snapshot(run.snapshot_count() - 1);
    EXPECT_EQ(last.row(10), "Parameter ?");
    EXPECT_EQ(last.text, run.snapshot(0).text);
  }
  {
    SCOPED_TRACE("key script from standard input, no snapshots");
    ProgramRun run;
    EXPECT_EQ(run({"--headless", "--keys", "-"}, "12\n\n-1\n"), 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.files_in_snapshots(), 0u);
  }
  {
    SCOPED_TRACE("the height test example, snapshots with --option=value");
    ProgramRun run;
    // Both values are joined with "=", where the other runs in these tests pass them as separate
    // arguments, so this covers the second spelling through to a finished run.
    EXPECT_EQ(run({"--headless", "--keys=" + std::string(TIRVANOX_EXAMPLES) + "/height_test.keys",
                   "--snapshots=" + run.snapshots().string()}),
              0)
        << run.err;
    ASSERT_EQ(run.snapshot_count(), 4);  // menu, the pause, menu, end
    const Snapshot pause = run.snapshot(1);
    EXPECT_EQ(pause.row(11), "        1       2       3       4       5");
    EXPECT_TRUE(pause.row(14).starts_with(" 10000  964     998     943     996     0"));
    EXPECT_EQ(pause.row(27), "?");
  }
}

}  // namespace
}  // namespace tirvanox::e2e
