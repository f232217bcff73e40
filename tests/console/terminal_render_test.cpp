// The terminal's view of the screen and its key decoding, without a terminal.
#include "console/backends/terminal_render.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "console/keyboard.h"
#include "console/screen.h"

namespace tirvanox::terminal {
namespace {

// The RGB a terminal shows for each ANSI colour number, in two common
// schemes: the VGA colours of the Linux console, and the older Windows console
// colours, which only resemble the console's (brown there is a dark yellow).
using AnsiScheme = std::array<Rgb, 16>;
// The index is the ANSI number, in which red is 1 and blue is 4. The console numbers its colours
// differently: its colour 1 is ANSI 4 and its 4 is ANSI 1, as the cases further down show.
constexpr AnsiScheme kLinuxConsole = {{{0, 0, 0},     {170, 0, 0},    {0, 170, 0},    {170, 85, 0},
                                       {0, 0, 170},   {170, 0, 170},  {0, 170, 170},  {170, 170, 170},
                                       {85, 85, 85},  {255, 85, 85},  {85, 255, 85},  {255, 255, 85},
                                       {85, 85, 255}, {255, 85, 255}, {85, 255, 255}, {255, 255, 255}}};
constexpr AnsiScheme kWindowsConsole = {{{0, 0, 0},     {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                         {0, 0, 128},   {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                                         {128, 128, 128}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0},
                                         {0, 0, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}}};

// Squared distance in RGB space is enough, since only the order of the distances matters. A
// negative best_distance means no slot has been measured yet. The strict comparison leaves a tie
// with the lower slot.
int nearest_ansi(const Rgb& colour, const AnsiScheme& scheme) {
  int best = 0;
  long best_distance = -1;
  for (int slot = 0; slot < 16; ++slot) {
    const long dr = colour.r - scheme[slot].r, dg = colour.g - scheme[slot].g, db = colour.b - scheme[slot].b;
    const long distance = dr * dr + dg * dg + db * db;
    if (best_distance < 0 || distance < best_distance) {
      best = slot;
      best_distance = distance;
    }
  }
  return best;
}

// The expected slot is computed from the palette instead of being listed, so a palette change that
// brings a colour nearer to another slot fails here. One mapping has to be the nearest in both
// schemes.
TEST(TerminalColours, EachConsoleColourGoesToTheNearestAnsiColour) {
  const std::pair<const char*, AnsiScheme> schemes[] = {{"Linux console", kLinuxConsole},
                                                         {"Windows console", kWindowsConsole}};
  for (const auto& [name, scheme] : schemes) {
    for (int colour = 0; colour < 16; ++colour) {
      EXPECT_EQ(ansi_colour(colour), nearest_ansi(kPalette[colour], scheme)) << name << ", colour " << colour;
    }
  }
}

TEST(TerminalColours, SixteenDistinctColoursWhateverTheTerminalOffers) {
  struct Case {
    int console_colour;
    int available;
    TerminalColour expected;
  };
  // Console colour 14 is ANSI 11. With only 8 colours it becomes 11 - 8 = 3 plus bold, while
  // colour 6 is the same 3 without bold. With no colours the number is -1 and bold alone still
  // sets bright 12 apart from dark 4.
  const Case cases[] = {
      {14, 256, {11, false}}, {14, 16, {11, false}}, {14, 8, {3, true}},  {6, 8, {3, false}},
      {7, 8, {7, false}},     {15, 8, {7, true}},    {8, 8, {0, true}},   {1, 256, {4, false}},
      {4, 256, {1, false}},   {12, 0, {-1, true}},   {4, 0, {-1, false}}, {0, 8, {0, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminal_colour(c.console_colour, c.available), c.expected)
        << "colour " << c.console_colour << " of " << c.available;
  }
  // The set drops duplicates, so a size of 16 means no two console colours look alike. With 8
  // colours that works only because bold is part of the pair. A terminal with 0 colours is left
  // out: the -1 shown above leaves bold as the only difference.
  for (int available : {8, 16, 256}) {
    std::set<std::pair<int, bool>> shown;
    for (int colour = 0; colour < 16; ++colour) {
      const TerminalColour t = terminal_colour(colour, available);
      shown.insert({t.colour, t.bold});
    }
    EXPECT_EQ(shown.size(), 16u) << available << " colours";
  }
}

class CellLooks : public ::testing::Test {
 protected:
  std::unique_ptr<Screen> screen = std::make_unique<Screen>();
  // Pixel (x, y) inside the cell at (row, column).
  void set(int row, int column, int x, int y, int colour) {
    // Rows and columns count from 1, pixels inside a cell from 0. With cells 8 pixels wide and 16
    // high, set(30, 80, 7, 15, ...) writes pixel (639, 479).
    screen->pixel((column - 1) * kCellWidth + x, (row - 1) * kCellHeight + y) = static_cast<std::uint8_t>(colour);
  }
};

// Dot n is bit n - 1 of the mask. Pixel (5, 11) lies in block column 5 / 4 = 1 and block row 11 /
// 4 = 2, which is dot 6, so the mask is 0x20.
TEST_F(CellLooks, EachDotStandsForItsFourByFourBlock) {
  struct Case {
    int x, y;
    std::uint8_t dots;
  };
  // Unicode's dot order: 1 2 3 down the left column, 4 5 6 down the right,
  // then 7 (left) and 8 (right) on the bottom row.
  const Case cases[] = {{0, 0, 0x01}, {1, 5, 0x02}, {3, 8, 0x04}, {6, 2, 0x08}, {4, 4, 0x10},
                        {5, 11, 0x20}, {3, 12, 0x40}, {7, 15, 0x80}, {2, 15, 0x40}, {4, 0, 0x08}};
  for (const Case& c : cases) {
    // A fresh screen for each case, or the pixels of earlier cases would add their bits to the
    // mask.
    screen = std::make_unique<Screen>();
    set(12, 40, c.x, c.y, 7);
    EXPECT_EQ(braille_dots(*screen, 12, 40), c.dots) << "pixel " << c.x << "," << c.y;
    // The neighbours must stay empty: an offset wrong by one pixel at a cell's border would show
    // up here.
    EXPECT_EQ(braille_dots(*screen, 12, 41), 0) << "right neighbour of pixel " << c.x << "," << c.y;
    EXPECT_EQ(braille_dots(*screen, 13, 40), 0) << "lower neighbour of pixel " << c.x << "," << c.y;
  }
  // Corner cells of the screen reach its edges.
  set(30, 80, 7, 15, 15);
  set(1, 1, 0, 0, 15);
  EXPECT_EQ(braille_dots(*screen, 30, 80), 0x80);
  EXPECT_EQ(braille_dots(*screen, 1, 1), 0x01);
}

TEST_F(CellLooks, CharactersWinOverPixelsAndLinesShowAsDotsInTheirColour) {
  set(5, 10, 0, 0, 14);
  set(5, 10, 7, 15, 14);
  set(5, 10, 1, 0, 7);  // a crossing line with fewer pixels in the cell
  // Pixel (0, 0) sets dot 1 and (7, 15) sets dot 8, so the glyph is 0x2800 + 0x01 + 0x80. The
  // pixel of colour 7 falls into the block of dot 1 and adds no dot; colour 14 wins by two pixels
  // to one.
  EXPECT_EQ(cell_look(*screen, 5, 10, Glyphs::unicode), (CellLook{U'\u2881', 14}));
  EXPECT_EQ(cell_look(*screen, 5, 10, Glyphs::ascii), (CellLook{U':', 14}));

  screen->cell(5, 10) = Cell{'A', 15, true};
  EXPECT_EQ(cell_look(*screen, 5, 10, Glyphs::unicode), (CellLook{U'A', 15}));
  screen->cell(5, 10) = Cell{' ', 15, true};  // a written blank hides nothing
  EXPECT_EQ(cell_look(*screen, 5, 10, Glyphs::unicode).glyph, U'\u2881');
  screen->cell(5, 10) = Cell{'\x01', 15, true};
  EXPECT_EQ(cell_look(*screen, 5, 10, Glyphs::unicode), (CellLook{U'?', 15}));

  EXPECT_EQ(cell_look(*screen, 6, 10, Glyphs::unicode), CellLook{});
  // With the last field false, the cell's character and colour are both ignored, and the look is
  // the same as that of a cell never written.
  screen->cell(6, 10) = Cell{'x', 3, false};  // left over from before a clear
  EXPECT_EQ(cell_look(*screen, 6, 10, Glyphs::unicode), CellLook{});
}

// Only the half of the cell matters, not the column or the number of dots: 0x12 is dots 2 and 5,
// both in the upper half, while 0x41 is dot 1 at the top and dot 7 at the bottom.
TEST(AsciiDots, UpperLowerOrBoth) {
  EXPECT_EQ(ascii_dots(0x00), ' ');
  EXPECT_EQ(ascii_dots(0x01), '\'');
  EXPECT_EQ(ascii_dots(0x10), '\'');
  EXPECT_EQ(ascii_dots(0x04), '.');
  EXPECT_EQ(ascii_dots(0x80), '.');
  EXPECT_EQ(ascii_dots(0x12), '\'');
  EXPECT_EQ(ascii_dots(0x41), ':');
}

TEST(SizeRequest, NamesBothSizesAndFitsTheWidth) {
  EXPECT_TRUE(grid_fits(80, 30));
  EXPECT_TRUE(grid_fits(200, 60));
  // One column or one row too few is enough to refuse, so both limits are inclusive and are tested
  // separately.
  EXPECT_FALSE(grid_fits(79, 30));
  EXPECT_FALSE(grid_fits(80, 29));
  const std::string full = size_request(75, 24);
  EXPECT_EQ(full, "Please enlarge the terminal to at least 80 x 30 (it is 75 x 24).");
  // The text is cut after exactly 20 characters, even inside a word, so it cannot wrap on a narrow
  // terminal.
  EXPECT_EQ(size_request(20, 5), "Please enlarge the t");
  EXPECT_EQ(size_request(0, 0), "");
}

TEST(TerminalColour, PaletteGreysOnlyWith256ColoursAndOnlyForTheGreys) {
  EXPECT_EQ(terminal_colour(7, 256, true), (TerminalColour{248, false}));
  EXPECT_EQ(terminal_colour(8, 256, true), (TerminalColour{240, false}));
  EXPECT_EQ(terminal_colour(15, 256, true), (TerminalColour{231, false}));
  // For the other colours, and with 16 or 8 colours, the flag must change nothing. The last check
  // also pins the default of the third argument to false.
  for (int colour = 0; colour < 16; ++colour) {
    SCOPED_TRACE(colour);
    if (colour != 7 && colour != 8 && colour != 15) {
      EXPECT_EQ(terminal_colour(colour, 256, true), terminal_colour(colour, 256));
    }
    EXPECT_EQ(terminal_colour(colour, 16, true), terminal_colour(colour, 16));
    EXPECT_EQ(terminal_colour(colour, 8, true), terminal_colour(colour, 8));
    EXPECT_EQ(terminal_colour(colour, 256, false), terminal_colour(colour, 256));
  }
}

TEST(SizeRequest, QuitHintFitsTheWidth) {
  // The key comes first in the text so that it survives the cut: six columns still show how to
  // quit.
  EXPECT_EQ(size_request_quit_hint(80), "Ctrl+C quits; other keys wait for the screen.");
  EXPECT_EQ(size_request_quit_hint(6), "Ctrl+C");
  EXPECT_EQ(size_request_quit_hint(0), "");
}

TEST(NoColor, OnlyASetNonEmptyValueRefusesColours) {
  // A null pointer is what getenv returns for an unset variable, and it has to be told apart from
  // an empty value without being read.
  EXPECT_FALSE(colours_refused(nullptr));
  EXPECT_FALSE(colours_refused(""));
  EXPECT_TRUE(colours_refused("1"));
  EXPECT_TRUE(colours_refused("0"));  // any value, as the convention has it
}

// The flag separates a known type that lacks cursor movement from one without a description. The
// last case has neither a type nor a suggestion, and the advice turns to running headless.
TEST(UnusableTerminal, ReasonNamesTheTypeAndWhatToDo) {
  EXPECT_EQ(unusable_terminal_reason("dumb", true, "xterm-256color"),
            "cannot use the terminal type 'dumb': it cannot move the cursor; try TERM=xterm-256color tirvanox "
            "--terminal");
  EXPECT_EQ(unusable_terminal_reason("foo", false, "vt100"),
            "cannot use the terminal type 'foo': it has no description here; try TERM=vt100 tirvanox --terminal");
  EXPECT_EQ(unusable_terminal_reason(nullptr, false, ""),
            "cannot use the terminal: TERM is not set; run it headless: tirvanox --headless --keys FILE");
}

// ---- key decoding ----

std::string ext(std::uint8_t scan) { return key::extended(scan); }
std::string ord(char byte) { return key::ordinary(byte); }

// The decoder is new on every call and expire is never called, so an unfinished sequence at the
// end of the bytes yields no key here. Waiting is tested separately below.
std::vector<std::string> decode(std::string_view bytes) {
  KeyDecoder decoder;
  std::vector<std::string> keys;
  decoder.feed(bytes, 0, keys);
  return keys;
}

TEST(KeyDecoder, BytesAndSequencesOfTheCommonTerminals) {
  struct Case {
    std::string bytes;
    std::vector<std::string> keys;
  };
  // F1 to F10 have consecutive scan codes, so f1 + 9 is F10; F11 and F12 have constants of their
  // own.
  const std::uint8_t f1 = key::scan_f1;
  // The parameter after the semicolon is the modifier: 5 is Ctrl and selects the Ctrl variant
  // where the console has one, while 2 and 3 give the plain key. The numbers before a tilde have
  // gaps: 15 is F5 but 17 is F6. The string with a zero byte needs its explicit length, or it
  // would end after the x.
  const Case cases[] = {
      {"a7 ?", {ord('a'), ord('7'), ord(' '), ord('?')}},
      {"\r", {ord(key::enter)}},
      {"\n", {ord(key::enter)}},
      {"\x7f", {ord(key::backspace)}},
      {"\b", {ord(key::backspace)}},
      {"\t", {ord(key::tab)}},
      {"\x03\x01\x1a", {ord(3), ord(1), ord(26)}},
      {std::string("x\0y", 3), {ord('x'), ord('y')}},
      {"\xc3\xa9", {}},  // a UTF-8 letter the console cannot hold
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {ext(key::scan_up), ext(key::scan_down), ext(key::scan_right), ext(key::scan_left)}},
      {"\x1bOA\x1bOD", {ext(key::scan_up), ext(key::scan_left)}},
      {"\x1b[1;5D\x1b[1;5C", {ext(key::scan_ctrl_left), ext(key::scan_ctrl_right)}},
      {"\x1b[1;2D\x1b[1;3C", {ext(key::scan_left), ext(key::scan_right)}},  // Shift, Alt
      {"\x1bOd\x1bOc", {ext(key::scan_ctrl_left), ext(key::scan_ctrl_right)}},  // rxvt
      {"\x1b[H\x1bOH\x1b[1~\x1b[7~", std::vector<std::string>(4, ext(key::scan_home))},
      {"\x1b[F\x1bOF\x1b[4~\x1b[8~", std::vector<std::string>(4, ext(key::scan_end))},
      {"\x1b[1;5F\x1b[4;5~\x1b[8^", std::vector<std::string>(3, ext(key::scan_ctrl_end))},
      {"\x1b[2~\x1b[3~", {ext(key::scan_ins), ext(key::scan_del)}},
      {"\x1bOP\x1bOS\x1b[11~\x1b[[A\x1b[1;2P", {ext(f1), ext(f1 + 3), ext(f1), ext(f1), ext(f1)}},
      {"\x1b[[E\x1b[15~\x1b[17~\x1b[21~", {ext(f1 + 4), ext(f1 + 4), ext(f1 + 5), ext(f1 + 9)}},
      {"\x1b[23~\x1b[24~", {ext(key::scan_f11), ext(key::scan_f12)}},
      {"\x1bOM", {ord(key::enter)}},
      {"\x1bOp\x1bOk", {ord('0'), ord('+')}},
      // Sequences the console has no key for vanish whole.
      {"\x1b[200~x\x1b[201~", {ord('x')}},
      {"\x1b[<0;12;5Mz", {ord('z')}},
      {"\x1b[99~\x1b[E\x1b[?1;2c!", {ord('!')}},
      // A control byte ends a broken sequence and counts as itself.
      {"\x1b[1\x03", {ord(3)}},
      // ESC straight before another key: Esc, then that key.
      {"\x1bx", {ord(key::esc), ord('x')}},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the control bytes, so a failure message does not send the sequence
    // itself to the terminal running the test.
    EXPECT_EQ(decode(c.bytes), c.keys) << ::testing::PrintToString(c.bytes);
  }
}

// The test passes the time in by hand, in milliseconds, so nothing sleeps. A deadline of -1 means
// no bytes are waiting. The same decoder serves all the steps, so each must leave nothing pending
// for the next.
TEST(KeyDecoder, LoneEscWaitsBrieflyForTheRestOfASequence) {
  KeyDecoder decoder;
  std::vector<std::string> keys;
  EXPECT_EQ(decoder.deadline_ms(), -1);
  decoder.feed("\x1b", 100, keys);
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(decoder.deadline_ms(), 100 + KeyDecoder::kEscapeWait_ms);
  // The wait ends exactly at the deadline: one millisecond earlier the Esc is still held back.
  decoder.expire(100 + KeyDecoder::kEscapeWait_ms - 1, keys);
  EXPECT_TRUE(keys.empty());
  decoder.expire(100 + KeyDecoder::kEscapeWait_ms, keys);
  EXPECT_EQ(keys, std::vector<std::string>{ord(key::esc)});
  EXPECT_EQ(decoder.deadline_ms(), -1);

  // A sequence split over two reads is still one key.
  keys.clear();
  decoder.feed("\x1b[1", 200, keys);
  decoder.feed(";5D", 210, keys);
  // The sequence was complete at the second read, so this late call must not add a key.
  decoder.expire(300, keys);
  EXPECT_EQ(keys, std::vector<std::string>{ext(key::scan_ctrl_left)});

  // Esc pressed twice: the first at once, the second after the wait.
  keys.clear();
  // A second ESC cannot continue the first one's sequence, which settles the first without
  // waiting. The second may itself start a sequence and is held.
  decoder.feed("\x1b\x1b", 400, keys);
  EXPECT_EQ(keys, std::vector<std::string>{ord(key::esc)});
  decoder.expire(400 + KeyDecoder::kEscapeWait_ms, keys);
  EXPECT_EQ(keys, (std::vector<std::string>{ord(key::esc), ord(key::esc)}));

  // Esc followed by [ typed by hand: both keys once the wait is over.
  keys.clear();
  decoder.feed("\x1b[", 500, keys);
  // The two bytes are a valid but unfinished start of a sequence. On expiry they are given out as
  // separate keys, unlike a sequence broken by a control byte, whose bytes are dropped.
  decoder.expire(500 + KeyDecoder::kEscapeWait_ms, keys);
  EXPECT_EQ(keys, (std::vector<std::string>{ord(key::esc), ord('[')}));
}

}  // namespace
}  // namespace tirvanox::terminal
