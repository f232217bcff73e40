// Runs "tirvanox run ..." through the shell in a scratch folder of its own
// (named after the test and the process, so that parallel runs never meet),
// and reads back what it left: status, standard output and error, files.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/shell_command.h"

namespace tirvanox::batch_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every file under the folder (hidden ones too) with its bytes, by relative name.
inline std::map<std::string, std::string> folder_contents(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
  }
  return files;
}

using test_support::shell_quoted;

class BatchRun {
 public:
  BatchRun() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = fs::temp_directory_path() / ("tirvanox-batch-" + std::string(info->test_suite_name()) + "-" +
                                           info->name() + "-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  ~BatchRun() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  BatchRun(const BatchRun&) = delete;
  BatchRun& operator=(const BatchRun&) = delete;

  fs::path folder() const { return folder_; }
  fs::path path(const std::string& name) const { return folder_ / name; }

  // "tirvanox run ARGS", with shell text before the program (variables,
  // "ulimit -f 8;") and no display variables; returns the exit status.
  int operator()(const std::vector<std::string>& args, const std::string& before = "",
                 const std::string& standard_output = "") {
    std::string command = "cd " + shell_quoted(folder_.string()) + " && " + before + " env -u DISPLAY -u WAYLAND_DISPLAY " +
                          shell_quoted(TIRVANOX_BIN) + " run";
    for (const std::string& arg : args) command += " " + shell_quoted(arg);
    command += " </dev/null >" + shell_quoted(standard_output.empty() ? (folder_ / ".stdout").string() : standard_output) + " 2>" +
               shell_quoted((folder_ / ".stderr").string());
    const int raw = std::system(("bash -c " + shell_quoted(command)).c_str());
    out = read_file(folder_ / ".stdout");
    err = read_file(folder_ / ".stderr");
    std::error_code ignored;
    fs::remove(folder_ / ".stdout", ignored);
    fs::remove(folder_ / ".stderr");
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  std::string out;
  std::string err;

 private:
  fs::path folder_;
};

}  // namespace tirvanox::batch_test
