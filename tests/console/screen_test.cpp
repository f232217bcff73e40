/*
 * Checks the text console on its screen of 80 columns and 30 rows: cursor moves, wrapping,
 * scrolling, number output, colours and faults. The tests print through a Console and read back
 * its Screen, which holds the output twice, as a grid of cells and as 640 by 480 pixels, and the
 * two must agree. Column 81 stands for a full row whose line end is still pending, and many
 * expected positions depend on it. Rows 1 to 29 scroll while row 30 stays put. Pending
 * floating-point faults stop a print before it writes.
 */
#include "console/screen.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <string>

#include "console/arith.h"
#include "console/font.h"
#include "console/line_draw.h"
#include "console/checkpoints.h"
#include "support/scripted_backend.h"

namespace tirvanox {
namespace {

using test_support::ScriptedBackend;
using test_support::text_row;

class ScreenTest : public ::testing::Test {
 protected:
  ScreenTest() { console.set_screen_mode(12); }
  Screen& screen() { return console.screen(); }
  int row() const { return console.screen().cursor_row; }
  int column() const { return console.screen().cursor_column; }
  // Puts the cursor at a column of row 5 by printing, so that the column can
  // also be 81 (row full, line end pending).
  void print_to_column(int target) {
    console.move_cursor(5, 1);
    // From column 1, target - 1 characters leave the cursor at target: none for 1, 80 for 81.
    // move_cursor cannot do this, since it refuses column 81.
    console.write_chars(std::string(static_cast<std::size_t>(target - 1), 'x'));
  }
  // Whether the cell's pixels are exactly the glyph in the colour on colour 0.
  bool cell_shows(int r, int c, char character, int colour) const {
    // The cast keeps codes above 127 from turning into negative indexes where char is signed.
    const GlyphRows& glyph = console_font().glyph(static_cast<unsigned char>(character));
    for (int dy = 0; dy < kCellHeight; ++dy) {
      for (int dx = 0; dx < kCellWidth; ++dx) {
        // The top bit of a glyph row is its leftmost pixel. Unset bits must show colour 0, so
        // remains of a line under the text count as a mismatch.
        const int expected = (glyph[dy] & (0x80 >> dx)) ? colour : 0;
        // Rows and columns count from 1 but pixels from 0: with cells 8 wide and 16 high, row 2,
        // column 3 starts at x = 16, y = 16.
        if (console.screen().pixel((c - 1) * kCellWidth + dx, (r - 1) * kCellHeight + dy) != expected) return false;
      }
    }
    return true;
  }

