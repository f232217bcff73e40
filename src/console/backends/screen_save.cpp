// The saved screen's files; see screen_save.h.
#include "console/backends/screen_save.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "console/backends/snapshot_files.h"
#include "console/backends/snapshot_png.h"

namespace tirvanox {
namespace {

// Creates the file only if no file of that name exists; -1 when one does.
int create_new(const std::filesystem::path& path) {
  // O_EXCL makes the test and the creation one step, so two programs saving into the same folder
  // cannot both take a name.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t done = ::write(fd, bytes.data(), bytes.size());
    if (done < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure; otherwise the loop could spin without progress.
    if (done <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(done));
  }
  return true;
}

}  // namespace

std::string save_screen(const Screen& screen, const std::filesystem::path& folder) {
  StripPacker packer;
  StripCache cache;
  // Both contents are made before any file exists, so an exception here leaves nothing on disk,
  // and trying another number does not encode again.
  const std::vector<unsigned char> png = encode_png(screen, packer, cache);
  const std::string text = snapshot_text(screen);
  for (int number = 0; number <= 999; ++number) {
    char name[16];
    std::snprintf(name, sizeof name, "tirvanox-%03d", number);
    const std::filesystem::path png_path = folder / (std::string(name) + ".png");
    const std::filesystem::path text_path = folder / (std::string(name) + ".txt");
    const int png_fd = create_new(png_path);
    if (png_fd < 0) {
      // Only a taken name moves on to the next number; another failure, such as a missing folder,
      // ends the search at once.
      if (errno == EEXIST) continue;
      throw std::runtime_error("cannot save the screen as " + png_path.string() + ": " + std::strerror(errno));
    }
    const int text_fd = create_new(text_path);
    if (text_fd < 0) {
      // Kept before the close and the removal below, which may overwrite errno.
      const int error = errno;
      ::close(png_fd);
      // The pair shares one number, so the empty picture just created goes when its text file
      // cannot be made.
      std::filesystem::remove(png_path);
      if (error == EEXIST) continue;  // a .txt left from elsewhere: take the next number
      throw std::runtime_error("cannot save the screen as " + text_path.string() + ": " + std::strerror(error));
    }
    const bool written = write_all(png_fd, std::string_view(reinterpret_cast<const char*>(png.data()), png.size())) &&
                         write_all(text_fd, text);
    const int error = errno;
    // Each close has its own statement, so a failure of the first does not skip the second. A
    // close can also report a write error that came late.
    const bool closed = ::close(png_fd) == 0;
    const bool text_closed = ::close(text_fd) == 0;
    if (!written || !closed || !text_closed) {
      // With an error code given, a failed removal does not throw in place of the save's own
      // error.
      std::error_code ignored;
      std::filesystem::remove(png_path, ignored);
      std::filesystem::remove(text_path, ignored);
      throw std::runtime_error("cannot save the screen in " + folder.string() + ": " + std::strerror(error));
    }
    return name;
  }
  throw std::runtime_error("cannot save the screen: tirvanox-000 to tirvanox-999 are all taken in " + folder.string());
}

}  // namespace tirvanox
