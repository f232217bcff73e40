#include "console/number_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <random>
#include <string>
#include <vector>

#include "console/arith.h"
#include "console/checkpoints.h"

namespace tirvanox {
namespace {

// The blank of the examples is written as '_' in these tables.
std::string blanks(std::string text) {
  for (char& c : text) {
    if (c == '_') c = ' ';
  }
  return text;
}

FieldSpec field(int before, int after = -1, int exponent_digits = 0) {
  FieldSpec layout;
  layout.before = before;
  layout.has_point = after >= 0;
  layout.after = after >= 0 ? after : 0;
  layout.exponent_digits = exponent_digits;
  return layout;
}

TEST(DecimalDigits, SixteenDigitsWithoutTrailingZeros) {
  struct Case {
    double value;
    bool negative;
    const char* digits;
    int exponent;
  };
  const Case cases[] = {
      {0.1, false, "1", -1},
      {250, false, "25", 1},
      {100.0 / 3.0, false, "3333333333333334", -14},
      {single::k0_1, false, "1000000014901161", -16},
      {-2.5, true, "25", -1},
      {0.0, false, "0", 0},
      {-0.0, false, "0", 0},
      // 1 + 2^-16 = 1.0000152587890625 exactly: the half goes up.
      {1.0000152587890625, false, "1000015258789063", -15},
      {-1.0000152587890625, true, "1000015258789063", -15},
      // The double nearest 1e-291 lies below it (9.99999999999999962...e-292):
      // the rounding carries through all sixteen nines.
      {1e-291, false, "1", -291},
  };
  for (const Case& c : cases) {
    const DecimalDigits d = decimal_digits(c.value);
    EXPECT_EQ(d.negative, c.negative) << c.value;
    EXPECT_EQ(d.digits, c.digits) << c.value;
    EXPECT_EQ(d.exponent, c.exponent) << c.value;
  }
}

// The exact decimal expansion of |v|, rounded to 16 significant digits with
// the half going up, independently of the formatter. glibc prints the exact
// binary value; 800 digits after the point cover the at most 767 significant
// digits of a double, and the test checks that the tail is zero.
struct Reference {
  DecimalDigits digits;
  bool tie = false;  // exactly 17 significant digits, the last one 5
};

Reference reference_digits(double v) {
  Reference ref;
  if (v == 0) return ref;
  static char text[1024];
  std::snprintf(text, sizeof text, "%.800e", std::fabs(v));
  std::string mantissa(1, text[0]);
  mantissa.append(text + 2, 800);
  const int exponent10 = std::atoi(std::strchr(text, 'e') + 1);
  EXPECT_EQ(mantissa.find_first_not_of('0', 768), std::string::npos) << "expansion not exact for " << v;

  const std::size_t last_nonzero = mantissa.find_last_not_of('0');
  ref.tie = last_nonzero == 16 && mantissa[16] == '5';
  std::string digits = mantissa.substr(0, 16);
  int exponent = exponent10 - 15;
  if (mantissa[16] >= '5') {
    int i = 15;
    while (i >= 0 && digits[static_cast<std::size_t>(i)] == '9') digits[static_cast<std::size_t>(i--)] = '0';
    if (i < 0) {
      digits = "1" + digits.substr(0, 15);
      ++exponent;
    } else {
      ++digits[static_cast<std::size_t>(i)];
    }
  }
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  ref.digits.negative = v < 0;
  ref.digits.digits = digits;
  ref.digits.exponent = exponent;
  return ref;
}

// Doubles whose exact value has exactly 17 significant digits ending in 5:
// m * 2^-a with m odd, so that m * 5^a has 17 digits (a from 1 to 24).
std::vector<double> exact_ties(std::mt19937_64& random, int count) {
  std::vector<double> ties = {1.0000152587890625, 0.50000762939453125, 2251799813685248.5};
  std::uint64_t power5[25] = {1};
  for (int a = 1; a <= 24; ++a) power5[a] = power5[a - 1] * 5;
  constexpr std::uint64_t kLow = 10000000000000000ULL;  // 1e16
  constexpr std::uint64_t kHigh = kLow * 10;
  while (static_cast<int>(ties.size()) < count) {
    const int a = 1 + static_cast<int>(random() % 24);
    const std::uint64_t m_low = (kLow + power5[a] - 1) / power5[a];
    const std::uint64_t m_high = std::min((kHigh - 1) / power5[a], (std::uint64_t{1} << 53) - 1);
    if (m_low > m_high) continue;
    std::uint64_t m = m_low + random() % (m_high - m_low + 1);
    if (m % 2 == 0) m = m + 1 <= m_high ? m + 1 : m - 1;
    if (m < m_low) continue;
    const double v = std::ldexp(static_cast<double>(m), -a);
    ties.push_back(random() % 2 ? v : -v);
  }
  return ties;
}

void expect_matches_reference(double v, int& ties_seen) {
  const Reference ref = reference_digits(v);
  const DecimalDigits d = decimal_digits(v);
  if (ref.tie) ++ties_seen;
  ASSERT_EQ(d.digits, ref.digits.digits) << std::hexfloat << v;
  ASSERT_EQ(d.exponent, ref.digits.exponent) << std::hexfloat << v;
  ASSERT_EQ(d.negative, ref.digits.negative) << std::hexfloat << v;
}

TEST(DecimalDigits, MatchTheExactValueRoundedHalfAwayFromZero) {
  std::mt19937_64 random(20240611);
  int ties_seen = 0;
  std::vector<double> values;

  // Random bit patterns: every magnitude from the denormals to the largest.
  while (values.size() < 60000) {
    const std::uint64_t bits = random();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
  }
  // Whole numbers of every size up to 2^53 and just past it.
  for (int i = 0; i < 5000; ++i) {
    const int bits = 1 + static_cast<int>(random() % 55);
    const double whole = static_cast<double>(random() >> (64 - bits));
    values.push_back(random() % 2 ? whole : -whole);
  }
  // Around each power of ten, where the digit count and exponent change.
  for (int k = -323; k <= 308; ++k) {
    const double power = std::strtod(("1e" + std::to_string(k)).c_str(), nullptr);
    double below = power, above = power;
    values.push_back(power);
    for (int step = 0; step < 3; ++step) {
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, HUGE_VAL);
      if (std::isfinite(above)) values.push_back(above);
      values.push_back(below);
    }
  }
  // Near the midpoints between neighbouring 16-digit values, at all magnitudes.
  for (int i = 0; i < 20000; ++i) {
    char text[64];
    const int k = static_cast<int>(random() % 600) - 300;
    std::snprintf(text, sizeof text, "%llu.%015llu5e%d", 1 + static_cast<unsigned long long>(random() % 9),
                  static_cast<unsigned long long>(random() % 1000000000000000ULL), k);
    double v = std::strtod(text, nullptr);
    values.push_back(v);
    values.push_back(std::nextafter(v, 0.0));
    values.push_back(std::nextafter(v, HUGE_VAL));
  }
  const std::vector<double> ties = exact_ties(random, 5000);
  values.insert(values.end(), ties.begin(), ties.end());