  ScriptedBackend backend;
  Console console{backend};
};

// One move from row 5. The argument is for tab_to; the next_zone cases leave it 0.
struct MoveCase {
  int from_column;
  int argument;
  int rows_down;
  int to_column;
};

TEST_F(ScreenTest, TabToTargetsAndLineEnds) {
  // Targets above 80 wrap round by 80 (92 becomes 12, 81 becomes 1) and those below 1 become 1. A
  // target left of the cursor needs a line end first: 71 to 12 lands one row down, while 12 to 12
  // stays where it is.
  const MoveCase cases[] = {
      {71, 12, 1, 12}, {12, 12, 0, 12}, {1, 0, 0, 1},  {1, 1, 0, 1},   {5, 0, 1, 1},  {5, 1, 1, 1},
      {5, 81, 1, 1},   {81, 12, 1, 12}, {81, 80, 1, 80}, {1, 74, 0, 74}, {10, -5, 1, 1}, {1, 92, 0, 12},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE("tab_to " + std::to_string(c.argument) + " from column " + std::to_string(c.from_column));
    print_to_column(c.from_column);
    console.tab_to(c.argument);
    EXPECT_EQ(row(), 5 + c.rows_down);
    EXPECT_EQ(column(), c.to_column);
  }
}

TEST_F(ScreenTest, TabToBlanksOverwriteCells) {
  console.write_chars("ABCDEFGH");
  console.move_cursor(1, 2);
  // Moves by writing blanks over columns 2 to 5, not by skipping them; column 6, the target, keeps
  // its F.
  console.tab_to(6);
  EXPECT_EQ(text_row(screen(), 1), "A    FGH");
  for (int c = 2; c <= 5; ++c) {
    EXPECT_FALSE(screen().cell(1, c).written);
    EXPECT_TRUE(cell_shows(1, c, ' ', 0));
  }
  EXPECT_TRUE(screen().cell(1, 6).written);
}

TEST_F(ScreenTest, NextZoneColumns) {
  // Zones are 14 columns wide and start at 1, 15, 29, 43 and 57. One at 71 would run to column 84,
  // past the edge, so from column 57 on the next zone is column 1 of the next row.
  const MoveCase cases[] = {
      {1, 0, 0, 15},  {2, 0, 0, 15},  {15, 0, 0, 29}, {29, 0, 0, 43}, {43, 0, 0, 57}, {50, 0, 0, 57},
      {56, 0, 0, 57}, {57, 0, 1, 1},  {58, 0, 1, 1},  {70, 0, 1, 1},  {80, 0, 1, 1},  {81, 0, 1, 1},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE("next_zone from column " + std::to_string(c.from_column));
    print_to_column(c.from_column);
    console.next_zone();
    EXPECT_EQ(row(), 5 + c.rows_down);
    EXPECT_EQ(column(), c.to_column);
  }
}

TEST_F(ScreenTest, FitRuleForTextsAndNumbers) {
  struct FitCase {
    int from_column;
    std::string text;
    int rows_down;
    int to_column;
  };
  // A text fits if column + length - 1 is at most 80: 75 + 12 - 1 = 86 does not, 69 + 12 - 1 = 80
  // does. From column 1 there is no row to gain, so the 100 characters simply wrap, 80 and then
  // 20, ending at column 21.
  const FitCase cases[] = {
      {75, "123456789012", 1, 13},  // does not fit: starts the next row
      {69, "123456789012", 0, 81},  // fits exactly: the row is full, line end pending
      {1, std::string(100, 'y'), 1, 21},  // from column 1 never a line end first
      {81, "", 0, 81},              // the empty text writes nothing
      {40, "", 0, 40},
      {81, "z", 1, 2},              // the pending line end, once
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE("print_text of " + std::to_string(c.text.size()) + " from column " + std::to_string(c.from_column));
    print_to_column(c.from_column);
    console.print_text(c.text);
    EXPECT_EQ(row(), 5 + c.rows_down);
    EXPECT_EQ(column(), c.to_column);
  }

  // The free-format text of 1234567890 is 12 characters with its blanks.
  console.clear_screen();
  print_to_column(75);
  console.print_number(1234567890.0);
  EXPECT_EQ(row(), 6);
  // text_row leaves out trailing blanks; the number's own trailing blank shows only in the cursor
  // column, 13.
  EXPECT_EQ(text_row(screen(), 6), " 1234567890");
  EXPECT_EQ(column(), 13);
  console.move_cursor(10, 1);
  console.print_number(std::int32_t{1234567890});
  EXPECT_EQ(row(), 10);
  EXPECT_EQ(column(), 13);
  // The minus sign takes the place of the leading blank, so the one blank between the numbers is
  // the trailing one of the first.
  console.print_number(std::int16_t{-5});
  EXPECT_EQ(text_row(screen(), 10), " 1234567890 -5");
}

TEST_F(ScreenTest, FormattedNumbersHaveNoFitTest) {
  print_to_column(78);
  // The format gives five characters, " 3.14". From column 78 three of them fill the row and "14"
  // wraps, where a free-format number would have moved to the next row whole.
  console.begin_format("##.##");
  console.print_number(3.14159);
  console.end_statement();
  EXPECT_EQ(text_row(screen(), 5).substr(77), " 3.");
  EXPECT_EQ(text_row(screen(), 6), "14");
  EXPECT_EQ(column(), 3);
  // Both statement ends return to the free format.
  console.begin_format("##.##");
  console.end_line();
  console.print_number(5.0);
  console.begin_format("#");
  // If "#" were still in force, 7 would print without its blanks and the row would read " 5 7".
  console.end_statement();
  console.print_number(7.0);
  EXPECT_EQ(text_row(screen(), 7), " 5  7");
}

TEST_F(ScreenTest, DeferredWrap) {
  console.print_text(std::string(80, 'a'));
  EXPECT_EQ(row(), 1);
  EXPECT_EQ(column(), 81);
  // Ending a full row takes one line end, not the pending one plus another, so row 2 is not
  // skipped.
  console.end_line();
  EXPECT_EQ(row(), 2);
  EXPECT_EQ(column(), 1);
  EXPECT_EQ(text_row(screen(), 2), "");

  console.print_text(std::string(80, 'b'));
  // The row of b's stays in row 2 until this character forces the pending line end; only then does
  // the cursor reach row 3.
  console.write_char('c');
  EXPECT_EQ(text_row(screen(), 2), std::string(80, 'b'));
  EXPECT_EQ(text_row(screen(), 3), "c");
  EXPECT_EQ(row(), 3);
  EXPECT_EQ(column(), 2);
}

TEST_F(ScreenTest, ScrollingMovesRowsPixelsAndGridButNotRow30) {
  for (int r = 1; r <= 30; ++r) {
    console.move_cursor(r, 1);
    // No line end is printed, so filling rows 29 and 30 does not scroll.
    console.print_text("row " + std::to_string(r));
  }
  draw_line(console, 300, 16 * 28 + 3, 400, 16 * 28 + 3);  // in row 29
  draw_line(console, 300, 16 * 29 + 5, 400, 16 * 29 + 5);  // in row 30
  const auto before = screen().pixels;

  console.move_cursor(29, 7);
  console.end_line();
  EXPECT_EQ(row(), 29);
  EXPECT_EQ(column(), 1);
  for (int r = 1; r <= 28; ++r) EXPECT_EQ(text_row(screen(), r), "row " + std::to_string(r + 1));
  EXPECT_EQ(text_row(screen(), 29), "");
  EXPECT_EQ(text_row(screen(), 30), "row 30");
  for (int y = 0; y < 448; ++y) {
    for (int x = 0; x < kScreenWidth; ++x) ASSERT_EQ(screen().pixel(x, y), before[(y + 16) * kScreenWidth + x]);
  }
  for (int y = 448; y < 464; ++y) {
    for (int x = 0; x < kScreenWidth; ++x) ASSERT_EQ(screen().pixel(x, y), 0);
  }
  for (int y = 464; y < 480; ++y) {
    for (int x = 0; x < kScreenWidth; ++x) ASSERT_EQ(screen().pixel(x, y), before[y * kScreenWidth + x]);
  }
  EXPECT_EQ(screen().pixel(350, 16 * 27 + 3), 15);  // the row-29 line moved up with its row

  // A line end on row 30 goes to row 29 and scrolls the window once.
  console.move_cursor(30, 9);
  console.line_end();
  EXPECT_EQ(row(), 29);
  EXPECT_EQ(column(), 1);
  EXPECT_EQ(text_row(screen(), 1), "row 3");
  // This is the row 29 that the first scroll blanked, moved up by one.
  EXPECT_EQ(text_row(screen(), 28), "");
  EXPECT_EQ(text_row(screen(), 30), "row 30");

  // Below row 29 a line end only moves down.
  console.move_cursor(28, 3);
  console.end_line();
  EXPECT_EQ(row(), 29);
  EXPECT_EQ(text_row(screen(), 1), "row 3");
}

TEST_F(ScreenTest, ScreenModeActsOnce) {
  ScriptedBackend fresh_backend;
  Console fresh{fresh_backend};
  // Entering the mode resets the text colour to 15, whatever was set before.
  fresh.set_text_colour(3);
  fresh.set_screen_mode(12);
  EXPECT_EQ(fresh.screen().text_colour, 15);
  EXPECT_EQ(fresh.screen().mode, 12);

  console.set_text_colour(14);
  console.move_cursor(30, 2);
  console.print_text("kept");
  draw_line(console, 0, 0, 639, 479);
  const auto pixels = screen().pixels;
  // The mode is already 12, so this call must change nothing: not the image, the grid, the cursor
  // or the colour.
  console.set_screen_mode(12);
  EXPECT_EQ(screen().pixels, pixels);
  EXPECT_EQ(text_row(screen(), 30), " kept");
  EXPECT_EQ(screen().text_colour, 14);
  EXPECT_EQ(row(), 30);
  EXPECT_EQ(column(), 6);
}

TEST_F(ScreenTest, ClearScreenClearsEverythingButTheColour) {
  console.set_text_colour(7);
  // Row 30 takes no part in scrolling, but a clear must reach it too.
  console.move_cursor(30, 70);
  console.print_text("bottom");
  draw_line(console, 0, 479, 639, 0);
  console.clear_screen();
  for (std::uint8_t p : screen().pixels) ASSERT_EQ(p, 0);
  for (const Cell& cell : screen().cells) ASSERT_FALSE(cell.written);
  EXPECT_EQ(text_row(screen(), 30), "");
  EXPECT_EQ(row(), 1);
  EXPECT_EQ(column(), 1);
  EXPECT_EQ(screen().text_colour, 7);
}

// A console that keeps its text grid only ends every print, scroll and clear
// with the grid and cursor of one that keeps its image too, and never touches
// the image; kept again, a clear clears it.
TEST_F(ScreenTest, TextOnlyConsoleKeepsTheSameGridAndLeavesTheImage) {
  ScriptedBackend text_backend;
  Console text_only(text_backend);
  text_only.keep_image(false);
  // The run below paints only in colours 14 and 0, so a single write to the image would show up
  // against this 9.
  text_only.screen().pixels.fill(9);
  const auto run = [](Console& c) {
    c.set_screen_mode(kGraphicsMode);
    c.set_text_colour(14);
    for (int line = 0; line < 40; ++line) {  // scrolls the window
      c.print_text("line " + std::to_string(line));
      c.tab_to(30);
      c.print_number(line * 1.25);
      c.end_line();
    }
    c.clear_screen();
    c.move_cursor(29, 75);
    // These 17 characters do not fit from column 75, so the text starts a new row, and from row 29
    // that scrolls.
    c.print_text("wraps and scrolls");
  };
  run(console);
  run(text_only);
  for (int r = 1; r <= kTextRows; ++r) EXPECT_EQ(text_row(text_only.screen(), r), text_row(screen(), r)) << r;
  // The text was compared row by row above; this adds the colour and the written mark, which
  // text_row does not show.
  for (std::size_t i = 0; i < screen().cells.size(); ++i) {
    ASSERT_EQ(text_only.screen().cells[i].colour, screen().cells[i].colour) << i;
    ASSERT_EQ(text_only.screen().cells[i].written, screen().cells[i].written) << i;
  }
  EXPECT_EQ(text_only.screen().cursor_row, row());
  EXPECT_EQ(text_only.screen().cursor_column, column());
  for (std::uint8_t p : text_only.screen().pixels) ASSERT_EQ(p, 9);
  text_only.keep_image(true);
  text_only.clear_screen();
  for (std::uint8_t p : text_only.screen().pixels) ASSERT_EQ(p, 0);
}

TEST_F(ScreenTest, CharactersAndBlanksInTheGrid) {
  console.set_text_colour(14);
  console.print_text("A b");
  EXPECT_TRUE(cell_shows(1, 1, 'A', 14));
  EXPECT_TRUE(cell_shows(1, 3, 'b', 14));
  EXPECT_EQ(screen().cell(1, 1).character, 'A');
  EXPECT_EQ(screen().cell(1, 1).colour, 14);
  EXPECT_TRUE(screen().cell(1, 1).written);
  EXPECT_FALSE(screen().cell(1, 2).written);
  // A blank over a character clears the cell and its written mark.
  console.move_cursor(1, 1);
  console.write_char(' ');
  EXPECT_FALSE(screen().cell(1, 1).written);
  EXPECT_TRUE(cell_shows(1, 1, ' ', 0));
}

TEST_F(ScreenTest, TextOverALineErasesItsPixelsInThoseCells) {
  draw_line(console, 0, 8, 639, 8);
  for (const Cell& cell : screen().cells) ASSERT_FALSE(cell.written);  // lines leave the grid alone
  console.set_text_colour(7);
  console.print_text("AB");
  EXPECT_TRUE(cell_shows(1, 1, 'A', 7));
  EXPECT_TRUE(cell_shows(1, 2, 'B', 7));
  // The two cells cover x from 0 to 15. Text is opaque only within its own cells, so the rest of
  // the line survives.
  for (int x = 16; x < kScreenWidth; ++x) ASSERT_EQ(screen().pixel(x, 8), 15);
}

TEST_F(ScreenTest, RefusedArgumentsAreIllegalFunctionCalls) {
  const std::pair<int, int> bad_cursors[] = {{0, 1}, {31, 1}, {1, 0}, {1, 81}, {256, 1}, {-1, 5}, {5, 300}};
  for (const auto& [r, c] : bad_cursors) {
    SCOPED_TRACE(std::to_string(r) + "," + std::to_string(c));
    try {
      console.move_cursor(r, c);
      ADD_FAILURE() << "move_cursor accepted";
    } catch (const RuntimeFault& fault) {
      EXPECT_EQ(fault.kind, FaultKind::illegal_function_call);
      // The segment is the first half of the address an error report prints, so it has to name the
      // console.
      EXPECT_EQ(fault.where.segment, kConsoleSegment);
    }
  }
  for (int colour : {16, 255, 256, -1}) {
    SCOPED_TRACE(colour);
    EXPECT_THROW(console.set_text_colour(colour), RuntimeFault);
  }
  // A refused call changes nothing: cursor and colour still have their starting values.
  EXPECT_EQ(row(), 1);
  EXPECT_EQ(screen().text_colour, 15);
  ScriptedBackend other_backend;
  Console before_mode{other_backend};
  EXPECT_THROW(before_mode.set_screen_mode(13), RuntimeFault);
  EXPECT_EQ(before_mode.screen().mode, 0);
  // The limits themselves are accepted: the last row and column here, and colour 0 next.
  console.move_cursor(30, 80);
  console.set_text_colour(0);
  EXPECT_EQ(row(), 30);
  EXPECT_EQ(column(), 80);
}

TEST_F(ScreenTest, PendingFaultStopsOutputBeforeTheFirstCharacter) {
  // An invalid operation has no message of its own and is reported as overflow.
  const std::pair<int, FaultKind> faults[] = {{FE_OVERFLOW, FaultKind::overflow},
                                              {FE_INVALID, FaultKind::overflow},
                                              {FE_DIVBYZERO, FaultKind::division_by_zero}};
  for (const auto& [flag, kind] : faults) {
    console.move_cursor(3, 4);
    std::feraiseexcept(flag);
    try {
      console.print_text("value");
      ADD_FAILURE() << "printed with a pending fault";
    } catch (const RuntimeFault& fault) {
      EXPECT_EQ(fault.kind, kind);
    }
    EXPECT_EQ(text_row(screen(), 3), "");
    EXPECT_EQ(column(), 4);
    // The throw took the first flag with it, so the second call needs a new one. The same clearing
    // lets the next case report its own kind, and lets "ok" print after the loop.
    std::feraiseexcept(flag);
    EXPECT_THROW(console.print_number(1.0), RuntimeFault);
    EXPECT_EQ(text_row(screen(), 3), "");
  }
  // Inexact and underflow are never faults.
  std::feraiseexcept(FE_INEXACT | FE_UNDERFLOW);
  console.print_text("ok");
  EXPECT_EQ(text_row(screen(), 3), "   ok");
  clear_faults();
}

TEST_F(ScreenTest, BackendToldOncePerPrintOperation) {
  console.move_cursor(29, 75);
  // Counted from after the cursor move, so the test does not depend on whether moving tells the
  // backend.
  const int before = backend.changes();
  // A new row, a scroll and 29 characters still make one notice, not one per character.
  console.print_text("a text that wraps and scrolls");
  EXPECT_EQ(backend.changes() - before, 1);
  console.tab_to(40);
  EXPECT_EQ(backend.changes() - before, 2);
  console.next_zone();
  EXPECT_EQ(backend.changes() - before, 3);
  console.print_number(12.5);
  EXPECT_EQ(backend.changes() - before, 4);
  console.end_line();
  EXPECT_EQ(backend.changes() - before, 5);
}

}  // namespace
}  // namespace tirvanox
