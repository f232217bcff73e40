// The window's keys as console keys; see sdl_keys.h.
#include "console/backends/sdl_keys.h"

#include "console/keyboard.h"

namespace tirvanox::window_keys {
namespace {

Translation ordinary(char byte) { return {Action::key, key::ordinary(byte)}; }
Translation extended(std::uint8_t scan) { return {Action::key, key::extended(scan)}; }

// The keypad's second meanings, used when Num Lock is off; with it on, its
// digits arrive as text.
std::int32_t keypad_as_cursor_key(std::int32_t keycode) {
  switch (keycode) {
    case code::keypad_8: return code::up;
    case code::keypad_2: return code::down;
    case code::keypad_4: return code::left;
    case code::keypad_6: return code::right;
    case code::keypad_7: return code::home;
    case code::keypad_1: return code::end;
    case code::keypad_9: return code::page_up;
    case code::keypad_3: return code::page_down;
    case code::keypad_0: return code::insert;
    case code::keypad_period: return code::del;
    default: return keycode;
  }
}

}  // namespace

Translation translate(const KeyPress& press) {
  const bool ctrl = (press.modifiers & modifier::ctrl) != 0;
  const bool alt = (press.modifiers & modifier::alt) != 0;
  const bool num_lock = (press.modifiers & modifier::num_lock) != 0;

  if (alt && (press.keycode == code::enter || press.keycode == code::keypad_enter)) {
    return press.repeat ? Translation{} : Translation{Action::toggle_fullscreen, {}};
  }
  const std::int32_t keycode = num_lock ? press.keycode : keypad_as_cursor_key(press.keycode);
  switch (keycode) {
    case code::enter:
    case code::enter2:
    case code::keypad_enter: return ordinary(key::enter);
    case code::escape: return ordinary(key::esc);
    case code::backspace: return ordinary(key::backspace);
    case code::tab: return ordinary(key::tab);
    case code::up: return extended(key::scan_up);
    case code::down: return extended(key::scan_down);
    case code::left: return extended(ctrl ? key::scan_ctrl_left : key::scan_left);
    case code::right: return extended(ctrl ? key::scan_ctrl_right : key::scan_right);
    case code::home: return extended(ctrl ? key::scan_ctrl_home : key::scan_home);
    case code::end: return extended(ctrl ? key::scan_ctrl_end : key::scan_end);
    case code::page_up: return extended(ctrl ? key::scan_ctrl_page_up : key::scan_page_up);
    case code::page_down: return extended(ctrl ? key::scan_ctrl_page_down : key::scan_page_down);
    case code::insert: return extended(key::scan_ins);
    case code::del: return extended(key::scan_del);
    case code::f11: return extended(key::scan_f11);
    case code::f12: return extended(key::scan_f12);
    default: break;
  }
  if (keycode >= code::f1 && keycode <= code::f10) {
    return extended(static_cast<std::uint8_t>(key::scan_f1 + (keycode - code::f1)));
  }
  // Ctrl with a letter is its control code (Ctrl+C is 3); these come as no
  // text event. The letter is the layout's, or the key's place where the
  // layout has no Latin letters there. AltGr reports itself as Ctrl+Alt on
  // some layouts: leave those.
  if (!ctrl || alt) return {};
  if (keycode >= code::letter_a && keycode <= code::letter_z) {
    return ordinary(static_cast<char>(keycode - code::letter_a + 1));
  }
  const bool ascii_key = keycode >= 32 && keycode <= 126;
  if (!ascii_key && press.scancode >= place::letter_a && press.scancode <= place::letter_z) {
    return ordinary(static_cast<char>(press.scancode - place::letter_a + 1));
  }
  return {};
}

std::vector<std::string> text_keys(std::string_view text) {
  // SDL already keeps control characters out of text events (they come as
  // key events).
  std::vector<std::string> keys;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte < 127) keys.push_back(key::ordinary(c));
  }
  return keys;
}

}  // namespace tirvanox::window_keys
