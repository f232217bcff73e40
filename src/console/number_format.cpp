#include "console/number_format.h"

#include <double-conversion/double-to-string.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "console/arith.h"
#include "console/checkpoints.h"

namespace tirvanox {

namespace {

namespace checkpoint = console_checkpoint;

constexpr int kSignificantDigits = 16;
constexpr int kMaxFieldPositions = 24;

int digit_count(const DecimalDigits& d) { return static_cast<int>(d.digits.size()); }
bool is_zero(const DecimalDigits& d) { return d.digits == "0"; }

void drop_trailing_zeros(DecimalDigits& d) {
  if (is_zero(d)) return;
  std::size_t last = d.digits.find_last_not_of('0');
  d.exponent += static_cast<int>(d.digits.size() - 1 - last);
  d.digits.resize(last + 1);
}

// Cuts the digits to `keep` significant ones when there are more, a first
// dropped digit of 5 or more rounding the magnitude up (halves away from zero).
// Keeping none of them leaves either 0 or a 1 one place above the old first digit.
void round_to_significant(DecimalDigits& d, int keep) {
  const int n = digit_count(d);
  if (keep < 0 || keep >= n || is_zero(d)) return;
  const bool up = d.digits[static_cast<std::size_t>(keep)] >= '5';
  d.digits.resize(static_cast<std::size_t>(keep));
  d.exponent += n - keep;
  if (up) {
    int i = keep - 1;
    while (i >= 0 && d.digits[static_cast<std::size_t>(i)] == '9') {
      d.digits[static_cast<std::size_t>(i)] = '0';
      --i;
    }
    if (i < 0) {
      d.digits.insert(d.digits.begin(), '1');
    } else {
      ++d.digits[static_cast<std::size_t>(i)];
    }
  }
  if (d.digits.empty()) {
    d.digits = "0";
    d.exponent = 0;
    return;
  }
  drop_trailing_zeros(d);
}

// The digit standing at position `index` counted from the first digit
// (0-based); positions past the digits are zeros.
char digit_at(const DecimalDigits& d, int index) {
  if (index < 0 || index >= digit_count(d)) return '0';
  return d.digits[static_cast<std::size_t>(index)];
}

// The sign and digits of an exponent in a field of `width` digits; width 0
// means as many as needed, at least two (the free format).
void append_exponent(std::string& out, int x, int width) {
  out += x < 0 ? '-' : '+';
  const int magnitude = std::abs(x);
  if (width == 2 && magnitude >= 100) {
    // No room for the hundreds: the tens position shows the overflow mark.
    out += '%';
    out += static_cast<char>('0' + magnitude % 10);
    return;
  }
  std::string text = std::to_string(magnitude);
  const std::size_t shown = static_cast<std::size_t>(std::max(width, 2));
  if (text.size() < shown) text.insert(0, shown - text.size(), '0');
  out += text;
}

int fraction_digits(const FieldSpec& field) { return field.has_point ? field.after : 0; }

// The front of a field of `p` integer positions whose sign and integer digits
// take `used` of them: the overflow mark, the blanks that right-align it, the
// sign, and the 0 that stands where no integer digit shows.
std::string field_front(int p, int used, bool overflow_mark, bool negative, bool leading_zero) {
  std::string out;
  if (overflow_mark) out += '%';
  out.append(static_cast<std::size_t>(std::max(p - used - (leading_zero ? 1 : 0), 0)), ' ');
  if (negative) out += '-';
  if (leading_zero) out += '0';
  return out;
}

std::string exponent_form(const FieldSpec& field, DecimalDigits d, int exponent_digits, bool overflow_mark) {
  const int p = field.before;
  const int f = fraction_digits(field);
  int q = std::max(p - 1, 0);
  if (q + f == 0) q = 1;
  round_to_significant(d, q + f);
  const bool zero = is_zero(d);
  const int x = zero ? 0 : d.exponent + digit_count(d) - q;
  const int s = d.negative ? 1 : 0;

  // A zero shows one integer digit; the other positions become blanks.
  const int integer_shown = zero && q > 0 ? 1 : q;
  const int used = integer_shown + s;
  const bool leading_zero = used < p && integer_shown == 0;

  std::string out = field_front(p, used, overflow_mark, d.negative, leading_zero);
  if (zero) {
    if (q > 0) out += '0';
  } else {
    for (int i = 0; i < q; ++i) out += digit_at(d, i);
  }
  if (field.has_point) {
    out += '.';
    for (int j = 0; j < f; ++j) out += zero ? '0' : digit_at(d, q + j);
  }
  out += 'D';
  append_exponent(out, x, exponent_digits);
  return out;
}

std::string positional_form(const FieldSpec& field, const DecimalDigits& value) {
  const int p = field.before;
  const int f = fraction_digits(field);
  const int s = value.negative ? 1 : 0;
  DecimalDigits d = value;
  round_to_significant(d, d.exponent + digit_count(d) + f);
  const bool zero = is_zero(d);
  const int k = zero ? 0 : d.exponent + digit_count(d);
  const int used = std::max(k, 0) + s;

  if (used > p + 4) return exponent_form(field, value, 2, true);

  const bool overflow_mark = used > p;
  const bool leading_zero = used < p && k <= 0;

  std::string out = field_front(p, used, overflow_mark, d.negative, leading_zero);
  for (int i = 0; i < k; ++i) out += digit_at(d, i);
  if (field.has_point) {
    out += '.';
    // The j-th fraction digit is the digit k + j places after the first digit.
    for (int j = 0; j < f; ++j) out += zero ? '0' : digit_at(d, k + j);
  }
  return out;
}

std::string field_text(const FieldSpec& field, const DecimalDigits& d) {
  if (field.exponent_digits != 0) return exponent_form(field, d, field.exponent_digits, false);
  return positional_form(field, d);
}

std::string free_text(const DecimalDigits& d) {
  const int n = digit_count(d);
  const int e = d.exponent;
  std::string out(1, d.negative ? '-' : ' ');
  if (std::abs(e) > kSignificantDigits || e + n > kSignificantDigits) {
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'D';
    append_exponent(out, e + n - 1, 0);
  } else {
    const int k = e + n;
    if (k <= 0) {
      out += '.';
      out.append(static_cast<std::size_t>(-k), '0');
      out += d.digits;
    } else if (k < n) {
      out.append(d.digits, 0, static_cast<std::size_t>(k));
      out += '.';
      out.append(d.digits, static_cast<std::size_t>(k));
    } else {
      out += d.digits;
      out.append(static_cast<std::size_t>(k - n), '0');
    }
  }
  out += ' ';
  return out;
}

// A field of a format text and the range of characters it occupies.
struct ScannedField {
  std::size_t start = 0;
  std::size_t end = 0;
  FieldSpec layout{};
};

// The first field at or after `from`: it starts at a '#' or at a '.' directly
// followed by '#', and takes the following '#', one '.', the '#' after it and
// four or five carets.
std::optional<ScannedField> scan_field(std::string_view format, std::size_t from) {
  const std::size_t size = format.size();
  for (std::size_t i = from; i < size; ++i) {
    const bool starts = format[i] == '#' || (format[i] == '.' && i + 1 < size && format[i + 1] == '#');
    if (!starts) continue;
    ScannedField field;
    field.start = i;
    std::size_t j = i;
    while (j < size && format[j] == '#') {
      ++field.layout.before;
      ++j;
    }
    if (j < size && format[j] == '.') {
      field.layout.has_point = true;
      ++j;
      while (j < size && format[j] == '#') {
        ++field.layout.after;
        ++j;
      }
    }
    std::size_t carets = 0;
    while (j + carets < size && format[j + carets] == '^') ++carets;
    if (carets >= 5) {
      field.layout.exponent_digits = 3;
      j += 5;
    } else if (carets == 4) {
      field.layout.exponent_digits = 2;
      j += 4;
    }
    field.end = j;
    return field;
  }
  return std::nullopt;
}

int field_positions(const FieldSpec& field) {
  return field.before + (field.has_point ? 1 : 0) + field.after;
}

}  // namespace

DecimalDigits decimal_digits(double value) {
  DecimalDigits d;
  if (value == 0) return d;  // minus zero too: blank sign, digit 0
  if (!std::isfinite(value)) {
    // Only a fault produces an infinity or a NaN; it has no digits to show.
    raise_fault(FaultKind::overflow, checkpoint::non_finite_value);
  }
  const double magnitude = std::fabs(value);
  if (magnitude < 0x1p53 && magnitude == static_cast<double>(static_cast<std::uint64_t>(magnitude))) {
    // Whole numbers below 2^53 have at most 16 digits, all exact; the common
    // case of distances and counts, and much quicker than the general path.
    char text[20] = {};
    const auto end = std::to_chars(text, text + sizeof text, static_cast<std::uint64_t>(magnitude)).ptr;
    d.negative = value < 0;
    d.digits.assign(text, end);
    drop_trailing_zeros(d);
    return d;
  }
  // The conversion rounds exact halves away from zero, as the digits need.
  char buffer[kSignificantDigits + 2] = {};
  bool negative = false;
  int length = 0;
  int point = 0;
  double_conversion::DoubleToStringConverter::DoubleToAscii(
      value, double_conversion::DoubleToStringConverter::PRECISION, kSignificantDigits, buffer,
      static_cast<int>(sizeof buffer), &negative, &length, &point);
  d.negative = negative;
  d.digits.assign(buffer, static_cast<std::size_t>(length));
  d.exponent = point - length;
  drop_trailing_zeros(d);
  return d;
}

DecimalDigits decimal_digits(std::int32_t value) {
  DecimalDigits d;
  const std::int64_t wide = value;
  d.negative = wide < 0;
  d.digits = std::to_string(wide < 0 ? -wide : wide);
  d.exponent = 0;
  return d;
}

std::string format_free(double value) { return free_text(decimal_digits(value)); }
std::string format_free(std::int32_t value) { return free_text(decimal_digits(value)); }
std::string format_free(std::int16_t value) { return free_text(decimal_digits(std::int32_t{value})); }

std::string format_field(const FieldSpec& field, double value) {
  return field_text(field, decimal_digits(value));
}
std::string format_field(const FieldSpec& field, std::int32_t value) {
  return field_text(field, decimal_digits(value));
}
std::string format_field(const FieldSpec& field, std::int16_t value) {
  return field_text(field, decimal_digits(std::int32_t{value}));
}

void FormatState::begin(std::string_view format) {
  active_ = true;
  format_.assign(format);
  position_ = 0;
  current_.reset();
}

void FormatState::end() {
  active_ = false;
  format_.clear();
  position_ = 0;
  current_.reset();
}

template <class T>
std::string FormatState::next(T value) {
  std::string out;
  if (!current_) {
    const std::optional<ScannedField> first = scan_field(format_, 0);
    if (!first) raise_fault(FaultKind::illegal_function_call, checkpoint::format_without_field);
    out.append(format_, 0, first->start);
    current_ = first->layout;
    position_ = first->end;
  }
  if (field_positions(*current_) > kMaxFieldPositions) {
    raise_fault(FaultKind::illegal_function_call, checkpoint::field_too_wide);
  }
  out += format_field(*current_, value);

  const std::optional<ScannedField> following = scan_field(format_, position_);
  const std::size_t literal_end = following ? following->start : format_.size();
  out.append(format_, position_, literal_end - position_);
  if (following) {
    current_ = following->layout;
    position_ = following->end;
  } else {
    current_.reset();
    position_ = 0;
  }
  return out;
}

std::string FormatState::next_number(double value) { return next(value); }
std::string FormatState::next_number(std::int32_t value) { return next(value); }
std::string FormatState::next_number(std::int16_t value) { return next(value); }

}  // namespace tirvanox