  for (double v : values) {
    expect_matches_reference(v, ties_seen);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The ties were built on purpose; make sure they really are ties.
  EXPECT_GE(ties_seen, 5000);
  for (double tie : ties) EXPECT_TRUE(reference_digits(tie).tie) << std::hexfloat << tie;
}

TEST(DecimalDigits, LeaveTheFloatingPointFlagsAlone) {
  const double values[] = {0.1, 1e-310, 4.9e-324, 1.7976931348623157e308, -2.5, 1.0000152587890625, 100.0 / 3.0};
  constexpr int kExceptInexact = FE_ALL_EXCEPT & ~FE_INEXACT;
  for (double v : values) {
    std::feclearexcept(FE_ALL_EXCEPT);
    (void)format_free(v);
    (void)format_field(field(2, 4, 3), v);
    EXPECT_EQ(std::fetestexcept(kExceptInexact), 0) << v;
  }
  // A fault pending from the model survives the formatting of a number.
  std::feclearexcept(FE_ALL_EXCEPT);
  std::feraiseexcept(FE_DIVBYZERO);
  (void)format_free(12.5);
  EXPECT_NE(std::fetestexcept(FE_DIVBYZERO), 0);
  std::feclearexcept(FE_ALL_EXCEPT);
}

TEST(DecimalDigits, IntegersKeepTheirExactDigits) {
  const DecimalDigits d = decimal_digits(std::int32_t{-2147483647 - 1});
  EXPECT_TRUE(d.negative);
  EXPECT_EQ(d.digits, "2147483648");
  EXPECT_EQ(d.exponent, 0);
  EXPECT_EQ(decimal_digits(std::int32_t{25000}).digits, "25000");
}

TEST(DecimalDigits, NonFiniteValueIsOverflow) {
  try {
    decimal_digits(HUGE_VAL);
    FAIL() << "no fault";
  } catch (const RuntimeFault& fault) {
    EXPECT_EQ(fault.kind, FaultKind::overflow);
  }
}

TEST(FormatFree, Doubles) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {5, "_5_"},
      {-0.5, "-.5_"},
      {250, "_250_"},
      {0.1, "_.1_"},
      {single::k0_1, "_.1000000014901161_"},
      {9.46e12, "_9460000000000_"},
      {100.0 / 3.0, "_33.33333333333334_"},
      {2.0 / 3.0, "_.6666666666666666_"},
      {1e15, "_1000000000000000_"},
      {1e16, "_1D+16_"},
      {1e-16, "_.0000000000000001_"},
      {1.5e-16, "_1.5D-16_"},
      {2.365e17, "_2.365D+17_"},
      {6.67e-20, "_6.67D-20_"},
      {1e100, "_1D+100_"},
      {1e-100, "_1D-100_"},
      {-1.25e-300, "-1.25D-300_"},
      {0.0, "_0_"},
      {-0.0, "_0_"},
      {-12.5, "-12.5_"},
      {1234567890123456.0, "_1234567890123456_"},
      {12345678901234567.0, "_1.234567890123457D+16_"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_free(c.value), blanks(c.text)) << c.value;
}

TEST(FormatFree, Integers) {
  EXPECT_EQ(format_free(std::int32_t{25000}), " 25000 ");
  EXPECT_EQ(format_free(std::int32_t{-3}), "-3 ");
  EXPECT_EQ(format_free(std::int32_t{0}), " 0 ");
  EXPECT_EQ(format_free(std::int32_t{-2147483647 - 1}), "-2147483648 ");
  EXPECT_EQ(format_free(std::int32_t{1000000}), " 1000000 ");
  EXPECT_EQ(format_free(std::int16_t{12}), " 12 ");
  EXPECT_EQ(format_free(std::int16_t{-32768}), "-32768 ");
}

TEST(FormatFree, AlwaysSignDigitAndBlank) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t bits = random();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    const std::string text = format_free(value);
    ASSERT_GE(text.size(), 3u) << value;
    EXPECT_EQ(text.front(), value < 0 ? '-' : ' ') << value;
    EXPECT_EQ(text.back(), ' ') << value;
  }
}

