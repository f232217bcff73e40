// The terminal backend on ncursesw. Curses draws the grid and finds the right
// sequences for the terminal in its description; the keys are read here
// straight from standard input and decoded by terminal_render.h, so that Esc
// needs no long wait and unknown sequences never turn into typed characters.
// Signals that end the program are answered in their handler with bytes
// prepared in advance, so the terminal comes back even when the program is in
// the middle of a computation or of a screen update.
#include "console/backends/terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "console/arith.h"
#include "console/backends/front_end_title.h"
#include "console/backends/terminal_render.h"
#include "console/exit_status.h"
#include "console/keyboard.h"
#include "console/runtime_error.h"
#include "console/screen.h"

// Last: term.h names every terminal capability with a macro, so nothing may
// come after it that uses such a name; the one this file uses is undone.
#define NCURSES_NOMACROS
#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <term.h>
#undef bell

namespace tirvanox {
namespace {

using terminal::CellLook;

constexpr long kFrameInterval_ms = 16;  // at most about 60 frames a second
constexpr long kInputInterval_ms = 5;   // how often the program's polls look at the terminal

// Signals that end the program; each gives the terminal back first.
constexpr std::array<int, 3> kEndSignals = {SIGINT, SIGTERM, SIGHUP};

// What the signal handlers reach. A handler may only do async-signal-safe
// work, so the bytes that reset the terminal are prepared before it can run.
struct SignalShared {
  volatile std::sig_atomic_t terminal_taken = 0;
  volatile std::sig_atomic_t resized = 0;
  int wake_fd = -1;  // written on a resize, to end a blocking wait
  termios input_modes{};
  termios output_modes{};
  std::array<char, 256> reset{};
  std::size_t reset_size = 0;
};
SignalShared g_shared;

void on_end_signal(int number) {
  const int saved_errno = errno;
  if (g_shared.terminal_taken != 0) {
    const ssize_t ignored = ::write(STDOUT_FILENO, g_shared.reset.data(), g_shared.reset_size);
    (void)ignored;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_shared.input_modes);
    ::tcsetattr(STDOUT_FILENO, TCSANOW, &g_shared.output_modes);
    g_shared.terminal_taken = 0;
  }
  // SA_RESETHAND has put the default action back: once this handler returns,
  // the signal ends the process with the status that signal gives.
  ::raise(number);
  errno = saved_errno;
}

void on_resize_signal(int) {
  const int saved_errno = errno;
  g_shared.resized = 1;
  if (g_shared.wake_fd >= 0) {
    const char byte = 0;
    const ssize_t ignored = ::write(g_shared.wake_fd, &byte, 1);
    (void)ignored;
  }
  errno = saved_errno;
}

// A clock read from the vDSO without a hardware counter: a few nanoseconds,
// good to a few milliseconds, which is all the throttles need.
long coarse_now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<long>(now.tv_sec) * 1000L + now.tv_nsec / 1'000'000L;
}

const char* capability(const char* name) {
  char* value = ::tigetstr(name);
  return value == nullptr || value == reinterpret_cast<char*>(-1) ? "" : value;
}

constexpr char kCtrlZ = 26;

constexpr CellLook kUnknownLook{U'\0', 0xff};  // matches nothing: the cell is drawn anew

// Whether a terminal type (null: TERM's) has a description here and can move
// the cursor to any cell, which drawing the grid needs.
bool cursor_addressable(const char* type, bool& known) {
  int found = 0;
  known = ::setupterm(type, STDOUT_FILENO, &found) == OK;
  if (!known) return false;
  const bool addressable = *capability("cup") != '\0';
  ::del_curterm(::set_curterm(nullptr));
  return addressable;
}

// Looks the terminal type up before curses starts: a newterm that fails keeps
// memory it can never give back. A type that cannot address the cursor (dumb)
// would put the whole grid on one line.
void require_usable_terminal_type() {
  bool known = false;
  if (cursor_addressable(nullptr, known)) return;
  std::string working;
  for (const char* candidate : {"xterm-256color", "xterm", "vt100"}) {
    bool candidate_known = false;
    if (cursor_addressable(candidate, candidate_known)) {
      working = candidate;
      break;
    }
  }
  throw std::runtime_error(terminal::unusable_terminal_reason(std::getenv("TERM"), known, working));
}

// How the terminal is given a title, if it has one: its status-line
// capabilities where it describes them (tmux, screen), else the xterm
// sequence for the emulators known to take it.
struct TitleSequences {
  std::string start;
  std::string end;
  bool stack = false;  // the emulator keeps a title stack: push at start, pop at the end
};

