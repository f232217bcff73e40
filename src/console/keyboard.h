// The key queue: keys pressed and not yet read, in order. An ordinary key is
// one byte (ENTER 13, Esc 27); an extended key is two bytes, 0 and its scan
// code. Reading keys with a prompt or a poll is line_input.h.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace tirvanox {

namespace key {
inline constexpr char enter = 13;
inline constexpr char esc = 27;
inline constexpr char backspace = 8;
inline constexpr char tab = 9;
inline constexpr char ctrl_c = 3;
// Scan codes of the extended keys (the second byte after 0).
inline constexpr std::uint8_t scan_up = 72, scan_down = 80, scan_left = 75, scan_right = 77;
inline constexpr std::uint8_t scan_home = 71, scan_end = 79, scan_ins = 82, scan_del = 83;
inline constexpr std::uint8_t scan_ctrl_left = 115, scan_ctrl_right = 116, scan_ctrl_end = 117;
inline constexpr std::uint8_t scan_f1 = 59;  // F1..F10 are 59..68
inline constexpr std::uint8_t scan_f11 = 133, scan_f12 = 134;
// Keys the line editor has no use for; they still reach it, so that it refuses
// them with the bell like any other unknown key.
inline constexpr std::uint8_t scan_page_up = 73, scan_page_down = 81, scan_shift_tab = 15;
inline constexpr std::uint8_t scan_ctrl_home = 119, scan_ctrl_page_up = 132, scan_ctrl_page_down = 118;

std::string ordinary(char byte);
std::string extended(std::uint8_t scan_code);
}  // namespace key

class KeyQueue {
 public:
  void push(std::string key) { keys_.push_back(std::move(key)); }
  bool empty() const { return keys_.empty(); }
  std::size_t size() const { return keys_.size(); }
  // The oldest key, removed; the empty text when none is waiting.
  std::string pop();
  void clear() { keys_.clear(); }

 private:
  std::deque<std::string> keys_;
};

}  // namespace tirvanox
