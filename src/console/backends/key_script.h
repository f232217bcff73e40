// The key-script grammar: the bytes of a script as the keys a headless run
// plays, each with the poll it waits for. Reading the script from a file or a
// stream is not here; the backend that plays it is headless.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirvanox {

// One key of a script; polls_before > 0 means it arrives at that many keyboard
// polls after the previous key was delivered ({Poll N}) or at a wait that
// comes first; 0 means at the next wait.
struct ScriptKey {
  std::string key;  // 1 byte, or 0 + scan code
  long polls_before = 0;
};

struct KeyScriptError {
  std::size_t offset = 0;  // byte offset of the fault in the script
  std::string message;
};

struct KeyScript {
  std::vector<ScriptKey> keys;
  std::optional<KeyScriptError> error;
};

KeyScript parse_key_script(std::string_view bytes);

}  // namespace tirvanox
