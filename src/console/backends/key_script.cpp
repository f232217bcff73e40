// The key-script grammar; see key_script.h.
#include "console/backends/key_script.h"

#include <cstdint>
#include <utility>

#include "console/keyboard.h"

namespace tirvanox {
namespace {

// Turns the bytes of a key script into keys, one per step. read_key holds the grammar and keeps
// its place in the position and error its caller passes in, so next() moves the reader on while
// check() runs the same code over local copies. Names in braces go to named_key, backslash pairs
// to escaped_key and poll counts to poll_count; these answer bad input with an empty text or 0,
// which read_key turns into an error with a byte offset. parse_key_script drives a reader to its
// end and gives up the keys if a fault came up.
struct NamedKey {
  std::string_view name;
  std::uint8_t scan_code = 0;
};

constexpr NamedKey kExtendedKeys[] = {
    {"Left", key::scan_left},
    {"Right", key::scan_right},
    {"Up", key::scan_up},
    {"Down", key::scan_down},
    {"Home", key::scan_home},
    {"End", key::scan_end},
    {"Ins", key::scan_ins},
    {"Del", key::scan_del},
    {"Ctrl+Left", key::scan_ctrl_left},
    {"Ctrl+Right", key::scan_ctrl_right},
    {"Ctrl+End", key::scan_ctrl_end},
    {"F1", key::scan_f1},
    {"F2", key::scan_f1 + 1},
    {"F3", key::scan_f1 + 2},
    {"F4", key::scan_f1 + 3},
    {"F5", key::scan_f1 + 4},
    {"F6", key::scan_f1 + 5},
    {"F7", key::scan_f1 + 6},
    {"F8", key::scan_f1 + 7},
    {"F9", key::scan_f1 + 8},
    {"F10", key::scan_f1 + 9},
    {"F11", key::scan_f11},
    {"F12", key::scan_f12},
};

// The key a {Name} stands for, or the empty text for an unknown name.
std::string named_key(std::string_view name) {
  for (const NamedKey& known : kExtendedKeys) {
    if (known.name == name) return key::extended(known.scan_code);
  }
  constexpr std::string_view kCtrl = "Ctrl+";
  // Exactly one character may follow "Ctrl+", so "Ctrl+AB" is unknown. Longer names such as
  // "Ctrl+Left" have to be in the table above.
  if (name.size() == kCtrl.size() + 1 && name.substr(0, kCtrl.size()) == kCtrl) {
    const char letter = name.back();
    // Ctrl+A gives byte 1, Ctrl+C 3 and Ctrl+Z 26; a lower-case letter is an unknown name.
    if (letter >= 'A' && letter <= 'Z') return key::ordinary(static_cast<char>(letter - 'A' + 1));
  }
  return {};
}

// N of a {Poll N}: a whole number from 1, digits only; 0 when it is not one.
long poll_count(std::string_view digits) {
  constexpr long kLargest = 1'000'000'000'000L;  // far beyond any run's polls
  if (digits.empty()) return 0;
  long count = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    count = count * 10 + (c - '0');
    // Tested after each digit, so count stays below ten times the bound plus ten and cannot
    // overflow however long the digits run.
    if (count > kLargest) return 0;
  }
  return count;
}

// A {Name} as an error message quotes it: at most kExcerpt characters of it,
// each byte that is not printable ASCII (and the backslash) written \xNN.
std::string quoted_name(std::string_view name) {
  constexpr std::size_t kExcerpt = 24;
  std::string text = "{";
  for (std::size_t i = 0; i < name.size() && i < kExcerpt; ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte >= 32 && byte < 127 && byte != '\\') {
      text += static_cast<char>(byte);
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 15];
    }
  }
  if (name.size() > kExcerpt) text += "...";
  return text + "}";
}

std::string escaped_key(char escape) {
  switch (escape) {
    case 'r':
    case 'n': return key::ordinary(key::enter);
    case 'e': return key::ordinary(key::esc);
    case 't': return key::ordinary(key::tab);
    case 'b': return key::ordinary(key::backspace);
    case '\\': return key::ordinary('\\');
    case '{': return key::ordinary('{');
    default: return {};
  }
}

}  // namespace

namespace {

// The key at bytes[position...], position moved past it; nothing at the end
// of the bytes, or at a fault (then error holds it and position is at the end).
std::optional<ScriptKey> read_key(std::string_view bytes, std::size_t& position,
                                  std::optional<KeyScriptError>& error) {
  long pending_polls = 0;
  std::size_t pending_poll_offset = 0;
  const auto fault = [&](std::size_t offset, std::string message) -> std::optional<ScriptKey> {
    error = KeyScriptError{offset, std::move(message)};
    position = bytes.size();
    return std::nullopt;
  };
  while (position < bytes.size()) {
    const std::size_t at = position;
    const char c = bytes[position++];
    // Skipping the carriage return makes a CR LF line end one Enter, not two keys; a pending poll
    // count survives it.
    if (c == '\r') continue;
    std::string pressed;
    if (c == '\n') {
      pressed = key::ordinary(key::enter);
    } else if (c == '\\') {
      // The escape is only looked at here and consumed after it proves valid. A backslash as the
      // last byte leaves pressed empty and so meets the same fault.
      if (position < bytes.size()) pressed = escaped_key(bytes[position]);
      if (pressed.empty()) return fault(at, "stray backslash");
      ++position;
    } else if (c == '{') {
      const std::size_t close = bytes.find('}', position);
      if (close == std::string_view::npos) return fault(at, "missing } after {");
      const std::string_view name = bytes.substr(position, close - position);
      position = close + 1;
      constexpr std::string_view kPoll = "Poll ";
      // The bare "Poll" is caught too, so that {Poll} gets the message about N rather than the one
      // for an unknown key.
      if (name.starts_with(kPoll) || name == "Poll") {
        // The offset reported is that of the earlier {Poll N}, the one left without a key.
        if (pending_polls > 0) return fault(pending_poll_offset, "{Poll N} without a key after it");
        const long count = name.size() > kPoll.size() ? poll_count(name.substr(kPoll.size())) : 0;
        if (count < 1) return fault(at, quoted_name(name) + ": N must be a whole number from 1");
        pending_polls = count;
        pending_poll_offset = at;
        continue;
      }
      pressed = named_key(name);
      if (pressed.empty()) return fault(at, "unknown key name " + quoted_name(name));
    } else {
      pressed = key::ordinary(c);
    }
    // The count goes out with this key and, being local, cannot carry over to the next: "{Poll
    // 5}ab" gives a with 5 and b with 0.
    return ScriptKey{std::move(pressed), pending_polls};
  }
  if (pending_polls > 0) return fault(pending_poll_offset, "{Poll N} without a key after it");
  return std::nullopt;
}

}  // namespace

std::optional<ScriptKey> KeyScriptReader::next() {
  if (error_) return std::nullopt;
  return read_key(bytes_, position_, error_);
}

std::optional<KeyScriptError> KeyScriptReader::check() const {
  if (error_) return error_;
  // Working on copies lets a const call scan ahead without moving the reader.
  std::size_t position = position_;
  std::optional<KeyScriptError> error;
  while (read_key(bytes_, position, error)) {
  }
  return error;
}

KeyScript parse_key_script(std::string_view bytes) {
  KeyScript script;
  KeyScriptReader reader{std::string(bytes)};
  while (std::optional<ScriptKey> next = reader.next()) script.keys.push_back(std::move(*next));
  if (reader.error()) {
    script.keys.clear();
    script.error = reader.error();
  }
  return script;
}

}  // namespace tirvanox
