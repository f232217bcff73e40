// A snapshot's three files; see snapshot_files.h.
#include "console/backends/snapshot_files.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "console/backends/snapshot_png.h"
#include "console/screen.h"

namespace tirvanox {
namespace {

char hex_digit(int value) { return "0123456789abcdef"[value & 15]; }

// A signal that ends the program while a snapshot is being written waits
// until its three files are all renamed, so that a killed run leaves whole
// snapshots only. The signal may arrive on any thread (the integration's
// workers too), so blocking it on the writing thread would not do; a handler
// that holds it back during a write, and otherwise ends the program at once
// as the default action would, does. Signals the program found ignored, or
// handled by someone else, are left alone.
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> g_writes_in_progress{0};
std::atomic<int> g_held_signal{0};
// Set, for good, just before an end signal is delivered: from then on no
// write may begin (the threads that would start one wait for the end).
std::atomic<bool> g_ending{false};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void end_with(int number) {
  ::signal(number, SIG_DFL);
  ::raise(number);  // delivered, with the default action, as the handler returns
}

// The handler records the signal before it looks at the count, and the last
// write to end looks at the record after it lowers the count: whichever runs
// second sees the other, so a held signal is never lost. Whoever delivers it
// sets g_ending first; a write that begins raises the count and then looks at
// the record and at g_ending, so it either holds the signal back or sees that
// it is on its way.
void on_end_signal(int number) {
  const int saved_errno = errno;
  g_held_signal.store(number);
  if (g_writes_in_progress.load() == 0) {
    g_ending.store(true);
    if (g_held_signal.exchange(0) != 0) end_with(number);
  }
  errno = saved_errno;
}

void hold_end_signals_during_writes() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_end_signal;
    action.sa_flags = SA_RESTART;
    for (int number : kEndSignals) {
      struct sigaction previous {};
      if (::sigaction(number, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL &&
          (previous.sa_flags & SA_SIGINFO) == 0) {
        ::sigaction(number, &action, nullptr);
      }
    }
  });
}

class SnapshotWriteScope {
 public:
  SnapshotWriteScope() {
    hold_end_signals_during_writes();
    g_writes_in_progress.fetch_add(1);
    if (g_held_signal.load() != 0 || g_ending.load()) {
      // An end signal came before this write began: it ends the program
      // now, with nothing of this snapshot on disk.
      leave();
      for (;;) ::pause();
    }
  }
  ~SnapshotWriteScope() { leave(); }
  SnapshotWriteScope(const SnapshotWriteScope&) = delete;
  SnapshotWriteScope& operator=(const SnapshotWriteScope&) = delete;

 private:
  static void leave() {
    if (g_writes_in_progress.fetch_sub(1) != 1 || g_held_signal.load() == 0) return;
    g_ending.store(true);
    if (const int held = g_held_signal.exchange(0); held != 0) end_with(held);
  }
};

}  // namespace

bool end_signal_held() { return g_held_signal.load() != 0; }

namespace {

// One snapshot file being written: a temporary beside its final name, renamed
// once all three files of the snapshot are complete.
struct PendingFile {
  std::filesystem::path temporary;
  std::filesystem::path final_path;
  bool renamed = false;
};

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error_number) {
  throw std::runtime_error("cannot " + what + " snapshot file " + path.string() + ": " +
                           std::strerror(error_number));
}

// In one write where the system allows (a buffered stream would add a
// status call and split the data into buffer-sized writes).
void write_file(const std::filesystem::path& path, const void* data, std::size_t size) {
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file < 0) fail("create", path, errno);
  const auto* bytes = static_cast<const unsigned char*>(data);
  int write_error = 0;
  while (size > 0) {
    const ssize_t written = ::write(file, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      write_error = written < 0 ? errno : EIO;
      break;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  const bool closed = ::close(file) == 0;
  if (write_error != 0) fail("write", path, write_error);
  if (!closed) fail("write", path, errno);
}

// A snapshot's three files written under temporary names, not yet renamed.
class PreparedSnapshot {
 public:
  PreparedSnapshot(const std::vector<unsigned char>& png, const Screen& screen, const std::filesystem::path& folder,
                   int index) {
    char number[16];
    std::snprintf(number, sizeof number, "%03d", index);
    const std::string text = snapshot_text(screen);
    const std::string attributes = snapshot_attributes(screen);
    const std::pair<const char*, std::pair<const void*, std::size_t>> contents[] = {
        {".png", {png.data(), png.size()}},
        {".txt", {text.data(), text.size()}},
        {".attr", {attributes.data(), attributes.size()}},
    };
    try {
      for (const auto& [extension, data] : contents) {
        const std::filesystem::path final_path = folder / (std::string(number) + extension);
        files_.push_back(PendingFile{folder / ("." + std::string(number) + extension + ".tmp"), final_path});
        write_file(files_.back().temporary, data.first, data.second);
      }
    } catch (...) {
      discard();
      throw;
    }
  }
  ~PreparedSnapshot() { discard(); }
  PreparedSnapshot(const PreparedSnapshot&) = delete;
  PreparedSnapshot& operator=(const PreparedSnapshot&) = delete;

  // Gives the files their names; on failure none of them stays.
  void commit() {
    for (PendingFile& file : files_) {
      std::error_code error;
      std::filesystem::rename(file.temporary, file.final_path, error);
      if (error) fail("rename", file.final_path, error.value());
      file.renamed = true;
    }
    files_.clear();
  }

 private:
  // A snapshot is whole or absent: nothing of one not committed stays behind.
  void discard() {
    for (const PendingFile& file : files_) {
      std::error_code ignored;
      std::filesystem::remove(file.renamed ? file.final_path : file.temporary, ignored);
    }
    files_.clear();
  }

  std::vector<PendingFile> files_;
};

}  // namespace

namespace {

// One text file of the grid: for each of the 30 rows, the mark of each of its
// 80 cells, the row's trailing blanks dropped, a line feed after each row.
template <class Mark>
std::string grid_file(const Screen& screen, char blank, Mark&& mark) {
  std::string text;
  text.reserve(static_cast<std::size_t>(kTextRows) * (kTextColumns + 1));
  for (int row = 1; row <= kTextRows; ++row) {
    const std::size_t line_start = text.size();
    for (int column = 1; column <= kTextColumns; ++column) text += mark(screen.cell(row, column));
    const std::size_t kept = text.find_last_not_of(blank);
    text.resize(kept == std::string::npos || kept < line_start ? line_start : kept + 1);
    text += '\n';
  }
  return text;
}

}  // namespace

std::string snapshot_text(const Screen& screen) {
  return grid_file(screen, ' ', [](const Cell& cell) { return cell.written ? cell.character : ' '; });
}

std::string snapshot_attributes(const Screen& screen) {
  return grid_file(screen, '.', [](const Cell& cell) {
    return cell.written && cell.character != ' ' ? hex_digit(cell.colour) : '.';
  });
}

// The three files written and named, whole or not at all; end signals wait.
void write_snapshot_files(const std::vector<unsigned char>& png, const Screen& screen,
                          const std::filesystem::path& folder, int index) {
  const SnapshotWriteScope writing;
  PreparedSnapshot prepared(png, screen, folder, index);
  prepared.commit();
}

void write_snapshot(const Screen& screen, const std::filesystem::path& folder, int index) {
  StripPacker packer;
  StripCache cache;
  write_snapshot_files(encode_png(screen, packer, cache), screen, folder, index);
}

}  // namespace tirvanox
