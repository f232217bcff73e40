// The display-less backend: a key script plays the user, snapshots record the
// screen at every wait. The script grammar and the three snapshot files are
// contracts that tests and batch runs rely on, so they are kept here together.
#include "console/backends/headless.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "console/arith.h"
#include "console/backends/snapshot_png.h"
#include "console/exit_status.h"
#include "console/keyboard.h"
#include "console/runtime_error.h"
#include "console/screen.h"

namespace tirvanox {
namespace {

struct NamedKey {
  std::string_view name;
  std::uint8_t scan_code = 0;
};

constexpr NamedKey kExtendedKeys[] = {
    {"Left", key::scan_left},
    {"Right", key::scan_right},
    {"Up", key::scan_up},
    {"Down", key::scan_down},
    {"Home", key::scan_home},
    {"End", key::scan_end},
    {"Ins", key::scan_ins},
    {"Del", key::scan_del},
    {"Ctrl+Left", key::scan_ctrl_left},
    {"Ctrl+Right", key::scan_ctrl_right},
    {"Ctrl+End", key::scan_ctrl_end},
    {"F1", key::scan_f1},
    {"F2", key::scan_f1 + 1},
    {"F3", key::scan_f1 + 2},
    {"F4", key::scan_f1 + 3},
    {"F5", key::scan_f1 + 4},
    {"F6", key::scan_f1 + 5},
    {"F7", key::scan_f1 + 6},
    {"F8", key::scan_f1 + 7},
    {"F9", key::scan_f1 + 8},
    {"F10", key::scan_f1 + 9},
    {"F11", key::scan_f11},
    {"F12", key::scan_f12},
};

// The key a {Name} stands for, or the empty text for an unknown name.
std::string named_key(std::string_view name) {
  for (const NamedKey& known : kExtendedKeys) {
    if (known.name == name) return key::extended(known.scan_code);
  }
  constexpr std::string_view kCtrl = "Ctrl+";
  if (name.size() == kCtrl.size() + 1 && name.substr(0, kCtrl.size()) == kCtrl) {
    const char letter = name.back();
    if (letter >= 'A' && letter <= 'Z') return key::ordinary(static_cast<char>(letter - 'A' + 1));
  }
  return {};
}

// N of a {Poll N}: a whole number from 1, digits only; 0 when it is not one.
long poll_count(std::string_view digits) {
  constexpr long kLargest = 1'000'000'000'000L;  // far beyond any run's polls
  if (digits.empty()) return 0;
  long count = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    count = count * 10 + (c - '0');
    if (count > kLargest) return 0;
  }
  return count;
}

std::string escaped_key(char escape) {
  switch (escape) {
    case 'r':
    case 'n': return key::ordinary(key::enter);
    case 'e': return key::ordinary(key::esc);
    case 't': return key::ordinary(key::tab);
    case 'b': return key::ordinary(key::backspace);
    case '\\': return key::ordinary('\\');
    case '{': return key::ordinary('{');
    default: return {};
  }
}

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

bool end_signal_held() { return g_held_signal.load() != 0; }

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

}  // namespace

KeyScript parse_key_script(std::string_view bytes) {
  KeyScript script;
  long pending_polls = 0;
  std::size_t pending_poll_offset = 0;
  const auto fault = [&](std::size_t offset, std::string message) {
    script.keys.clear();
    script.error = KeyScriptError{offset, std::move(message)};
    return script;
  };
  const auto add = [&](std::string pressed) {
    script.keys.push_back(ScriptKey{std::move(pressed), pending_polls});
    pending_polls = 0;
  };

  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') continue;
    if (c == '\n') {
      add(key::ordinary(key::enter));
    } else if (c == '\\') {
      std::string pressed = i + 1 < bytes.size() ? escaped_key(bytes[i + 1]) : std::string();
      if (pressed.empty()) return fault(i, "stray backslash");
      add(std::move(pressed));
      ++i;
    } else if (c == '{') {
      const std::size_t close = bytes.find('}', i + 1);
      if (close == std::string_view::npos) return fault(i, "missing } after {");
      const std::string_view name = bytes.substr(i + 1, close - i - 1);
      constexpr std::string_view kPoll = "Poll ";
      if (name.substr(0, kPoll.size()) == kPoll || name == "Poll") {
        if (pending_polls > 0) return fault(pending_poll_offset, "{Poll N} without a key after it");
        const long count = name.size() > kPoll.size() ? poll_count(name.substr(kPoll.size())) : 0;
        if (count < 1) return fault(i, "{" + std::string(name) + "}: N must be a whole number from 1");
        pending_polls = count;
        pending_poll_offset = i;
      } else {
        std::string pressed = named_key(name);
        if (pressed.empty()) return fault(i, "unknown key name {" + std::string(name) + "}");
        add(std::move(pressed));
      }
      i = close;
    } else {
      add(key::ordinary(c));
    }
  }
  if (pending_polls > 0) return fault(pending_poll_offset, "{Poll N} without a key after it");
  return script;
}

