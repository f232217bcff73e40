// The key-script grammar; see key_script.h.
#include "console/backends/key_script.h"

#include <cstdint>
#include <utility>

#include "console/keyboard.h"

namespace tirvanox {
namespace {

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
  if (name.size() == kCtrl.size() + 1 && name.substr(0, kCtrl.size()) == kCtrl) {
    const char letter = name.back();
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
    if (count > kLargest) return 0;
  }
  return count;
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

KeyScript parse_key_script(std::string_view bytes) {
  KeyScript script;
  long pending_polls = 0;
  std::size_t pending_poll_offset = 0;
  const auto fault = [&](std::size_t offset, std::string message) {
    script.keys.clear();
    script.error = KeyScriptError{offset, std::move(message)};
    return script;
  };
  const auto add = [&](std::string pressed) {
    script.keys.push_back(ScriptKey{std::move(pressed), pending_polls});
    pending_polls = 0;
  };

  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') continue;
    if (c == '\n') {
      add(key::ordinary(key::enter));
    } else if (c == '\\') {
      std::string pressed = i + 1 < bytes.size() ? escaped_key(bytes[i + 1]) : std::string();
      if (pressed.empty()) return fault(i, "stray backslash");
      add(std::move(pressed));
      ++i;
    } else if (c == '{') {
      const std::size_t close = bytes.find('}', i + 1);
      if (close == std::string_view::npos) return fault(i, "missing } after {");
      const std::string_view name = bytes.substr(i + 1, close - i - 1);
      constexpr std::string_view kPoll = "Poll ";
      if (name.substr(0, kPoll.size()) == kPoll || name == "Poll") {
        if (pending_polls > 0) return fault(pending_poll_offset, "{Poll N} without a key after it");
        const long count = name.size() > kPoll.size() ? poll_count(name.substr(kPoll.size())) : 0;
        if (count < 1) return fault(i, "{" + std::string(name) + "}: N must be a whole number from 1");
        pending_polls = count;
        pending_poll_offset = i;
      } else {
        std::string pressed = named_key(name);
        if (pressed.empty()) return fault(i, "unknown key name {" + std::string(name) + "}");
        add(std::move(pressed));
      }
      i = close;
    } else {
      add(key::ordinary(c));
    }
  }
  if (pending_polls > 0) return fault(pending_poll_offset, "{Poll N} without a key after it");
  return script;
}

}  // namespace tirvanox
