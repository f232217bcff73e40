/*
 * Draws the parameter menu on a scripted console, feeds it typed lines and checks the screen, the
 * outcome and the changed state. The usual path is draw_menu followed by read_and_dispatch_choice
 * on the same console and ModelState, since the prompt and its answers continue below the drawn
 * rows. Expected rows are built from Piece lists, which text_of and colours_of turn into the same
 * two strings that the console reports for a row.
 */
#include "menu/menu.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "model/model_state.h"
#include "console/runtime_error.h"
#include "support/scripted_console.h"

namespace tirvanox {
namespace {

using test_support::scripted;

// One piece of a screen row: text from a column, in a colour.
struct Piece {
  int column;
  std::string text;
  char colour;  // hex digit of the colour, as in .attr
};

// Paints the pieces on 80 blanks in order, a later one over an earlier one, then cuts the trailing
// blanks. With no visible character find_last_not_of gives npos, and npos + 1 wraps to 0, so the
// row comes out empty.
std::string text_of(const std::vector<Piece>& pieces) {
  std::string row(80, ' ');
  for (const Piece& p : pieces) row.replace(p.column - 1, p.text.size(), p.text);
  return row.substr(0, row.find_last_not_of(' ') + 1);
}

std::string colours_of(const std::vector<Piece>& pieces) {
  std::string row(80, '.');
  for (const Piece& p : pieces) {
    for (std::size_t i = 0; i < p.text.size(); ++i) {
      // Blanks inside a piece stay dots, because the console's colour string has a dot for a blank
      // cell.
      if (p.text[i] != ' ') row[p.column - 1 + i] = p.colour;
    }
  }
  return row.substr(0, row.find_last_not_of('.') + 1);
}

ModelState defaults() {
  ModelState state;
  load_defaults(state);
  return state;
}

TEST(Menu, DefaultScreenLayoutAndColours) {
  auto fx = scripted("\n");
  ModelState state = defaults();
  draw_menu(fx->console(), state.parameters);
  EXPECT_EQ(read_and_dispatch_choice(fx->console(), state), MenuOutcome::start_display_pass);

  // The numbers carry a blank on each side, so the piece " 5 " at column 15 has its digit in
  // column 16; the disk shape is printed without these blanks.
  const std::vector<std::vector<Piece>> parameter_rows = {
      {{2, "1 = # r  ", 'f'}, {15, " 5 ", 'e'}, {30, "2 = # z", 'f'}, {40, " 3 ", 'e'},
       {58, "3 = d alpha  ", 'f'}, {71, " 10 ", 'e'}},
      {{2, "4 = Rad bulge", 'f'}, {15, " 7500 ", 'e'}, {30, "5 = Rad v galaxy", 'f'}, {46, " 60000 ", 'e'},
       {58, "6 = z disk ", 'f'}, {69, " 2000 ", 'e'}},
      {{2, "7 = shape disk ", 'f'}, {17, "0.1", 'e'}, {30, "8 = sp vel   ", 'f'}, {43, " 250 ", 'e'},
       {58, "9 = disk type ", 'f'}, {72, " 2 ", 'e'}},
      {{2, "10 = Disk Dens correct", 'f'}, {24, " .6 ", 'e'}, {30, "11 = Calibration", 'f'}, {46, " 1 ", 'e'}},
  };
  for (int r = 1; r <= 4; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    EXPECT_EQ(fx->row(r), text_of(parameter_rows[r - 1]));
    EXPECT_EQ(fx->colours(r), colours_of(parameter_rows[r - 1]));
  }

  // The blank row is one blank written in yellow.
  EXPECT_EQ(fx->row(5), "");
  // row() drops trailing blanks, so the yellow blank has to be looked up in its cell: 14 is hex e.
  EXPECT_EQ(fx->screen().cell(5, 1).colour, 14);
  EXPECT_EQ(fx->screen().cell(5, 2).colour, 0);

  const std::array<Piece, 5> lower_rows = {{
      {1, " Enter value 1 - 11 to modify parameter", 'f'},
      {1, " Enter value 12 perform disk type height test", 'f'},
      {1, " Enter -1 to end program", 'f'},
      {1, " or press ENTER key to start simulation", 'e'},
      {1, "Parameter ? ", 'f'},
  }};
  for (int r = 6; r <= 10; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    EXPECT_EQ(fx->row(r), text_of({lower_rows[r - 6]}));
    EXPECT_EQ(fx->colours(r), colours_of({lower_rows[r - 6]}));
  }
  // ENTER alone ends the entry with a line end and asks nothing more.
  EXPECT_EQ(fx->row(11), "");
  EXPECT_EQ(fx->screen().cursor_row, 11);
  // An empty line counts as choice 0.
  EXPECT_EQ(state.loop.menu_choice, 0);
}

TEST(Menu, LongValuePushesTheNextItemToTheNextRow) {
  auto fx = scripted("\n");
  ModelState state = defaults();
  state.parameters.vertical_divisions = 1e15 / 3;  // " 333333333333333.3 ", 19 characters from column 40
  draw_menu(fx->console(), state.parameters);
  read_and_dispatch_choice(fx->console(), state);

  EXPECT_EQ(fx->row(1).substr(39), " 333333333333333.3");
  // The value fills columns 40 to 58, so column 58 is taken and the item meant for it goes down a
  // row. The rows below shift by one as well, and the prompt lands on row 11 instead of 10.
  EXPECT_EQ(fx->row(2), text_of({{58, "3 = d alpha  ", 'f'}, {71, " 10", 'e'}}));
  EXPECT_TRUE(fx->row(3).starts_with(" 4 = Rad bulge 7500"));
  EXPECT_EQ(fx->row(6), "");
  EXPECT_EQ(fx->row(7), " Enter value 1 - 11 to modify parameter");
  EXPECT_EQ(fx->row(11), "Parameter ?");
}

TEST(Menu, DiskShapeShownToOneDecimalStoredAsTyped) {
  struct Case {
    double typed;
    const char* shown;
  };
  // 0.25 is exact in binary, so "0.3" shows that a tie rounds up; rounding to even would give
  // "0.2".
  for (const Case& c : {Case{0.25, "0.3"}, Case{0, "0.0"}, Case{1, "1.0"}, Case{0.04, "0.0"}}) {
    SCOPED_TRACE(c.shown);
    auto fx = scripted("\n");
    ModelState state = defaults();
    apply_parameter_entry(state, 7, c.typed);
    draw_menu(fx->console(), state.parameters);
    EXPECT_EQ(fx->row(3).substr(0, 29), " 7 = shape disk " + std::string(c.shown) + std::string(10, ' '));
    EXPECT_EQ(fx->colours(3).substr(16, 3), "eee");
    EXPECT_EQ(state.parameters.disk_shape, c.typed);
  }
}

std::array<double, 11> parameters_of(const ModelState& state) {
  std::array<double, 11> values{};
  for (int p = 1; p <= 11; ++p) values[p - 1] = parameter_value(state, p);
  return values;
}

// The choices the menu reads and where each one leads, starting from complete
// results (results_valid 1).
TEST(Menu, DispatchOfTheChoice) {
  struct Case {
    const char* name;
    const char* script;
    MenuOutcome outcome;
    bool value_prompt;   // "value ? " on row 11
    int height_header;   // row of the height test's header, 0 when it did not run
    double results_valid;
    std::function<void(ModelState&)> expected_change;  // applied to a copy of the parameters before
  };
  const auto none = [](ModelState&) {};
  // Choices from 1 to 11 clear results_valid, even when the old value is typed again or a fraction
  // such as 2.5 matches no parameter. The fractions ask for a value, change nothing and then run
  // the height test, which reads one more line; 12 and 250 run it without that prompt. Disk type
  // 4.7 is cut to 4, and an empty value for parameter 4 is stored as 2000.
  const std::vector<Case> cases = {
      {"enter alone", "\n", MenuOutcome::start_display_pass, false, 0, 1, none},
      {"twelve", "12\n\n", MenuOutcome::redraw_menu, false, 11, 1, none},
      {"between 0 and 1", "0.5\n7\n\n", MenuOutcome::redraw_menu, true, 12, 1, none},
      {"fraction inside 1..11", "2.5\n7\n\n", MenuOutcome::redraw_menu, true, 12, 0, none},
      {"fraction 7.5", "7.5\n3\n\n", MenuOutcome::redraw_menu, true, 12, 0, none},
      {"above 12", "250\n\n", MenuOutcome::redraw_menu, false, 11, 1, none},
      {"same value again", "11\n1\n", MenuOutcome::redraw_menu, true, 0, 0, none},
      {"disk type", "9\n4.7\n", MenuOutcome::redraw_menu, true, 0, 0, [](ModelState& s) { s.parameters.disk_type = 4; }},
      {"enter alone as value", "4\n\n", MenuOutcome::redraw_menu, true, 0, 0,
       [](ModelState& s) { s.parameters.bulge_radius_ly = 2000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fx = scripted(c.script);
    ModelState state = defaults();
    // Set to 1 so that a case which clears it can be told from one which leaves it alone.
    state.loop.results_valid = 1;
    ModelState expected = state;
    c.expected_change(expected);
    draw_menu(fx->console(), state.parameters);
    EXPECT_EQ(read_and_dispatch_choice(fx->console(), state), c.outcome);

    EXPECT_EQ(fx->row(11).starts_with("value ?"), c.value_prompt) << fx->row(11);
    // The value prompt takes up a row, so the header stands on row 11 without it and on row 12
    // with it.
    if (c.height_header != 0) {
      EXPECT_EQ(fx->row(c.height_header), "        1       2       3       4       5");
    } else {
      EXPECT_EQ(fx->find_row("        1       2"), 0);
    }
    EXPECT_EQ(state.loop.results_valid, c.results_valid);
    EXPECT_EQ(state.loop.display_phase, 1);
    EXPECT_EQ(parameters_of(state), parameters_of(expected));
  }
}

TEST(Menu, NegativeChoiceEndsTheProgram) {
  // The sign decides, however small the number: -0.01 and -1e-300 would pass as 0 if the choice
  // were rounded first.
  for (const char* script : {"-1\n", "-0.01\n", "-1e-300\n"}) {
    SCOPED_TRACE(script);
    auto fx = scripted(script);
    ModelState state = defaults();
    draw_menu(fx->console(), state.parameters);
    try {
      // The end of the program arrives as a ProgramExit exception, so this call returns no
      // outcome.
      read_and_dispatch_choice(fx->console(), state);
      ADD_FAILURE() << "the program did not end";
    } catch (const ProgramExit& exit) {
      EXPECT_EQ(exit.status, 0);
    }
    EXPECT_EQ(fx->row(11), "END 1");
    EXPECT_EQ(fx->colours(11), "fff.f");
    EXPECT_EQ(fx->row(12), "");
  }
}

TEST(Menu, BadEntriesAreAskedAgainWithoutRedrawingTheMenu) {
  {
    // The retry happens inside one call of read_and_dispatch_choice: the empty second line answers
    // the repeated prompt on row 13.
    auto fx = scripted("abc\n\n");
    ModelState state = defaults();
    draw_menu(fx->console(), state.parameters);
    EXPECT_EQ(read_and_dispatch_choice(fx->console(), state), MenuOutcome::start_display_pass);
    EXPECT_EQ(fx->row(10), "Parameter ? abc");
    EXPECT_EQ(fx->row(11), "");
    EXPECT_EQ(fx->row(12), "Redo from start");
    EXPECT_EQ(fx->row(13), "Parameter ?");
    EXPECT_EQ(fx->row(1).substr(0, 10), " 1 = # r  ");
  }
  {
    // The choice 9 is kept after the bad value, and just the value is asked for again.
    auto fx = scripted("9\nxyz\n4.7\n");
    ModelState state = defaults();
    draw_menu(fx->console(), state.parameters);
    read_and_dispatch_choice(fx->console(), state);
    EXPECT_EQ(fx->row(11), "value ? xyz");
    EXPECT_EQ(fx->row(13), "Redo from start");
    EXPECT_EQ(fx->row(14), "value ? 4.7");
    // The dots at positions 6 and 8 are blanks; the decimal point of 4.7 is a printed character
    // and has colour f.
    EXPECT_EQ(fx->colours(14), "fffff.f.fff");
    EXPECT_EQ(state.parameters.disk_type, 4);
  }
}

}  // namespace
}  // namespace tirvanox
