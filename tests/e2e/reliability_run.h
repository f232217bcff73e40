// Runs the built program as a child process that the test controls: standard
// streams chosen or closed, signals sent while it runs, a time limit that
// kills it, and its peak resident memory and wall time read back at its end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/run_tirvanox.h"

namespace tirvanox::e2e {

using namespace std::chrono_literals;

// What a standard stream of the child is: a file of the scratch folder, closed,
// /dev/null, /dev/full, or a pipe whose reading end is closed.
enum class Stream { file, closed, null, full, broken_pipe };

struct ChildSetup {
  std::vector<std::string> args;
  fs::path folder;               // stdin, stdout and stderr files live here
  Stream input = Stream::file;   // folder/stdin (written before the start)
  Stream output = Stream::file;  // folder/stdout
  Stream error = Stream::file;   // folder/stderr
  std::vector<std::string> command_prefix;  // e.g. setpriv ... before the program
  std::vector<std::pair<std::string, std::string>> environment;  // set for the child
  // Run under GNU time for the program's own peak memory (the kernel's
  // figure for a forked child includes the test process it was forked from).
  bool measure_memory = false;
};

constexpr const char* kTimeTool = "/usr/bin/time";

struct ChildEnd {
  int status = -1;            // the exit status, or 128 + n for signal n (as a shell shows it)
  bool killed_at_limit = false;
  long peak_rss_kb = -1;  // the program's peak resident memory, when measured
  double seconds = 0;
};

class Child {
 public:
  explicit Child(const ChildSetup& setup) : setup_(setup), started_(std::chrono::steady_clock::now()) {
    std::vector<std::string> words;
    if (setup.measure_memory) {
      words = {kTimeTool, "-q", "-f", "%M", "-o", (setup.folder / "peak_rss").string()};
    }
    words.insert(words.end(), setup.command_prefix.begin(), setup.command_prefix.end());
    words.push_back(TIRVANOX_BIN);
    words.insert(words.end(), setup.args.begin(), setup.args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string in = (setup.folder / "stdin").string();
    const std::string out = (setup.folder / "stdout").string();
    const std::string err = (setup.folder / "stderr").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // a group of its own, which a time limit can end whole
      place(STDIN_FILENO, setup.input, in.c_str(), O_RDONLY);
      place(STDOUT_FILENO, setup.output, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
      place(STDERR_FILENO, setup.error, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      for (const auto& [name, value] : setup.environment) ::setenv(name.c_str(), value.c_str(), 1);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !end_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Whether the child is still running (it is not reaped here).
  bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

  // Waits until `done` holds or the child ends; false when the limit passes.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) const {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      if (done()) return true;
      if (!running()) return done();
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The child's peak resident memory so far, from /proc (kB); 0 if gone.
  long peak_rss_kb_now() const {
    const std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
    const std::size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
  }

  void signal(int number) const { ::kill(pid_, number); }

  // Waits for the end; past the limit the child is killed (SIGKILL).
  ChildEnd finish(std::chrono::milliseconds limit = 120s) {
    if (end_) return *end_;
    ChildEnd end;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    int raw = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
      if (got == pid_) break;
      if (std::chrono::steady_clock::now() > give_up) {
        // Under GNU time the program is its child: end the whole group.
        if (setup_.measure_memory) ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &raw, 0);
        end.killed_at_limit = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    end.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    end.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
    if (setup_.measure_memory) {
      const std::string figure = read_file(setup_.folder / "peak_rss");
      if (!figure.empty()) end.peak_rss_kb = std::stol(figure);
    }
    end_ = end;
    return end;
  }

  std::string out() const { return read_file(setup_.folder / "stdout"); }
  std::string err() const { return read_file(setup_.folder / "stderr"); }

 private:
  static void place(int fd, Stream stream, const char* path, int flags) {
    if (stream == Stream::closed) {
      ::close(fd);
      return;
    }
    if (stream == Stream::broken_pipe) {
      int ends[2];
      if (::pipe(ends) != 0) return;
      ::close(ends[0]);
      if (ends[1] != fd) {
        ::dup2(ends[1], fd);
        ::close(ends[1]);
      }
      return;
    }
    const char* name = stream == Stream::null ? "/dev/null" : stream == Stream::full ? "/dev/full" : path;
    const int opened = ::open(name, flags, 0644);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }

  ChildSetup setup_;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point started_;
  std::optional<ChildEnd> end_;
};

// The usual headless child of a scratch run: the script file, the snapshot
// folder, any extra options first; its memory measured unless `signalled`
// (a signal for the program must not go to GNU time in front of it).
inline ChildSetup headless_setup(const ProgramRun& run, const std::string& keys,
                                 const std::vector<std::string>& options = {}, bool signalled = false) {
  ChildSetup setup;
  setup.measure_memory = !signalled && fs::exists(kTimeTool);
  setup.folder = run.folder();
  setup.args = options;
  for (const std::string& word :
       {std::string("--headless"), std::string("--keys"), run.script("run.keys", keys).string(),
        std::string("--snapshots"), run.snapshots().string()}) {
    setup.args.push_back(word);
  }
  write_file(run.folder() / "stdin", "");
  return setup;
}

// Every file in the snapshot folder belongs to a whole snapshot: NNN.png,
// NNN.txt and NNN.attr together, numbered from 000 without a gap, the texts
// 30 lines each and the picture a complete PNG. Names of files that break
// this go into the result (empty when all is whole).
inline std::string snapshot_faults(const fs::path& folder) {
  std::string faults;
  int highest = -1;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const bool numbered = name.size() >= 7 && std::isdigit(static_cast<unsigned char>(name[0])) &&
                          std::isdigit(static_cast<unsigned char>(name[1])) &&
                          std::isdigit(static_cast<unsigned char>(name[2])) && name[3] == '.';
    const std::string extension = numbered ? name.substr(3) : "";
    if (!numbered || (extension != ".png" && extension != ".txt" && extension != ".attr")) {
      faults += "stray file " + name + "\n";
      continue;
    }
    highest = std::max(highest, std::stoi(name.substr(0, 3)));
  }
  for (int index = 0; index <= highest; ++index) {
    char stem[16];
    std::snprintf(stem, sizeof stem, "%03d", index);
    for (const char* extension : {".txt", ".attr"}) {
      const fs::path path = folder / (std::string(stem) + extension);
      const std::string text = read_file(path);
      if (text.empty() || std::count(text.begin(), text.end(), '\n') != 30 || text.back() != '\n') {
        faults += "incomplete " + path.filename().string() + "\n";
      }
    }
    const std::string png = read_file(folder / (std::string(stem) + ".png"));
    static const std::string kSignature = "\x89PNG\r\n\x1a\n";
    static const std::string kEnd = std::string("IEND\xae\x42\x60\x82", 8);
    if (!png.starts_with(kSignature) || !png.ends_with(kEnd)) faults += "incomplete " + std::string(stem) + ".png\n";
  }
  return faults;
}

}  // namespace tirvanox::e2e
