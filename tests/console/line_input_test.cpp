/*
 * Feeds scripted keys to the entry and key-reading functions and checks the value returned, the
 * rows on the screen, the bells and the waits. A Fixture joins a ScriptedBackend, which supplies
 * the keys and records screen, cursor and kind at the waits, to a Console in mode 12. The tests
 * run a call to its end and then inspect those records. Editing keys are tested through input_text
 * with an empty prompt, so the string it returns shows the effect of each edit.
 */
#include "console/line_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console/backends/backend.h"
#include "console/backends/headless.h"
#include "console/keyboard.h"
#include "console/runtime_error.h"
#include "console/screen.h"
#include "support/scripted_backend.h"
#include "support/screen_rows.h"

namespace tirvanox {
namespace {

using test_support::ScriptedBackend;
using test_support::text_rows;

// The first rows, down to the last one that is not empty.
std::vector<std::string> used_rows(std::vector<std::string> rows) {
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  // Blank rows between used ones stay; the tables rely on this for the empty row that follows a
  // rejected entry.
  return rows;
}
std::vector<std::string> used_rows(const Screen& screen) { return used_rows(text_rows(screen)); }

// The order of the members matters: console is constructed from backend, and members are built in
// the order of their declaration.
struct Fixture {
  explicit Fixture(std::string_view script) : backend(script), console(backend) { console.set_screen_mode(12); }
  ScriptedBackend backend;
  Console console;
};

// The rows are the whole used screen at the end, rejected attempts and their messages included.
struct NumberCase {
  const char* keys;
  double value;
  std::vector<std::string> rows;
};

TEST(InputNumber, EntriesAndTheirOutcomesOnTheScreen) {
  // A blank follows the question mark, so the typed " 42 " shows two blanks before the number. The
  // blank after it does not appear, because the rows are compared without trailing blanks.
  const NumberCase cases[] = {
      {"\n", 0, {"Parameter ?"}},
      {" 42 \n", 42, {"Parameter ?  42"}},
      {"1e3\n", 1000, {"Parameter ? 1e3"}},
      {"1D3\n", 1000, {"Parameter ? 1D3"}},
      {"&H1F\n", 31, {"Parameter ? &H1F"}},
      {"&O17\n", 15, {"Parameter ? &O17"}},
      {"12%\n", 12, {"Parameter ? 12%"}},
      {"1,2\n7\n", 7, {"Parameter ? 1,2", "", "Redo from start", "Parameter ? 7"}},
      {"abc\n7\n", 7, {"Parameter ? abc", "", "Redo from start", "Parameter ? 7"}},
      {"1e999\n7\n", 7, {"Parameter ? 1e999", "", "Overflow", "Redo from start", "Parameter ? 7"}},
      {"1.5%\n7\n", 7, {"Parameter ? 1.5%", "", "Type mismatch", "Redo from start", "Parameter ? 7"}},
      {"x\ny\n7\n", 7,
       {"Parameter ? x", "", "Redo from start", "Parameter ? y", "", "Redo from start", "Parameter ? 7"}},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.keys);
    Fixture f(c.keys);
    EXPECT_EQ(input_number(f.console, "Parameter "), c.value);
    EXPECT_EQ(used_rows(f.console.screen()), c.rows);
    // The line end after ENTER leaves the cursor at the start of the next row.
    EXPECT_EQ(f.console.screen().cursor_row, static_cast<int>(c.rows.size()) + 1);
    EXPECT_EQ(f.console.screen().cursor_column, 1);
    // Every attempt is an entry of its own, each with the prompt already shown.
    const int attempts = static_cast<int>(std::count(c.rows.begin(), c.rows.end(), "Redo from start")) + 1;
    // An entry counts as one wait however many keys it takes. As attempts is at least 1, passing
    // this check also means that back() below has a screen to return.
    ASSERT_EQ(static_cast<int>(f.backend.wait_kinds().size()), attempts);
    for (WaitKind kind : f.backend.wait_kinds()) EXPECT_EQ(kind, WaitKind::line_input);
    // The screen is recorded as the wait begins, before any key of the last attempt is echoed, so
    // its last row is the bare prompt.
    EXPECT_EQ(used_rows(f.backend.screens_at_waits().back()).back(), "Parameter ?");
  }
}

struct TextCase {
  const char* keys;
  const char* text;
  std::vector<std::string> rows;
};

TEST(InputText, EntriesAndTheirOutcomesOnTheScreen) {
  // Blanks around an unquoted entry are echoed but not returned. A comma outside quotes makes the
  // entry be asked for again, while inside quotes it is part of the text.
  const TextCase cases[] = {
      {"\n", "", {"?"}},
      {"  hello  \n", "hello", {"?   hello"}},
      {"\"a,b\"\n", "a,b", {"? \"a,b\""}},
      {"a,b\n\"a,b\"\n", "a,b", {"? a,b", "", "Redo from start", "? \"a,b\""}},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.keys);
    Fixture f(c.keys);
    EXPECT_EQ(input_text(f.console, ""), c.text);
    EXPECT_EQ(used_rows(f.console.screen()), c.rows);
  }
}