std::string snapshot_text(const Screen& screen) {
  std::string text;
  text.reserve(static_cast<std::size_t>(kTextRows) * (kTextColumns + 1));
  for (int row = 1; row <= kTextRows; ++row) {
    std::string line;
    for (int column = 1; column <= kTextColumns; ++column) {
      const Cell& cell = screen.cell(row, column);
      line += cell.written ? cell.character : ' ';
    }
    line.erase(line.find_last_not_of(' ') + 1);
    text += line;
    text += '\n';
  }
  return text;
}

std::string snapshot_attributes(const Screen& screen) {
  std::string text;
  text.reserve(static_cast<std::size_t>(kTextRows) * (kTextColumns + 1));
  for (int row = 1; row <= kTextRows; ++row) {
    std::string line;
    for (int column = 1; column <= kTextColumns; ++column) {
      const Cell& cell = screen.cell(row, column);
      line += cell.written && cell.character != ' ' ? hex_digit(cell.colour) : '.';
    }
    line.erase(line.find_last_not_of('.') + 1);
    text += line;
    text += '\n';
  }
  return text;
}

namespace {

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

// The three files written and named, whole or not at all; end signals wait.
void write_snapshot_files(const std::vector<unsigned char>& png, const Screen& screen,
                          const std::filesystem::path& folder, int index) {
  const SnapshotWriteScope writing;
  PreparedSnapshot prepared(png, screen, folder, index);
  prepared.commit();
}

}  // namespace

void write_snapshot(const Screen& screen, const std::filesystem::path& folder, int index) {
  StripPacker packer;
  StripCache cache;
  write_snapshot_files(encode_png(screen, packer, cache), screen, folder, index);
}

// Snapshots are packed and written by a few threads of their own while the
// program goes on, and written strictly in order: after a failure the later
// ones are dropped. So the folder always holds the snapshots up to some
// number, each one whole, just as if they had been written one by one at
// their waits; the first failure is reported at the next snapshot or at the
// end.
//
// A snapshot's image is packed strip by strip, oldest snapshot first, by
// whichever writer is free, and by the program thread whenever it waits for
// the writers (at the end of the run above all, when the last screens come in
// a burst). Whoever packs the last strip of the next snapshot in order writes
// it, and the ones after it that are packed by then.
class SnapshotWriter {
 public:
  // The first writer is made at once, while the program starts up: made at
  // the first wait, it would hold up the program thread there.
  explicit SnapshotWriter(std::filesystem::path folder) : folder_(std::move(folder)) {
    try {
      first_ = std::thread([this] { first_writer(); });
    } catch (const std::system_error&) {
      // Tried again, and reported, at the first snapshot.
    }
  }

