// The window front end used as a person would: the real program in a window on
// a virtual X server of the test's own (Xvfb), keys typed with xdotool, the
// window's pixels read back with ImageMagick's import and compared with the
// PNG snapshots the headless run of the same keys writes.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Xlib's types only, for the close request; its functions are looked up at run
// time so that the test links nothing of X. Included last: it defines macros.
#include <X11/Xlib.h>

#include "console/screen.h"
#include "support/shell_command.h"

namespace {

namespace fs = std::filesystem;
using tirvanox::test_support::shell_quoted;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kRowHeight = 16;
constexpr auto kScreenTimeout = seconds(60);  // generous: the sanitizer build is slow
constexpr auto kPollInterval = milliseconds(40);

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

struct CommandResult {
  int status = -1;
  std::string out;
};

// A shell command's standard output (bytes as they come) and exit status.
CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 65536> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.out.append(buffer.data(), got);
  const int raw = ::pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

bool tool_installed(const std::string& name) {
  return run_command("command -v " + name + " >/dev/null 2>&1").status == 0;
}

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, rows top to bottom

  std::array<std::uint8_t, 3> at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

std::string colour_text(const std::array<std::uint8_t, 3>& c) {
  return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}

std::optional<Image> read_png(const fs::path& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&png, path.c_str()) == 0) return std::nullopt;
  png.format = PNG_FORMAT_RGB;
  Image image;
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  image.rgb.resize(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr) == 0) {
    png_image_free(&png);
    return std::nullopt;
  }
  return image;
}

// A binary PPM (P6, 8 bits a channel) as import writes it.
std::optional<Image> parse_ppm(const std::string& bytes) {
  std::size_t at = 0;
  const auto token = [&]() -> std::string {
    while (at < bytes.size()) {
      if (bytes[at] == '#') {
        while (at < bytes.size() && bytes[at] != '\n') ++at;
      } else if (std::isspace(static_cast<unsigned char>(bytes[at])) != 0) {
        ++at;
      } else {
        break;
      }
    }
    const std::size_t start = at;
    while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at])) == 0) ++at;
    return bytes.substr(start, at - start);
  };
  if (token() != "P6") return std::nullopt;
  Image image;
  try {
    image.width = std::stoi(token());
    image.height = std::stoi(token());
    if (std::stoi(token()) != 255) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  ++at;  // the one blank after the header
  const std::size_t size = static_cast<std::size_t>(image.width) * image.height * 3;
  if (bytes.size() < at + size) return std::nullopt;
  image.rgb.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
  return image;
}

// Where the 640 x 480 screen lies in the window: a whole scale factor and the
// offset of its top left corner; everything else in the window is black.
struct Placement {
  int scale = 2;
  int x = 0;
  int y = 0;
};

struct Difference {
  long pixels = 0;  // window pixels that differ
  std::string first;

  bool none() const { return pixels == 0; }
};

// Compares the window with the expected screen, pixel for pixel; only the text
// rows first_row..last_row of the screen (1-based) and, when whole, the border.
Difference compare(const Image& window, const Image& screen, const Placement& where, int first_row = 1,
                   int last_row = 30) {
  Difference diff;
  const bool whole = first_row == 1 && last_row == 30;
  const int top = (first_row - 1) * kRowHeight;
  const int bottom = last_row * kRowHeight;
  for (int wy = 0; wy < window.height; ++wy) {
    for (int wx = 0; wx < window.width; ++wx) {
      const int sx = (wx - where.x) >= 0 ? (wx - where.x) / where.scale : -1;
      const int sy = (wy - where.y) >= 0 ? (wy - where.y) / where.scale : -1;
      const bool inside = sx >= 0 && sy >= 0 && sx < kWidth && sy < kHeight;
      if (!inside && !whole) continue;
      if (inside && (sy < top || sy >= bottom)) continue;
      const std::array<std::uint8_t, 3> expected = inside ? screen.at(sx, sy) : std::array<std::uint8_t, 3>{0, 0, 0};
      const std::array<std::uint8_t, 3> got = window.at(wx, wy);
      if (got == expected) continue;
      if (diff.pixels++ == 0) {
        diff.first = "window pixel " + std::to_string(wx) + "," + std::to_string(wy) +
                     (inside ? " (screen " + std::to_string(sx) + "," + std::to_string(sy) + ")" : " (border)") +
                     " is " + colour_text(got) + ", expected " + colour_text(expected);
      }
    }
  }
  return diff;
}

// The headless run of a key script: its exit status and the PNG snapshots.
struct HeadlessRun {
  int status = -1;
  std::vector<Image> shots;
  std::vector<std::vector<std::string>> texts;  // NNN.txt, line by line

  // The 1-based row of snapshot `shot` whose text starts with `start`; 0 if none.
  int row_starting(std::size_t shot, const std::string& start) const {
    for (std::size_t r = 0; r < texts.at(shot).size(); ++r) {
      if (texts[shot][r].starts_with(start)) return static_cast<int>(r) + 1;
    }
    return 0;
  }
};

std::string snapshot_name(std::size_t index, const char* extension) {
  char name[16];
  std::snprintf(name, sizeof name, "%03zu%s", index, extension);
  return name;
}

