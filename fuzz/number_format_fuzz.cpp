// Any double, 32-bit or 16-bit integer through the free format and every
// format text the program prints with, and any value through a format text
// made of the input: nothing crashes; a value that fits its field fills
// exactly the field's width; the free format is a sign position, the digits
// and one blank, and reads back as the value to 16 significant digits.
// Refused formats are "Illegal function call", non-finite doubles "Overflow".
//
// Input bytes: a type byte (0 double, 1 int32, 2 int16), the value's bytes,
// then the bytes of a format text of the input's own.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "console/arith.h"
#include "console/number_format.h"
#include "fuzz_check.h"

namespace {

using tirvanox::FieldSpec;

struct ProgramFormat {
  std::string_view text;
  std::string_view before;  // literal text ahead of the field
  FieldSpec field;
};

// The format texts of the program's screens, each with its one field.
constexpr ProgramFormat kProgramFormats[] = {
    {"##.####^^^^^", "", {2, true, 4, 3}},
    {"##.###^^^^^", "", {2, true, 3, 3}},
    {"####.#", "", {4, true, 1, 0}},
    {"#####.##", "", {5, true, 2, 0}},
    {"########", "", {8, false, 0, 0}},
    {"#.#", "", {1, true, 1, 0}},
    {"##.#####", "", {2, true, 5, 0}},
    {"vol ###############", "vol ", {15, false, 0, 0}},
    {" ly  mass bulge ###############", " ly  mass bulge ", {15, false, 0, 0}},
    {" pc  mass disk  ###############", " pc  mass disk  ", {15, false, 0, 0}},
    {"m0  dens ##.#####", "m0  dens ", {2, true, 5, 0}},
};

std::size_t field_width(const FieldSpec& f) {
  std::size_t width = static_cast<std::size_t>(f.before + (f.has_point ? 1 + f.after : 0));
  if (f.exponent_digits != 0) width += 2 + static_cast<std::size_t>(f.exponent_digits);  // "D", sign, digits
  return width;
}

// Whether the value certainly fits the field: no rounding can carry it to
// another integer digit, and the sign has its position.
bool clearly_fits(const FieldSpec& f, long double value) {
  const int sign = value < 0 ? 1 : 0;
  if (f.exponent_digits != 0) {
    // The integer digits the exponent form shows: one fewer than the field
    // has, but at least one when there are no fraction digits.
    int shown = f.before > 1 ? f.before - 1 : 0;
    if (shown + (f.has_point ? f.after : 0) == 0) shown = 1;
    return shown + sign <= f.before;
  }
  const int room = f.before - sign;
  if (room < 0) return false;
  return std::fabs(value) < 0.9L * std::pow(10.0L, room);
}

template <class T>
void check_field(const FieldSpec& f, T value) {
  const std::string text = tirvanox::format_field(f, value);
  FUZZ_CHECK(!text.empty());
  if (text[0] != '%') FUZZ_CHECK(text.size() == field_width(f));
  if (clearly_fits(f, static_cast<long double>(value))) {
    FUZZ_CHECK(text[0] != '%');
    FUZZ_CHECK(text.size() == field_width(f));
  }
}

void check_free(double value) {
  const std::string text = tirvanox::format_free(value);
  FUZZ_CHECK(text.size() >= 3);
  FUZZ_CHECK(text.front() == ' ' || text.front() == '-');
  FUZZ_CHECK(text.back() == ' ');
  FUZZ_CHECK((text.front() == '-') == (value < 0));
  std::string readable = text;
  for (char& c : readable) {
    if (c == 'D') c = 'E';
  }
  const long double back = std::strtold(readable.c_str(), nullptr);
  const long double exact = value;
  FUZZ_CHECK(std::fabs(back - exact) <= std::fabs(exact) * 5.1e-16L);
}

// The program's formats: the literal text, then the field as format_field
// gives it; nothing refused.
template <class T>
void check_program_formats(T value) {
  for (const ProgramFormat& format : kProgramFormats) {
    tirvanox::FormatState state;
    state.begin(format.text);
    const std::string text = state.next_number(value);
    FUZZ_CHECK(text == std::string(format.before) + tirvanox::format_field(format.field, value));
    check_field(format.field, value);
  }
}

template <class T>
void check_own_format(std::string_view format, T value) {
  tirvanox::FormatState state;
  state.begin(format);
  for (int i = 0; i < 4; ++i) {
    try {
      const std::string text = state.next_number(value);
      FUZZ_CHECK(!text.empty());
    } catch (const tirvanox::RuntimeFault& fault) {
      FUZZ_CHECK(fault.kind == tirvanox::FaultKind::illegal_function_call);
      return;
    }
  }
}

template <class T>
void check_value(T value, std::string_view own_format) {
  check_program_formats(value);
  check_own_format(own_format, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int type = data[0] % 3;
  const std::size_t value_size = type == 0 ? 8 : type == 1 ? 4 : 2;
  if (size < 1 + value_size) return 0;
  const std::string_view own_format(reinterpret_cast<const char*>(data + 1 + value_size), size - 1 - value_size);
  tirvanox::clear_faults();
  if (type == 0) {
    double value = 0;
    std::memcpy(&value, data + 1, sizeof value);
    if (!std::isfinite(value)) {
      try {
        (void)tirvanox::format_free(value);
        FUZZ_CHECK(false);
      } catch (const tirvanox::RuntimeFault& fault) {
        FUZZ_CHECK(fault.kind == tirvanox::FaultKind::overflow);
      }
      return 0;
    }
    check_free(value);
    check_value(value, own_format);
  } else if (type == 1) {
    std::int32_t value = 0;
    std::memcpy(&value, data + 1, sizeof value);
    FUZZ_CHECK(tirvanox::format_free(value) == tirvanox::format_free(static_cast<double>(value)));
    check_value(value, own_format);
  } else {
    std::int16_t value = 0;
    std::memcpy(&value, data + 1, sizeof value);
    FUZZ_CHECK(tirvanox::format_free(value) == tirvanox::format_free(static_cast<std::int32_t>(value)));
    check_value(value, own_format);
  }
  return 0;
}
