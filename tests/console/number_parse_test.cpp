/*
 * Feeds typed lines to parse_number_entry and parse_text_entry and checks the error each reports
 * and, on success, the value or text it returns. The two tables of cases run as parameterised
 * suites, one test per row, and share the short error constants. Two plain tests cover what a row
 * cannot state: that decimal text rounds to the nearest double, and that reading an entry leaves
 * the floating-point exception flags as they were. Those flags are state of the whole thread, so
 * the test that raises one also clears it.
 */
#include "console/number_parse.h"

#include <cfenv>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "console/arith.h"

namespace tirvanox {
namespace {

struct NumberCase {
  std::string line;
  EntryError error;
  double value;  // checked only when error is none
};

// GoogleTest prints a failing parameter through this operator, so the report shows the quoted
// input line rather than the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const NumberCase& c) { return os << '"' << c.line << '"'; }

class NumberEntryTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberEntryTest, ReadsValueOrRefuses) {
  const NumberCase& c = GetParam();
  const NumberEntry entry = parse_number_entry(c.line);
  EXPECT_EQ(entry.error, c.error);
  if (c.error == EntryError::none) {
    // Exact equality, with no tolerance: a result one unit in the last place away is a failure.
    EXPECT_EQ(entry.value, c.value);
    // -0.0 compares equal to 0, so the check above cannot tell them apart. The entries "-0" and
    // "-1e-400" must give a zero without its sign bit.
    EXPECT_FALSE(std::signbit(entry.value) && entry.value == 0) << "negative zero";
  }
}

constexpr EntryError kOk = EntryError::none;
constexpr EntryError kRedo = EntryError::redo_from_start;
constexpr EntryError kOverflow = EntryError::overflow;
constexpr EntryError kMismatch = EntryError::type_mismatch;

// Hex and octal read as signed 16-bit when the value fits 16 bits, else as signed 32-bit: &HFFFF
// is 65535 - 65536 = -1, but &H10000 stays 65536. The value decides, not the digit count, so
// &H000000001F is 31. A suffix is tested after sign and exponent: -32768% passes, 32768% does not,
// and 1e3% is 1000. Bad syntax outranks the other errors: 1e999x and 1.5%x ask for a redo, not
// overflow or mismatch.
INSTANTIATE_TEST_SUITE_P(
    Syntax, NumberEntryTest,
    ::testing::Values(
        // Empty entries read as 0.
        NumberCase{"", kOk, 0}, NumberCase{"   ", kOk, 0}, NumberCase{"\t\n ", kOk, 0},
        // Plain numbers, signs, points, blanks anywhere inside.
        NumberCase{" 42 ", kOk, 42}, NumberCase{"-7", kOk, -7}, NumberCase{"+7", kOk, 7},
        NumberCase{"- 7", kOk, -7}, NumberCase{"1 000", kOk, 1000}, NumberCase{"1 . 5", kOk, 1.5},
        NumberCase{".5", kOk, 0.5}, NumberCase{"5.", kOk, 5}, NumberCase{"0.6", kOk, 0.6},
        NumberCase{"-0", kOk, 0}, NumberCase{"007", kOk, 7},
        NumberCase{"0.1", kOk, 0.1},  // the double nearest, not the single
        // Exponents: E or D in either case, optional sign.
        NumberCase{"1e3", kOk, 1000}, NumberCase{"1D3", kOk, 1000}, NumberCase{"1d-2", kOk, 0.01},
        NumberCase{"2.5E+2", kOk, 250}, NumberCase{"1 e 3", kOk, 1000},
        NumberCase{"3.27011756617339E+39", kOk, 3.27011756617339e39},
        NumberCase{"1e-400", kOk, 0},  // underflow is silent
        NumberCase{"-1e-400", kOk, 0},
        NumberCase{"4.9e-324", kOk, 4.9e-324},
        NumberCase{"1.7976931348623157e308", kOk, 1.7976931348623157e308},
        // Hex and octal.
        NumberCase{"&H1F", kOk, 31}, NumberCase{"&h1f", kOk, 31}, NumberCase{"&O17", kOk, 15},
        NumberCase{"&17", kOk, 15}, NumberCase{"&H7FFF", kOk, 32767}, NumberCase{"&HFFFF", kOk, -1},
        NumberCase{"&H10000", kOk, 65536}, NumberCase{"&HFFFFFFFF", kOk, -1},
        NumberCase{"&H80000000", kOk, -2147483648.0}, NumberCase{"&H000000001F", kOk, 31},
        NumberCase{"&H100000000", kOverflow, 0}, NumberCase{"&O177777", kOk, -1},
        // Type suffixes.
        NumberCase{"12%", kOk, 12}, NumberCase{"1.5#", kOk, 1.5}, NumberCase{"1.5!", kOk, 1.5},
        NumberCase{"70000&", kOk, 70000}, NumberCase{"-32768%", kOk, -32768},
        NumberCase{"1e3%", kOk, 1000}, NumberCase{"&HFFFF%", kOk, -1},
        NumberCase{"1.5%", kMismatch, 0}, NumberCase{"70000%", kMismatch, 0},
        NumberCase{"32768%", kMismatch, 0}, NumberCase{"2147483648&", kMismatch, 0},
        NumberCase{"0.5&", kMismatch, 0},
        // Too large for a double.
        NumberCase{"1e999", kOverflow, 0}, NumberCase{"-1e999", kOverflow, 0},
        NumberCase{"1.8e308", kOverflow, 0},
        // Anything but blanks after the number, or no number at all.
        NumberCase{"1,2", kRedo, 0}, NumberCase{"1,", kRedo, 0}, NumberCase{"abc", kRedo, 0},
        NumberCase{"12a", kRedo, 0}, NumberCase{"1.2.3", kRedo, 0}, NumberCase{"1e3.5", kRedo, 0},
        NumberCase{"1e999x", kRedo, 0}, NumberCase{"1.5%x", kRedo, 0}, NumberCase{"12%%", kRedo, 0},
        NumberCase{"-", kRedo, 0}, NumberCase{".", kRedo, 0}, NumberCase{"-.", kRedo, 0},
        NumberCase{"1e", kRedo, 0}, NumberCase{"1e-", kRedo, 0}, NumberCase{"e5", kRedo, 0},
        NumberCase{"&H", kRedo, 0}, NumberCase{"&", kRedo, 0}, NumberCase{"&O8", kRedo, 0},
        NumberCase{"-&H1F", kRedo, 0}, NumberCase{"--1", kRedo, 0}, NumberCase{"%", kRedo, 0}));

// From 2^53 = 9007199254740992 doubles are 2 apart, so both odd integers below lie exactly halfway
// between neighbours. Ties go to the even significand: ...993 goes down to ...992, ...995 up to
// ...996.
TEST(NumberEntry, DecimalTextGivesTheNearestDouble) {
  // Halfway cases and long digit strings must round correctly, not digit by digit.
  EXPECT_EQ(parse_number_entry("9007199254740993").value, 9007199254740992.0);
  EXPECT_EQ(parse_number_entry("9007199254740995").value, 9007199254740996.0);
  EXPECT_EQ(parse_number_entry("0.1000000000000000055511151231257827").value, 0.1);
  // Just under the smallest normal double, so the result is subnormal.
  EXPECT_EQ(parse_number_entry("2.2250738585072011e-308").value, 2.2250738585072011e-308);
}

TEST(NumberEntry, LeavesFaultFlagsAsFound) {
  // Flags are sticky and the loop never clears them, so one raised by an early line also fails the
  // lines after it.
  clear_faults();
  for (const char* line : {"1e999", "1e-400", "0.1", "&HFFFFFFFF", "1.5%", "1,2"}) {
    (void)parse_number_entry(line);
    EXPECT_FALSE(faults_pending()) << line;
    // Checked apart from the faults, because inexact and underflow do not count as such: 0.1 has
    // no exact double, and 1e-400 underflows to 0.
    EXPECT_FALSE(std::fetestexcept(FE_INEXACT | FE_UNDERFLOW)) << line;
  }
  // A fault the model raised before the entry stays pending.
  std::feraiseexcept(FE_DIVBYZERO);
  (void)parse_number_entry("1e999");
  EXPECT_TRUE(std::fetestexcept(FE_DIVBYZERO));
  clear_faults();
}

struct TextCase {
  std::string line;
  EntryError error;
  std::string text;
};

std::ostream& operator<<(std::ostream& os, const TextCase& c) { return os << '"' << c.line << '"'; }

class TextEntryTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextEntryTest, ReadsTextOrRefuses) {
  const TextCase& c = GetParam();
  const TextEntry entry = parse_text_entry(c.line);
  EXPECT_EQ(entry.error, c.error);
  if (c.error == EntryError::none) {
    EXPECT_EQ(entry.text, c.text);
  }
}

// An opening quote makes commas and inner blanks part of the text, up to the closing quote or the
// end of the line. After a closing quote only blanks may follow, so "a"b is refused. Without an
// opening quote outer blanks are trimmed, a comma refuses the line, and a later quote, as in it"s,
// is an ordinary character.
INSTANTIATE_TEST_SUITE_P(
    Syntax, TextEntryTest,
    ::testing::Values(TextCase{"", kOk, ""}, TextCase{"   ", kOk, ""},
                      TextCase{"abc", kOk, "abc"}, TextCase{"  two words  ", kOk, "two words"},
                      TextCase{"\t x", kOk, "x"}, TextCase{"\"a,b\"", kOk, "a,b"},
                      TextCase{"  \" padded \"  ", kOk, " padded "},
                      TextCase{"\"open to the end", kOk, "open to the end"},
                      TextCase{"\"\"", kOk, ""}, TextCase{"it\"s", kOk, "it\"s"},
                      TextCase{"a,b", kRedo, ""}, TextCase{"a,", kRedo, ""},
                      TextCase{",", kRedo, ""}, TextCase{"\"a\"b", kRedo, ""},
                      TextCase{"\"a\",b", kRedo, ""}));

}  // namespace
}  // namespace tirvanox
