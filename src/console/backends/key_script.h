// The key-script grammar: the bytes of a script as the keys a headless run
// plays, each with the poll it waits for. Reading the script from a file or a
// stream is not here; the backend that plays it is headless.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The script's keys one at a time, as the run needs them: a script costs its
// bytes and nothing per key. check() first finds any fault, so that a script
// can be refused before the program starts.
class KeyScriptReader {
 public:
  explicit KeyScriptReader(std::string bytes) : bytes_(std::move(bytes)) {}

  // The next key; nothing at the end of the script or at a fault (then
  // error() says which, and every later call gives nothing too).
  std::optional<ScriptKey> next();
  const std::optional<KeyScriptError>& error() const { return error_; }

  // The first fault of the keys not read yet, or none; reading starts again
  // where it stood.
  std::optional<KeyScriptError> check() const;

 private:
  std::string bytes_;
  std::size_t position_ = 0;
  std::optional<KeyScriptError> error_;
};

// All keys at once (tests, and short scripts): the keys, or the first fault
// and no keys.
KeyScript parse_key_script(std::string_view bytes);

}  // namespace tirvanox
