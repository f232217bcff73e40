// A sweep stopped by a real end signal sent to the real program, to it alone
// or to its process group, with one job or several: it ends by that signal,
// leaves only whole files (no temporary, no half run) and an index with the
// rest pending, and --resume then completes the folder byte for byte as an
// unbroken sweep makes it. A signal the sweep was started ignoring is ignored.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "batch/batch_run.h"

extern char** environ;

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

// "tirvanox run ARGS" started as a process of its own group, the end signals
// at their defaults (whatever the test runner ignores) but `ignored`, which
// it inherits ignored; standard error into a file.
pid_t start_sweep(const std::vector<std::string>& args, const fs::path& error_file, int ignored) {
  std::vector<std::string> words = {TIRVANOX_BIN, "run"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (const int end_signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (end_signal != ignored) sigaddset(&defaults, end_signal);
  }
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  struct sigaction before {};
  if (ignored != 0) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(ignored, &ignore, &before);
  }
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, argv[0], &files, &attributes, argv.data(), environ);
  if (ignored != 0) sigaction(ignored, &before, nullptr);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  return failed == 0 ? pid : -1;
}

// The sweep's process: held and let go, signalled, waited for.
class Sweep {
 public:
  explicit Sweep(pid_t pid) : pid_(pid) {}
  ~Sweep() {
    if (ended_) return;
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    wait();
  }
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;

  // Holds it (SIGSTOP) until it is held; false if it ended instead.
  bool hold() {
    if (ended_) return false;
    ::kill(pid_, SIGSTOP);
    int status = 0;
    while (::waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (WIFSTOPPED(status)) return true;
    ended_ = true;
    status_ = status;
    return false;
  }
  void let_go() { ::kill(pid_, SIGCONT); }
  void signal(int signal_number, bool to_group) { ::kill(to_group ? -pid_ : pid_, signal_number); }
  // The wait status at its end.
  int wait() {
    while (!ended_) {
      int status = 0;
      if (::waitpid(pid_, &status, 0) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        ended_ = true;
        status_ = status;
      }
    }
    return status_;
  }

 private:
  pid_t pid_;
  bool ended_ = false;
  int status_ = -1;
};

// Sends the signal once a few runs are written, at a moment a file is being
// written where it can catch one: the sweep is held and looked at until a
// temporary is seen, then signalled and let go. Returns whether the signal
// found a temporary in the folder.
bool signal_in_the_middle(Sweep& sweep, const fs::path& folder, int signal_number, bool to_group) {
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
    Sweep sweep(pid);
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
  Sweep sweep(pid);
  signal_in_the_middle(sweep, run.path("out"), SIGHUP, false);
  const int status = sweep.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(run.path("stderr"));
  EXPECT_EQ(run_files(run.path("out")), 60u);
}

}  // namespace
}  // namespace tirvanox::batch_test