TitleSequences title_sequences() {
  const char* type = std::getenv("TERM");
  const char* start = capability("tsl");
  if (::tigetflag("hs") > 0 && *start != '\0') {
    // tmux keeps a title stack as xterm does; screen has none.
    const bool stack = type != nullptr && std::strncmp(type, "tmux", 4) == 0;
    return {start, capability("fsl"), stack};
  }
  if (type == nullptr) return {};
  for (const char* family : {"xterm", "rxvt", "alacritty", "foot", "kitty", "vte", "gnome", "konsole", "st-"}) {
    if (std::strncmp(type, family, std::strlen(family)) == 0) return {"\x1b]2;", "\x07", true};
  }
  return {};
}

constexpr char kTitlePush[] = "\x1b[22;2t";
constexpr char kTitlePop[] = "\x1b[23;2t";

void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t done = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(done));
  }
}

}  // namespace

bool terminal_available() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

struct TerminalBackend::Impl {
  SCREEN* terminal = nullptr;
  int wake_read_fd = -1;
  std::array<struct sigaction, kEndSignals.size()> previous_end{};
  std::array<bool, kEndSignals.size()> end_installed{};
  struct sigaction previous_resize {};
  bool restored = false;

  terminal::Glyphs glyphs = terminal::Glyphs::unicode;
  std::array<attr_t, 16> attributes{};
  std::array<short, 16> pairs{};
  std::array<CellLook, kTextRows * kTextColumns> shadow{};  // what the terminal shows now

  const Screen* screen = nullptr;
  bool frame_pending = false;
  long next_frame_ms = 0;
  long next_input_ms = 0;
  bool size_ok = true;
  bool request_shown = false;
  bool cursor_wanted = false;
  int cursor_row = 1;
  int cursor_column = 1;
  int cursor_shown = -1;  // what curs_set was last given
  WaitKind last_wait = WaitKind::any_key;

  TitleSequences title_codes;
  FrontEndTitle title;
  bool title_set = false;

  terminal::KeyDecoder decoder;
  std::vector<std::string> decoded;

  explicit Impl(TerminalOptions options);
  TerminalOptions options;
  void install_signal_handlers();
  void remove_signal_handlers();
  void prepare_reset();
  void set_up_colours();
  void restore();

  void present();
  void draw_cell(int row, int column, const CellLook& look);
  void show_cursor(bool visible);
  void show_size_request();
  void forget_shown();
  void follow_resize();
  void read_input(int timeout_ms);
  void deliver(KeyQueue& queue, bool ctrl_c_is_a_key, bool computing);
  void suspend();
  void set_title(const std::optional<std::string>& text);
  [[noreturn]] void terminal_gone();
};

TerminalBackend::Impl::Impl(TerminalOptions given) : options(given) {
  if (!terminal_available()) {
    throw std::runtime_error("the terminal needs standard input and output on a terminal");
  }
  // Only the character type: numbers must not pick up a local decimal comma.
  std::setlocale(LC_CTYPE, "");
  // The Linux console's fonts have no braille, whatever the locale.
  const char* type = std::getenv("TERM");
  const bool linux_console = type != nullptr && std::strncmp(type, "linux", 5) == 0;
  glyphs = std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0 && !linux_console ? terminal::Glyphs::unicode
                                                                                 : terminal::Glyphs::ascii;
  if (::tcgetattr(STDIN_FILENO, &g_shared.input_modes) != 0 ||
      ::tcgetattr(STDOUT_FILENO, &g_shared.output_modes) != 0) {
    throw std::runtime_error(std::string("cannot read the terminal's settings: ") + std::strerror(errno));
  }
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("cannot set up the terminal: ") + std::strerror(errno));
  }
  wake_read_fd = wake[0];
  g_shared.wake_fd = wake[1];
  require_usable_terminal_type();
  // Before curses starts, so that it leaves these signals to us.
  install_signal_handlers();

  terminal = ::newterm(nullptr, stdout, stdin);
  if (terminal == nullptr) {
    remove_signal_handlers();
    ::close(wake[0]);
    ::close(wake[1]);
    g_shared.wake_fd = -1;
    throw std::runtime_error("cannot start curses on this terminal");
  }
  title_codes = title_sequences();
  prepare_reset();
  g_shared.terminal_taken = 1;

  ::raw();     // Ctrl+C, Ctrl+S, Ctrl+Z come as keys
  ::noecho();
  ::nonl();    // ENTER comes as CR
  ::intrflush(stdscr, FALSE);
  ::keypad(stdscr, FALSE);  // the keys are decoded here, not by curses
  ::typeahead(-1);          // keys typed ahead must not hold back a frame
  set_up_colours();
  show_cursor(false);
  forget_shown();
  size_ok = terminal::grid_fits(COLS, LINES);
  ::wrefresh(stdscr);
  if (!size_ok) show_size_request();
}