HeadlessRun run_headless(const fs::path& folder, const std::string& keys, const std::vector<std::string>& options = {},
                         const std::string& name = "headless") {
  const fs::path snapshots = folder / name;
  fs::create_directories(snapshots);
  const fs::path script = folder / (name + ".keys");
  std::ofstream(script, std::ios::binary) << keys;
  std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY " + shell_quoted(TIRVANOX_BIN) + " --headless --keys " +
                        shell_quoted(script.string()) + " --snapshots " + shell_quoted(snapshots.string());
  for (const std::string& option : options) command += " " + shell_quoted(option);
  command += " >/dev/null 2>&1";
  HeadlessRun run;
  const int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  for (std::size_t i = 0;; ++i) {
    const std::optional<Image> shot = read_png(snapshots / snapshot_name(i, ".png"));
    if (!shot) break;
    run.shots.push_back(*shot);
    std::vector<std::string> lines;
    std::istringstream text(read_file(snapshots / snapshot_name(i, ".txt")));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    run.texts.push_back(lines);
  }
  return run;
}

// An X server of this test's own; -displayfd lets it pick a free display
// number, so tests can run side by side.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string fd_text = std::to_string(fds[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    const auto deadline = Clock::now() + seconds(30);
    while (pid_ > 0 && Clock::now() < deadline) {
      pollfd wait{fds[0], POLLIN, 0};
      if (::poll(&wait, 1, 100) <= 0) continue;
      char c = 0;
      if (::read(fds[0], &c, 1) != 1) break;
      if (c == '\n') {
        name_ = ":" + number;
        break;
      }
      number += c;
    }
    ::close(fds[0]);
  }
  ~VirtualDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N", or empty when the server did not come up.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Asks the window to close as a window manager's close button does, with the
// WM_DELETE_WINDOW message (xdotool has no command for it).
bool request_close(const std::string& display_name, unsigned long window) {
  void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (x11 == nullptr) return false;
  const auto open_display = reinterpret_cast<Display* (*)(const char*)>(::dlsym(x11, "XOpenDisplay"));
  const auto intern_atom = reinterpret_cast<Atom (*)(Display*, const char*, int)>(::dlsym(x11, "XInternAtom"));
  const auto send_event = reinterpret_cast<int (*)(Display*, Window, int, long, XEvent*)>(::dlsym(x11, "XSendEvent"));
  const auto flush = reinterpret_cast<int (*)(Display*)>(::dlsym(x11, "XFlush"));
  const auto close_display = reinterpret_cast<int (*)(Display*)>(::dlsym(x11, "XCloseDisplay"));
  bool sent = false;
  if (open_display != nullptr && intern_atom != nullptr && send_event != nullptr && flush != nullptr &&
      close_display != nullptr) {
    if (Display* display = open_display(display_name.c_str()); display != nullptr) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = intern_atom(display, "WM_PROTOCOLS", 0);
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(intern_atom(display, "WM_DELETE_WINDOW", 0));
      event.xclient.data.l[1] = CurrentTime;
      sent = send_event(display, window, 0, NoEventMask, &event) != 0;
      flush(display);
      close_display(display);
    }
  }
  ::dlclose(x11);
  return sent;
}

// Whether a window manager runs on the display: one names itself on the root
// window with _NET_SUPPORTING_WM_CHECK.
bool window_manager_named(const std::string& display_name) {
  void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (x11 == nullptr) return false;
  const auto open_display = reinterpret_cast<Display* (*)(const char*)>(::dlsym(x11, "XOpenDisplay"));
  const auto intern_atom = reinterpret_cast<Atom (*)(Display*, const char*, int)>(::dlsym(x11, "XInternAtom"));
  const auto root_window = reinterpret_cast<Window (*)(Display*)>(::dlsym(x11, "XDefaultRootWindow"));
  const auto get_property =
      reinterpret_cast<int (*)(Display*, Window, Atom, long, long, int, Atom, Atom*, int*, unsigned long*,
                               unsigned long*, unsigned char**)>(::dlsym(x11, "XGetWindowProperty"));
  const auto free_data = reinterpret_cast<int (*)(void*)>(::dlsym(x11, "XFree"));
  const auto close_display = reinterpret_cast<int (*)(Display*)>(::dlsym(x11, "XCloseDisplay"));
  bool named = false;
  if (open_display != nullptr && intern_atom != nullptr && root_window != nullptr && get_property != nullptr &&
      free_data != nullptr && close_display != nullptr) {
    if (Display* display = open_display(display_name.c_str()); display != nullptr) {
      const Atom check = intern_atom(display, "_NET_SUPPORTING_WM_CHECK", 0);
      Atom type = 0;
      int format = 0;
      unsigned long items = 0;
      unsigned long left = 0;
      unsigned char* data = nullptr;
      named = get_property(display, root_window(display), check, 0, 1, 0, AnyPropertyType, &type, &format, &items,
                           &left, &data) == Success &&
              items == 1;
      if (data != nullptr) free_data(data);
      close_display(display);
    }
  }
  ::dlclose(x11);
  return named;
}

// The program in its window, with the tools that drive and read it.
class WindowRun {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  WindowRun(std::string display, const fs::path& folder, const std::vector<std::string>& args,
            const Environment& environment)
      : display_(std::move(display)), log_(folder / "window.log") {
    std::vector<std::string> words{TIRVANOX_BIN};
    words.insert(words.end(), args.begin(), args.end());
    const std::string log = log_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDONLY);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      // Where Print Screen saves the screen.
      if (::chdir(log_.parent_path().c_str()) != 0) ::_exit(126);
      ::setenv("DISPLAY", display_.c_str(), 1);
      ::unsetenv("WAYLAND_DISPLAY");
      ::unsetenv("SDL_VIDEODRIVER");
      ::setenv("SDL_AUDIODRIVER", "dummy", 1);  // the bell needs no sound device
      // In the sanitizer build: the X, D-Bus and GL libraries under SDL keep
      // allocations to the end, and the GL driver is unloaded before the leak
      // check can name it. Memory errors are still caught; leaks of the
      // program's own code are the headless runs' to find.
      const char* asan = std::getenv("ASAN_OPTIONS");
      std::string asan_options = asan != nullptr ? asan : "";
      asan_options += asan_options.empty() ? "detect_leaks=0" : ":detect_leaks=0";
      ::setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~WindowRun() { stop(); }
  WindowRun(const WindowRun&) = delete;
  WindowRun& operator=(const WindowRun&) = delete;

