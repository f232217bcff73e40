// Where a key script comes from: a regular file or standard input, read whole
// up to a bound, every failure a one-line reason. The grammar is key_script.h.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "console/backends/key_script.h"

namespace tirvanox {

// The largest key script taken: far beyond any session typed by hand, small
// enough that a runaway input ends at once rather than filling memory.
inline constexpr std::size_t kMaxKeyScriptBytes = std::size_t{16} << 20;

// A key script that cannot be used; what() is the one-line reason.
struct KeyScriptInputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The bytes of an open file, read to its end.
struct BoundedRead {
  std::string bytes;
  int error = 0;           // errno of a failed read, 0 if none
  bool too_large = false;  // more than the limit was there (bytes then holds the limit's worth at most)
};
BoundedRead read_bounded(int fd, std::size_t limit);

// The script at path, or on standard input for "-", checked: a file that is
// not there or not readable, a folder, a device, a FIFO or a socket (pipes
// come through "-"), a read error, more than kMaxKeyScriptBytes, and a fault
// of the grammar all throw KeyScriptInputError.
KeyScriptReader load_key_script(const std::string& path, std::size_t limit = kMaxKeyScriptBytes);

}  // namespace tirvanox
