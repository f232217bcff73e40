// The snapshot folder under injected faults: the input is a plan of
// snapshots, each with the call that fails (open, write or rename, at which
// of its calls, with which error) or a short write. After every snapshot the
// folder holds exactly the whole snapshots that succeeded and nothing else:
// no temporary file, nothing of a failed one; a failure is one line naming
// the folder. --overwrite then removes the snapshots, and only them.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/backends/snapshot_files.h"
#include "console/backends/snapshot_folder.h"
#include "console/screen.h"
#include "fuzz_check.h"

namespace {

namespace fs = std::filesystem;

// The plan of the current snapshot.
int g_fail_call = -1;  // 0 open, 1 write, 2 rename, -1 none
int g_fail_at = 0;     // of that call's calls in this snapshot, from 1
int g_error = EIO;
std::size_t g_short = 0;  // writes take at most this many bytes (0: all)
int g_counts[3] = {};

bool hit(int call) { return g_fail_call == call && ++g_counts[call] == g_fail_at; }

int open_at(int folder, const char* name, int flags, mode_t mode) {
  if (hit(0)) {
    errno = g_error;
    return -1;
  }
  return ::openat(folder, name, flags, mode);
}
ssize_t write_some(int fd, const void* data, size_t size) {
  if (hit(1)) {
    errno = g_error;
    return -1;
  }
  return ::write(fd, data, g_short > 0 ? std::min(size, g_short) : size);
}
int rename_at(int from_folder, const char* from, int to_folder, const char* to) {
  if (hit(2)) {
    errno = g_error;
    return -1;
  }
  return ::renameat(from_folder, from, to_folder, to);
}

const fs::path& scratch() {
  static const fs::path folder = [] {
    char name[] = "/tmp/tirvanox-fuzz-folder-XXXXXX";
    FUZZ_CHECK(::mkdtemp(name) != nullptr);
    return fs::path(name);
  }();
  return folder;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string name_of(int index, const char* extension) {
  char name[16];
  std::snprintf(name, sizeof name, "%03d%s", index, extension);
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tirvanox::Screen screen;
  static const int kErrors[] = {EIO, ENOSPC, EACCES, EMFILE, EXDEV, EDQUOT, EROFS, EFBIG};
  const fs::path& folder_path = scratch();
  for (const auto& entry : fs::directory_iterator(folder_path)) fs::remove_all(entry.path());
  tirvanox::replace_file_calls(tirvanox::FileCalls{open_at, write_some, rename_at});
  std::set<std::string> expected;
  {
    const tirvanox::SnapshotFolder folder(folder_path);
    for (std::size_t at = 0, index = 0; at + 2 < size && index < 12; at += 3, ++index) {
      const std::uint8_t plan = data[at];
      g_fail_call = (plan & 3) == 3 ? -1 : plan & 3;
      g_fail_at = 1 + ((plan >> 2) & 3);
      g_error = kErrors[(plan >> 4) & 7];
      g_short = (plan & 0x80) != 0 ? 1 + data[at + 1] % 64 : 0;
      g_counts[0] = g_counts[1] = g_counts[2] = 0;
      const std::vector<unsigned char> png(1 + data[at + 2] * 8u, data[at + 1]);
      const int number = static_cast<int>(index);
      bool failed = false;
      try {
        tirvanox::write_snapshot_files(png, screen, folder, number);
      } catch (const std::runtime_error& error) {
        failed = true;
        const std::string message = error.what();
        FUZZ_CHECK(message.find('\n') == std::string::npos);
        FUZZ_CHECK(message.find(folder_path.string()) != std::string::npos);
      }
      // A write call fails only if the snapshot makes that many of them.
      if (!failed) {
        for (const char* extension : {".png", ".txt", ".attr"}) expected.insert(name_of(number, extension));
        struct stat info {};
        FUZZ_CHECK(::stat((folder_path / name_of(number, ".png")).c_str(), &info) == 0);
        FUZZ_CHECK(static_cast<std::size_t>(info.st_size) == png.size());
      } else {
        FUZZ_CHECK(g_fail_call >= 0);
      }
      FUZZ_CHECK(names_in(folder_path) == expected);
    }
    tirvanox::replace_file_calls(tirvanox::FileCalls{
        [](int f, const char* n, int flags, mode_t mode) { return ::openat(f, n, flags, mode); },
        [](int fd, const void* bytes, size_t count) { return ::write(fd, bytes, count); },
        [](int f, const char* from, int t, const char* to) { return ::renameat(f, from, t, to); }});
    folder.prepare_for_run(true);
    FUZZ_CHECK(names_in(folder_path).empty());
  }
  return 0;
}
