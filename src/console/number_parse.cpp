#include "console/number_parse.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>

#include "console/arith.h"

namespace tirvanox {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
int octal_digit_value(char c) { return (c >= '0' && c <= '7') ? c - '0' : -1; }

// Reads a line character by character; blanks, tabs and line feeds inside a
// number are not part of it, so every peek first steps over them.
class Cursor {
 public:
  explicit Cursor(std::string_view line) : line_(line) {}

  char peek() {
    skip_blanks();
    return at_end() ? '\0' : line_[pos_];
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  bool take_either(char a, char b) { return take(a) || take(b); }
  void advance() { ++pos_; }
  bool at_end() const { return pos_ >= line_.size(); }
  bool only_blanks_left() {
    skip_blanks();
    return at_end();
  }

 private:
  void skip_blanks() {
    while (pos_ < line_.size() && is_blank(line_[pos_])) ++pos_;
  }
  std::string_view line_;
  std::size_t pos_ = 0;
};

// What a digit scan produced before the conversion to a value.
struct Scanned {
  bool ok = false;           // a complete number was read
  bool overflow = false;     // the value does not fit its format
  double value = 0;
};

// The text handed to the C conversion, independent of the process locale
// (a terminal front end may switch LC_NUMERIC to one with a decimal comma).
double decimal_text_to_double(const std::string& text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return std::strtod(text.c_str(), nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Sign, digits with at most one point, optional exponent. The digits are
// copied into a normalised text without the blanks and with E for D.
Scanned scan_decimal(Cursor& in) {
  std::string text;
  if (in.take('-')) {
    text += '-';
  } else {
    in.take('+');
  }
  int mantissa_digits = 0;
  bool point_seen = false;
  for (;;) {
    const char c = in.peek();
    if (is_digit(c)) {
      text += c;
      ++mantissa_digits;
      in.advance();
    } else if (c == '.' && !point_seen) {
      text += '.';
      point_seen = true;
      in.advance();
    } else {
      break;
    }
  }
  if (mantissa_digits == 0) return {};

  const char marker = in.peek();
  if (marker == 'E' || marker == 'e' || marker == 'D' || marker == 'd') {
    in.advance();
    text += 'e';
    if (in.take('-')) {
      text += '-';
    } else {
      in.take('+');
    }
    int exponent_digits = 0;
    while (is_digit(in.peek())) {
      text += in.peek();
      ++exponent_digits;
      in.advance();
    }
    if (exponent_digits == 0) return {};
  }

  const double value = decimal_text_to_double(text);
  if (std::isinf(value)) return {true, true, 0};
  // A zero is zero whatever its sign: "-0" and an underflowing "-1e-999"
  // must not leave a negative zero behind for the printer.
  return {true, false, value == 0 ? 0.0 : value};
}

// &H hex or &, &O octal. The digits form an unsigned pattern that reads as a
// 16-bit integer when it fits in 16 bits and as a 32-bit integer otherwise,
// two's complement in both; beyond 32 bits it overflows.
Scanned scan_radix(Cursor& in) {
  in.advance();  // the ampersand
  int base = 8;
  if (in.take_either('H', 'h')) {
    base = 16;
  } else {
    in.take_either('O', 'o');
  }
  std::uint64_t pattern = 0;
  int digits = 0;
  bool too_wide = false;
  for (;;) {
    const int d = base == 16 ? hex_digit_value(in.peek()) : octal_digit_value(in.peek());
    if (d < 0) break;
    in.advance();
    ++digits;
    pattern = pattern * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (pattern > 0xFFFFFFFFu) {
      too_wide = true;
      pattern &= 0xFFFFFFFFu;  // keeps the accumulator from wrapping on long inputs
    }
  }
  if (digits == 0) return {};
  if (too_wide) return {true, true, 0};
  double value = 0;
  if (pattern <= 0xFFFFu) {
    value = static_cast<std::int16_t>(static_cast<std::uint16_t>(pattern));
  } else {
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(pattern));
  }
  return {true, false, value};
}

bool is_whole_in(double value, double lowest, double highest) {
  return value >= lowest && value <= highest && std::floor(value) == value;
}

}  // namespace

NumberEntry parse_number_entry(std::string_view line) {
  const PreservedFaultFlags keep_model_flags;
  Cursor in(line);
  if (in.only_blanks_left()) return {};

  const Scanned number = in.peek() == '&' ? scan_radix(in) : scan_decimal(in);
  if (!number.ok) return {0, EntryError::redo_from_start};

  char suffix = '\0';
  const char next = in.peek();
  if (next == '#' || next == '!' || next == '%' || next == '&') {
    suffix = next;
    in.advance();
  }
  if (!in.only_blanks_left()) return {0, EntryError::redo_from_start};
  if (number.overflow) return {0, EntryError::overflow};
  if (suffix == '%' && !is_whole_in(number.value, -32768.0, 32767.0)) {
    return {0, EntryError::type_mismatch};
  }
  if (suffix == '&' && !is_whole_in(number.value, -2147483648.0, 2147483647.0)) {
    return {0, EntryError::type_mismatch};
  }
  return {number.value, EntryError::none};
}

TextEntry parse_text_entry(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size() && is_blank(line[pos])) ++pos;

  std::string text;
  std::size_t rest = line.size();
  if (pos < line.size() && line[pos] == '"') {
    const std::size_t close = line.find('"', pos + 1);
    if (close == std::string_view::npos) {
      text = line.substr(pos + 1);
    } else {
      text = line.substr(pos + 1, close - pos - 1);
      rest = close + 1;
    }
  } else {
    const std::size_t comma = line.find(',', pos);
    const std::size_t end = comma == std::string_view::npos ? line.size() : comma;
    std::size_t last = end;
    while (last > pos && is_blank(line[last - 1])) --last;
    text = line.substr(pos, last - pos);
    rest = end;
  }
  for (std::size_t i = rest; i < line.size(); ++i) {
    if (!is_blank(line[i])) return {std::string(), EntryError::redo_from_start};
  }
  return {std::move(text), EntryError::none};
}

}  // namespace tirvanox
