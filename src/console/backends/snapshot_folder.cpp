// The snapshot folder; see snapshot_folder.h.
#include "console/backends/snapshot_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tirvanox {
namespace {

// openat is variadic in the C library, so its address does not fit the fixed-argument pointer in
// FileCalls; this wrapper gives it that shape.
int real_open_at(int folder_fd, const char* name, int flags, mode_t mode) {
  return ::openat(folder_fd, name, flags, mode);
}
ssize_t real_write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int real_rename_at(int from_folder_fd, const char* from, int to_folder_fd, const char* to) {
  return ::renameat(from_folder_fd, from, to_folder_fd, to);
}

// Read by every thread that writes snapshots and guarded by no lock, so replace it only while no
// snapshot is being made.
FileCalls g_calls{real_open_at, real_write, real_rename_at};

constexpr char kTemporaryPrefix[] = ".tirvanox-";
constexpr char kTemporarySuffix[] = ".tmp";
constexpr std::size_t kRandomDigits = 16;

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// 64 unpredictable bits as hex digits; the clock and a counter where the
// kernel's generator is not to be had (the name is made with O_EXCL all the
// same, so a guess can only make the creation fail and retry).
std::string random_digits() {
  std::uint64_t bits = 0;
  // GRND_NONBLOCK makes the call fail instead of waiting when the kernel's pool is not ready yet;
  // a short result also goes to the fallback.
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    static std::atomic<std::uint64_t> counter{0};
    const auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The counter separates calls within one clock tick, the process id separates processes.
    bits = ticks * 0x9E3779B97F4A7C15u + counter.fetch_add(1) + static_cast<std::uint64_t>(::getpid());
  }
  std::string digits(kRandomDigits, '0');
  // Lowest four bits first: bits of 0x1f give "f1" followed by fourteen zeros.
  for (std::size_t i = 0; i < kRandomDigits; ++i) digits[i] = "0123456789abcdef"[(bits >> (4 * i)) & 15];
  return digits;
}

// The names in the folder (a descriptor of its own, so that reading it moves
// nothing of the folder's).
std::vector<std::string> names_in(int folder_fd) {
  // The list also holds "." and "..", which neither of the name tests below accepts.
  std::vector<std::string> names;
  const int listing = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return names;
  // On success the stream owns the descriptor and closedir closes it; only on failure is it closed
  // by hand.
  DIR* folder = ::fdopendir(listing);
  if (folder == nullptr) {
    ::close(listing);
    return names;
  }
  while (const dirent* entry = ::readdir(folder)) names.emplace_back(entry->d_name);
  ::closedir(folder);
  return names;
}

std::string reason(int error_number) { return std::strerror(error_number); }

}  // namespace

const FileCalls& file_calls() { return g_calls; }

FileCalls replace_file_calls(const FileCalls& calls) {
  const FileCalls previous = g_calls;
  g_calls = calls;
  return previous;
}

bool is_snapshot_file_name(const std::string& name) {
  // The split is at the first dot: "001.png" passes, "01.png" has too few digits, and
  // "001.old.png" fails because its extension is ".old.png".
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos || dot < 3 || !all_digits(std::string_view(name).substr(0, dot))) return false;
  const std::string_view extension = std::string_view(name).substr(dot);
  return extension == ".png" || extension == ".txt" || extension == ".attr";
}

bool is_temporary_file_name(const std::string& name) {
  // sizeof counts the closing null, hence the - 1: 10 + 16 + 4 makes a valid name exactly 30
  // characters long.
  const std::size_t prefix = sizeof kTemporaryPrefix - 1, suffix = sizeof kTemporarySuffix - 1;
  if (name.size() != prefix + kRandomDigits + suffix) return false;
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return false;
  return name.substr(prefix, kRandomDigits).find_first_not_of("0123456789abcdef") == std::string::npos;
}

SnapshotFolder::SnapshotFolder(const std::filesystem::path& path, FolderLock lock) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    // Saved at once, since building the message may change errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      throw SnapshotFolderError("snapshot folder " + path.string() + " does not exist");
    }
    throw SnapshotFolderError("cannot open snapshot folder " + path.string() + ": " + reason(error));
  }
  // Leaves before the cleanup too: without asking for the lock, temporaries found here may belong
  // to a run still going.
  if (lock == FolderLock::none) return;
  int locked = 0;
  do {
    locked = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  // A constructor that throws gets no destructor call, so the descriptor is closed here first.
  if (locked != 0 && errno == EWOULDBLOCK) {
    ::close(fd_);
    throw SnapshotFolderError("snapshot folder " + path.string() + " is in use by another run");
  }
  // Any other failure is a file system without locks: the run goes on unlocked.
  remove_leftover_temporaries();
}

SnapshotFolder::~SnapshotFolder() {
  // This also ends the lock, which belongs to this opening of the folder; the separate one in
  // names_in can be closed without releasing it.
  if (fd_ >= 0) ::close(fd_);
}

void SnapshotFolder::remove_leftover_temporaries() const {
  // The names are all gathered before the first removal, so the folder does not change under the
  // listing. A file that cannot be removed does not stop the run.
  for (const std::string& name : names_in(fd_)) {
    if (is_temporary_file_name(name)) ::unlinkat(fd_, name.c_str(), 0);
  }
}

void SnapshotFolder::prepare_for_run(bool overwrite) const {
  std::vector<std::string> old;
  for (std::string& name : names_in(fd_)) {
    if (is_snapshot_file_name(name)) old.push_back(std::move(name));
  }
  // Decided before anything is removed, so a refused folder keeps all its files.
  if (!old.empty() && !overwrite) {
    throw SnapshotFolderError("snapshot folder " + path_.string() + " already holds snapshot files (" + old.front() +
                              " ...); --overwrite replaces them");
  }
  for (const std::string& name : old) {
    struct stat info {};
    // A directory with a snapshot's name is kept, as unlinkat without AT_REMOVEDIR would fail on
    // it and end the run. A link to a directory is judged as a link, and removed.
    if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) continue;
    if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) {
      throw SnapshotFolderError("cannot remove old snapshot file " + (path_ / name).string() + ": " + reason(errno));
    }
  }
  std::string probe;
  const int file = create_temporary(probe);
  int error = file < 0 ? errno : 0;
  if (file >= 0) {
    const char byte = 'x';
    // A byte is written because a full disk may still allow an empty file to be made.
    if (file_calls().write(file, &byte, 1) != 1) error = errno != 0 ? errno : EIO;
    if (::close(file) != 0 && error == 0) error = errno;
    ::unlinkat(fd_, probe.c_str(), 0);
  }
  // Thrown only now, so that the probe is closed and removed on failure as well.
  if (error != 0) throw SnapshotFolderError("snapshot folder " + path_.string() + " is not writable: " + reason(error));
}

int SnapshotFolder::create_temporary(std::string& name) const {
  // O_EXCL with O_CREAT opens nothing that is already there, a link
  // included; O_NOFOLLOW says so twice. A name taken by chance is tried again.
  constexpr int kTries = 8;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    name = std::string(kTemporaryPrefix) + random_digits() + kTemporarySuffix;
    const int fd = file_calls().open_at(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Only a name already taken is worth another try; any other error goes straight to the caller
    // with errno intact.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace tirvanox
