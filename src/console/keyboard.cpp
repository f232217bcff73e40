/*
 * Encodes keys as byte strings and takes them off the front of a queue.
 */
#include "console/keyboard.h"

#include <utility>

namespace tirvanox {

namespace key {
std::string ordinary(char byte) { return std::string(1, byte); }

std::string extended(std::uint8_t scan_code) {
  std::string bytes(2, '\0');
  bytes[1] = static_cast<char>(scan_code);
  return bytes;
}
}  // namespace key

std::string KeyQueue::pop() {
  // The empty string means no key is waiting; both encoders return at least one byte.
  if (keys_.empty()) return {};
  std::string oldest = std::move(keys_.front());
  keys_.pop_front();
  return oldest;
}

}  // namespace tirvanox
