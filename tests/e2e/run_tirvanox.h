// Runs the built program as a user would, in a scratch folder of its own, and
// reads back what it left: exit status, standard output and error, snapshots.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/screen_rows.h"

namespace tirvanox::e2e {

namespace fs = std::filesystem;

using test_support::lines_of;
using test_support::read_file;

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

// One snapshot: NNN.txt and NNN.attr as 30 lines each (1-based rows).
struct Snapshot {
  std::vector<std::string> text;
  std::vector<std::string> attr;
  const std::string& row(int r) const { return text.at(static_cast<std::size_t>(r - 1)); }
  const std::string& colours(int r) const { return attr.at(static_cast<std::size_t>(r - 1)); }
  // The last row (from the bottom) whose text starts with `start`; 0 if none.
  int last_row_starting(const std::string& start) const {
    for (int r = static_cast<int>(text.size()); r >= 1; --r) {
      if (row(r).starts_with(start)) return r;
    }
    return 0;
  }
  int first_row_starting(const std::string& start, int from = 1) const {
    for (int r = from; r <= static_cast<int>(text.size()); ++r) {
      if (row(r).starts_with(start)) return r;
    }
    return 0;
  }
};

// Characters from..from+length-1 of a row (1-based column), blank-padded.
inline std::string columns(const std::string& row, int from, int length) {
  std::string padded = row + std::string(static_cast<std::size_t>(from + length), ' ');
  return padded.substr(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(length));
}

class ProgramRun {
 public:
  ProgramRun() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = fs::temp_directory_path() /
              ("tirvanox-e2e-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
               std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(snapshots());
  }
  ~ProgramRun() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  fs::path folder() const { return folder_; }
  fs::path snapshots() const { return folder_ / "snapshots"; }

  // Writes a key script into the scratch folder and returns its path.
  fs::path script(const std::string& name, const std::string& bytes) const {
    const fs::path path = folder_ / name;
    write_file(path, bytes);
    return path;
  }

  // Runs tirvanox with the arguments (each passed as one word) and the bytes
  // on standard input; returns the exit status.
  int operator()(const std::vector<std::string>& args, const std::string& input = "") {
    write_file(folder_ / "stdin", input);
    // No display and no terminal: the program must never open a window here.
    std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY";
    for (const std::string& setting : environment) command += " '" + setting + "'";
    command += " '" + std::string(TIRVANOX_BIN) + "'";
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " <'" + (folder_ / "stdin").string() + "' >'" + (folder_ / "stdout").string() + "' 2>'" +
               (folder_ / "stderr").string() + "'";
    const int raw = std::system(command.c_str());
    out = read_file(folder_ / "stdout");
    err = read_file(folder_ / "stderr");
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  // The usual headless run into the snapshot folder.
  int headless(const std::string& keys) {
    return (*this)({"--headless", "--keys", script("run.keys", keys).string(), "--snapshots", snapshots().string()});
  }

  int snapshot_count() const {
    int count = 0;
    while (fs::exists(snapshots() / name_of(count, ".txt"))) ++count;
    return count;
  }
  Snapshot snapshot(int index) const {
    Snapshot shot;
    shot.text = lines_of(read_file(snapshots() / name_of(index, ".txt")));
    shot.attr = lines_of(read_file(snapshots() / name_of(index, ".attr")));
    EXPECT_EQ(shot.text.size(), 30u) << "snapshot " << index;
    EXPECT_EQ(shot.attr.size(), 30u) << "snapshot " << index;
    shot.text.resize(30);
    shot.attr.resize(30);
    return shot;
  }
  std::string png(int index) const { return read_file(snapshots() / name_of(index, ".png")); }
  std::size_t files_in_snapshots() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(snapshots()), fs::directory_iterator()));
  }

  std::string out;
  std::string err;
  // NAME=VALUE settings added to the environment of the runs.
  std::vector<std::string> environment;

 private:
  static std::string name_of(int index, const char* extension) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d%s", index, extension);
    return name;
  }
  fs::path folder_;
};

}  // namespace tirvanox::e2e