void TerminalBackend::Impl::install_signal_handlers() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  for (int number : kEndSignals) sigaddset(&action.sa_mask, number);
  sigaddset(&action.sa_mask, SIGWINCH);
  action.sa_handler = on_end_signal;
  action.sa_flags = SA_RESETHAND;
  for (std::size_t i = 0; i < kEndSignals.size(); ++i) {
    ::sigaction(kEndSignals[i], nullptr, &previous_end[i]);
    // An ignored signal (nohup, a background job) stays ignored.
    end_installed[i] = previous_end[i].sa_handler != SIG_IGN;
    if (end_installed[i]) ::sigaction(kEndSignals[i], &action, nullptr);
  }
  action.sa_handler = on_resize_signal;
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &action, &previous_resize);
}

void TerminalBackend::Impl::remove_signal_handlers() {
  for (std::size_t i = 0; i < kEndSignals.size(); ++i) {
    if (end_installed[i]) ::sigaction(kEndSignals[i], &previous_end[i], nullptr);
    end_installed[i] = false;
  }
  ::sigaction(SIGWINCH, &previous_resize, nullptr);
}

void TerminalBackend::Impl::prepare_reset() {
  // CAN first: it cuts short a sequence curses may have been writing.
  std::string reset = "\x18";
  reset += capability("sgr0");
  reset += capability("clear");
  reset += capability("cnorm");
  const std::string leave_screen = capability("rmcup");
  reset += leave_screen.empty() ? "\r\n" : leave_screen;
  if (title_codes.stack) reset += kTitlePop;
  reset.resize(std::min(reset.size(), g_shared.reset.size()));
  std::copy(reset.begin(), reset.end(), g_shared.reset.begin());
  g_shared.reset_size = reset.size();
}

void TerminalBackend::Impl::set_up_colours() {
  int available = 0;
  const bool refused = terminal::colours_refused(std::getenv("NO_COLOR"));
  if (!refused && ::has_colors() && ::start_color() == OK && COLOR_PAIRS > 16) available = COLORS;
  for (int colour = 0; colour < 16; ++colour) {
    const terminal::TerminalColour shown = terminal::terminal_colour(colour, available, options.palette_greys);
    attributes[colour] = shown.bold ? A_BOLD : A_NORMAL;
    pairs[colour] = 0;
    if (shown.colour >= 0) {
      pairs[colour] = static_cast<short>(colour + 1);
      ::init_pair(pairs[colour], static_cast<short>(shown.colour), COLOR_BLACK);
    }
  }
  // The console draws on black whatever the terminal's own background is.
  ::wbkgd(stdscr, COLOR_PAIR(pairs[0]) | ' ');
}

void TerminalBackend::Impl::restore() {
  if (restored) return;
  restored = true;
  // The grid goes before the terminal is let go, in the terminal's own
  // colours: a terminal without an alternate screen keeps no trace of it, and
  // one that reflows its screens on a resize finds nothing to carry over.
  ::wbkgd(stdscr, ' ');
  ::werase(stdscr);
  ::wrefresh(stdscr);
  ::endwin();
  if (title_set && title_codes.stack) write_all(kTitlePop);
  ::tcsetattr(STDIN_FILENO, TCSADRAIN, &g_shared.input_modes);
  ::tcsetattr(STDOUT_FILENO, TCSADRAIN, &g_shared.output_modes);
  g_shared.terminal_taken = 0;
  remove_signal_handlers();
  ::delscreen(terminal);
  terminal = nullptr;
  ::close(wake_read_fd);
  ::close(g_shared.wake_fd);
  wake_read_fd = -1;
  g_shared.wake_fd = -1;
}

void TerminalBackend::Impl::present() {
  frame_pending = false;
  next_frame_ms = coarse_now_ms() + kFrameInterval_ms;
  if (!size_ok) {
    if (!request_shown) show_size_request();
    return;
  }
  if (screen != nullptr) {
    for (int row = 1; row <= kTextRows; ++row) {
      for (int column = 1; column <= kTextColumns; ++column) {
        const CellLook look = terminal::cell_look(*screen, row, column, glyphs);
        CellLook& shown = shadow[static_cast<std::size_t>(row - 1) * kTextColumns + (column - 1)];
        if (look == shown) continue;
        draw_cell(row, column, look);
        shown = look;
      }
    }
  }
  show_cursor(cursor_wanted);
  if (cursor_wanted) ::wmove(stdscr, cursor_row - 1, cursor_column - 1);
  ::wrefresh(stdscr);
}