  ~SnapshotWriter() {
    {
      // No writer is made once this is set; those there are finish what is
      // queued.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (first_.joinable()) first_.join();
  }
  SnapshotWriter(const SnapshotWriter&) = delete;
  SnapshotWriter& operator=(const SnapshotWriter&) = delete;

  void submit(const Screen& screen, int index) {
    // A held end signal is delivered once no write is in progress: let the
    // writes run out rather than start another one.
    if (end_signal_held()) finish();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return submitted_ - committed_ < kMaxSnapshotsInFlight; });
    if (failure_) std::rethrow_exception(failure_);
    // Without a writer the run ends here, like one whose write failed.
    if (!first_.joinable()) first_ = std::thread([this] { first_writer(); });
    std::unique_ptr<Screen> copy;
    if (!spare_.empty()) {
      copy = std::move(spare_.back());
      spare_.pop_back();
    }
    // The copy is made without the lock, so that the writers are not held up.
    lock.unlock();
    if (copy) {
      *copy = screen;
    } else {
      copy = std::make_unique<Screen>(screen);
    }
    auto job = std::make_shared<Job>();
    job->screen = copy.get();
    job->copy = std::move(copy);
    job->index = index;
    lock.lock();
    job->order = submitted_++;
    queue_.push_back(std::move(job));
    lock.unlock();
    changed_.notify_all();
  }

  // The last snapshot of the run, packed with the calling thread's help
  // (which would only wait for the writers otherwise); then as finish().
  void finish_with(const Screen& screen, int index) {
    StripPacker& packer = own_packer();
    {
      std::lock_guard lock(mutex_);
      if (!failure_) {
        auto job = std::make_shared<Job>();
        job->screen = &screen;  // finish() below returns only once it is written
        job->index = index;
        job->order = submitted_++;
        queue_.push_back(std::move(job));
      }
    }
    changed_.notify_all();
    finish(packer);
  }

  // Every snapshot on disk, the calling thread helping; the first failure thrown.
  void finish() { finish(own_packer()); }

 private:
  // Packing a screen takes about a millisecond on one thread; the snapshots
  // of the short displays and the end come in bursts of up to five.
  static constexpr std::size_t kWriterThreads = 6;
  // No new snapshot starts while this many are being written.
  static constexpr std::uint64_t kMaxSnapshotsInFlight = 8;
  // Screen copies made ahead: the end of a run has about this many snapshots
  // in flight at once.
  static constexpr std::size_t kSpareScreens = 4;
  // Strips a writer takes at once.
  static constexpr int kStripsPerClaim = 4;

  struct Job {
    const Screen* screen = nullptr;
    std::unique_ptr<Screen> copy;  // what screen points to, for a background snapshot
    int index = 0;
    std::uint64_t order = 0;  // submission number
    int next_strip = 0;       // the first strip nobody has taken
    int strips_packed = 0;
    PackedScreen strips;
    std::exception_ptr failure;  // of packing
  };

  void finish(StripPacker& packer) {
    std::unique_lock lock(mutex_);
    work(packer, lock, [this] { return committed_ == submitted_; });
    if (failure_) std::rethrow_exception(failure_);
  }

  StripPacker& own_packer() {
    if (!own_packer_) own_packer_.emplace();
    return *own_packer_;
  }

  // Makes the other writers (and owns them), then writes too. Making a
  // thread takes a good part of a millisecond here, and no lock is held
  // meanwhile, so the program thread never waits for it.
  void first_writer() {
    std::vector<std::thread> others;
    // Screens to copy into, their pages faulted in here (a fault costs
    // microseconds here) rather than on the program thread at its waits.
    const auto add_spare = [this] {
      try {
        auto spare = std::make_unique<Screen>();
        std::lock_guard lock(mutex_);
        spare_.push_back(std::move(spare));
      } catch (const std::bad_alloc&) {
        // Made when needed.
      }
    };
    add_spare();
    try {
      while (others.size() + 1 < kWriterThreads) {
        {
          std::lock_guard lock(mutex_);
          if (stopping_) break;
        }
        others.emplace_back([this] { writer(); });
      }
    } catch (const std::system_error&) {
      // The writers there are go on.
    }
    for (std::size_t i = 1; i < kSpareScreens; ++i) add_spare();
    writer();
    for (std::thread& thread : others) thread.join();
  }

  void writer() {
    std::optional<StripPacker> packer;
    try {
      packer.emplace();
    } catch (...) {
      return;  // the others, and the program thread when it waits, do the work
    }
    std::unique_lock lock(mutex_);
    work(*packer, lock, [this] { return stopping_; });
  }

  // Packs strips of the queued snapshots, oldest first, until nothing is
  // queued and done() holds. With the lock held; it is let go while working.
  template <class Done>
  void work(StripPacker& packer, std::unique_lock<std::mutex>& lock, Done&& done) {
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty() || done(); });
      if (queue_.empty()) return;
      // A few strips at a time: handing the lock from thread to thread is
      // slow here, and taken for every strip it set the pace.
      const std::shared_ptr<Job> job = queue_.front();
      const int first = job->next_strip;
      const int end = std::min(kStrips, first + kStripsPerClaim);
      job->next_strip = end;
      if (end == kStrips) queue_.pop_front();
      const bool failed = job->failure != nullptr;
      lock.unlock();
      std::exception_ptr failure;
      for (int strip = first; strip < end && !failed && !failure; ++strip) {
        try {
          // Each strip's slot is this thread's alone until the count below says it is done.
          job->strips[static_cast<std::size_t>(strip)] = packed_strip(*job->screen, strip, packer, cache_);
        } catch (...) {
          failure = std::current_exception();
        }
      }
      lock.lock();
      if (failure && !job->failure) job->failure = failure;
      job->strips_packed += end - first;
      if (job->strips_packed < kStrips) continue;
      ready_.emplace(job->order, job);
      write_in_turn(lock);
    }
  }

  // Writes the packed snapshots, while the next in order is packed: each
  // one's files are written and named before the next one's are begun, so
  // that a folder that fills up stops the run at the first snapshot that no
  // longer fits. After a failure they are dropped. With the lock held; it is
  // let go while writing, and only the thread that took the next one writes.
  void write_in_turn(std::unique_lock<std::mutex>& lock) {
    for (auto next = ready_.find(committed_); next != ready_.end(); next = ready_.find(committed_)) {
      const std::shared_ptr<Job> job = next->second;
      ready_.erase(next);
      const bool drop = failure_ != nullptr;
      lock.unlock();
      std::exception_ptr failure = job->failure;
      if (!drop && !failure) {
        try {
          write_snapshot_files(png_file(job->strips), *job->screen, folder_, job->index);
        } catch (...) {
          failure = std::current_exception();
        }
      }
      job->strips = {};
      lock.lock();
      if (!drop && failure && !failure_) failure_ = failure;
      if (job->copy) spare_.push_back(std::move(job->copy));
      ++committed_;
      changed_.notify_all();
    }
  }

  std::filesystem::path folder_;
  StripCache cache_;
  std::optional<StripPacker> own_packer_;  // the program thread's
  std::mutex mutex_;
  std::condition_variable changed_;        // queue, commits, failure or stopping
  std::deque<std::shared_ptr<Job>> queue_;  // snapshots with strips nobody has taken
  std::map<std::uint64_t, std::shared_ptr<Job>> ready_;  // packed, by order, not yet written
  std::vector<std::unique_ptr<Screen>> spare_;
  std::thread first_;  // which owns the other writers
  std::uint64_t submitted_ = 0;
  std::uint64_t committed_ = 0;  // snapshots done with, named or dropped, in order
  std::exception_ptr failure_;
  bool stopping_ = false;
};

