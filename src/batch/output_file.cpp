/*
 * Stages bytes in a hidden temporary beside the target and renames it over the target on commit.
 * The StagedFile constructor does the writing, so a failed write shows up before that target is
 * touched; commit() then renames, and the destructor unlinks a temporary never committed. A target
 * that exists but is neither a regular file nor a folder has its bytes held in memory until
 * commit() writes them straight to it. Failures become an OutputError, whose errno text has to be
 * read before another system call replaces it.
 */
#include "batch/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace tirvanox {

namespace fs = std::filesystem;

namespace {

// Tells apart temporaries of one process, as the process id in the name does between processes:
// .out.csv.part-812-0, then .out.csv.part-812-1.
std::atomic<unsigned> temporary_counter{0};

std::string reason() { return std::strerror(errno); }

// Every byte to the descriptor; false with errno set on a failure.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write() may take fewer bytes than asked, as on a pipe; the loop goes on with the rest.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Every byte to the descriptor, which is closed: empty, or why it failed
// (the write's error before the close's).
std::string write_and_close(int fd, std::string_view bytes) {
  const bool written = write_all(fd, bytes);
  // Saved before close(), which may set errno itself.
  const int write_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (written && closed) return {};
  return std::strerror(written ? errno : write_errno);
}

}  // namespace

void write_file_whole(const fs::path& path, std::string_view bytes) { StagedFile(path, bytes).commit(); }

StagedFile::StagedFile(const fs::path& path, std::string_view bytes) : path_(path) {
  // A device or a pipe named as the output is written in place: renaming a
  // file over it would replace the device.
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    if (fs::is_directory(status)) throw OutputError("cannot write " + path.string() + ": it is a folder");
    in_place_ = std::string(bytes);
    return;
  }
  // rename() does not work across file systems, so the temporary shares the target's folder; a
  // bare name has no parent and gets the current one.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path temporary =
      folder / ("." + path.filename().string() + ".part-" + std::to_string(::getpid()) + "-" +
                std::to_string(temporary_counter.fetch_add(1)));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw OutputError("cannot write " + path.string() + ": " + reason());
  // The destructor does not run for a constructor that throws, so the temporary is removed here.
  if (const std::string why = write_and_close(fd, bytes); !why.empty()) {
    ::unlink(temporary.c_str());
    throw OutputError("cannot write " + path.string() + ": " + why);
  }
  temporary_ = temporary;
}

StagedFile::~StagedFile() {
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

void StagedFile::commit() {
  if (committed_) return;
  // Set before the work: a commit that throws is not tried again, and a failed rename below
  // removes its temporary itself.
  committed_ = true;
  if (temporary_.empty()) {
    // Without O_CREAT, a device that has gone since staging is an error, not a new regular file.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw OutputError("cannot write " + path_.string() + ": " + reason());
    if (const std::string why = write_and_close(fd, in_place_); !why.empty()) {
      throw OutputError("cannot write " + path_.string() + ": " + why);
    }
    return;
  }
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const std::string why = reason();
    ::unlink(temporary_.c_str());
    throw OutputError("cannot write " + path_.string() + ": " + why);
  }
}

void write_standard_output(std::string_view bytes) {
  if (!write_all(STDOUT_FILENO, bytes)) throw OutputError("cannot write to standard output: " + reason());
}

void check_output_folder(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    if (fs::exists(folder, error)) throw OutputError("output folder " + folder.string() + " is not a folder");
    // create_directories() also returns false when another process made the folder in between, so
    // the folder is looked at again.
    if (!fs::create_directories(folder, error) && !fs::is_directory(folder)) {
      throw OutputError("cannot make output folder " + folder.string() + ": " + error.message());
    }
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    throw OutputError("output folder " + folder.string() + " is not writable: " + reason());
  }
  // access() answers for the user, not for a read-only mount: a probe file.
  const fs::path probe = folder / (".tirvanox-probe-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw OutputError("output folder " + folder.string() + " is not writable: " + reason());
  ::close(fd);
  ::unlink(probe.c_str());
}

}  // namespace tirvanox
