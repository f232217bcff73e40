// Any bytes through the key-script parser: either a list of keys or one error
// whose offset lies inside the input. A parsed script written back in the
// script syntax parses to the same keys with the same poll counts.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "console/backends/key_script.h"
#include "console/keyboard.h"
#include "fuzz_check.h"

namespace {

// The {Name} of each extended key, taken from the parser itself.
const std::map<std::string, std::string>& extended_names() {
  static const std::map<std::string, std::string> names = [] {
    std::map<std::string, std::string> table;
    const char* known[] = {"Left", "Right", "Up", "Down", "Home", "End", "Ins", "Del", "Ctrl+Left",
                           "Ctrl+Right", "Ctrl+End", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9",
                           "F10", "F11", "F12"};
    for (const char* name : known) {
      const tirvanox::KeyScript parsed = tirvanox::parse_key_script("{" + std::string(name) + "}");
      FUZZ_CHECK(!parsed.error && parsed.keys.size() == 1);
      table[parsed.keys[0].key] = name;
    }
    return table;
  }();
  return names;
}

std::string written_back(const tirvanox::KeyScript& script) {
  std::string bytes;
  for (const tirvanox::ScriptKey& k : script.keys) {
    if (k.polls_before > 0) bytes += "{Poll " + std::to_string(k.polls_before) + "}";
    if (k.key.size() == 2) {
      const auto name = extended_names().find(k.key);
      FUZZ_CHECK(name != extended_names().end());
      bytes += "{" + name->second + "}";
      continue;
    }
    const char c = k.key[0];
    if (c == tirvanox::key::enter) {
      bytes += "\\n";
    } else if (c == '\n') {
      bytes += "{Ctrl+J}";  // a line feed byte in a script is ENTER
    } else if (c == '\\' || c == '{') {
      bytes += '\\';
      bytes += c;
    } else {
      bytes += c;
    }
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const tirvanox::KeyScript script = tirvanox::parse_key_script(bytes);
  if (script.error) {
    FUZZ_CHECK(script.error->offset < size);
    FUZZ_CHECK(!script.error->message.empty());
    FUZZ_CHECK(script.keys.empty());
    return 0;
  }
  for (const tirvanox::ScriptKey& k : script.keys) {
    FUZZ_CHECK(k.key.size() == 1 || (k.key.size() == 2 && k.key[0] == '\0'));
    FUZZ_CHECK(k.polls_before >= 0);
  }
  const tirvanox::KeyScript again = tirvanox::parse_key_script(written_back(script));
  FUZZ_CHECK(!again.error);
  FUZZ_CHECK(again.keys.size() == script.keys.size());
  for (std::size_t i = 0; i < script.keys.size(); ++i) {
    FUZZ_CHECK(again.keys[i].key == script.keys[i].key);
    FUZZ_CHECK(again.keys[i].polls_before == script.keys[i].polls_before);
  }
  return 0;
}