// Every format the program prints through, with its examples.
struct FieldCase {
  const char* format;
  double value;
  const char* text;
};

class ProgramFormats : public ::testing::TestWithParam<FieldCase> {};

TEST_P(ProgramFormats, Examples) {
  const FieldCase& c = GetParam();
  FormatState state;
  state.begin(c.format);
  EXPECT_EQ(state.next_number(c.value), blanks(c.text)) << c.format << " " << c.value;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, ProgramFormats,
    ::testing::Values(
        FieldCase{"#.#", 0.1, "0.1"}, FieldCase{"#.#", 0.25, "0.3"}, FieldCase{"#.#", 0.04, "0.0"},
        FieldCase{"#.#", 1, "1.0"}, FieldCase{"#.#", -0.5, "-.5"}, FieldCase{"#.#", 9.96, "%10.0"},
        FieldCase{"#.#", 0.35, "0.4"},  // the double lies below 0.35; its 16 digits do not
        FieldCase{"####.#", 250, "_250.0"}, FieldCase{"####.#", 12.34, "__12.3"},
        FieldCase{"####.#", 1234.56, "1234.6"}, FieldCase{"####.#", 12345.6, "%12345.6"},
        FieldCase{"####.#", -999.95, "%-1000.0"}, FieldCase{"####.#", -0.5, "__-0.5"},
        FieldCase{"##.#####", 1.234567, "_1.23457"}, FieldCase{"##.#####", 0.5, "_0.50000"},
        FieldCase{"##.#####", 12.5, "12.50000"}, FieldCase{"##.#####", 123.4567, "%123.45670"},
        FieldCase{"##.#####", 99.999999, "%100.00000"},
        FieldCase{"#####.##", 12.345, "___12.35"}, FieldCase{"#####.##", 0.005, "____0.01"},
        FieldCase{"#####.##", -12.3, "__-12.30"}, FieldCase{"#####.##", 123456.78, "%123456.78"},
        FieldCase{"#####.##", 1e9, "%_1000.00D+06"},
        FieldCase{"########", 3.5, "_______4"}, FieldCase{"########", 2.5, "_______3"},
        FieldCase{"########", -2.5, "______-3"}, FieldCase{"########", 123456, "__123456"},
        FieldCase{"########", 123456789, "%123456789"},
        FieldCase{"##.####^^^^^", 1.23456e41, "_1.2346D+041"},
        FieldCase{"##.####^^^^^", static_cast<double>(2e30f), "_2.0000D+030"},
        FieldCase{"##.####^^^^^", 0, "_0.0000D+000"},
        FieldCase{"##.####^^^^^", -6.67e-20, "-6.6700D-020"},
        FieldCase{"##.###^^^^^", 6.67e-20, "_6.670D-020"},
        FieldCase{"##.###^^^^^", 123.456, "_1.235D+002"},
        FieldCase{"##.###^^^^^", -0.5, "-5.000D-001"},
        FieldCase{"vol ###############", 123456789, "vol ______123456789"},
        FieldCase{"vol ###############", 1.5e15, "vol %1500000000000000"},
        FieldCase{"vol ###############", 1.5e20, "vol %_15000000000000D+07"},
        FieldCase{" ly  mass bulge ###############", 1.5e20, "_ly__mass_bulge_%_15000000000000D+07"},
        FieldCase{" pc  mass bulge ###############", 123456789, "_pc__mass_bulge_______123456789"},
        FieldCase{" ly  mass disk  ###############", 1.5e15, "_ly__mass_disk__%1500000000000000"},
        FieldCase{" pc  mass disk  ###############", 7, "_pc__mass_disk__" "______________7"},
        FieldCase{"m0  dens ##.#####", 1.234567, "m0__dens__1.23457"},
        FieldCase{"m0  dens ##.#####", 99.999999, "m0__dens_%100.00000"}));