struct EditCase {
  const char* keys;      // ending in ENTER
  const char* entry;     // as input_text returns it
  int bells;
};

TEST(LineEditor, EveryKeyOfTheTable) {
  // Tab works from the edit position: in "abcd{Home}{Right}\t" it stands at 1, so 7 blanks go in
  // before "bcd". The bell case sends seven keys without a function, hence 7 bells, and its
  // literal is split after \x7f because the b would otherwise be read as another hex digit.
  const EditCase cases[] = {
      // Overtype is the default; Ins switches to insert and back.
      {"abc{Home}x\n", "xbc", 0},
      {"abc{Home}{Ins}xy\n", "xyabc", 0},
      {"abc{Home}{Ins}{Ins}x\n", "xbc", 0},
      {"abc{Left}{Left}x\n", "axc", 0},
      {"abc{Home}{Right}x\n", "axc", 0},
      {"abc{Left}{Right}{Right}x\n", "abcx", 0},
      {"abc\\b\n", "ab", 0},
      {"abc{Left}\\b\n", "ac", 0},
      {"ab{Home}\\b\n", "ab", 0},
      {"abc{Home}{Del}\n", "bc", 0},
      {"abc{Del}\n", "abc", 0},
      // Words are runs of letters and digits.
      {"one two{Ctrl+Left}x\n", "one xwo", 0},
      {"one two{Ctrl+Left}{Ctrl+Left}x\n", "xne two", 0},
      {"ab..cd..{Ctrl+Left}x\n", "ab..xd..", 0},
      {"one two{Home}{Ctrl+Right}x\n", "one xwo", 0},
      {"a1-b2{Home}{Ctrl+Right}x\n", "a1-x2", 0},
      {"ab cd{Home}{Ctrl+Right}{Ctrl+Right}x\n", "ab cdx", 0},
      {"abc{Home}{End}x\n", "abcx", 0},
      {"abcdef{Home}{Right}{Right}{Ctrl+End}x\n", "abx", 0},
      {"abc\\ex\n", "x", 0},
      // Tab inserts blanks up to the next multiple of 8 characters.
      {"ab\\tc\n", "ab      c", 0},
      {"abcdefgh\\tc\n", "abcdefgh        c", 0},
      {"abcd{Home}{Right}\\t\n", "a       bcd", 0},
      // ENTER takes the whole entry, wherever the edit position is.
      {"abc{Home}\n", "abc", 0},
      // The control letters stand for the keys of the table.
      {"one two{Ctrl+B}x\n", "one xwo", 0},
      {"one two{Home}{Ctrl+F}x\n", "one xwo", 0},
      {"abc{Ctrl+K}x\n", "xbc", 0},
      {"abc{Home}{Ctrl+N}x\n", "abcx", 0},
      {"abcdef{Home}{Right}{Right}{Ctrl+E}x\n", "abx", 0},
      {"abc{Ctrl+U}x\n", "x", 0},
      {"abc{Home}{Ctrl+R}x\n", "xabc", 0},
      {"abc{Ctrl+H}\n", "ab", 0},
      {"ab{Ctrl+I}c\n", "ab      c", 0},
      {"abc{Ctrl+M}", "abc", 0},
      {"ab{Ctrl+J}{Ctrl+T}c\n", "abc", 0},
      // Everything else sounds the bell and changes nothing.
      {"a{Up}{Down}{F1}{F12}{Ctrl+A}{Ctrl+Z}\x7f" "b\n", "ab", 7},
      // Moving by character, word, or to the start returns to overtype...
      {"abcd{End}{Ins}{Left}x\n", "abcx", 0},
      {"abcd{Home}{Ins}{Right}x\n", "axcd", 0},
      {"ab cd{Ins}{Ctrl+Left}x\n", "ab xd", 0},
      {"ab cd{Home}{Ins}{Ctrl+Right}x\n", "ab xd", 0},
      {"abcd{End}{Ins}{Home}x\n", "xbcd", 0},
      // ...deleting and Tab do not.
      {"abcd{Home}{Ins}{Del}x\n", "xbcd", 0},
      {"abcd{Home}{Right}{Ins}\\bx\n", "xbcd", 0},
      {"abcd{Home}{Ins}\\tx\n", "xabcd", 0},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.keys);
    Fixture f(c.keys);
    // The entry is compared as returned, without its outer blanks. After {Home}{Ins} a Tab puts 8
    // blanks before "abcd", and the x typed next gives "xabcd".
    EXPECT_EQ(input_text(f.console, ""), c.entry);
    EXPECT_EQ(f.backend.bells(), c.bells);
  }
}

