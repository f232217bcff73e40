// Number texts: the free format and the formatted fields of print statements,
// and the formatted-print state that walks a format text; the decimal digits
// of a value (16 significant digits, halves away from zero).
//
// Where the text lands on screen is screen.h's business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tirvanox {

// sign, up to 16 digits without trailing zeros, and the power of ten of the
// last digit: |v| = digits * 10^exponent.
struct DecimalDigits {
  bool negative = false;
  std::string digits = "0";
  int exponent = 0;
};

DecimalDigits decimal_digits(double value);
DecimalDigits decimal_digits(std::int32_t value);

std::string format_free(double value);
std::string format_free(std::int32_t value);
std::string format_free(std::int16_t value);

// One numeric field of a format text: p digit positions before the point, f
// after it (has_point false: no point at all), exponent digits 0 (positional), 2 or 3.
struct FieldSpec {
  int before = 0;
  bool has_point = false;
  int after = 0;
  int exponent_digits = 0;
};

std::string format_field(const FieldSpec& field, double value);
std::string format_field(const FieldSpec& field, std::int32_t value);
std::string format_field(const FieldSpec& field, std::int16_t value);

// The format text of one print statement and the scan position inside it.
// next_number returns everything to write for one number: the literal text up
// to the field (when scanning starts afresh), the field's text and the literal
// text after it. A format without a field, or a field over 24 positions, is
// "Illegal function call" (thrown as RuntimeFault).
class FormatState {
 public:
  void begin(std::string_view format);
  void end();
  bool active() const { return active_; }
  std::string next_number(double value);
  std::string next_number(std::int32_t value);
  std::string next_number(std::int16_t value);

 private:
  template <class T>
  std::string next(T value);
  bool active_ = false;
  std::string format_;
  std::size_t position_ = 0;
  std::optional<FieldSpec> current_;
};

}  // namespace tirvanox
