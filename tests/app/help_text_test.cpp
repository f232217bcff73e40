// The help's sections say what the program does: every key name it shows is
// one the key-script reader takes, and every exit status it lists is one the
// program returns.
#include "app/help_text.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "console/backends/key_script.h"
#include "console/exit_status.h"

namespace tirvanox {
namespace {

TEST(HelpText, EveryKeyNameShownIsOneAKeyScriptTakes) {
  const std::string help = help_details();
  const std::regex name(R"(\{([A-Za-z0-9+]+)\})");
  int names = 0;
  for (auto it = std::sregex_iterator(help.begin(), help.end(), name); it != std::sregex_iterator(); ++it) {
    const std::string script = it->str(0);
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
  const std::regex line(R"(\n  ([0-9]+) )");
  std::set<int> listed;
  for (auto it = std::sregex_iterator(statuses.begin(), statuses.end(), line); it != std::sregex_iterator(); ++it) {
    listed.insert(std::stoi(it->str(1)));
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
