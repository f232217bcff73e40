/*
 * Checks the ways a program ends: at once, after a runtime error report, or after a break at a
 * prompt. An ending leaves by throwing ProgramExit, so the tests catch that, compare its status,
 * and then look at the rows on the screen and at what the scripted backend recorded. Both reports
 * wait for one key before they end; when the script has no key left, the wait itself ends the
 * program with a different status.
 */
#include "console/runtime_error.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <string>

#include "console/screen.h"
#include "support/scripted_backend.h"
#include "support/screen_rows.h"

namespace tirvanox {
namespace {

using test_support::ScriptedBackend;
using test_support::text_row;


TEST(LocationCode, FourHexDigitsColonFourHexDigits) {
  const std::pair<Location, const char*> cases[] = {
      {{0x0C01, 0x0101}, "0C01:0101"}, {{0xABCD, 0x00EF}, "ABCD:00EF"},
      {{0, 0}, "0000:0000"},           {{0xFFFF, 0xFFFF}, "FFFF:FFFF"},
  };
  for (const auto& [where, text] : cases) EXPECT_EQ(location_code(where), text);
}

class EndTest : public ::testing::Test {
 protected:
  EndTest() { console.set_screen_mode(12); }
  // Runs an ending operation and returns the exit status it ended with.
  template <class Ending>
  int exit_status(Ending&& ending) {
    // Only ProgramExit is caught. Another exception, such as a RuntimeFault, passes through and
    // fails the test in the framework.
    try {
      ending();
    } catch (const ProgramExit& exit) {
      return exit.status;
    }
    ADD_FAILURE() << "the program did not end";
    return -1;
  }
  // Declared before console, which is constructed from it: members are built in this order and
  // destroyed in reverse.
  ScriptedBackend backend;
  Console console{backend};
};

TEST_F(EndTest, EndProgramEndsAtOnce) {
  console.print_text("END 1");
  EXPECT_EQ(exit_status([&] { end_program(console); }), 0);
  EXPECT_EQ(backend.ends(), 1);
  EXPECT_TRUE(backend.wait_kinds().empty());
  EXPECT_EQ(text_row(console.screen(), 1), "END 1");
  // The cursor still stands right behind the five characters of "END 1", so this ending prints
  // nothing, not even a line end.
  EXPECT_EQ(console.screen().cursor_row, 1);
  EXPECT_EQ(console.screen().cursor_column, 6);
}

TEST_F(EndTest, ErrorReportText) {
  const std::pair<RuntimeFault, const char*> cases[] = {
      {{FaultKind::overflow, {0x0D01, 0x002A}}, "Overflow in module TIRVANOX at address 0D01:002A"},
      {{FaultKind::division_by_zero, {0x0E01, 0x0003}},
       "Division by zero in module TIRVANOX at address 0E01:0003"},
      {{FaultKind::illegal_function_call, {0x0C01, 0x0104}},
       "Illegal function call in module TIRVANOX at address 0C01:0104"},
  };
  for (const auto& [fault, line] : cases) {
    SCOPED_TRACE(line);
    // The wait and end counts are running totals, so each case gets its own backend and console.
    ScriptedBackend report_backend;
    Console report{report_backend};
    report.set_screen_mode(12);
    report.set_text_colour(14);
    report.print_text("Parameter 3 ");
    // Already queued when the report starts. It must not answer the wait: "x" does, and "y" is
    // left over.
    report.keys().push("typed ahead");
    report_backend.key_at_wait("x");
    report_backend.key_at_wait("y");
    std::feraiseexcept(FE_OVERFLOW);  // the fault being reported is still pending

    int status = -1;
    try {
      report_runtime_error(report, fault);
    } catch (const ProgramExit& exit) {
      status = exit.status;
    }
    EXPECT_EQ(status, 0);
    const Screen& s = report.screen();
    EXPECT_EQ(text_row(s, 1), "Parameter 3");
    // The cursor was in the middle of row 1, so the report first moves to a new row.
    EXPECT_EQ(text_row(s, 2), line);
    EXPECT_EQ(text_row(s, 3), "");
    EXPECT_EQ(text_row(s, 4), "Hit any key to return to system");
    EXPECT_EQ(text_row(s, 5), "");  // the key is not echoed
    EXPECT_EQ(s.cursor_row, 5);
    EXPECT_EQ(s.cursor_column, 1);
    EXPECT_EQ(s.cell(2, 1).colour, 14);
    // The typed-ahead key was dropped and exactly one new key awaited.
    EXPECT_EQ(report_backend.keys_left(), 1u);
    EXPECT_TRUE(report.keys().empty());
    ASSERT_EQ(report_backend.wait_kinds().size(), 1u);
    EXPECT_EQ(report_backend.wait_kinds()[0], WaitKind::error_report);
    EXPECT_EQ(report_backend.ends(), 1);
    EXPECT_FALSE(faults_pending());
  }
}

TEST_F(EndTest, ErrorReportOnAFullLastRowScrolls) {
  // The dashes fill row 29 and leave its line end pending. Four line ends follow, for the full
  // row, the report line, the empty row and the key prompt, and each scrolls by one, so the dashes
  // climb from row 29 to row 25.
  console.move_cursor(29, 1);
  console.print_text(std::string(80, '-'));
  backend.key_at_wait("k");
  EXPECT_EQ(exit_status([&] { report_runtime_error(console, RuntimeFault{}); }), 0);
  // One line end for the full row, then the report's rows scroll up.
  const Screen& s = console.screen();
  EXPECT_EQ(text_row(s, 25), std::string(80, '-'));
  EXPECT_EQ(text_row(s, 26), "Overflow in module TIRVANOX at address 0000:0000");
  EXPECT_EQ(text_row(s, 27), "");
  EXPECT_EQ(text_row(s, 28), "Hit any key to return to system");
  EXPECT_EQ(text_row(s, 29), "");
}

TEST_F(EndTest, BreakAtAPrompt) {
  console.print_text("value ? 12");
  console.keys().push("5");
  backend.key_at_wait("k");
  EXPECT_EQ(exit_status([&] { report_break(console); }), 0);
  const Screen& s = console.screen();
  // Unlike the error report, the break mark goes straight behind the typed text, without a new
  // row.
  EXPECT_EQ(text_row(s, 1), "value ? 12*Break*");
  EXPECT_EQ(text_row(s, 2), "Hit any key to return to system");
  EXPECT_EQ(text_row(s, 3), "");
  EXPECT_EQ(s.cursor_row, 3);
  // The scripted key was used up, so the queued "5" did not serve as the answer.
  EXPECT_TRUE(backend.keys_left() == 0);
  EXPECT_EQ(backend.ends(), 1);
}

TEST_F(EndTest, ScriptRunningOutAtTheReportEndsWithItsStatus) {
  // No key is scripted, so status 3 comes out of the wait, and the report never gets as far as
  // ending the backend.
  EXPECT_EQ(exit_status([&] { report_break(console); }), 3);
  EXPECT_EQ(backend.ends(), 0);
}

}  // namespace
}  // namespace tirvanox
