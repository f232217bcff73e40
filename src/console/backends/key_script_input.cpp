// Reading a key script; see key_script_input.h.
#include "console/backends/key_script_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tirvanox {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Closes a descriptor this module opened (never standard input).
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ > STDERR_FILENO) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

BoundedRead read_bounded(int fd, std::size_t limit) {
  BoundedRead result;
  struct stat info {};
  // A regular file says its size: one allocation, and a file past the limit
  // is refused without reading it.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size > limit) {
      result.too_large = true;
      return result;
    }
    result.bytes.reserve(size + 1);  // the last read finds the end in room already there
  }
  std::size_t used = 0;
  for (;;) {
    // One byte past the limit tells "exactly the limit" from "more". Reads
    // stay inside what is reserved while there is any.
    std::size_t room = std::min(kChunk, limit + 1 - used);
    const std::size_t reserved = result.bytes.capacity();
    if (reserved > used) room = std::min(room, reserved - used);
    if (result.bytes.size() < used + room) result.bytes.resize(used + room);
    const ssize_t got = ::read(fd, result.bytes.data() + used, room);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result.error = errno;
      break;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
    if (used > limit) {
      result.too_large = true;
      used = limit;
      break;
    }
  }
  result.bytes.resize(used);
  return result;
}

KeyScriptReader load_key_script(const std::string& path, std::size_t limit) {
  const bool standard_input = path == "-";
  const std::string source = "key script " + (standard_input ? std::string("standard input") : path);
  // Not blocking in open: a FIFO or a device at the path must not hang the
  // start; what it is decides next.
  const int fd = standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw KeyScriptInputError("cannot read key script " + path + ": " + std::strerror(errno));
  const OwnedFd owned(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw KeyScriptInputError("cannot read " + source + ": " + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) {
    throw KeyScriptInputError(standard_input ? "standard input is a folder, not a key script"
                                             : "key script " + path + " is a folder");
  }
  if (!standard_input) {
    if (!S_ISREG(info.st_mode)) {
      throw KeyScriptInputError("key script " + path + " is not a regular file (a pipe can come through --keys -)");
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  BoundedRead read = read_bounded(fd, limit);
  if (read.too_large) {
    throw KeyScriptInputError(source + " is larger than " + size_text(limit) + ", the most a key script may hold");
  }
  if (read.error != 0) throw KeyScriptInputError("cannot read " + source + ": " + std::strerror(read.error));
  KeyScriptReader reader(std::move(read.bytes));
  if (const std::optional<KeyScriptError> error = reader.check()) {
    throw KeyScriptInputError(source + ", byte " + std::to_string(error->offset) + ": " + error->message);
  }
  return reader;
}

}  // namespace tirvanox
