// "tirvanox run --convergence": the file, its refusals, and a signal that
// stops the refinement with the levels reached.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_tirvanox.h"

namespace tirvanox::e2e {
namespace {

const std::vector<std::string> kCoarse{"--set", "radial_divisions=2", "--set", "vertical_divisions=1",
                                       "--set", "angle_step_deg=30"};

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

TEST(RunConvergence, RefusedWithSweepsAndOutputFolders) {
  ProgramRun run;
  EXPECT_EQ(run({"run", "--convergence", "--sweep", "disk_type=1:2:2", "--output-dir", run.folder().string()}), 2);
  EXPECT_NE(run.err.find("--convergence needs a single run"), std::string::npos) << run.err;
  EXPECT_EQ(run({"run", "--convergence", "0"}), 2);
  EXPECT_NE(run.err.find("--convergence needs a whole number from 1 to 8"), std::string::npos) << run.err;
}

// SIGTERM while the finest levels compute: the file is written whole with the
// levels reached, and the status says which signal.
TEST(RunConvergence, SignalEndsCleanlyWithTheLevelsReached) {
  ProgramRun run;
  const std::string file = (run.folder() / "curve.csv").string();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(TIRVANOX_BIN, TIRVANOX_BIN, "run", "--convergence", "8", "--cell-budget", "1e15", "--threads", "2",
            "--quiet", "--output", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  const std::string text = read_file(file);
  EXPECT_NE(text.find("# convergence: refinement stopped: stopped by signal 15"), std::string::npos) << text.substr(0, 2000);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n') > 70, true);
}

}  // namespace
}  // namespace tirvanox::e2e
