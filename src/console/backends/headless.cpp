// The display-less backend: a key script plays the user, snapshots record the
// screen at every wait. The script grammar and the three snapshot files are
// contracts that tests and batch runs rely on, so they are kept here together.
#include "console/backends/headless.h"

#include <png.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "console/arith.h"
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
std::atomic<int> g_writing_snapshot{0};
std::atomic<int> g_held_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

void end_with(int number) {
  ::signal(number, SIG_DFL);
  ::raise(number);  // delivered, with the default action, as the handler returns
}

void on_end_signal(int number) {
  const int saved_errno = errno;
  if (g_writing_snapshot.load() != 0) {
    g_held_signal.store(number);
  } else {
    end_with(number);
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
    g_writing_snapshot.store(1);
  }
  ~SnapshotWriteScope() {
    g_writing_snapshot.store(0);
    if (const int held = g_held_signal.exchange(0); held != 0) end_with(held);
  }
  SnapshotWriteScope(const SnapshotWriteScope&) = delete;
  SnapshotWriteScope& operator=(const SnapshotWriteScope&) = delete;
};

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

void write_file(const std::filesystem::path& path, const void* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) fail("create", path, errno);
  const bool written = std::fwrite(data, 1, size, file) == size;
  const int write_error = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written) fail("write", path, write_error);
  if (!closed) fail("write", path, errno);
}

std::vector<unsigned char> encode_png(const Screen& screen) {
  png_color colour_map[16];
  for (std::size_t i = 0; i < kPalette.size(); ++i) {
    colour_map[i] = png_color{kPalette[i].r, kPalette[i].g, kPalette[i].b};
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kScreenWidth;
  image.height = kScreenHeight;
  image.format = PNG_FORMAT_RGB_COLORMAP;
  image.colormap_entries = 16;

  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, screen.pixels.data(), kScreenWidth, colour_map)) {
    throw std::runtime_error(std::string("cannot encode snapshot image: ") + image.message);
  }
  std::vector<unsigned char> bytes(size);
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, screen.pixels.data(), kScreenWidth,
                                 colour_map)) {
    throw std::runtime_error(std::string("cannot encode snapshot image: ") + image.message);
  }
  bytes.resize(size);
  return bytes;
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

void write_snapshot(const Screen& screen, const std::filesystem::path& folder, int index) {
  char number[16];
  std::snprintf(number, sizeof number, "%03d", index);
  const std::vector<unsigned char> png = encode_png(screen);
  const std::string text = snapshot_text(screen);
  const std::string attributes = snapshot_attributes(screen);
  const std::pair<const char*, std::pair<const void*, std::size_t>> contents[] = {
      {".png", {png.data(), png.size()}},
      {".txt", {text.data(), text.size()}},
      {".attr", {attributes.data(), attributes.size()}},
  };

  std::vector<PendingFile> files;
  const SnapshotWriteScope writing;
  try {
    for (const auto& [extension, data] : contents) {
      const std::filesystem::path final_path = folder / (std::string(number) + extension);
      files.push_back(PendingFile{folder / ("." + std::string(number) + extension + ".tmp"), final_path});
      write_file(files.back().temporary, data.first, data.second);
    }
    for (PendingFile& file : files) {
      std::error_code error;
      std::filesystem::rename(file.temporary, file.final_path, error);
      if (error) fail("rename", file.final_path, error.value());
      file.renamed = true;
    }
  } catch (...) {
    // A snapshot is whole or absent: nothing of a failed one stays behind.
    for (const PendingFile& file : files) {
      std::error_code ignored;
      std::filesystem::remove(file.renamed ? file.final_path : file.temporary, ignored);
    }
    throw;
  }
}

HeadlessBackend::HeadlessBackend(std::vector<ScriptKey> keys, std::optional<std::filesystem::path> snapshot_folder)
    : keys_(std::move(keys)), folder_(std::move(snapshot_folder)) {}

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
  snapshot(screen);
  std::cerr << "key script ran out\n";
  throw ProgramExit{3};
}

void HeadlessBackend::text_cursor(bool, int, int) {}

void HeadlessBackend::bell() {}

void HeadlessBackend::program_ends(const Screen& screen) {
  PreservedFaultFlags keep;
  snapshot(screen);
}

void HeadlessBackend::restore() {}

void HeadlessBackend::snapshot(const Screen& screen) {
  if (!folder_) return;
  write_snapshot(screen, *folder_, next_snapshot_);
  ++next_snapshot_;
}

}  // namespace tirvanox
