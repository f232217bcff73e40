// The window's key translation, without SDL: key codes and modifiers as SDL
// reports them, in, console keys out.
#include "console/backends/sdl_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/keyboard.h"

namespace tirvanox::window_keys {
namespace {

// Checks the two ways a key reaches the console: translate turns one key press into a Translation,
// and text_keys turns typed text into a list of keys. The two share the work, so a press whose
// character also arrives as text must translate to nothing, or it would count twice. Expected keys
// are built by ext and ord from the same key helpers the console uses, then wrapped by key_of for
// comparison with a whole Translation.
std::string ext(std::uint8_t scan) { return key::extended(scan); }
std::string ord(char byte) { return key::ordinary(byte); }

Translation key_of(std::string key) { return {Action::key, std::move(key)}; }
// The default Translation has to mean that a press gives nothing. Another default action would
// change what all the kNothing rows expect.
const Translation kNothing{};
// The key stays empty, so the Enter that toggles full screen is not expected as a key as well.
const Translation kToggle{Action::toggle_fullscreen, {}};

TEST(WindowKeys, KeysModifiersAndTheKeypad) {
  using namespace code;
  const std::uint16_t ctrl = modifier::left_ctrl, rctrl = modifier::right_ctrl, alt = modifier::left_alt;
  // Used on keypad Enter, which must ignore Num Lock, and on keypad 8, which must give way to its
  // text.
  const std::uint16_t num = modifier::num_lock;
  struct Case {
    const char* what;
    KeyPress press;
    Translation expected;
  };
  // A press holds the key code, the modifier bits, the key's place on the keyboard and whether it
  // is a repeat of a held key. Letter places run from 4 for A to 29 for Z, so place minus 3 is the
  // control code: the Cyrillic letter 0x0441 at place 6 gives 3, the same as Ctrl+C. Function keys
  // count up from scan_f1 only as far as F10, which is scan_f1 + 9; F11 and F12 have codes of
  // their own.
  const Case cases[] = {
      {"Enter", {enter, 0, 40, false}, key_of(ord(key::enter))},
      {"Return2", {enter2, 0, 158, false}, key_of(ord(key::enter))},
      {"keypad Enter", {keypad_enter, num, 88, false}, key_of(ord(key::enter))},
      {"Esc", {escape, 0, 41, false}, key_of(ord(key::esc))},
      {"Backspace", {backspace, 0, 42, false}, key_of(ord(key::backspace))},
      {"Tab", {tab, 0, 43, false}, key_of(ord(key::tab))},
      {"Up", {up, 0, 82, false}, key_of(ext(key::scan_up))},
      {"Down", {down, 0, 81, false}, key_of(ext(key::scan_down))},
      {"Left", {left, 0, 80, false}, key_of(ext(key::scan_left))},
      {"Ctrl+Left", {left, ctrl, 80, false}, key_of(ext(key::scan_ctrl_left))},
      {"right Ctrl+Right", {right, rctrl, 79, false}, key_of(ext(key::scan_ctrl_right))},
      {"Home", {home, 0, 74, false}, key_of(ext(key::scan_home))},
      {"Ctrl+Home", {home, ctrl, 74, false}, key_of(ext(key::scan_ctrl_home))},
      {"End", {end, 0, 77, false}, key_of(ext(key::scan_end))},
      {"Ctrl+End", {end, ctrl, 77, false}, key_of(ext(key::scan_ctrl_end))},
      {"PageUp", {page_up, 0, 75, false}, key_of(ext(key::scan_page_up))},
      {"Ctrl+PageUp", {page_up, ctrl, 75, false}, key_of(ext(key::scan_ctrl_page_up))},
      {"PageDown", {page_down, 0, 78, false}, key_of(ext(key::scan_page_down))},
      {"Ctrl+PageDown", {page_down, ctrl, 78, false}, key_of(ext(key::scan_ctrl_page_down))},
      {"Insert", {insert, 0, 73, false}, key_of(ext(key::scan_ins))},
      {"Delete", {del, 0, 76, false}, key_of(ext(key::scan_del))},
      {"F1", {f1, 0, 58, false}, key_of(ext(key::scan_f1))},
      {"F5", {f1 + 4, 0, 62, false}, key_of(ext(key::scan_f1 + 4))},
      {"F10", {f10, 0, 67, false}, key_of(ext(key::scan_f1 + 9))},
      {"F11", {f11, 0, 68, false}, key_of(ext(key::scan_f11))},
      {"F12", {f12, 0, 69, false}, key_of(ext(key::scan_f12))},
      // Without Num Lock the keypad is a cursor block; with it, its digits
      // come as text and the key itself gives nothing.
      {"keypad 8", {keypad_8, 0, 96, false}, key_of(ext(key::scan_up))},
      {"keypad 2", {keypad_2, 0, 90, false}, key_of(ext(key::scan_down))},
      {"keypad 4", {keypad_4, 0, 92, false}, key_of(ext(key::scan_left))},
      {"Ctrl+keypad 6", {keypad_6, ctrl, 94, false}, key_of(ext(key::scan_ctrl_right))},
      {"keypad 7", {keypad_7, 0, 95, false}, key_of(ext(key::scan_home))},
      {"keypad 1", {keypad_1, 0, 89, false}, key_of(ext(key::scan_end))},
      {"keypad 9", {keypad_9, 0, 97, false}, key_of(ext(key::scan_page_up))},
      {"keypad 3", {keypad_3, 0, 91, false}, key_of(ext(key::scan_page_down))},
      {"keypad 0", {keypad_0, 0, 98, false}, key_of(ext(key::scan_ins))},
      {"keypad .", {keypad_period, 0, 99, false}, key_of(ext(key::scan_del))},
      {"keypad 8, Num Lock", {keypad_8, num, 96, false}, kNothing},
      // Ctrl with a letter is its control code, by the layout's letter, or by
      // the key's place where the layout puts no Latin letter there.
      {"Ctrl+A", {'a', ctrl, 4, false}, key_of(ord(1))},
      {"Ctrl+C", {'c', ctrl, 6, false}, key_of(ord(key::ctrl_c))},
      {"Ctrl+Z", {'z', rctrl, 29, false}, key_of(ord(26))},
      {"Ctrl+C on an AZERTY place", {'c', ctrl, 6, false}, key_of(ord(3))},
      {"Ctrl+Cyrillic at the C place", {0x0441, ctrl, 6, false}, key_of(ord(3))},
      {"Ctrl+digit", {'1', ctrl, 30, false}, kNothing},
      {"Ctrl+; at a letter place", {';', ctrl, 51, false}, kNothing},
      {"AltGr (Ctrl+Alt)+C", {'c', ctrl | modifier::right_alt, 6, false}, kNothing},
      {"a letter without Ctrl (comes as text)", {'a', 0, 4, false}, kNothing},
      // Alt+Enter toggles full screen once per press.
      {"Alt+Enter", {enter, alt, 40, false}, kToggle},
      {"right Alt+keypad Enter", {keypad_enter, modifier::right_alt, 88, false}, kToggle},
      {"Alt+Enter held", {enter, alt, 40, true}, kNothing},
      {"unknown key", {from_place(57), 0, 57, false}, kNothing},  // Caps Lock
  };
  // One test runs the whole table, and EXPECT_EQ lets later rows run after a mismatch, so the
  // row's name is needed to tell which one failed.
  for (const Case& c : cases) {
    EXPECT_EQ(translate(c.press), c.expected) << c.what;
  }
}

TEST(WindowKeys, TextEventsGivePrintableAsciiOnly) {
  // Space and ~ are the two ends of printable ASCII, 0x20 and 0x7e. Each character becomes its own
  // key, in the order typed.
  EXPECT_EQ(text_keys("a7 ~"), (std::vector<std::string>{ord('a'), ord('7'), ord(' '), ord('~')}));
  // The bytes c3 a9 are one accented letter in UTF-8; both must be dropped, as must 7f, the delete
  // code just past ~. Only x is left.
  EXPECT_EQ(text_keys("\xc3\xa9x\x7f"), std::vector<std::string>{ord('x')});
  // Empty text gives an empty list, not a list with one empty key.
  EXPECT_TRUE(text_keys("").empty());
}

}  // namespace
}  // namespace tirvanox::window_keys