HeadlessBackend::HeadlessBackend(std::vector<ScriptKey> keys, std::optional<std::filesystem::path> snapshot_folder)
    : keys_(std::move(keys)) {
  if (snapshot_folder) writer_ = std::make_unique<SnapshotWriter>(std::move(*snapshot_folder));
}

HeadlessBackend::~HeadlessBackend() = default;
HeadlessBackend::HeadlessBackend(HeadlessBackend&&) noexcept = default;

void HeadlessBackend::screen_changed(const Screen&) {}

void HeadlessBackend::wait_begins(WaitKind, const Screen& screen) {
  PreservedFaultFlags keep;
  snapshot(screen);
}

void HeadlessBackend::poll(KeyQueue& queue) {
  // Polled once per ring: the usual path is a few integer comparisons, which
  // cannot touch the fault flags, so only a delivery pays for keeping them
  // (saving and restoring them costs more than ten such polls).
  if (next_key_ >= keys_.size() || keys_[next_key_].polls_before == 0) return;
  if (++polls_since_delivery_ < keys_[next_key_].polls_before) return;
  PreservedFaultFlags keep;
  queue.push(keys_[next_key_++].key);
  polls_since_delivery_ = 0;
}

void HeadlessBackend::wait_for_key(KeyQueue& queue, const Screen& screen) {
  PreservedFaultFlags keep;
  if (next_key_ < keys_.size()) {
    queue.push(keys_[next_key_++].key);
    polls_since_delivery_ = 0;
    return;
  }
  last_snapshot(screen);
  std::cerr << "key script ran out\n";
  throw ProgramExit{exit_status::kScriptRanOut};
}

void HeadlessBackend::text_cursor(bool, int, int) {}

void HeadlessBackend::bell() {}

void HeadlessBackend::program_ends(const Screen& screen) {
  PreservedFaultFlags keep;
  last_snapshot(screen);
}


void HeadlessBackend::restore() { finish_snapshots(); }

void HeadlessBackend::snapshot(const Screen& screen) {
  if (!writer_) return;
  writer_->submit(screen, next_snapshot_);
  ++next_snapshot_;
}

void HeadlessBackend::last_snapshot(const Screen& screen) {
  if (!writer_) return;
  writer_->finish_with(screen, next_snapshot_);
  ++next_snapshot_;
}

void HeadlessBackend::finish_snapshots() {
  if (writer_) writer_->finish();
}

}  // namespace tirvanox
