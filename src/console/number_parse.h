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
NumberEntry parse_number_entry(std::string_view line);
TextEntry parse_text_entry(std::string_view line);

}  // namespace tirvanox