  void stop() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    status_ = 128 + SIGKILL;
  }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }
  std::string log() const { return read_file(log_); }

  // The program's visible window, given the keyboard focus; false on timeout.
  bool find_window(seconds timeout = seconds(30)) {
    bool focused = false;
    poll_until(timeout, [&] {
      reap();
      if (!running()) return true;
      const CommandResult found = tool("xdotool search --onlyvisible --pid " + std::to_string(pid_));
      std::istringstream ids(found.out);
      unsigned long id = 0;
      if (!(ids >> id)) return false;
      window_ = id;
      focused = tool("xdotool windowfocus --sync " + std::to_string(window_)).status == 0;
      return focused;
    });
    return focused && running();
  }
  unsigned long window() const { return window_; }

  // Key names as xdotool knows them ("Return", "ctrl+Left"), one after another.
  void keys(const std::string& names) {
    EXPECT_EQ(tool("xdotool key --delay 15 " + names).status, 0) << "xdotool key " << names;
  }
  void type(const std::string& text) {
    EXPECT_EQ(tool("xdotool type --delay 15 -- " + shell_quoted(text)).status, 0) << "xdotool type " << text;
  }
  std::string title() {
    std::string name = tool("xdotool getwindowname " + std::to_string(window_)).out;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
  }
  void resize(int width, int height) {
    EXPECT_EQ(tool("xdotool windowsize --sync " + std::to_string(window_) + " " + std::to_string(width) + " " +
                   std::to_string(height))
                  .status,
              0);
  }
  bool close() { return request_close(display_, window_); }

  std::optional<Image> capture() { return capture_of(std::to_string(window_)); }
  // The whole display, as a full-screen window covers it.
  std::optional<Image> capture_root() { return capture_of("root"); }
  // The window's size as the X server has it ("1280x960").
  std::string geometry() {
    const std::string out = tool("xdotool getwindowgeometry " + std::to_string(window_)).out;
    const std::size_t at = out.find("Geometry: ");
    if (at == std::string::npos) return "";
    return out.substr(at + 10, out.find('\n', at) - at - 10);
  }
  // Any command on the display, bounded in time like the others.
  CommandResult command(const std::string& text) { return tool(text); }

  // Polls the window until it shows the screen (or the given rows of it);
  // returns the last difference, none when it matched in time.
  Difference wait_for_screen(const Image& screen, const Placement& where, int first_row = 1, int last_row = 30,
                             std::chrono::steady_clock::duration timeout = kScreenTimeout) {
    Difference last;
    last.pixels = -1;
    last.first = "no capture of the window";
    const auto deadline = Clock::now() + timeout;
    do {
      reap();
      if (!running()) {
        last.first += "; the program ended with status " + std::to_string(*status_);
        break;
      }
      if (const std::optional<Image> shot = capture()) {
        last = compare(*shot, screen, where, first_row, last_row);
        if (last.none()) return last;
        last_capture_ = *shot;
      }
      std::this_thread::sleep_for(kPollInterval);
    } while (Clock::now() < deadline);
    return last;
  }

  // The exit status once the program has ended; none on timeout.
  std::optional<int> wait_for_exit(seconds timeout = seconds(30)) {
    poll_until(timeout, [&] {
      reap();
      return !running();
    });
    return status_;
  }

  // CPU time the whole process (all its threads) used over the interval, in
  // percent of one core.
  double cpu_percent(milliseconds interval) {
    const auto start_ticks = cpu_ticks();
    const auto start = Clock::now();
    std::this_thread::sleep_for(interval);  // the measuring interval, not a synchronisation
    const auto ticks = cpu_ticks() - start_ticks;
    const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    return 100.0 * (static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK))) / wall_s;
  }

  // Writes the last window capture that did not match, for a look at a failure.
  std::string save_last_capture(const fs::path& path) const {
    if (last_capture_.width == 0) return "(no capture)";
    std::ofstream file(path, std::ios::binary);
    file << "P6\n" << last_capture_.width << " " << last_capture_.height << "\n255\n";
    file.write(reinterpret_cast<const char*>(last_capture_.rgb.data()),
               static_cast<std::streamsize>(last_capture_.rgb.size()));
    return path.string();
  }

 private:
  std::optional<Image> capture_of(const std::string& which) {
    const CommandResult shot = tool("import -window " + which + " -depth 8 ppm:-");
    if (shot.status != 0) return std::nullopt;
    return parse_ppm(shot.out);
  }
  // Bounded: import, for one, waits for a click on a window when the window
  // it was given has gone.
  CommandResult tool(const std::string& command) {
    return run_command("DISPLAY=" + display_ + " timeout 20 " + command + " 2>/dev/null");
  }
  static bool poll_until(seconds timeout, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kPollInterval);
    }
    return true;
  }
  void reap() {
    if (!running()) return;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  long cpu_ticks() const {
    // utime and stime, the 14th and 15th fields; the name in parentheses may hold blanks.
    const std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && (fields >> field); ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }

  std::string display_;
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  unsigned long window_ = 0;
  Image last_capture_;
};

constexpr Placement kDefaultWindow{2, 0, 0};  // --scale 2: 1280 x 960, no border

