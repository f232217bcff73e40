// The emulated console screen: the 640x480 framebuffer of colour indices, the
// 80x30 text grid beside it (character and colour per cell, for snapshots),
// the cursor, and the print statements that write into them.
//
// Printing keeps the deferred wrap, tabs, print zones and scrolling. Number
// texts come from number_format.h; keys and line input are line_input.h.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "console/keyboard.h"
#include "console/number_format.h"

namespace tirvanox {

class Backend;

inline constexpr int kScreenWidth = 640;
inline constexpr int kScreenHeight = 480;
inline constexpr int kTextRows = 30;
inline constexpr int kTextColumns = 80;
inline constexpr int kCellWidth = 8;
inline constexpr int kCellHeight = 16;
inline constexpr int kWindowLastRow = 29;  // the text window is rows 1..29
// The one screen mode there is: 640x480 in 16 colours.
inline constexpr std::int16_t kGraphicsMode = 12;

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};
// The 16-colour table loaded with the graphics mode.
extern const std::array<Rgb, 16> kPalette;

struct Cell {
  char character = ' ';
  std::uint8_t colour = 0;
  bool written = false;  // holds a character written since the last clear
};

// Everything a backend shows and a snapshot records.
struct Screen {
  std::array<std::uint8_t, kScreenWidth * kScreenHeight> pixels{};  // colour indices
  std::array<Cell, kTextRows * kTextColumns> cells{};
  int cursor_row = 1;     // 1..30
  int cursor_column = 1;  // 1..81; 81 = row full, line end pending
  int text_colour = 15;
  int mode = 0;

  std::uint8_t& pixel(int x, int y) { return pixels[static_cast<std::size_t>(y) * kScreenWidth + x]; }
  std::uint8_t pixel(int x, int y) const { return pixels[static_cast<std::size_t>(y) * kScreenWidth + x]; }
  Cell& cell(int row, int column) { return cells[static_cast<std::size_t>(row - 1) * kTextColumns + (column - 1)]; }
  const Cell& cell(int row, int column) const {
    return cells[static_cast<std::size_t>(row - 1) * kTextColumns + (column - 1)];
  }
};

class Console {
 public:
  explicit Console(Backend& backend);

  Screen& screen() { return screen_; }
  const Screen& screen() const { return screen_; }
  KeyQueue& keys() { return keys_; }
  Backend& backend() { return backend_; }

  void set_screen_mode(std::int16_t mode);
  void clear_screen();
  void set_text_colour(int colour);
  void move_cursor(int row, int column);
  void print_text(std::string_view text);
  void print_number(double value);
  void print_number(std::int32_t value);
  void print_number(std::int16_t value);
  void tab_to(int column);
  void next_zone();
  void end_line();
  void begin_format(std::string_view format);
  void end_statement();

  // The character-writing rule: the pending line end first, then the glyph in
  // the text colour on colour 0, then the cursor one column on.
  void write_char(char character);
  // A bare line end (column 1 of the next row, scrolling at row 29 or 30).
  void line_end();
  // Writes the characters one by one with no fit test.
  void write_chars(std::string_view text);

  // false: characters, scrolling and clear_screen keep the text grid only
  // and leave the image as it is, for a console whose image nobody sees
  // before it is kept again and cleared (lines are still drawn into it).
  // true, as a console starts: both.
  void keep_image(bool kept) { image_kept_ = kept; }

 private:
  // The character-writing rule and the line end without telling the backend,
  // so that one print operation tells it once.
  void put_char(char character);
  void advance_line();
  void put_text_fitted(std::string_view text);
  // Free format outside a formatted statement (with the fit rule), the
  // active format inside one (no fit test).
  template <class Number>
  void print_any_number(Number value);
  void changed();
  void scroll_window();
  Backend& backend_;
  Screen screen_;
  KeyQueue keys_;
  FormatState format_;
  bool image_kept_ = true;
};

}  // namespace tirvanox
