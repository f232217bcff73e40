#include "console/screen.h"

#include <algorithm>
#include <cstring>

#include "console/arith.h"
#include "console/checkpoints.h"
#include "console/backends/backend.h"
#include "console/font.h"

namespace tirvanox {

const std::array<Rgb, 16> kPalette = {{
    {0, 0, 0},     {0, 0, 170},     {0, 170, 0},     {0, 170, 170},
    {170, 0, 0},   {170, 0, 170},   {170, 85, 0},    {170, 170, 170},
    {85, 85, 85},  {85, 85, 255},   {85, 255, 85},   {85, 255, 255},
    {255, 85, 85}, {255, 85, 255},  {255, 255, 85},  {255, 255, 255},
}};

namespace {

namespace checkpoint = console_checkpoint;

constexpr int kPendingColumn = kTextColumns + 1;
constexpr int kZoneWidth = 14;
constexpr std::size_t kRowPixels = static_cast<std::size_t>(kScreenWidth) * kCellHeight;

// Each glyph row's eight bits spread to eight pixel bytes, 0xFF where a bit
// is set (the leftmost pixel from the top bit): a row of a character is then
// one 8-byte store, its colour masked in.
static_assert(kCellWidth == 8, "a glyph row is one byte wide");
constexpr std::array<std::uint64_t, 256> kRowMasks = [] {
  std::array<std::uint64_t, 256> masks{};
  for (unsigned bits = 0; bits < 256; ++bits) {
    for (unsigned dx = 0; dx < 8; ++dx) {
      if (bits & (0x80u >> dx)) masks[bits] |= std::uint64_t{0xFF} << (8 * dx);
    }
  }
  return masks;
}();

}  // namespace

Console::Console(Backend& backend) : backend_(backend) {}

void Console::changed() { backend_.screen_changed(screen_); }

void Console::set_screen_mode(std::int16_t mode) {
  // The program enters its mode at every pass of the main loop; only the first
  // call may clear, or the graph would vanish before its key is pressed.
  if (screen_.mode == kGraphicsMode) return;
  if (mode != kGraphicsMode) raise_fault(FaultKind::illegal_function_call, checkpoint::bad_screen_mode);
  screen_.mode = kGraphicsMode;
  screen_.text_colour = 15;
  clear_screen();
}

void Console::clear_screen() {
  if (image_kept_) screen_.pixels.fill(0);
  screen_.cells.fill(Cell{});
  screen_.cursor_row = 1;
  screen_.cursor_column = 1;
  changed();
}

void Console::set_text_colour(int colour) {
  if (colour < 0 || colour > 15) raise_fault(FaultKind::illegal_function_call, checkpoint::bad_text_colour);
  screen_.text_colour = colour;
}

void Console::move_cursor(int row, int column) {
  if (row < 1 || row > kTextRows || column < 1 || column > kTextColumns) {
    raise_fault(FaultKind::illegal_function_call, checkpoint::bad_cursor);
  }
  screen_.cursor_row = row;
  screen_.cursor_column = column;
}

void Console::put_char(char character) {
  // A pending arithmetic fault must become the error report before anything
  // computed from it reaches the screen.
  check_faults(checkpoint::before_character);
  if (screen_.cursor_column == kPendingColumn) advance_line();

  const int row = screen_.cursor_row;
  const int column = screen_.cursor_column;
  const auto colour = static_cast<std::uint8_t>(screen_.text_colour);
  if (image_kept_) {
    // The font is made at the first glyph drawn: a console that keeps no
    // image never needs it.
    const GlyphRows& glyph = console_font().glyph(static_cast<unsigned char>(character));
    const int x0 = (column - 1) * kCellWidth;
    const int y0 = (row - 1) * kCellHeight;
    const std::uint64_t colours = std::uint64_t{colour} * 0x0101010101010101u;
    for (int dy = 0; dy < kCellHeight; ++dy) {
      const std::uint64_t row = kRowMasks[glyph[dy]] & colours;
      std::memcpy(&screen_.pixel(x0, y0 + dy), &row, sizeof row);
    }
  }
  screen_.cell(row, column) = Cell{character, colour, character != ' '};
  ++screen_.cursor_column;
}

void Console::advance_line() {
  screen_.cursor_column = 1;
  if (screen_.cursor_row == kTextRows) {
    screen_.cursor_row = kWindowLastRow;
    scroll_window();
  } else if (screen_.cursor_row < kWindowLastRow) {
    ++screen_.cursor_row;
  } else {
    scroll_window();
  }
}

void Console::scroll_window() {
  // Rows 2..29 move up one text row, pixels and grid alike; row 30 stays.
  if (image_kept_) {
    std::uint8_t* pixels = screen_.pixels.data();
    std::memmove(pixels, pixels + kRowPixels, kRowPixels * (kWindowLastRow - 1));
    std::memset(pixels + kRowPixels * (kWindowLastRow - 1), 0, kRowPixels);
  }
  Cell* cells = screen_.cells.data();
  std::copy(cells + kTextColumns, cells + kTextColumns * kWindowLastRow, cells);
  std::fill(cells + kTextColumns * (kWindowLastRow - 1), cells + kTextColumns * kWindowLastRow, Cell{});
}

void Console::write_char(char character) {
  put_char(character);
  changed();
}

void Console::line_end() {
  advance_line();
  changed();
}

void Console::write_chars(std::string_view text) {
  for (char c : text) put_char(c);
  changed();
}

void Console::put_text_fitted(std::string_view text) {
  const int c = screen_.cursor_column;
  // From column 1 a text never gets a line end first, however long it is.
  if (c > 1 && static_cast<std::ptrdiff_t>(text.size()) > kPendingColumn - c) advance_line();
  for (char ch : text) put_char(ch);
}

void Console::print_text(std::string_view text) {
  put_text_fitted(text);
  changed();
}

namespace {
template <class Number>
std::string number_text(FormatState& format, Number value) {
  // The formatter's own arithmetic must not leave flags behind that the next
  // character would report as the program's fault.
  PreservedFaultFlags keep;
  return format.active() ? format.next_number(value) : format_free(value);
}
}  // namespace

template <class Number>
void Console::print_any_number(Number value) {
  check_faults(checkpoint::before_number);
  const bool formatted = format_.active();
  const std::string text = number_text(format_, value);
  if (formatted) {
    write_chars(text);
  } else {
    print_text(text);
  }
}

void Console::print_number(double value) { print_any_number(value); }
void Console::print_number(std::int32_t value) { print_any_number(value); }
void Console::print_number(std::int16_t value) { print_any_number(value); }

void Console::tab_to(int column) {
  const int target = (std::max(column, 1) - 1) % kTextColumns + 1;
  if (target < screen_.cursor_column) advance_line();
  while (screen_.cursor_column < target) put_char(' ');
  changed();
}

void Console::next_zone() {
  const int c0 = screen_.cursor_column - 1;
  const int blanks = kZoneWidth - c0 % kZoneWidth;
  if (c0 > 0 && kTextColumns - c0 < blanks + kZoneWidth) {
    advance_line();
  } else {
    for (int i = 0; i < blanks; ++i) put_char(' ');
  }
  changed();
}

void Console::end_line() {
  format_.end();
  line_end();
}

void Console::begin_format(std::string_view format) { format_.begin(format); }

void Console::end_statement() { format_.end(); }

}  // namespace tirvanox