TEST(LineEditor, EntryHoldsAt255Characters) {
  const std::string full(255, 'x');
  struct LimitCase {
    std::string keys;
    std::string entry;
    int bells;
  };
  // At 247 characters a Tab needs one blank to reach 248; at 248 it needs eight to reach 256,
  // which is over the limit, so none goes in and the bell sounds once. The y typed after that
  // still fits. The accepted blank is missing from the returned text, so the count of 0 bells is
  // what shows that it was taken.
  const LimitCase cases[] = {
      {full + "y\n", full, 1},
      {full + "{Home}y\n", "y" + full.substr(1), 0},                  // overtype does not grow it
      {full + "{Home}{Ins}y\n", full, 1},                             // insert would
      {std::string(247, 'x') + "\\t\n", std::string(247, 'x'), 0},    // one blank still fits
      {std::string(248, 'x') + "\\t\n", std::string(248, 'x'), 1},    // eight blanks do not
      {std::string(248, 'x') + "\\ty\n", std::string(248, 'x') + "y", 1},
  };
  for (const LimitCase& c : cases) {
    // Leaves out the long run of equal characters. substr throws if the start lies past the end,
    // so a case needs at least 240 characters; the shortest here has 250.
    SCOPED_TRACE(c.keys.substr(240));
    Fixture f(c.keys);
    EXPECT_EQ(input_text(f.console, ""), c.entry);
    EXPECT_EQ(f.backend.bells(), c.bells);
  }
}

TEST(LineEditor, ScreenShowsTheEntryAsEdited) {
  struct EchoCase {
    const char* keys;
    std::vector<std::string> rows;
  };
  // An entry that gets shorter must also blank the cells it no longer covers: after two {Del},
  // "abcdef" has to show as "cdef" and not "cdefef".
  const EchoCase cases[] = {
      {"abcdef{Home}{Del}{Del}\n", {"? cdef"}},
      {"abcdef{Left}{Left}{Ctrl+End}\n", {"? abcd"}},
      {"abcdef\\e\n", {"?"}},
      {"abcdef{Home}{Right}{Ins}XY\n", {"? aXYbcdef"}},
      {"ab{Home}\\t\n", {"?         ab"}},
  };
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.keys);
    Fixture f(c.keys);
    input_text(f.console, "");
    EXPECT_EQ(used_rows(f.console.screen()), c.rows);
  }
}

TEST(LineEditor, EchoIsInTheTextColour) {
  Fixture f("ab\n");
  f.console.set_text_colour(14);
  input_text(f.console, "P");
  // One hex digit per cell, with a dot for the blank: "P? ab" in colour 14 reads "ee.ee", so the
  // prompt has the same colour as the echo.
  EXPECT_EQ(test_support::colour_row(f.console.screen(), 1), "ee.ee");
}

TEST(LineEditor, LongEntryContinuesOnTheNextRowAndShrinksBack) {
  const std::string hundred(100, 'q');
  // After "? " the first row has room for 78 characters, so 100 run 22 into the next. Z replaces
  // the first and two backspaces leave 98, that is 78 and 20. In the second entry Esc must clear
  // both rows, or some of the q's would remain around "ok".
  Fixture f(hundred + "{Home}Z{End}\\b\\b\n" + hundred + "\\e" + "ok\n");
  EXPECT_EQ(input_text(f.console, ""), "Z" + std::string(97, 'q'));
  EXPECT_EQ(input_text(f.console, ""), "ok");
  EXPECT_EQ(used_rows(f.console.screen()),
            (std::vector<std::string>{"? Z" + std::string(77, 'q'), std::string(20, 'q'), "? ok"}));
}

TEST(LineEditor, LongEntryOnTheLastRowScrollsAndStaysInStep) {
  // The entry runs past row 29, the window scrolls, and an edit at its start
  // still lands on its first character, now one row higher.
  Fixture f(std::string(100, 'q') + "{Home}Z\n");
  f.console.move_cursor(29, 1);
  input_text(f.console, "");
  const std::vector<std::string> rows = text_rows(f.console.screen());
  // ENTER's line end scrolls the window a second time, so the entry that began on row 29 ends up
  // on rows 27 and 28, at indices 26 and 27.
  EXPECT_EQ(rows[26], "? Z" + std::string(77, 'q'));
  EXPECT_EQ(rows[27], std::string(22, 'q'));
  EXPECT_EQ(rows[28], "");
  EXPECT_EQ(f.console.screen().cursor_row, 29);
}

