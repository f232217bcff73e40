// "tirvanox run ..." started as a process of its own group for tests that send
// it real signals: held, let go, signalled alone or with its group, its CPU
// time read, waited for.
//
// The end signals are at their defaults but one it inherits ignored (as under
// nohup); standard error goes into a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tirvanox::test_support {

// `program` run ARGS; -1 if it could not be started.
inline pid_t start_run(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& error_file, int ignored) {
  std::vector<std::string> words = {program, "run"};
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
  // Whatever the test runner ignores is set back to the default, but `ignored`,
  // which the child inherits ignored.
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

// The process: killed if the test leaves it running.
class SignalledRun {
 public:
  explicit SignalledRun(pid_t pid) : pid_(pid) {}
  ~SignalledRun() {
    if (ended_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    wait();
  }
  SignalledRun(const SignalledRun&) = delete;
  SignalledRun& operator=(const SignalledRun&) = delete;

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

  // The CPU time it has used, all threads (user and system), in seconds; -1
  // once it has ended.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t after_name = text.rfind(')');
    if (after_name == std::string::npos) return -1;
    std::istringstream fields(text.substr(after_name + 2));
    // From the state (field 3) to utime and stime (fields 14 and 15).
    std::string state;
    fields >> state;
    if (state == "Z" || state == "X") return -1;
    long skipped = 0;
    for (int field = 4; field <= 13; ++field) fields >> skipped;
    long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // Waits until it has used `seconds` of CPU time; false if it ended first or
  // a minute went by.
  bool wait_for_cpu(double seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const double used = cpu_seconds();
      if (used < 0) return false;
      if (used >= seconds) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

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

}  // namespace tirvanox::test_support
