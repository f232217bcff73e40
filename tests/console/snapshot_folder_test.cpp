// The snapshot folder under faults: open, write and rename made to fail by a
// small harness in place of the system calls, a second run's lock, a killed
// run's leftovers, the refusal of old snapshots and what --overwrite removes,
// and an end signal held by a write that never ends.
#include "console/backends/snapshot_folder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "console/backends/end_signals.h"
#include "console/backends/snapshot_files.h"
#include "console/screen.h"
#include "support/files.h"

namespace tirvanox {
namespace {

namespace fs = std::filesystem;
using test_support::files_in;
using test_support::fresh_folder;
using test_support::read_file;

// Which call fails, at which of its calls (counted from 1), with which error.
struct Injection {
  enum class Call { open, write, rename } call = Call::open;
  int at = 1;
  int error = EIO;
  int short_write = 0;  // > 0: the write takes only this many bytes; < 0: it takes none; 0: it fails
};

Injection g_injection;
int g_calls[3] = {0, 0, 0};

bool hit(Injection::Call call) {
  return g_injection.call == call && ++g_calls[static_cast<int>(call)] == g_injection.at;
}

int failing_open_at(int folder, const char* name, int flags, mode_t mode) {
  if (hit(Injection::Call::open)) {
    errno = g_injection.error;
    return -1;
  }
  return ::openat(folder, name, flags, mode);
}
ssize_t failing_write(int fd, const void* data, size_t size) {
  if (hit(Injection::Call::write)) {
    if (g_injection.short_write > 0) return ::write(fd, data, std::min<size_t>(size, g_injection.short_write));
    if (g_injection.short_write < 0) return 0;
    errno = g_injection.error;
    return -1;
  }
  return ::write(fd, data, size);
}
int failing_rename_at(int from_folder, const char* from, int to_folder, const char* to) {
  if (hit(Injection::Call::rename)) {
    errno = g_injection.error;
    return -1;
  }
  return ::renameat(from_folder, from, to_folder, to);
}

// The harness in place for one scope.
class Injected {
 public:
  explicit Injected(Injection injection) {
    g_injection = injection;
    g_calls[0] = g_calls[1] = g_calls[2] = 0;
    previous_ = replace_file_calls(FileCalls{failing_open_at, failing_write, failing_rename_at});
  }
  ~Injected() { replace_file_calls(previous_); }

