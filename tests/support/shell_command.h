// Commands for the tests that start programs through the shell: a word
// quoted for sh, and a command run on a terminal of its own (script(1)) with
// all it wrote there read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tirvanox::test_support {

// `word` as one sh word, whatever characters it holds.
inline std::string shell_quoted(std::string_view word) {
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// The words run as one command under script(1), which gives its standard
// streams a terminal: everything it wrote to that terminal. The command must
// succeed (status 0).
inline std::string output_on_a_terminal(const std::vector<std::string>& words) {
  std::string command;
  for (const std::string& word : words) command += (command.empty() ? "" : " ") + shell_quoted(word);
  FILE* pipe = ::popen(("script -qec " + shell_quoted(command) + " /dev/null").c_str(), "r");
  std::string text;
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start " << command;
    return text;
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return text;
}

}  // namespace tirvanox::test_support
