// The help's sections say what the program does: every key name it shows is
// one the key-script reader takes, and every exit status it lists is one the
// program returns.
#include "app/help_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "console/backends/key_script.h"
#include "console/exit_status.h"

namespace tirvanox {
namespace {

// The places in text where `start` is followed by one or more characters
// `inside` takes and then `end`: the characters between.
template <class Inside>
std::vector<std::string> runs_between(const std::string& text, const std::string& start, Inside inside, char end) {
  std::vector<std::string> runs;
  for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
    const std::size_t first = at + start.size();
    std::size_t last = first;
    while (last < text.size() && inside(static_cast<unsigned char>(text[last]))) ++last;
    if (last > first && last < text.size() && text[last] == end) runs.push_back(text.substr(first, last - first));
  }
  return runs;
}

TEST(HelpText, EveryKeyNameShownIsOneAKeyScriptTakes) {
  const std::string help = help_details();
  int names = 0;
  const auto name_character = [](unsigned char c) { return std::isalnum(c) || c == '+'; };
  for (const std::string& name : runs_between(help, "{", name_character, '}')) {
    const std::string script = "{" + name + "}";
    const KeyScript parsed = parse_key_script(script);
    EXPECT_FALSE(parsed.error.has_value()) << script;
    ++names;
  }
  EXPECT_GE(names, 15);
  for (const char* escape : {"\\n", "\\r", "\\e", "\\t", "\\b", "\\\\", "\\{", "{Poll N}"}) {
    EXPECT_NE(help.find(escape), std::string::npos) << escape;
  }
  EXPECT_FALSE(parse_key_script("\\n{Poll 200}\\e").error.has_value());
}

TEST(HelpText, ListsEveryExitStatusAndNoOther) {
  const std::string help = help_details();
  const std::string statuses = help.substr(help.find("Exit statuses:"));
  std::set<int> listed;
  const auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
  for (const std::string& status : runs_between(statuses, "\n  ", digit, ' ')) {
    listed.insert(std::stoi(status));
  }
  EXPECT_EQ(listed, (std::set<int>{exit_status::kSuccess, exit_status::kRunFailed, exit_status::kUsage,
                                   exit_status::kScriptRanOut,
                                   exit_status::kHangup, exit_status::kInterrupt, exit_status::kTerminated}));
}

TEST(HelpText, NamesTheKeysAndTheSnapshotFiles) {
  const std::string help = help_details();
  for (const char* wanted : {"Esc", "Ctrl+C", "Alt+Enter", "Ctrl+Z", "Ctrl+V", "Print Screen", "NNN.png", "NNN.txt",
                             "NNN.attr", "--overwrite", "NO_COLOR"}) {
    EXPECT_NE(help.find(wanted), std::string::npos) << wanted;
  }
  // Fits a terminal of 80 columns.
  std::size_t start = 0;
  while (start < help.size()) {
    const std::size_t end = help.find('\n', start);
    EXPECT_LE((end == std::string::npos ? help.size() : end) - start, 80u) << help.substr(start, end - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace
}  // namespace tirvanox