std::string file_name(std::string what) {
  for (char& c : what) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '-';
  }
  return what + ".ppm";
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "import"}) {
      if (!tool_installed(tool)) {
        GTEST_SKIP() << tool << " is not installed: the window tests need xvfb, xdotool and imagemagick "
                     << "(scripts/setup.sh installs them)";
      }
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = fs::temp_directory_path() / ("tirvanox-window-" + std::string(info->name()) + "-" +
                                           std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    display_ = std::make_unique<VirtualDisplay>();
    ASSERT_FALSE(display_->name().empty()) << "Xvfb is installed but did not start";
  }
  void TearDown() override {
    window_.reset();
    stop_window_manager();
    display_.reset();
    if (!folder_.empty() && !HasFailure()) fs::remove_all(folder_);
  }

  HeadlessRun headless(const std::string& keys, const std::vector<std::string>& options = {},
                       const std::string& name = "headless") {
    return run_headless(folder_, keys, options, name);
  }

  WindowRun& start_window(const std::vector<std::string>& args = {"--window"},
                          const WindowRun::Environment& environment = {}) {
    window_ = std::make_unique<WindowRun>(display_->name(), folder_, args, environment);
    if (!window_->find_window()) {
      ADD_FAILURE() << "no window appeared; program output:\n" << window_->log();
      window_->stop();  // so that every later wait ends at once
    }
    return *window_;
  }

  // Waits until the window shows the snapshot; reports where it differs.
  void expect_screen(const Image& shot, const std::string& what, const Placement& where = kDefaultWindow,
                     int first_row = 1, int last_row = 30) {
    const Difference diff = window_->wait_for_screen(shot, where, first_row, last_row);
    EXPECT_TRUE(diff.none()) << what << ": " << diff.pixels << " pixels differ, first " << diff.first
                             << "; last capture " << window_->save_last_capture(folder_ / file_name(what))
                             << "\nprogram output:\n"
                             << window_->log();
  }

  // Polls the whole display until it shows the screen at the placement.
  void expect_display(const Image& shot, const std::string& what, const Placement& where) {
    Difference diff;
    diff.pixels = -1;
    Image last;
    const auto deadline = Clock::now() + kScreenTimeout;
    do {
      if (const std::optional<Image> root = window_->capture_root()) {
        diff = compare(*root, shot, where);
        if (diff.none()) return;
        last = *root;
      }
      std::this_thread::sleep_for(kPollInterval);
    } while (Clock::now() < deadline);
    ADD_FAILURE() << what << ": " << diff.pixels << " pixels of the display differ, first " << diff.first
                  << " (display " << last.width << " x " << last.height << ")\nprogram output:\n"
                  << window_->log();
  }
  // A window manager on the test's display (until the test ends); false when
  // openbox is not installed (a manager that does not get ready in time is a
  // failure of the test). Ready means past its start-up, not merely named
  // on the root window: openbox names itself first, then takes in the windows
  // already there and reads the events queued so far, and a request to map a
  // window that came in meanwhile is left in its queue until some later event
  // wakes it, so the window would never be shown. Its start-up command runs
  // after that step, just before it waits for events.
  bool start_window_manager() {
    if (!tool_installed("openbox")) return false;
    const fs::path ready = folder_ / "window-manager-ready";
    fs::remove(ready);
    const std::string startup = "touch " + shell_quoted(ready.string());
    manager_pid_ = ::fork();
    if (manager_pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::setenv("DISPLAY", display_->name().c_str(), 1);
      ::execlp("openbox", "openbox", "--sm-disable", "--startup", startup.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = Clock::now() + seconds(30);
    while (!fs::exists(ready) || !window_manager_named(display_->name())) {
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "openbox did not get ready in 30 s";
        break;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    return true;
  }
  void stop_window_manager() {
    if (manager_pid_ <= 0) return;
    ::kill(manager_pid_, SIGTERM);
    ::waitpid(manager_pid_, nullptr, 0);
    manager_pid_ = -1;
  }
  pid_t manager_pid_ = -1;
  void expect_exit_zero() {
    const std::optional<int> status = window_->wait_for_exit();
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_EQ(*status, 0) << window_->log();
  }

  fs::path folder_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<WindowRun> window_;
};

// The menu as the headless run draws it; Alt+Enter (the fullscreen switch) is
// no key for the program, so the following "-1" ends it with status 0.
TEST_F(WindowTest, MenuMatchesHeadlessAndMinusOneEndsWithStatusZero) {
  const HeadlessRun reference = headless("");
  ASSERT_GE(reference.shots.size(), 1u);

  WindowRun& window = start_window();
  expect_screen(reference.shots[0], "menu");
  EXPECT_EQ(window.title(), "tirvanox - waiting for your entry");
  // The blink's other half: an underline in the last two pixel rows of the
  // cell at the edit position, in the text colour (white at this prompt).
  const int prompt_row = reference.row_starting(0, "Parameter ?");
  ASSERT_GT(prompt_row, 0);
  Image with_cursor = reference.shots[0];
  const int edit_column = 13;  // after "Parameter ? "
  for (int y = prompt_row * kRowHeight - 2; y < prompt_row * kRowHeight; ++y) {
    for (int x = (edit_column - 1) * 8; x < edit_column * 8; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * kWidth + x) * 3;
      with_cursor.rgb[i] = with_cursor.rgb[i + 1] = with_cursor.rgb[i + 2] = 255;
    }
  }
  expect_screen(with_cursor, "menu with the text cursor shown");
  const double prompt_cpu = window.cpu_percent(milliseconds(3000));
  std::cout << "CPU while waiting at the menu prompt (cursor blinking): " << prompt_cpu << " % of one core\n";
  RecordProperty("prompt_cpu_percent", std::to_string(prompt_cpu));
  EXPECT_LT(prompt_cpu, 25.0);

  window.keys("alt+Return alt+Return");
  window.type("-1");
  window.keys("Return");
  expect_exit_zero();
}

// Menu, calibration prompt, display 1, graph, value table and the menu again,
// each exactly as the headless run of the same keys shows it; the wait at
// "NEXT DISPLAY ? " sleeps.
TEST_F(WindowTest, DefaultCycleMatchesHeadless) {
  const HeadlessRun reference = headless("\n\n\n\n\n-1\n");
  ASSERT_EQ(reference.status, 0);
  ASSERT_GE(reference.shots.size(), 6u);
  const std::vector<std::string> names = {"menu", "calibration prompt", "display 1", "graph", "value table",
                                          "menu again"};

  WindowRun& window = start_window();
  for (std::size_t i = 0; i < names.size(); ++i) {
    expect_screen(reference.shots[i], names[i]);
    if (names[i] == "display 1") {
      const double wait_cpu = window.cpu_percent(milliseconds(3000));
      std::cout << "CPU while waiting at NEXT DISPLAY: " << wait_cpu << " % of one core\n";
      RecordProperty("next_display_cpu_percent", std::to_string(wait_cpu));
      EXPECT_LT(wait_cpu, 5.0) << "the wait for a key spins";
      EXPECT_EQ(window.title(), "tirvanox - waiting for a key (next display)");
    }
    if (names[i] == "calibration prompt") {
      EXPECT_EQ(window.title(), "tirvanox - waiting for your entry");
    }
    if (i + 1 < names.size()) window.keys("Return");
  }
  window.type("-1");
  window.keys("Return");
  expect_exit_zero();
}

// --data --fit: the window's graph is the batch command's --png graph of the
// same run, fitted total and legend line included; every other screen is the
// plain cycle's; the fit's lines come on standard error at the end.
TEST_F(WindowTest, FitShowsTheBatchCommandsGraph) {
  const HeadlessRun reference = headless("\n\n\n\n\n-1\n");
  ASSERT_EQ(reference.status, 0);
  ASSERT_GE(reference.shots.size(), 6u);
  const fs::path data = folder_ / "curve.csv";
  std::ofstream(data, std::ios::binary) << "# name: NGC 3198\n# units: kpc km/s\n1.5 150 10\n3 200 8\n4.6 230 8\n"
                                           "6.1 240 6\n7.7 250 6\n9.2 248 7\n12.3 245 8\n15.3 240 10\n18.4 238 12\n";
  const fs::path png = folder_ / "fit.png";
  const CommandResult batch =
      run_command("env -u DISPLAY " + shell_quoted(TIRVANOX_BIN) + " run --data " + shell_quoted(data.string()) +
                  " --fit --halo isothermal --output /dev/null --png " + shell_quoted(png.string()) + " 2>&1");
  ASSERT_EQ(batch.status, 0) << batch.out;
  const std::optional<Image> graph = read_png(png);
  ASSERT_TRUE(graph.has_value());

  WindowRun& window = start_window({"--window", "--data", data.string(), "--fit", "--halo", "isothermal"});
  const std::vector<std::string> names = {"menu", "calibration prompt", "display 1", "fitted graph", "value table",
                                          "menu again"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    expect_screen(i == 3 ? *graph : reference.shots[i], names[i]);
    if (i + 1 < names.size()) window.keys("Return");
  }
  window.type("-1");
  window.keys("Return");
  expect_exit_zero();
  // The batch command's own lines, after whatever the window library said.
  const std::string log = window.log();
  EXPECT_NE(batch.out.find("isothermal rho0"), std::string::npos) << batch.out;
  EXPECT_EQ(log.substr(log.size() - std::min(log.size(), batch.out.size())), batch.out) << log;
}

// A heavy run, Esc while the sweep computes: the screen holds what was printed
// before, "NEXT DISPLAY ? " follows on row 29 at once, and the title no longer
// names a distance. Then the window's close button ends the program with 0.
TEST_F(WindowTest, EscapeStopsAHeavyRun) {
  const std::vector<std::string> entries = {"1", "30", "2", "100", "3", "3"};
  std::string keys;
  for (const std::string& entry : entries) keys += entry + "\n";
  const HeadlessRun reference = headless(keys + "\n\n{Poll 1}\\e");
  const std::size_t calibration = entries.size() + 1;  // six entries, the menu again, then the prompt
  ASSERT_GE(reference.shots.size(), calibration + 2);
  const int prompt_row = reference.row_starting(calibration + 1, "Calibration finished");
  ASSERT_GT(prompt_row, 0);
  ASSERT_EQ(reference.row_starting(calibration + 1, std::string(19, ' ') + "NEXT DISPLAY ?"), 29);

  // One computing thread: the parallel sweep can end before a key sent from
  // outside arrives, on a loaded machine even before the title is seen.
  WindowRun& window = start_window({"--window", "--threads", "1"});
  for (std::size_t i = 0; i < entries.size(); ++i) {
    expect_screen(reference.shots[i], "entry " + std::to_string(i + 1));
    window.type(entries[i]);
    window.keys("Return");
  }
  expect_screen(reference.shots[entries.size()], "menu with the heavy grid");
  window.keys("Return");
  expect_screen(reference.shots[calibration], "calibration prompt");
  window.keys("Return");

  // Look at the title as often as xdotool can, and press Esc the moment it
  // names a distance.
  const auto sweep_seen = Clock::now() + kScreenTimeout;
  std::string title;
  while (Clock::now() < sweep_seen && !(title = window.title()).starts_with("tirvanox - distance")) {
  }
  ASSERT_TRUE(title.starts_with("tirvanox - distance")) << "the title never showed the sweep: '" << title << "'";
  window.keys("Escape");
  const auto escape = Clock::now();
  const Image& after = reference.shots[calibration + 1];
  expect_screen(after, "rows up to the calibration prompt after Esc", kDefaultWindow, 1, prompt_row);
  expect_screen(after, "NEXT DISPLAY after Esc", kDefaultWindow, 29, 30);
  const double latency_s = std::chrono::duration<double>(Clock::now() - escape).count();
  std::cout << "Esc to NEXT DISPLAY, sweep started at " << title << ": " << latency_s << " s\n";
  EXPECT_EQ(window.title(), "tirvanox - waiting for a key (next display)");

  ASSERT_TRUE(window.close());
  expect_exit_zero();
}

// The line editor's keys typed into the window give the entry the same keys
// give in the headless run: "Redo from start" under the same echoed line.
// The refused keys ring the bell, a square wave on SDL's file-writing sound
// driver. Ctrl+C then breaks, and a key after "Hit any key" ends with status 0.
TEST_F(WindowTest, EditingKeysMatchHeadless) {
  const HeadlessRun reference = headless(
      "zz\\eabc def{Home}{Ctrl+Right}{Ctrl+End}12{Left}{Ins}3{End}\\tx{F1}{Up}\\b{Left}{Del}{Ctrl+Left}q\n"
      "{Ctrl+C} ");
  ASSERT_EQ(reference.status, 0);
  ASSERT_GE(reference.shots.size(), 3u);
  ASSERT_GT(reference.row_starting(1, "Redo from start"), 0);

  const fs::path sound = folder_ / "sound.raw";  // 16-bit samples as the program queued them
  WindowRun& window = start_window({"--window"}, {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", sound.string()}});
  expect_screen(reference.shots[0], "menu");
  window.type("zz");
  window.keys("Escape");
  window.type("abc def");
  window.keys("Home ctrl+Right ctrl+End");
  window.type("12");
  window.keys("Left Insert");
  window.type("3");
  window.keys("End Tab");
  window.type("x");
  window.keys("F1 Up BackSpace Left Delete ctrl+Left");
  window.type("q");
  window.keys("Return");
  expect_screen(reference.shots[1], "entry asked again");
  window.keys("ctrl+c");
  expect_screen(reference.shots[2], "break report");
  window.keys("space");
  expect_exit_zero();

  const std::string bytes = read_file(sound);
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  std::size_t sounding = 0;
  int amplitude = 0;
  bool square = true;
  for (const std::int16_t sample : samples) {
    if (sample == 0) continue;
    ++sounding;
    if (amplitude == 0) amplitude = std::abs(sample);
    square = square && std::abs(sample) == amplitude;
  }
  EXPECT_GE(sounding, 1000u) << "no beep in " << samples.size() << " samples";
  EXPECT_TRUE(square) << "the beep is not a square wave";
}

// --scale 1 opens a 640 x 480 window; a resized window keeps the screen at a
// whole scale, centred, with black borders; the close button ends with 0.
TEST_F(WindowTest, ResizedWindowLetterboxesTheScreen) {
  const HeadlessRun reference = headless("");
  ASSERT_GE(reference.shots.size(), 1u);

  WindowRun& window = start_window({"--window", "--scale", "1"});
  expect_screen(reference.shots[0], "640 x 480 window", Placement{1, 0, 0});
  window.resize(1400, 1000);
  expect_screen(reference.shots[0], "1400 x 1000 window", Placement{2, 60, 20});
  window.resize(700, 600);
  expect_screen(reference.shots[0], "700 x 600 window", Placement{1, 30, 60});

  ASSERT_TRUE(window.close());
  expect_exit_zero();
}

// Alt+Enter fills the display and gives the window back as it was, with no
// window manager (the program moves the window itself) and with one.
TEST_F(WindowTest, AltEnterFillsTheDisplayAndComesBack) {
  const HeadlessRun reference = headless("");
  ASSERT_GE(reference.shots.size(), 1u);
  for (const bool manager : {false, true}) {
    SCOPED_TRACE(manager ? "with a window manager" : "without a window manager");
    if (manager && !start_window_manager()) GTEST_SKIP() << "openbox is not installed (scripts/setup.sh installs it)";
    WindowRun& window = start_window();
    expect_screen(reference.shots[0], "menu");
    window.keys("alt+Return");
    // 1600 x 1200: the screen at scale 2, centred.
    expect_display(reference.shots[0], "full screen", Placement{2, 160, 120});
    window.keys("alt+Return");
    expect_screen(reference.shots[0], "windowed again");
    EXPECT_EQ(window.geometry(), "1280x960");
    window.type("-1");
    window.keys("Return");
    expect_exit_zero();
  }
}

// The window is never smaller than the screen's 640 x 480 pixels, with or
// without a window manager; a --scale too large for the desktop is reduced
// and said once on standard error.
TEST_F(WindowTest, NeverSmallerThanTheScreenAndAReducedScaleIsSaid) {
  const HeadlessRun reference = headless("");
  ASSERT_GE(reference.shots.size(), 1u);
  for (const bool manager : {false, true}) {
    SCOPED_TRACE(manager ? "with a window manager" : "without a window manager");
    if (manager && !start_window_manager()) GTEST_SKIP() << "openbox is not installed (scripts/setup.sh installs it)";
    WindowRun& window = start_window({"--window", "--scale", "3"});
    expect_screen(reference.shots[0], "--scale 3 reduced to 2");
    const std::string said =
        "tirvanox: --scale 3 does not fit the desktop (1600 x 1200 usable); the window opens at --scale 2\n";
    if (!manager) {
      EXPECT_EQ(window.log(), said);
    }
    window.resize(400, 300);
    expect_screen(reference.shots[0], "after resizing to 400 x 300", Placement{1, 0, 0});
    EXPECT_EQ(window.geometry(), "640x480");
    window.type("-1");
    window.keys("Return");
    expect_exit_zero();
  }
}

// The clipboard (Ctrl+V, Shift+Insert) and the primary selection (the middle
// button) go into a line entry as typed keys.
TEST_F(WindowTest, PasteGoesIntoTheLineEntryAsTypedKeys) {
  if (!tool_installed("xclip")) GTEST_SKIP() << "xclip is not installed (scripts/setup.sh installs it)";
  const HeadlessRun reference = headless("12\n\n-1\n");
  ASSERT_EQ(reference.status, 0);
  ASSERT_GE(reference.shots.size(), 3u);  // menu, height table, menu
  WindowRun& window = start_window();
  const auto offer = [&](const char* selection, const std::string& text) {
    // xclip serves the selection from the background until another owner
    // comes; it may take the selection over only after the command returned,
    // so the paste waits until the selection gives the new text.
    const std::string serve =
        "printf %s " + shell_quoted(text) + " | xclip -selection " + selection + " >/dev/null 2>&1";
    EXPECT_EQ(window.command("sh -c " + shell_quoted(serve)).status, 0);
    const auto deadline = Clock::now() + kScreenTimeout;
    std::string served;
    while ((served = window.command("xclip -o -selection " + std::string(selection)).out) != text &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(kPollInterval);
    }
    EXPECT_EQ(served, text) << "the " << selection << " selection";
  };
  expect_screen(reference.shots[0], "menu");
  offer("clipboard", "12");
  window.keys("ctrl+v Return");
  expect_screen(reference.shots[1], "height table after Ctrl+V");
  window.keys("Return");
  expect_screen(reference.shots[2], "menu again");
  offer("clipboard", "-");
  window.keys("shift+Insert");
  offer("primary", "1");
  EXPECT_EQ(window.command("xdotool mousemove --window " + std::to_string(window.window()) + " 100 100 click 2").status,
            0);
  window.keys("Return");
  expect_exit_zero();
}

// Print Screen, which the console never receives, saves the screen as
// tirvanox-NNN.png and .txt in the current folder and says so in the title.
TEST_F(WindowTest, PrintScreenSavesTheScreen) {
  const HeadlessRun reference = headless("");
  ASSERT_GE(reference.shots.size(), 1u);
  WindowRun& window = start_window();
  expect_screen(reference.shots[0], "menu");
  for (const char* name : {"tirvanox-000", "tirvanox-001"}) {
    SCOPED_TRACE(name);
    window.keys("Print");
    const auto deadline = Clock::now() + kScreenTimeout;
    while (Clock::now() < deadline && window.title() != "tirvanox - saved " + std::string(name) + ".png and " +
                                                            name + ".txt") {
      std::this_thread::sleep_for(kPollInterval);
    }
    EXPECT_EQ(window.title(), "tirvanox - saved " + std::string(name) + ".png and " + name + ".txt");
    const std::optional<Image> saved = read_png(folder_ / (std::string(name) + ".png"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(compare(*saved, reference.shots[0], Placement{1, 0, 0}).none());
    EXPECT_EQ(read_file(folder_ / (std::string(name) + ".txt")), read_file(folder_ / "headless" / "000.txt"));
  }
  expect_screen(reference.shots[0], "menu, unchanged");
  window.type("-1");
  window.keys("Return");
  expect_exit_zero();
}

// Where no sound device opens, the bell flashes the picture and the sound
// libraries' complaints stay off standard error.
TEST_F(WindowTest, BellWithoutASoundDeviceFlashesQuietly) {
  const HeadlessRun reference = headless("");
  ASSERT_GE(reference.shots.size(), 1u);
  WindowRun& window =
      start_window({"--window"}, {{"SDL_AUDIODRIVER", "alsa"}, {"ALSA_CARD", "tirvanox-no-such-card"}});
  expect_screen(reference.shots[0], "menu");
  // F1 is refused at the menu's entry: a bell each, 120 ms of flash each.
  std::string presses;
  for (int i = 0; i < 40; ++i) presses += " F1";
  const std::string keys_in_the_background = "xdotool key --delay 20" + presses + " >/dev/null 2>&1 &";
  ASSERT_EQ(window.command("sh -c " + shell_quoted(keys_in_the_background)).status, 0);
  bool flashed = false;
  const auto deadline = Clock::now() + seconds(10);
  while (!flashed && Clock::now() < deadline) {
    if (const std::optional<Image> shot = window.capture()) {
      // The bottom left corner of the screen is black but for the flash.
      flashed = shot->at(2, 2 * kHeight - 2) != std::array<std::uint8_t, 3>{0, 0, 0};
    }
  }
  EXPECT_TRUE(flashed) << "no flash seen";
  expect_screen(reference.shots[0], "menu after the bells");
  window.type("-1");
  window.keys("Return");
  expect_exit_zero();
  EXPECT_EQ(window.log(), "");
}

}  // namespace

// A run that stays inside its first ring (1e12 layers) until something comes
// from outside: the close button ends it at once with status 0, like a
// regular end; SIGHUP, SIGTERM and SIGINT end it with the status each
// signal gives; Ctrl+C ends it at once with 130, as in the terminal.
TEST_F(WindowTest, ClosedOrSignalledOrInterruptedWhileComputing) {
  struct Way {
    const char* name;
    int signal;  // 0: the close button, -1: Ctrl+C typed into the window
    int status;
  };
  const Way ways[] = {{"close button", 0, 0},
                      {"SIGHUP", SIGHUP, 128 + SIGHUP},
                      {"SIGTERM", SIGTERM, 128 + SIGTERM},
                      {"SIGINT", SIGINT, 128 + SIGINT},
                      {"Ctrl+C", -1, 130}};
  for (const Way& way : ways) {
    const bool close_button = way.signal == 0;
    SCOPED_TRACE(way.name);
    WindowRun& window = start_window({"--window", "--threads", "1"});
    window.type("2");
    window.keys("Return");
    window.type("1e12");
    window.keys("Return Return");
    const auto computing = Clock::now() + kScreenTimeout;
    std::string title;
    while (Clock::now() < computing && !(title = window.title()).starts_with("tirvanox - calibration")) {
      std::this_thread::sleep_for(kPollInterval);
    }
    ASSERT_TRUE(title.starts_with("tirvanox - calibration")) << "the title never showed the run: '" << title << "'";
    const auto asked = Clock::now();
    if (close_button) {
      ASSERT_TRUE(window.close());
    } else if (way.signal < 0) {
      window.keys("ctrl+c");
    } else {
      ASSERT_EQ(::kill(window.pid(), way.signal), 0);
    }
    const std::optional<int> status = window.wait_for_exit();
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_EQ(*status, way.status) << window.log();
    std::cout << way.name << " to the end of the program: "
              << std::chrono::duration<double>(Clock::now() - asked).count() << " s\n";
  }
}

namespace {

// --convergence in the window: while the report computes, the graph is shown
// with the progress on the legend's row in the overlay's colour, and the
// title says how far it is; Esc ends the report with the grids reached, drawn
// as the headless run of that many grids draws them; SIGTERM while it computes
// again ends the program with the signal's status.
TEST_F(WindowTest, ConvergenceProgressEscStopsSignalEnds) {
  const std::string cycle = "\n\n\n\n\n-1\n";
  const HeadlessRun plain = headless(cycle);
  ASSERT_EQ(plain.status, 0);
  ASSERT_GE(plain.shots.size(), 4u);
  const int prompt_row = plain.row_starting(3, std::string(19, ' ') + "NEXT DISPLAY ?");
  ASSERT_GT(prompt_row, 10);
  // Five grids on one thread: the last takes far longer than the test waits.
  WindowRun& window = start_window({"--window", "--threads", "1", "--convergence", "5", "--cell-budget", "1e10"});
  expect_screen(plain.shots[0], "menu");
  window.keys("Return");
  expect_screen(plain.shots[1], "calibration prompt");
  window.keys("Return");
  expect_screen(plain.shots[2], "display 1");
  window.keys("Return");

  const std::string computing = "tirvanox - computing the grid report: grid ";
  const auto wait_for_title = [&](const std::string& start) {
    const auto deadline = Clock::now() + kScreenTimeout;
    std::string title;
    while (!(title = window.title()).starts_with(start) && Clock::now() < deadline && window.running()) {
      std::this_thread::sleep_for(kPollInterval);
    }
    return title;
  };
  const std::string title = wait_for_title(computing);
  ASSERT_TRUE(title.starts_with(computing)) << title;
  EXPECT_NE(title.find(" of 5, "), std::string::npos) << title;
  // The graph as it is before the overlay, the prompt not yet there; on
  // the legend's row the progress in light magenta, from column 20.
  expect_screen(plain.shots[3], "graph while the report computes, above the legend's row", kDefaultWindow, 1, 8);
  expect_screen(plain.shots[3], "graph while the report computes, below the legend's row", kDefaultWindow, 10,
                prompt_row - 1);
  const std::optional<Image> shot = window.capture();
  ASSERT_TRUE(shot.has_value());
  const tirvanox::Rgb magenta = tirvanox::kPalette[13];
  int legend_pixels = 0, left_of_it = 0;
  for (int y = 8 * kRowHeight; y < 9 * kRowHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const std::array<std::uint8_t, 3> c = shot->at(x * kDefaultWindow.scale, y * kDefaultWindow.scale);
      if (c != std::array<std::uint8_t, 3>{magenta.r, magenta.g, magenta.b}) continue;
      (x >= 19 * 8 ? legend_pixels : left_of_it)++;
    }
  }
  EXPECT_GT(legend_pixels, 200) << "no progress text on the legend's row";
  EXPECT_EQ(left_of_it, 0);

  // Esc once the fourth grid computes (seconds on one thread): three grids reached.
  ASSERT_TRUE(wait_for_title(computing + "4 of 5").starts_with(computing + "4 of 5")) << window.title();
  window.keys("Escape");
  EXPECT_EQ(wait_for_title("tirvanox - waiting for a key"), "tirvanox - waiting for a key (next display)");
  const HeadlessRun three = headless(cycle, {"--convergence", "3"}, "three-grids");
  ASSERT_GE(three.shots.size(), 4u);
  Difference diff = window.wait_for_screen(three.shots[3], kDefaultWindow, 1, 30, seconds(5));
  if (!diff.none()) {
    // The Esc came only once the fourth grid was done.
    const HeadlessRun four = headless(cycle, {"--convergence", "4"}, "four-grids");
    ASSERT_GE(four.shots.size(), 4u);
    diff = window.wait_for_screen(four.shots[3], kDefaultWindow);
  }
  EXPECT_TRUE(diff.none()) << "the graph after Esc is neither three grids' nor four's: " << diff.pixels
                           << " pixels differ from four's, first " << diff.first;

  // Through the table and the menu straight back to the graph (its results
  // still valid): the stopped report is made anew; SIGTERM in it.
  window.keys("Return");
  expect_screen(plain.shots[4], "value table");
  window.keys("Return");
  expect_screen(plain.shots[5], "menu again");
  window.keys("Return");
  ASSERT_TRUE(wait_for_title(computing).starts_with(computing)) << window.title();
  ASSERT_EQ(::kill(window.pid(), SIGTERM), 0);
  const std::optional<int> status = window.wait_for_exit();
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_EQ(*status, 128 + SIGTERM) << window.log();
}

}  // namespace