TEST(FormatField, IntegersThroughEightPositions) {
  const FieldSpec eight = field(8);
  struct Case {
    std::int32_t value;
    const char* text;
  };
  const Case cases[] = {
      {0, "_______0"},
      {-5, "______-5"},
      {12345678, "12345678"},
      {-12345678, "%-12345678"},
      {123456789, "%123456789"},
      {2147483647, "%2147483647"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_field(eight, c.value), blanks(c.text)) << c.value;
  EXPECT_EQ(format_field(eight, std::int16_t{-32768}), blanks("__-32768"));
  // Too wide even for the overflow mark: exponent form, from the exact digits.
  EXPECT_EQ(format_field(field(2), std::int32_t{1234567}), blanks("%_1D+06"));
  EXPECT_EQ(format_field(field(3, 1), std::int32_t{-1250000}), blanks("%-12.5D+05"));
}

TEST(FormatField, LimitsOfThePositionalForm) {
  // Digits far below the last position vanish (the sign stays); up to four
  // extra integer digits print in full, more switch to the exponent form.
  EXPECT_EQ(format_field(field(2, 5), 1e-16), blanks("_0.00000"));
  EXPECT_EQ(format_field(field(2, 5), -1e-16), blanks("-0.00000"));
  EXPECT_EQ(format_field(field(2, 5), -0.000004), blanks("-0.00000"));
  EXPECT_EQ(format_field(field(2, 5), -0.000005), blanks("-0.00001"));
  EXPECT_EQ(format_field(field(15), 1e16), blanks("%10000000000000000"));
  EXPECT_EQ(format_field(field(15), 1e18), blanks("%1000000000000000000"));
  EXPECT_EQ(format_field(field(15), 1e19), blanks("%_10000000000000D+06"));
  EXPECT_EQ(format_field(field(15), -1e18), blanks("%-10000000000000D+05"));
}

TEST(FormatField, ExponentForms) {
  struct Case {
    FieldSpec layout;
    double value;
    const char* text;
  };
  const Case cases[] = {
      // Two-digit exponent; the hundreds do not fit and mark the tens.
      {field(2, 2, 2), 1.5, "_1.50D+00"},
      {field(2, 2, 2), 1.5e120, "_1.50D+%0"},
      {field(2, 2, 2), -1.5e-123, "-1.50D-%3"},
      {field(2, 2, 3), 1.5e120, "_1.50D+120"},
      // Four positions before the point: three integer digits.
      {field(4, 1, 2), 123456, "_123.5D+03"},
      {field(4, 1, 2), 0, "___0.0D+00"},
      // One position before the point: a non-negative value gets its 0.
      {field(1, 3, 2), 0.5, "0.500D+00"},
      {field(1, 3, 2), -0.5, "-.500D+00"},
      // No digit positions after the point and one before: one digit shown.
      {field(1, -1, 2), 7, "7D+00"},
      {field(1, -1, 2), 75, "8D+01"},
      // Rounding that carries into a new digit raises the exponent.
      {field(2, 3, 3), 9.9996, "_1.000D+001"},
      {field(2, 3, 3), static_cast<double>(6.67e-20f), "_6.670D-020"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_field(c.layout, c.value), blanks(c.text)) << c.value;
}

TEST(FormatField, FittingValuesFillTheFieldExactly) {
  const FieldSpec specs[] = {field(1, 1), field(4, 1), field(2, 5), field(5, 2), field(8), field(15),
                             field(2, 4, 3), field(2, 3, 3), field(3, 2, 2)};
  const double values[] = {0, 0.004, 0.5, 1, -1, 3.25, -0.125, 7.777, 12.5, -9.25, 1e-30, 6.67e-20};
  for (const FieldSpec& layout : specs) {
    const std::size_t width = static_cast<std::size_t>(layout.before + (layout.has_point ? 1 + layout.after : 0) +
                                                       (layout.exponent_digits ? layout.exponent_digits + 2 : 0));
    for (double value : values) {
      const std::string text = format_field(layout, value);
      if (text.front() == '%') continue;
      EXPECT_EQ(text.size(), width) << layout.before << "." << layout.after << " " << value << " '" << text << "'";
    }
  }
}

TEST(FormatState, LiteralTextAroundFieldsAndReuse) {
  FormatState state;
  EXPECT_FALSE(state.active());
  state.begin("########");
  EXPECT_TRUE(state.active());
  EXPECT_EQ(state.next_number(1.0), "       1");
  EXPECT_EQ(state.next_number(-2.5), "      -3");
  EXPECT_EQ(state.next_number(std::int32_t{42}), "      42");
  state.end();
  EXPECT_FALSE(state.active());

  // Literal text after the last field follows the number; the next number
  // starts again from the beginning, literal text included.
  state.begin("a ## b #.# c");
  EXPECT_EQ(state.next_number(5.0), "a  5 b ");
  EXPECT_EQ(state.next_number(0.25), "0.3 c");
  EXPECT_EQ(state.next_number(12.0), "a 12 b ");
  state.end();

  // A new statement starts from the beginning of its own format.
  state.begin("x #.#");
  state.begin("vol ###############");
  EXPECT_EQ(state.next_number(std::int16_t{3}), "vol               3");
  state.end();

  // A point directly followed by '#' starts a field; carets only after digits.
  state.begin("v=.##^^^^ end");
  EXPECT_EQ(state.next_number(0.5), "v=.50D+00 end");
  state.end();
  state.begin("1.5 #.");
  EXPECT_EQ(state.next_number(2.0), "1.5 2.");
  state.end();
}

TEST(FormatState, IllegalFormats) {
  struct Case {
    const char* format;
    std::uint16_t offset;
  };
  const Case cases[] = {
      {"", 0x0522},
      {"no field here.", 0x0522},
      {"^^^^ . 5", 0x0522},
      {"#########################", 0x0523},              // 25 positions
      {"############.############", 0x0523},             // 12 + point + 12
  };
  for (const Case& c : cases) {
    FormatState state;
    state.begin(c.format);
    try {
      state.next_number(1.0);
      ADD_FAILURE() << "accepted '" << c.format << "'";
    } catch (const RuntimeFault& fault) {
      EXPECT_EQ(fault.kind, FaultKind::illegal_function_call) << c.format;
      EXPECT_EQ(fault.where.segment, kConsoleSegment);
      EXPECT_EQ(fault.where.offset, c.offset) << c.format;
    }
  }
  // 24 positions are still a field.
  FormatState state;
  state.begin("###########.############");
  EXPECT_EQ(state.next_number(1.0), "          1.000000000000");
}

}  // namespace
}  // namespace tirvanox
