// "tirvanox run --convergence": the file, its refusals, a budget stop, real
// signals that stop the refinement with the levels reached, the progress line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/run_tirvanox.h"
#include "support/shell_command.h"
#include "support/signalled_run.h"

namespace tirvanox::e2e {
namespace {

const std::vector<std::string> kCoarse{"--set", "radial_divisions=2", "--set", "vertical_divisions=1",
                                       "--set", "angle_step_deg=30"};

std::string signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "?";
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(RunConvergence, FileHoldsTheRunAndTheReport) {
  ProgramRun run;
  const std::string file = (run.folder() / "curve.csv").string();
  ASSERT_EQ(run(with(with({"run"}, kCoarse), {"--convergence", "2", "--output", file, "--png",
                                              (run.folder() / "graph.png").string()})),
            0)
      << run.err;
  const std::vector<std::string> lines = lines_of(read_file(file));
  int summary = 0, rows = 0;
  std::string header;
  for (const std::string& line : lines) {
    if (line.starts_with("# convergence: grid error at most ")) ++summary;
    if (line.starts_with("#")) continue;
    if (header.empty()) {
      header = line;
    } else {
      ++rows;
    }
  }
  EXPECT_EQ(summary, 1);
  EXPECT_EQ(rows, 70);
  EXPECT_NE(header.find(",model_extrapolated_kms,model_error_chosen_kms,model_error_extrapolated_kms"),
            std::string::npos);
  EXPECT_NE(header.find("disk_error_extrapolated_kms"), std::string::npos);
  EXPECT_TRUE(fs::file_size(run.folder() / "graph.png") > 0);
}

// Levels the budget has no room for are said in the head and, but with
// --quiet, on standard error, with the cells of all runs that the budget
// counts: level 2 alone (4.18e6 cells) fits in 4.5e6, with the runs before it
// it does not.
TEST(RunConvergence, ABudgetStopIsSaidWithTheCellsItCounts) {
  ProgramRun run;
  const std::string file = (run.folder() / "curve.csv").string();
  const std::vector<std::string> args =
      with(with({"run"}, kCoarse), {"--convergence", "3", "--cell-budget", "4.5e6", "--output", file});
  ASSERT_EQ(run(args), 0) << run.err;
  const std::string stopped =
      "refinement stopped: level 2 (8 radial divisions, 4 vertical, 7.5 degrees) would integrate about 4.18e+06 "
      "cells, 5.16e+06 with the runs before it, over the budget of 4.5e+06";
  EXPECT_EQ(run.err, "tirvanox: grid report: 2 of 3 levels; " + stopped + " (--cell-budget N allows more)\n");
  EXPECT_NE(read_file(file).find("# convergence: " + stopped + "\n"), std::string::npos);
  ASSERT_EQ(run(with(args, {"--quiet"})), 0) << run.err;
  EXPECT_EQ(run.err, "");
}

// Each refusal names what to change, in the order a user meets them: a
// sweep is told it takes a single run before it is sent to --output-dir.
TEST(RunConvergence, RefusalsSayWhatToChange) {
  ProgramRun run;
  const std::string folder = (run.folder() / "out").string();
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const std::vector<Case> cases = {
      {{"--convergence", "--sweep", "disk_type=1:2:2"}, "--convergence needs a single run, not --sweep or --runs"},
      {{"--convergence", "--sweep", "disk_type=1:2:2", "--output-dir", folder},
       "--convergence needs a single run, not --sweep or --runs"},
      {{"--convergence", "--output-dir", folder}, "--convergence needs a single run without --output-dir"},
      {{"--convergence", "0"}, "--convergence needs a whole number from 1 to 8"},
      {{"--convergence", "2.5"}, "--convergence needs a whole number from 1 to 8"},
      {{"--convergence", "--cell-budget", "0"}, "--cell-budget needs a number of cells from 1 to 1e15"},
      {{"--convergence", "--cell-budget", "lots"}, "--cell-budget needs a number of cells from 1 to 1e15"},
      {{"--cell-budget", "1e9"}, "--cell-budget needs --convergence"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(run(args), 2);
    EXPECT_EQ(run.err, "tirvanox: " + std::string(c.said) + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(folder));
  }
}

// Real end signals to the real process, alone or with its group, while the
// refinement computes: the process ends by the signal, the file is whole (no
// temporary beside it) and says how many levels it reached, as standard error
// does. A signal it was started ignoring (nohup) changes nothing; a signal
// before the chosen grid's level is done leaves no file at all.
TEST(RunConvergence, RealSignalsEndItByTheSignalWithWholeFiles) {
  // Eight levels with room for all: level 3 alone takes several seconds of
  // CPU, so a signal sent once levels 0 to 2 (about 1 s of CPU) are done comes
  // in its middle on any machine.
  const std::vector<std::string> endless{"--convergence", "8", "--cell-budget", "1e15"};
  // A chosen grid whose own level takes a few seconds of CPU.
  const std::vector<std::string> heavy{"--set", "radial_divisions=100", "--set", "vertical_divisions=12",
                                       "--set", "angle_step_deg=3", "--convergence", "3"};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int ignored;           // inherited ignored
    int ignored_sent;      // sent first, at half the CPU time
    int signal_number;     // then this one
    bool to_group;
    const char* threads;
    double cpu_seconds;    // when it is sent
    bool file_expected;
  };
  const std::vector<Case> cases = {
      {"SIGTERM to the process", endless, 0, 0, SIGTERM, false, "2", 1.5, true},
      {"SIGINT to the group (Ctrl+C)", endless, 0, 0, SIGINT, true, "1", 1.5, true},
      {"SIGHUP to the process", endless, 0, 0, SIGHUP, false, "3", 1.5, true},
      {"SIGHUP ignored (nohup), then SIGTERM", endless, SIGHUP, SIGHUP, SIGTERM, false, "2", 1.5, true},
      {"SIGTERM during the chosen grid's level", heavy, 0, 0, SIGTERM, false, "2", 0.3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramRun run;
    const fs::path file = run.folder() / "curve.csv";
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--threads", c.threads, "--output", file.string()});
    test_support::SignalledRun child(test_support::start_run(TIRVANOX_BIN, args, run.folder() / "stderr", c.ignored));
    if (c.ignored_sent != 0) {
      ASSERT_TRUE(child.wait_for_cpu(c.cpu_seconds / 2));
      child.signal(c.ignored_sent, c.to_group);
    }
    ASSERT_TRUE(child.wait_for_cpu(c.cpu_seconds)) << "it ended before the signal";
    child.signal(c.signal_number, c.to_group);
    const int status = child.wait();
    const std::string err = read_file(run.folder() / "stderr");
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << ": " << err;
    EXPECT_EQ(WTERMSIG(status), c.signal_number);

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(run.folder())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    const std::string name = signal_name(c.signal_number);
    if (!c.file_expected) {
      EXPECT_EQ(names, (std::vector<std::string>{"snapshots", "stderr"}));
      EXPECT_NE(err.find("tirvanox: stopped by " + name + ": grid report 0 of 3 levels done; nothing written"),
                std::string::npos)
          << err;
      continue;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"curve.csv", "snapshots", "stderr"}));
    const std::string text = read_file(file);
    EXPECT_NE(text.find("# convergence: refinement stopped: stopped by " + name + "\n"), std::string::npos)
        << text.substr(0, 3000);
    // Whole: the head, the column line and all 70 rows, each with the report's fields.
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_GE(lines.size(), 71u);
    EXPECT_TRUE(lines.back().starts_with("70000,")) << lines.back();
    // The levels it reached, in the file and on standard error alike.
    const std::string levels_line = "# convergence: levels: ";
    const std::size_t at = text.find(levels_line);
    ASSERT_NE(at, std::string::npos);
    const int levels = std::stoi(text.substr(at + levels_line.size()));
    EXPECT_GE(levels, 1);
    EXPECT_LT(levels, 8);
    EXPECT_NE(err.find("tirvanox: stopped by " + name + ": grid report " + std::to_string(levels) + " of 8 levels done"),
              std::string::npos)
        << err;
  }
}

// On a terminal standard error shows how far the report is, in the
// progress line's place, and clears it at the end; with --quiet, or when
// standard error is a file, nothing is written there.
TEST(RunConvergence, ProgressLineOnlyOnATerminal) {
  ProgramRun run;
  const std::string file = (run.folder() / "curve.csv").string();
  const auto on_terminal = [&](const std::vector<std::string>& options) {
    std::vector<std::string> words{TIRVANOX_BIN, "run", "--convergence", "3", "--threads", "1", "--output", file};
    words.insert(words.end(), options.begin(), options.end());
    return test_support::output_on_a_terminal(words);
  };
  const std::string shown = on_terminal({});
  EXPECT_NE(shown.find("\rtirvanox: grid report: grid 1 of 3, "), std::string::npos) << shown;
  EXPECT_NE(shown.find("\rtirvanox: grid report: grid 3 of 3, "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" % of "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" left\x1b[K"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << "the line is cleared at the end: " << shown;
  EXPECT_EQ(on_terminal({"--quiet"}), "");
  // Not a terminal: nothing (standard error is a file here).
  ASSERT_EQ(run({"run", "--convergence", "2", "--output", file}), 0);
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace tirvanox::e2e
