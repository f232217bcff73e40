// What a key pressed in the window means to the console: SDL2's key codes,
// modifiers and key places turned into console keys, or into the window's own
// full-screen toggle. Free of SDL's headers, so that it is tested without SDL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tirvanox::window_keys {

// The SDL2 values this translation reads (SDL_Keycode, SDL_Keymod and
// SDL_Scancode numbers are part of SDL2's stable interface); sdl.cpp checks
// each one against SDL's own header at compile time.
namespace code {
inline constexpr std::int32_t kScancodeMask = 1 << 30;  // key codes of keys without a character
constexpr std::int32_t from_place(std::int32_t place) { return place | kScancodeMask; }

inline constexpr std::int32_t enter = '\r', escape = 27, backspace = '\b', tab = '\t', del = 127;
inline constexpr std::int32_t letter_a = 'a', letter_z = 'z';
inline constexpr std::int32_t f1 = from_place(58), f10 = from_place(67), f11 = from_place(68), f12 = from_place(69);
inline constexpr std::int32_t insert = from_place(73), home = from_place(74), page_up = from_place(75);
inline constexpr std::int32_t end = from_place(77), page_down = from_place(78);
inline constexpr std::int32_t right = from_place(79), left = from_place(80), down = from_place(81), up = from_place(82);
inline constexpr std::int32_t keypad_enter = from_place(88);
inline constexpr std::int32_t keypad_1 = from_place(89), keypad_2 = from_place(90), keypad_3 = from_place(91);
inline constexpr std::int32_t keypad_4 = from_place(92), keypad_6 = from_place(94), keypad_7 = from_place(95);
inline constexpr std::int32_t keypad_8 = from_place(96), keypad_9 = from_place(97), keypad_0 = from_place(98);
inline constexpr std::int32_t keypad_period = from_place(99), enter2 = from_place(158);
}  // namespace code

namespace modifier {
inline constexpr std::uint16_t left_ctrl = 0x0040, right_ctrl = 0x0080, left_alt = 0x0100, right_alt = 0x0200;
inline constexpr std::uint16_t num_lock = 0x1000;
inline constexpr std::uint16_t ctrl = left_ctrl | right_ctrl, alt = left_alt | right_alt;
}  // namespace modifier

namespace place {  // SDL_Scancode: where the key sits, whatever the layout
inline constexpr std::int32_t letter_a = 4, letter_z = 29;
}  // namespace place

// One key-down event as SDL reports it.
struct KeyPress {
  std::int32_t keycode = 0;     // the layout's meaning of the key
  std::uint16_t modifiers = 0;  // held modifiers and lock states
  std::int32_t scancode = 0;    // the key's place
  bool repeat = false;          // sent again because the key is held
};

enum class Action { none, key, toggle_fullscreen };

struct Translation {
  Action action = Action::none;
  std::string key;  // the console key (one byte, or 0 and a scan code) when action is key
  friend bool operator==(const Translation&, const Translation&) = default;
};

// A key-down event: a console key, Alt+Enter's full-screen toggle (once per
// press, not on repeats), or nothing for keys the console has no use for.
Translation translate(const KeyPress& press);

// A text event's console keys: its printable ASCII characters, each an
// ordinary key; everything else (UTF-8 beyond ASCII) is dropped.
std::vector<std::string> text_keys(std::string_view text);

}  // namespace tirvanox::window_keys
