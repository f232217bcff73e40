// Any bytes through the key script as a run reads it: from a pipe and from a
// file, to a bound the first byte chooses, then key by key as the backend
// takes them. The bytes read are the bytes given (or refused past the
// bound); the keys are those of parse_key_script, poll counts included; a
// fault is found first by check(), at the same offset, and its message is one
// short printable line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/backends/key_script.h"
#include "console/backends/key_script_input.h"
#include "fuzz_check.h"

namespace {

void check_read(const tirvanox::BoundedRead& read, std::string_view bytes, std::size_t limit) {
  FUZZ_CHECK(read.error == 0);
  if (bytes.size() > limit) {
    FUZZ_CHECK(read.too_large);
    FUZZ_CHECK(read.bytes.size() <= limit);
  } else {
    FUZZ_CHECK(!read.too_large);
    FUZZ_CHECK(read.bytes == bytes);
  }
}

bool one_short_line(const std::string& message) {
  if (message.empty() || message.size() > 120) return false;
  for (const char c : message) {
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = std::size_t{data[0]} * 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  // Through a pipe (the inputs are smaller than a pipe's buffer).
  int ends[2];
  FUZZ_CHECK(::pipe(ends) == 0);
  FUZZ_CHECK(::write(ends[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(ends[1]);
  check_read(tirvanox::read_bounded(ends[0], limit), bytes, limit);
  ::close(ends[0]);
  // Through a regular file, whose size is known before the read.
  const int file = ::memfd_create("keys", MFD_CLOEXEC);
  FUZZ_CHECK(file >= 0);
  FUZZ_CHECK(::write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  FUZZ_CHECK(::lseek(file, 0, SEEK_SET) == 0);
  check_read(tirvanox::read_bounded(file, limit), bytes, limit);
  ::close(file);

  const tirvanox::KeyScript whole = tirvanox::parse_key_script(bytes);
  tirvanox::KeyScriptReader reader{std::string(bytes)};
  const std::optional<tirvanox::KeyScriptError> checked = reader.check();
  FUZZ_CHECK(checked.has_value() == whole.error.has_value());
  if (checked) {
    FUZZ_CHECK(checked->offset == whole.error->offset && checked->message == whole.error->message);
    FUZZ_CHECK(checked->offset < bytes.size());
    FUZZ_CHECK(one_short_line(checked->message));
  }
  std::size_t taken = 0;
  while (const std::optional<tirvanox::ScriptKey> key = reader.next()) {
    if (!whole.error) {
      FUZZ_CHECK(taken < whole.keys.size());
      FUZZ_CHECK(key->key == whole.keys[taken].key && key->polls_before == whole.keys[taken].polls_before);
    }
    ++taken;
  }
  FUZZ_CHECK(!reader.next());  // the end, or the fault, stays
  if (whole.error) {
    FUZZ_CHECK(reader.error() && reader.error()->offset == whole.error->offset);
  } else {
    FUZZ_CHECK(!reader.error() && taken == whole.keys.size());
  }
  return 0;
}