void TerminalBackend::Impl::draw_cell(int row, int column, const CellLook& look) {
  const wchar_t text[2] = {static_cast<wchar_t>(look.glyph), L'\0'};
  cchar_t cell{};
  ::setcchar(&cell, text, attributes[look.colour], pairs[look.colour], nullptr);
  ::mvwadd_wch(stdscr, row - 1, column - 1, &cell);
}

void TerminalBackend::Impl::show_cursor(bool visible) {
  const int wanted = visible ? 1 : 0;
  if (cursor_shown == wanted) return;
  ::curs_set(wanted);
  cursor_shown = wanted;
}

void TerminalBackend::Impl::show_size_request() {
  ::werase(stdscr);
  const std::string text = terminal::size_request(COLS, LINES);
  ::wattr_set(stdscr, attributes[15], pairs[15], nullptr);
  ::mvwaddnstr(stdscr, 0, 0, text.c_str(), static_cast<int>(text.size()));
  if (LINES >= 2) {
    const std::string hint = terminal::size_request_quit_hint(COLS);
    ::mvwaddnstr(stdscr, 1, 0, hint.c_str(), static_cast<int>(hint.size()));
  }
  ::wattr_set(stdscr, A_NORMAL, pairs[0], nullptr);
  show_cursor(false);
  ::wrefresh(stdscr);
  request_shown = true;
}

void TerminalBackend::Impl::forget_shown() {
  shadow.fill(kUnknownLook);
  ::werase(stdscr);
  ::clearok(curscr, TRUE);
}

void TerminalBackend::Impl::follow_resize() {
  if (g_shared.resized == 0) return;
  g_shared.resized = 0;
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    ::resizeterm(size.ws_row, size.ws_col);
  }
  size_ok = terminal::grid_fits(COLS, LINES);
  request_shown = false;
  forget_shown();
  frame_pending = true;
  next_frame_ms = 0;
}

void TerminalBackend::Impl::read_input(int timeout_ms) {
  pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_read_fd, POLLIN, 0}};
  if (::poll(watched, 2, timeout_ms) <= 0) return;  // nothing yet, or a signal came first
  if ((watched[1].revents & POLLIN) != 0) {
    char drained[64];
    while (::read(wake_read_fd, drained, sizeof drained) > 0) {
    }
  }
  if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
  char bytes[256];
  const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
  if (got > 0) {
    decoder.feed(std::string_view(bytes, static_cast<std::size_t>(got)), coarse_now_ms(), decoded);
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    terminal_gone();
  }
}

void TerminalBackend::Impl::deliver(KeyQueue& queue, bool ctrl_c_is_a_key, bool computing) {
  std::vector<std::string> keys;
  keys.swap(decoded);
  for (std::string& pressed : keys) {
    const bool single = pressed.size() == 1;
    // While the request to enlarge hides the screen, Ctrl+C always ends the
    // program: the line editor's "*Break*" would be unseen.
    if (single && pressed[0] == key::ctrl_c && (!ctrl_c_is_a_key || !size_ok)) {
      throw ProgramExit{exit_status::kInterrupt};
    }
    if (single && pressed[0] == kCtrlZ) {
      suspend();
      continue;
    }
    // Nothing acts on a screen nobody sees, except Esc stopping a run.
    if (!size_ok && !(computing && single && pressed[0] == key::esc)) continue;
    queue.push(std::move(pressed));
  }
}

// Ctrl+Z: the terminal goes back to the shell as at the end, the program
// stops as a job does, and once continued it takes the terminal again and
// draws the whole screen anew (at whatever size the terminal has now).
void TerminalBackend::Impl::suspend() {
  ::endwin();
  if (title_set && title_codes.stack) write_all(kTitlePop);
  g_shared.terminal_taken = 0;
  struct sigaction stop {};
  struct sigaction previous {};
  sigemptyset(&stop.sa_mask);
  stop.sa_handler = SIG_DFL;
  ::sigaction(SIGTSTP, &stop, &previous);
  // To this thread: the stop takes the whole process before raise returns,
  // while the default action is still in place.
  ::raise(SIGTSTP);
  ::sigaction(SIGTSTP, &previous, nullptr);
  g_shared.terminal_taken = 1;
  if (title_set && title_codes.stack) write_all(kTitlePush);
  if (title_set) {
    title_set = false;
    set_title(title.shown());
  }
  g_shared.resized = 1;  // the size may have changed while stopped
  follow_resize();
  if (!size_ok) show_size_request();
  present();
}

