// The curses-free part of the terminal backend, testable without a terminal:
// console colours as ANSI colours, the look of one text cell, the request of a
// terminal too small for the grid, and the key bytes a terminal sends.
//
// A cell shows its character, or braille dots for the line pixels of a cell
// without one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tirvanox {

struct Screen;

namespace terminal {

// The ANSI colour number (0 black, 1 red, 2 green, 3 yellow or brown, 4 blue,
// 5 magenta, 6 cyan, 7 white, 8..15 their bright forms) that shows a console
// colour; the console numbers its colours in the PC order (1 blue, 4 red).
int ansi_colour(int console_colour);

// How to ask a terminal for a console colour. A terminal whose description
// offers 16 colours or more gets the bright colours by number; one with 8 gets
// the dark colour in bold, which xterm, the Linux console and most emulators
// show bright; one without colours gets bold for the bright half only.
struct TerminalColour {
  int colour = -1;  // ANSI colour number, -1 when the terminal has no colours
  bool bold = false;
  friend bool operator==(const TerminalColour&, const TerminalColour&) = default;
};
TerminalColour terminal_colour(int console_colour, int colours_available);

// With palette_greys, a terminal of 256 colours shows the console's greys (7,
// 8 and 15) in the shades of its 256-colour cube and grey ramp nearest to the
// console palette's, where the ANSI white and bright white of many palettes
// are hard to tell apart; every other colour as above.
TerminalColour terminal_colour(int console_colour, int colours_available, bool palette_greys);

// The eight dots of a cell's braille character: bit k is Unicode's dot k + 1
// (dots 1-3 and 7 down the left column, 4-6 and 8 down the right), each set
// when any pixel of its 4 x 4 block of the 8 x 16 cell is not colour 0.
std::uint8_t braille_dots(const Screen& screen, int row, int column);
inline char32_t braille_character(std::uint8_t dots) { return U'\u2800' + dots; }
// For a terminal without Unicode: ' for dots in the upper half, . for the
// lower half, : for both.
char ascii_dots(std::uint8_t dots);

enum class Glyphs { unicode, ascii };

// What one terminal cell shows for text cell (row, column), both 1-based.
struct CellLook {
  char32_t glyph = U' ';
  std::uint8_t colour = 0;  // console colour
  friend bool operator==(const CellLook&, const CellLook&) = default;
};
// A written non-blank character shows as itself in its colour; otherwise the
// line pixels of the cell show as dots in the colour most of them have; a cell
// with neither is a blank.
CellLook cell_look(const Screen& screen, int row, int column, Glyphs glyphs);

// The one line a terminal smaller than the grid shows instead, cut to fit,
// and the line below it, saying how to quit while the screen is hidden.
bool grid_fits(int columns, int rows);
std::string size_request(int columns, int rows);
std::string size_request_quit_hint(int columns);

// Whether NO_COLOR (its value) asks for no colours: set and not empty.
bool colours_refused(const char* no_color);

// The one-line reason a terminal type cannot show the grid: `type` is TERM
// (null when unset), `known` whether it has a description, `working` a type
// found to work here (empty when none was found).
std::string unusable_terminal_reason(const char* type, bool known, std::string_view working);

// Turns the bytes a terminal sends into console keys (one byte, or 0 and a
// scan code). Understands the sequences of the xterm family (xterm, tmux,
// screen, the desktop terminals, rxvt, the Linux console), swallows the ones
// it does not know, and takes a lone ESC for the Esc key once no further byte
// has come for kEscapeWait_ms.
class KeyDecoder {
 public:
  static constexpr long kEscapeWait_ms = 25;

  // Decodes bytes that arrived at now_ms, appending the finished keys.
  void feed(std::string_view bytes, long now_ms, std::vector<std::string>& keys);
  // Finishes an escape sequence whose next byte is overdue: Esc, then its
  // other bytes as typed.
  void expire(long now_ms, std::vector<std::string>& keys);
  // When expire has work to do; -1 when no sequence is open.
  long deadline_ms() const { return pending_.empty() ? -1 : last_byte_ms_ + kEscapeWait_ms; }

 private:
  void take(unsigned char byte, std::vector<std::string>& keys);
  std::string pending_;  // an unfinished escape sequence, ESC first
  long last_byte_ms_ = 0;
};

}  // namespace terminal
}  // namespace tirvanox