TEST(LineEditor, EntryFillingTheRowGetsOneLineEnd) {
  // "? " and 78 characters fill the row; ENTER's line end is the pending one.
  Fixture f(std::string(78, 'w') + "\nnext\n");
  input_text(f.console, "");
  input_text(f.console, "");
  // A second line end would show as an empty row between the two entries.
  EXPECT_EQ(used_rows(f.console.screen()), (std::vector<std::string>{"? " + std::string(78, 'w'), "? next"}));
}

TEST(LineEditor, TextCursorFollowsTheEditPosition) {
  Fixture f("ab{Left}{Home}{End}\n");
  input_text(f.console, "P");
  const auto& at = f.backend.cursor_at_waits();
  // The cursor is recorded before each key, ENTER included, so six keys give six records. The loop
  // below uses the same index for expected_columns, which has six elements.
  ASSERT_EQ(at.size(), 6u);
  const int expected_columns[] = {4, 5, 6, 5, 4, 6};  // "P? " then a, b, Left, Home, End
  for (std::size_t i = 0; i < at.size(); ++i) {
    EXPECT_TRUE(at[i].visible);
    EXPECT_EQ(at[i].row, 1);
    EXPECT_EQ(at[i].column, expected_columns[i]) << "before key " << i;
  }
  // The cursor is hidden again once the entry is finished.
  EXPECT_FALSE(f.backend.cursor().visible);
}

TEST(LineEditor, CtrlCBreaksTheProgramThroughTheReportWait) {
  // {Home} moves the edit position off the end, so the screen also shows that the break text goes
  // after the whole entry and not at the cursor. The x is left for the report's wait.
  Fixture f("12{Home}{Ctrl+C}x");
  try {
    input_number(f.console, "Parameter ");
    FAIL() << "Ctrl+C must end the program";
  } catch (const ProgramExit& exit) {
    EXPECT_EQ(exit.status, 0);
  }
  EXPECT_EQ(f.backend.wait_kinds(), (std::vector<WaitKind>{WaitKind::line_input, WaitKind::error_report}));
  EXPECT_EQ(f.backend.ends(), 1);
  // "*Break*" follows the entry, and the report's line follows it.
  const std::vector<std::string> rows = used_rows(f.backend.screens_at_waits().back());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "Parameter ? 12*Break*");
  EXPECT_EQ(rows[1], "Hit any key to return to system");
}

TEST(PollKey, NeverWaitsAndReturnsKeysOldestFirst) {
  Fixture f("");
  EXPECT_EQ(poll_key(f.console), "");
  // The call above was poll 1, so both keys arrive during the next one; that call returns Esc and
  // leaves F1 in the queue.
  f.backend.key_at_poll(2, key::ordinary(key::esc));  // typed during the next poll
  f.backend.key_at_poll(2, key::extended(key::scan_f1));
  EXPECT_EQ(poll_key(f.console), std::string(1, '\x1b'));
  EXPECT_EQ(poll_key(f.console), std::string("\0\x3b", 2));
  EXPECT_EQ(poll_key(f.console), "");
  // Four calls make four polls, even though the third already had a key waiting.
  EXPECT_EQ(f.backend.polls(), 4);
  EXPECT_EQ(f.backend.key_waits(), 0);
  EXPECT_TRUE(f.backend.wait_kinds().empty());
}

TEST(WaitForAnyKey, TellsTheKindAndTakesTheOldestKey) {
  Fixture f("{Up}z");
  EXPECT_EQ(wait_for_any_key(f.console), key::extended(key::scan_up));
  f.console.keys().push("k");  // typed ahead: read without waiting
  EXPECT_EQ(wait_for_any_key(f.console, WaitKind::error_report), "k");
  // Only {Up} had to be waited for, and z is still unread in the script. The kind is announced for
  // both calls, also where the key was already queued.
  EXPECT_EQ(f.backend.key_waits(), 1);
  EXPECT_EQ(f.backend.wait_kinds(), (std::vector<WaitKind>{WaitKind::any_key, WaitKind::error_report}));
  EXPECT_EQ(used_rows(f.console.screen()), std::vector<std::string>{});  // nothing echoed
}

}  // namespace
}  // namespace tirvanox
