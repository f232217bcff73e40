// A sweep stopped by a real end signal sent to the real program, to it alone
// or to its process group, with one job or several: it ends by that signal,
// leaves only whole files (no temporary, no half run) and an index with the
// rest pending, and --resume then completes the folder byte for byte as an
// unbroken sweep makes it. A signal the sweep was started ignoring is ignored.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "batch/batch_run.h"
#include "support/signalled_run.h"

namespace tirvanox::batch_test {
namespace {

using namespace std::chrono_literals;

// Long enough on one thread per run that the signal comes in the middle; the
// JSON files are the larger, for a longer write.
const std::vector<std::string> kSweep = {"--sweep", "sun_speed_kms=200:300:60", "--format", "json", "--quiet"};

bool is_temporary(const std::string& name) { return name.find(".part-") != std::string::npos; }

bool holds_temporary(const fs::path& folder) {
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    if (is_temporary(entry.path().filename().string())) return true;
  }
  return false;
}

std::size_t run_files(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().filename().string().starts_with("run-")) ++count;
  }
  return count;
}

using test_support::SignalledRun;

pid_t start_sweep(const std::vector<std::string>& args, const fs::path& error_file, int ignored) {
  return test_support::start_run(TIRVANOX_BIN, args, error_file, ignored);
}

// Sends the signal once a few runs are written, at a moment a file is being
// written where it can catch one: the sweep is held and looked at until a
// temporary is seen, then signalled and let go. Returns whether the signal
// found a temporary in the folder.
bool signal_in_the_middle(SignalledRun& sweep, const fs::path& folder, int signal_number, bool to_group) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (run_files(folder) < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  bool caught = false;
  for (int look = 0; look < 3000 && !caught && run_files(folder) < 40; ++look) {
    if (!sweep.hold()) return false;
    caught = holds_temporary(folder);
    if (!caught) {
      sweep.let_go();
      std::this_thread::sleep_for(std::chrono::microseconds(100 + look % 7 * 50));
    }
  }
  sweep.signal(signal_number, to_group);
  sweep.let_go();
  return caught;
}

TEST(SweepSignal, AStoppedSweepLeavesOnlyWholeFilesAndResumes) {
  BatchRun run;
  std::vector<std::string> whole_args = kSweep;
  whole_args.insert(whole_args.end(), {"--output-dir", "whole"});
  ASSERT_EQ(run(whole_args), 0) << run.err;
  const auto whole = folder_contents(run.path("whole"));

  struct Case {
    const char* signal_name;
    int signal_number;
    bool to_group;
    const char* jobs;
  };
  const std::vector<Case> cases = {
      {"SIGINT", SIGINT, false, "1"},
      {"SIGTERM", SIGTERM, true, "3"},
      {"SIGHUP", SIGHUP, false, "4"},
      {"SIGINT", SIGINT, true, "2"},  // Ctrl+C at a terminal
  };
  int temporaries_caught = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.signal_name) + (c.to_group ? " to the process group, " : " to the process, ") +
                 c.jobs + " jobs");
    const fs::path folder = run.path(std::string("stopped-") + c.jobs);
    std::vector<std::string> args = kSweep;
    args.insert(args.end(), {"--output-dir", folder.string(), "--jobs", c.jobs, "--threads", "1"});
    const pid_t pid = start_sweep(args, run.path("stderr"), 0);
    ASSERT_GT(pid, 0);
    SignalledRun sweep(pid);
    temporaries_caught += signal_in_the_middle(sweep, folder, c.signal_number, c.to_group);
    const int status = sweep.wait();
    const std::string err = read_file(run.path("stderr"));
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << ": " << err;
    EXPECT_EQ(WTERMSIG(status), c.signal_number);
    EXPECT_NE(err.find(std::string("tirvanox: stopped by ") + c.signal_name + ": "), std::string::npos) << err;

    // Only whole files: each is the unbroken sweep's, and the index names
    // the runs not done as pending.
    const auto stopped = folder_contents(folder);
    std::size_t done = 0;
    for (const auto& [name, bytes] : stopped) {
      EXPECT_FALSE(is_temporary(name)) << name;
      if (name == "runs.csv") continue;
      ASSERT_TRUE(whole.count(name)) << name;
      EXPECT_EQ(bytes, whole.at(name)) << name;
      if (name.starts_with("run-")) {
        ++done;
        EXPECT_TRUE(stopped.count(".tirvanox-index/" + std::to_string(std::stoi(name.substr(4)))))
            << name << " without its index part";
      }
    }
    EXPECT_GT(done, 0u);
    EXPECT_LT(done, 60u) << "the sweep ended before the signal";
    EXPECT_NE(err.find(": " + std::to_string(done) + " of 60 runs done (--resume computes the rest)"),
              std::string::npos)
        << err;
    ASSERT_TRUE(stopped.count("runs.csv"));
    EXPECT_NE(stopped.at("runs.csv").find(",pending,"), std::string::npos);

    args.push_back("--resume");
    ASSERT_EQ(run(args), 0) << run.err;
    EXPECT_EQ(folder_contents(folder), whole);
  }
  // How often the signal came while a file was being written, for the log.
  RecordProperty("temporaries_caught", temporaries_caught);
  std::printf("the signal found a temporary in %d of %zu stopped sweeps\n", temporaries_caught, cases.size());
}

TEST(SweepSignal, ASignalIgnoredAtTheStartStaysIgnored) {
  BatchRun run;
  // As under nohup: SIGHUP changes nothing; the sweep completes.
  std::vector<std::string> args = kSweep;
  args.insert(args.end(), {"--output-dir", run.path("out").string(), "--jobs", "2", "--threads", "1"});
  const pid_t pid = start_sweep(args, run.path("stderr"), SIGHUP);
  ASSERT_GT(pid, 0);
  SignalledRun sweep(pid);
  signal_in_the_middle(sweep, run.path("out"), SIGHUP, false);
  const int status = sweep.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(run.path("stderr"));
  EXPECT_EQ(run_files(run.path("out")), 60u);
}

}  // namespace
}  // namespace tirvanox::batch_test
