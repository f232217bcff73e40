// The number and text syntax of a typed entry (and of the built-in data):
// signs, digits, one point, E/D exponents, blanks between characters, &H and
// &O numbers, type suffixes; quoted texts and commas.
#pragma once

#include <string>
#include <string_view>

namespace tirvanox {

enum class EntryError { none, redo_from_start, overflow, type_mismatch };

struct NumberEntry {
  double value = 0;
  EntryError error = EntryError::none;
};
struct TextEntry {
  std::string text;
  EntryError error = EntryError::none;
};

// Never throws and leaves the floating-point fault flags as it found them.
// Blanks, tabs and line feeds are ignored anywhere inside the number. The
// mantissa and an exponent need at least one digit each ("-", ".", "1e" are
// redo), as do &H and &O numbers ("&H" is redo). &H/&O digits are a bit
// pattern read as a 16-bit integer when it fits 16 bits, else as a 32-bit
// one (&HFFFF is -1, &H10000 is 65536); wider than 32 bits is an overflow.
// A sign is part of decimal numbers only ("-&H1F" is redo). Zero is always
// +0. Something other than blanks after the number is redo, before any
// overflow or type mismatch of the number itself.
NumberEntry parse_number_entry(std::string_view line);
// A quoted text runs to the next quote or the line end; an unquoted one to
// the first comma, trailing blanks removed. Only blanks may follow.
TextEntry parse_text_entry(std::string_view line);

}  // namespace tirvanox