void TerminalBackend::Impl::set_title(const std::optional<std::string>& text) {
  if (!text || title_codes.start.empty()) return;
  if (!title_set && title_codes.stack) write_all(kTitlePush);
  title_set = true;
  write_all(title_codes.start + *text + title_codes.end);
}

void TerminalBackend::Impl::terminal_gone() {
  // The terminal hung up without the signal that says so (or it is ignored):
  // end as the hang-up would.
  ::raise(SIGHUP);
  throw ProgramExit{exit_status::kHangup};
}

TerminalBackend::TerminalBackend(TerminalOptions options) {
  PreservedFaultFlags keep;
  impl_ = std::make_unique<Impl>(options);
}

TerminalBackend::~TerminalBackend() {
  if (impl_ && !impl_->restored) restore();
}

void TerminalBackend::screen_changed(const Screen& screen) {
  impl_->screen = &screen;
  impl_->frame_pending = true;
  if (coarse_now_ms() < impl_->next_frame_ms) return;
  PreservedFaultFlags keep;
  impl_->follow_resize();
  impl_->present();
}

void TerminalBackend::wait_begins(WaitKind kind, const Screen& screen) {
  PreservedFaultFlags keep;
  impl_->last_wait = kind;
  impl_->screen = &screen;
  impl_->follow_resize();
  impl_->present();
  impl_->set_title(impl_->title.wait_begins(kind));
}

void TerminalBackend::activity(std::string_view text) {
  PreservedFaultFlags keep;
  impl_->set_title(impl_->title.activity(text));
}

void TerminalBackend::poll(KeyQueue& queue) {
  // Called once per ring of the integration: the usual path is one clock
  // read and a comparison, which leave the fault flags alone.
  const long now = coarse_now_ms();
  if (now < impl_->next_input_ms && g_shared.resized == 0) return;
  PreservedFaultFlags keep;
  impl_->next_input_ms = now + kInputInterval_ms;
  impl_->follow_resize();
  impl_->set_title(impl_->title.computing());
  impl_->read_input(0);
  impl_->decoder.expire(now, impl_->decoded);
  impl_->deliver(queue, false, true);
  if (impl_->frame_pending && now >= impl_->next_frame_ms) impl_->present();
}

void TerminalBackend::pump_keys(KeyQueue& queue) { poll(queue); }

void TerminalBackend::wait_for_key(KeyQueue& queue, const Screen& screen) {
  PreservedFaultFlags keep;
  Impl& impl = *impl_;
  impl.screen = &screen;
  // At a line input Ctrl+C is the line editor's; after "Hit any key to return
  // to system" it is any key; elsewhere it interrupts.
  const bool ctrl_c_is_a_key = impl.cursor_wanted || impl.last_wait == WaitKind::error_report;
  for (;;) {
    impl.follow_resize();
    if (impl.frame_pending) impl.present();
    impl.deliver(queue, ctrl_c_is_a_key, false);
    if (!queue.empty()) return;
    const long deadline = impl.decoder.deadline_ms();
    const int timeout_ms = deadline < 0 ? -1 : static_cast<int>(std::max(0L, deadline - coarse_now_ms()));
    impl.read_input(timeout_ms);
    impl.decoder.expire(coarse_now_ms(), impl.decoded);
    // Keys count at the size the terminal had when they were read: a resize
    // signalled meanwhile must not make keys typed at the request to enlarge
    // act once the screen is back.
    impl.deliver(queue, ctrl_c_is_a_key, false);
    if (!queue.empty()) return;
  }
}

void TerminalBackend::text_cursor(bool visible, int row, int column) {
  impl_->cursor_wanted = visible;
  impl_->cursor_row = row;
  impl_->cursor_column = column;
  impl_->frame_pending = true;
}

void TerminalBackend::bell() {
  PreservedFaultFlags keep;
  ::beep();
}

void TerminalBackend::program_ends(const Screen& screen) {
  PreservedFaultFlags keep;
  impl_->screen = &screen;
  impl_->present();
}

void TerminalBackend::restore() {
  PreservedFaultFlags keep;
  impl_->restore();
}

}  // namespace tirvanox