 private:
  FileCalls previous_{};
};

TEST(SnapshotFolder, InjectedFailuresLeaveOnlyWholeSnapshots) {
  using Call = Injection::Call;
  struct Case {
    const char* name;
    Injection injection;
    const char* reason;  // in the message
  };
  // Snapshot 0 is written whole first; snapshot 1 meets the fault at its
  // first, second or third file (open and write), or at its first or last
  // rename (the first two files then already have their names).
  const Case cases[] = {
      {"open of the picture", {Call::open, 4, EMFILE}, "cannot create snapshot file"},
      {"open of the text", {Call::open, 6, EACCES}, "Permission denied"},
      {"write of the picture", {Call::write, 4, ENOSPC}, "No space left on device"},
      {"write of the colours", {Call::write, 5, EIO}, "Input/output error"},
      {"a write that takes nothing", {Call::write, 6, 0, -1}, "cannot write snapshot file"},
      {"rename of the picture", {Call::rename, 4, EXDEV}, "cannot rename snapshot file"},
      {"rename of the text, the last", {Call::rename, 6, EIO}, "001.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = fresh_folder("injected");
    {
      const SnapshotFolder folder(path);
      const Screen screen;
      const std::vector<unsigned char> png(1000, 7);
      Injected injected(c.injection);
      write_snapshot_files(png, screen, folder, 0);
      try {
        write_snapshot_files(png, screen, folder, 1);
        ADD_FAILURE() << "the injected fault must fail the snapshot";
      } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_NE(message.find(path.string()), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      }
    }
    EXPECT_EQ(files_in(path), (std::set<std::string>{"000.png", "000.txt", "000.attr"}));
  }
}

TEST(SnapshotFolder, AShortWriteIsFinishedNotTruncated) {
  const fs::path path = fresh_folder("short_write");
  const SnapshotFolder folder(path);
  const Screen screen;
  const std::vector<unsigned char> png(5000, 9);
  Injected injected({Injection::Call::write, 1, 0, 100});
  write_snapshot_files(png, screen, folder, 0);
  EXPECT_EQ(read_file(path / "000.png"), std::string(5000, '\x09'));
}

TEST(SnapshotFolder, ASecondRunIsRefusedWhileTheFirstHoldsTheFolder) {
  const fs::path path = fresh_folder("locked");
  {
    const SnapshotFolder first(path);
    try {
      const SnapshotFolder second(path);
      ADD_FAILURE() << "two runs in one folder";
    } catch (const SnapshotFolderError& error) {
      EXPECT_NE(std::string(error.what()).find("is in use by another run"), std::string::npos) << error.what();
    }
    // Unlocked opens (tests, benchmarks) are not runs.
    EXPECT_NO_THROW(SnapshotFolder(path, FolderLock::none));
  }
  EXPECT_NO_THROW(SnapshotFolder{path});  // the lock went with the first
  EXPECT_TRUE(files_in(path).empty());    // and left nothing behind
}

TEST(SnapshotFolder, AKilledRunsTemporariesGoAndOldSnapshotsNeedOverwrite) {
  const fs::path path = fresh_folder("leftovers");
  for (const char* name : {".tirvanox-0123456789abcdef.tmp", "000.png", "000.txt", "017.attr", "1000.txt", "notes.txt",
                           ".tirvanox-short.tmp", "000.png.bak", "12.png"}) {
    test_support::write_text(path / name, "old");
  }
  fs::create_directory(path / "001.png");  // a folder is not a snapshot file
  const SnapshotFolder folder(path);
  EXPECT_FALSE(fs::exists(path / ".tirvanox-0123456789abcdef.tmp"));
  try {
    folder.prepare_for_run(false);
    ADD_FAILURE() << "old snapshots must be refused";
  } catch (const SnapshotFolderError& error) {
    EXPECT_NE(std::string(error.what()).find("already holds snapshot files"), std::string::npos) << error.what();
  }
  EXPECT_EQ(files_in(path).size(), 9u);  // refused: nothing removed
  folder.prepare_for_run(true);
  EXPECT_EQ(files_in(path),
            (std::set<std::string>{"notes.txt", ".tirvanox-short.tmp", "000.png.bak", "12.png", "001.png"}));
}

TEST(SnapshotFolder, TheWriteProbeFailsWithItsReason) {
  const fs::path path = fresh_folder("probe");
  const SnapshotFolder folder(path);
  for (const Injection& injection :
       {Injection{Injection::Call::open, 1, EROFS}, Injection{Injection::Call::write, 1, EDQUOT}}) {
    Injected injected(injection);
    try {
      folder.prepare_for_run(false);
      ADD_FAILURE() << "the probe must fail";
    } catch (const SnapshotFolderError& error) {
      EXPECT_NE(std::string(error.what()).find("is not writable: " + std::string(std::strerror(injection.error))),
                std::string::npos)
          << error.what();
    }
  }
  EXPECT_TRUE(files_in(path).empty());
}

TEST(SnapshotFolder, NamesOfSnapshotsAndTemporaries) {
  for (const char* name : {"000.png", "999.txt", "001.attr", "1234.png"}) {
    EXPECT_TRUE(is_snapshot_file_name(name)) << name;
  }
  for (const char* name : {"00.png", "000.jpg", "000.png.tmp", "a00.txt", ".000.png.tmp", "000.", "notes.txt"}) {
    EXPECT_FALSE(is_snapshot_file_name(name)) << name;
  }
  EXPECT_TRUE(is_temporary_file_name(".tirvanox-0123456789abcdef.tmp"));
  for (const char* name : {".tirvanox-0123456789ABCDEF.tmp", ".tirvanox-0123.tmp", ".tirvanox-write-test",
                           "tirvanox-0123456789abcdef.tmp"}) {
    EXPECT_FALSE(is_temporary_file_name(name)) << name;
  }
}

// An end signal during a write that never ends: held for about a second,
// then the run ends with the signal's status, the unfinished files removed.
// A write that ends in time keeps the signal until its snapshot is whole.
// Each in a child process, which the signal ends.
TEST(EndSignals, HeldForABoundedTimeOnly) {
  struct Case {
    const char* name;
    int write_ms;  // how long the injected write of the picture takes
    bool whole;    // the snapshot is on disk when the signal has ended the child
  };
  const Case cases[] = {{"a write that blocks", 30000, false}, {"a write that takes 300 ms", 300, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = fresh_folder("held_signal");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      static int write_ms = c.write_ms;
      const FileCalls slow{[](int f, const char* n, int fl, mode_t m) { return ::openat(f, n, fl, m); },
                           [](int fd, const void* data, size_t size) {
                             static bool first = true;
                             if (first) {
                               // As a stalled write does: signals do not end the wait.
                               first = false;
                               const auto until =
                                   std::chrono::steady_clock::now() + std::chrono::milliseconds(write_ms);
                               while (std::chrono::steady_clock::now() < until) ::usleep(1000);
                             }
                             return ::write(fd, data, size);
                           },
                           [](int a, const char* b, int c2, const char* d) { return ::renameat(a, b, c2, d); }};
      replace_file_calls(slow);
      try {
        const SnapshotFolder folder(path, FolderLock::none);
        write_snapshot_files(std::vector<unsigned char>(100, 1), Screen{}, folder, 0);
      } catch (...) {
        ::_exit(1);
      }
      ::pause();  // the held signal comes as the write ends
      ::_exit(0);
    }
    // Once the picture's temporary is there, the write is under way.
    const auto started = std::chrono::steady_clock::now();
    while (files_in(path).empty() && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(files_in(path).empty());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - sent < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the signal was held for good";
    }
    const double held_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    if (c.whole) {
      EXPECT_EQ(files_in(path), (std::set<std::string>{"000.png", "000.txt", "000.attr"}));
    } else {
      EXPECT_GE(held_s, kLongestHold_ms / 1000.0 * 0.9);
      EXPECT_LT(held_s, kLongestHold_ms / 1000.0 + 2.0);
      EXPECT_TRUE(files_in(path).empty());
    }
  }
}

}  // namespace
}  // namespace tirvanox
