// The window backend on SDL2: one window, one renderer, one streaming texture
// of the 640 x 480 screen. Presents are throttled to about 60 a second, polls
// look at the window's events only every few milliseconds, and waits sleep in
// SDL_WaitEventTimeout, so printing, polling and waiting cost next to nothing.
#include "console/backends/sdl.h"

#include <algorithm>
#include <array>
#include <cfenv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xatom.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include "console/arith.h"
#include "console/backends/front_end_title.h"
#include "console/backends/screen_save.h"
#include "console/backends/sdl_keys.h"
#include "console/backends/sdl_library.h"
#include "console/exit_status.h"
#include "console/keyboard.h"
#include "console/runtime_error.h"
#include "console/screen.h"

// SDL_syswm.h brings Xlib's headers, whose event-type macros would hide the
// key translation's KeyPress.
#undef KeyPress
#undef KeyRelease

namespace tirvanox {

namespace {

constexpr char kProgramName[] = "tirvanox";

// SDL's entry points, loaded when the first window opens.
const SdlLibrary* sdl = nullptr;

constexpr std::uint64_t kPresentInterval_ms = 16;  // about 60 frames a second
constexpr std::uint64_t kPumpInterval_ms = 4;      // a poll looks at the events this often at most
constexpr std::uint64_t kBlinkHalfPeriod_ms = 530;
constexpr std::uint64_t kIdleWait_ms = 1000;  // longest sleep of a wait with nothing to animate
constexpr std::uint64_t kFlash_ms = 120;
constexpr int kCursorHeight_px = 2;  // an underline in the last pixel rows of the cell
// Below the screen's own size whole rows of pixels would be dropped and
// digits misread; only a desktop smaller than that gets a smaller picture,
// and then a smoothly scaled one.
constexpr int kMinWindowWidth = kScreenWidth;
constexpr int kMinWindowHeight = kScreenHeight;

constexpr int kBellRate_hz = 22050;
constexpr int kBellTone_hz = 880;
constexpr int kBellLength_ms = 120;
constexpr std::int16_t kBellAmplitude = 5000;

// The key translation reads SDL's numbers without SDL's headers: they must be
// SDL's own.
namespace wk = window_keys;
static_assert(wk::code::kScancodeMask == SDLK_SCANCODE_MASK);
static_assert(wk::code::enter == SDLK_RETURN && wk::code::escape == SDLK_ESCAPE);
static_assert(wk::code::backspace == SDLK_BACKSPACE && wk::code::tab == SDLK_TAB && wk::code::del == SDLK_DELETE);
static_assert(wk::code::letter_a == SDLK_a && wk::code::letter_z == SDLK_z);
static_assert(wk::code::f1 == SDLK_F1 && wk::code::f10 == SDLK_F10 && wk::code::f11 == SDLK_F11 &&
              wk::code::f12 == SDLK_F12);
static_assert(wk::code::insert == SDLK_INSERT && wk::code::home == SDLK_HOME && wk::code::page_up == SDLK_PAGEUP);
static_assert(wk::code::end == SDLK_END && wk::code::page_down == SDLK_PAGEDOWN);
static_assert(wk::code::right == SDLK_RIGHT && wk::code::left == SDLK_LEFT && wk::code::down == SDLK_DOWN &&
              wk::code::up == SDLK_UP);
static_assert(wk::code::keypad_enter == SDLK_KP_ENTER && wk::code::enter2 == SDLK_RETURN2);
static_assert(wk::code::keypad_0 == SDLK_KP_0 && wk::code::keypad_1 == SDLK_KP_1 && wk::code::keypad_2 == SDLK_KP_2 &&
              wk::code::keypad_3 == SDLK_KP_3 && wk::code::keypad_4 == SDLK_KP_4 && wk::code::keypad_6 == SDLK_KP_6 &&
              wk::code::keypad_7 == SDLK_KP_7 && wk::code::keypad_8 == SDLK_KP_8 && wk::code::keypad_9 == SDLK_KP_9 &&
              wk::code::keypad_period == SDLK_KP_PERIOD);
static_assert(wk::modifier::left_ctrl == KMOD_LCTRL && wk::modifier::right_ctrl == KMOD_RCTRL &&
              wk::modifier::left_alt == KMOD_LALT && wk::modifier::right_alt == KMOD_RALT &&
              wk::modifier::num_lock == KMOD_NUM);
static_assert(wk::place::letter_a == SDL_SCANCODE_A && wk::place::letter_z == SDL_SCANCODE_Z);

// SDL and the drivers below it (X11, GL, audio) may raise floating-point
// exception flags or change the control modes; the model must see neither.
class ForeignCodeGuard {
 public:
  ForeignCodeGuard() { std::fegetenv(&environment_); }
  ~ForeignCodeGuard() { std::fesetenv(&environment_); }
  ForeignCodeGuard(const ForeignCodeGuard&) = delete;
  ForeignCodeGuard& operator=(const ForeignCodeGuard&) = delete;

 private:
  PreservedFaultFlags flags_;
  std::fenv_t environment_{};
};

// SDL_GetTicks64 is integer arithmetic on the monotonic clock: no guard needed,
// which keeps the once-per-ring polls cheap.
std::uint64_t now_ms() { return sdl->SDL_GetTicks64(); }

// Where the 640 x 480 image goes in an output of the given size: the largest
// whole factor that fits, unless that would leave the image much smaller than
// the window allows (then the largest size with the aspect kept); centred, the
// rest black.
SDL_Rect image_rect(int output_w, int output_h) {
  if (output_w <= 0 || output_h <= 0) return SDL_Rect{0, 0, 0, 0};
  int w = output_w;
  int h = output_w * kScreenHeight / kScreenWidth;
  if (h > output_h) {
    h = output_h;
    w = output_h * kScreenWidth / kScreenHeight;
  }
  const int whole = std::min(output_w / kScreenWidth, output_h / kScreenHeight);
  if (whole >= 1 && whole * kScreenWidth * 4 >= w * 3) {
    w = whole * kScreenWidth;
    h = whole * kScreenHeight;
  }
  return SDL_Rect{(output_w - w) / 2, (output_h - h) / 2, w, h};
}

// Whether a window manager looks after the window: on X one that follows the
// desktop conventions names itself on the root window; other systems always
// have one (a Wayland compositor). Xlib is already loaded by SDL.
bool window_manager_running(SDL_Window* window) {
  SDL_SysWMinfo info{};
  SDL_VERSION(&info.version);
  if (sdl->SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return true;
  void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (x11 == nullptr) return true;
  using InternAtom = Atom (*)(Display*, const char*, Bool);
  using DefaultRoot = ::Window (*)(Display*);
  using GetProperty = int (*)(Display*, ::Window, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*,
                              unsigned long*, unsigned char**);
  using Free = int (*)(void*);
  const auto intern_atom = reinterpret_cast<InternAtom>(::dlsym(x11, "XInternAtom"));
  const auto default_root = reinterpret_cast<DefaultRoot>(::dlsym(x11, "XDefaultRootWindow"));
  const auto get_property = reinterpret_cast<GetProperty>(::dlsym(x11, "XGetWindowProperty"));
  const auto free_data = reinterpret_cast<Free>(::dlsym(x11, "XFree"));
  bool running = true;
  if (intern_atom != nullptr && default_root != nullptr && get_property != nullptr && free_data != nullptr) {
    Display* display = info.info.x11.display;
    const Atom check = intern_atom(display, "_NET_SUPPORTING_WM_CHECK", True);
    running = false;
    if (check != 0) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0;
      unsigned long left = 0;
      unsigned char* data = nullptr;
      const int status = get_property(display, default_root(display), check, 0, 1, False, XA_WINDOW, &type, &format,
                                      &items, &left, &data);
      running = status == Success && items == 1;
      if (data != nullptr) free_data(data);
    }
  }
  ::dlclose(x11);
  return running;
}

// SDL wakes its own wait by sending a message to the window over a second
// connection to the X server. The server may carry out that message after the
// window was destroyed at the program's end (the two connections are served
// in no fixed order), and the BadWindow it answers would reach Xlib's default
// handler, which ends the process with status 1, when SDL closes that
// connection. A message to a window that is gone is harmless: this handler
// drops exactly that error and hands every other one to the handler before it.
// It is installed before SDL starts, so SDL's own handler passes errors on to it.
class GoneWindowMessages {
 public:
  GoneWindowMessages() {
    x11_ = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);  // loaded with SDL, or not used
    if (x11_ == nullptr) return;
    set_handler_ = reinterpret_cast<SetHandler>(::dlsym(x11_, "XSetErrorHandler"));
    if (set_handler_ != nullptr) previous_ = set_handler_(&handle);
  }
  ~GoneWindowMessages() {
    if (set_handler_ != nullptr) set_handler_(previous_);
    previous_ = nullptr;
    if (x11_ != nullptr) ::dlclose(x11_);
  }
  GoneWindowMessages(const GoneWindowMessages&) = delete;
  GoneWindowMessages& operator=(const GoneWindowMessages&) = delete;

 private:
  using Handler = int (*)(Display*, XErrorEvent*);
  using SetHandler = Handler (*)(Handler);
  static constexpr unsigned char kSendEventRequest = 25;  // X_SendEvent of the core protocol

  static int handle(Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow && error->request_code == kSendEventRequest) return 0;
    return previous_ != nullptr ? previous_(display, error) : 0;
  }

  static inline Handler previous_ = nullptr;
  void* x11_ = nullptr;
  SetHandler set_handler_ = nullptr;
};

// One period of the square wave repeated for the length of the beep.
std::vector<std::int16_t> bell_samples(int rate_hz) {
  const int count = rate_hz * kBellLength_ms / 1000;
  std::vector<std::int16_t> samples(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const bool high = (static_cast<long>(i) * 2 * kBellTone_hz / rate_hz) % 2 == 0;
    samples[static_cast<std::size_t>(i)] = high ? kBellAmplitude : static_cast<std::int16_t>(-kBellAmplitude);
  }
  return samples;
}

}  // namespace

struct SdlBackend::Impl {
  std::optional<GoneWindowMessages> gone_window_messages;
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  bool sdl_started = false;
  std::array<std::uint32_t, 16> argb{};

  SDL_AudioDeviceID audio = 0;
  bool audio_tried = false;
  std::vector<std::int16_t> beep;

  // The console's screen, remembered from its last call; it lives as long as
  // the console calls the backend.
  const Screen* screen = nullptr;
  bool frame_dirty = false;  // the screen holds what the texture does not
  bool view_dirty = true;    // the window needs drawing anew (resize, expose, cursor)
  std::uint64_t last_present_ms = 0;
  std::uint64_t last_pump_ms = 0;

  bool cursor_visible = false;
  int cursor_row = 1;
  int cursor_column = 1;
  std::uint64_t cursor_since_ms = 0;  // blink phase: on from here for half a period
  bool cursor_drawn = false;

  std::uint64_t flash_until_ms = 0;
  bool flash_drawn = false;

  bool closed = false;
  bool interrupted = false;      // Ctrl+C while the program computes or shows a screen
  bool ctrl_c_is_a_key = false;  // at a line input and the error report's wait
  WaitKind last_wait = WaitKind::any_key;

  FrontEndTitle title;
  bool smooth = false;  // the texture is scaled smoothly (a picture below 1x)

  // Where the window was before full screen without a window manager.
  bool own_fullscreen = false;
  SDL_Rect windowed{};

  ~Impl() { close(); }

  void open(const WindowOptions& options);
  void close();
  void clear_texture();
  void upload();
  void present(std::uint64_t now);
  bool cursor_on(std::uint64_t now) const;
  bool needs_present(std::uint64_t now) const;
  std::uint64_t sleep_ms(std::uint64_t now) const;
  void pump(KeyQueue& queue);
  void handle(const SDL_Event& event, KeyQueue& queue);
  void key_down(const SDL_KeyboardEvent& event, KeyQueue& queue);
  void toggle_fullscreen();
  void end_if_closed();
  void open_audio();
  void set_title(const std::optional<std::string>& text);
  void paste(bool primary_selection, KeyQueue& queue);
  void save();
};

void SdlBackend::Impl::open(const WindowOptions& options) {
  // SDL falls back to invisible video drivers when there is no display; a
  // window nobody sees would wait for keys forever. Only a driver the user
  // names in SDL_VIDEODRIVER is taken as it is.
  const char* named_driver = std::getenv("SDL_VIDEODRIVER");
  const bool driver_named = named_driver != nullptr && *named_driver != '\0';
  if (!driver_named && !display_configured()) {
    throw std::runtime_error("cannot open a window: no display (DISPLAY and WAYLAND_DISPLAY are not set)");
  }
  sdl = &sdl_library();
  // With only an X display named, go straight to it rather than through
  // SDL's other candidates (each of which complains on standard error).
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!driver_named && (wayland == nullptr || *wayland == '\0')) sdl->SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  sdl->SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "0");
  sdl->SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  sdl->SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");  // a desktop program, not a game
  // SDL would turn SIGINT and SIGTERM into a request to close (status 0);
  // they end the program with their own status, as in the terminal.
  sdl->SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  gone_window_messages.emplace();
  if (sdl->SDL_Init(SDL_INIT_VIDEO) != 0) {
    throw std::runtime_error(std::string("cannot open a window: ") + sdl->SDL_GetError());
  }
  sdl_started = true;
  const std::string driver = sdl->SDL_GetCurrentVideoDriver() != nullptr ? sdl->SDL_GetCurrentVideoDriver() : "";
  if (!driver_named && (driver == "offscreen" || driver == "dummy" || driver == "evdev")) {
    throw std::runtime_error("cannot open a window: no display can be opened (SDL found only '" + driver + "')");
  }

  int scale = std::clamp(options.scale, 1, kMaxWindowScale);
  SDL_Rect usable{};
  if (sdl->SDL_GetDisplayUsableBounds(0, &usable) == 0) {
    while (scale > 1 && (kScreenWidth * scale > usable.w || kScreenHeight * scale > usable.h)) --scale;
    if (options.scale_asked && scale != options.scale) {
      std::cerr << "tirvanox: --scale " << options.scale << " does not fit the desktop (" << usable.w << " x "
                << usable.h << " usable); the window opens at --scale " << scale << '\n';
    }
  }
  // Hidden until the renderer is made: SDL makes the window anew for the
  // renderer's kind of drawing, and a first window shown and destroyed at
  // once would be seen by the desktop (and by anyone looking for the window).
  window = sdl->SDL_CreateWindow(kProgramName, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kScreenWidth * scale,
                                 kScreenHeight * scale,
                                 SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN);
  if (window == nullptr) throw std::runtime_error(std::string("cannot open a window: ") + sdl->SDL_GetError());
  sdl->SDL_SetWindowMinimumSize(window, kMinWindowWidth, kMinWindowHeight);

  // No vsync: presents are throttled here, and a wait must not block in a present.
  renderer = sdl->SDL_CreateRenderer(window, -1, 0);
  if (renderer == nullptr) renderer = sdl->SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
  if (renderer == nullptr) throw std::runtime_error(std::string("cannot draw in the window: ") + sdl->SDL_GetError());
  texture = sdl->SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, kScreenWidth,
                              kScreenHeight);
  if (texture == nullptr) throw std::runtime_error(std::string("cannot draw in the window: ") + sdl->SDL_GetError());
  clear_texture();

  for (std::size_t i = 0; i < argb.size(); ++i) {
    const Rgb& c = kPalette[i];
    argb[i] = 0xFF000000u | (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | std::uint32_t{c.b};
  }
  sdl->SDL_StartTextInput();
  sdl->SDL_ShowWindow(window);
  present(now_ms());
}

void SdlBackend::Impl::close() {
  if (audio != 0) sdl->SDL_CloseAudioDevice(audio);
  audio = 0;
  if (texture != nullptr) sdl->SDL_DestroyTexture(texture);
  texture = nullptr;
  if (renderer != nullptr) sdl->SDL_DestroyRenderer(renderer);
  renderer = nullptr;
  if (window != nullptr) sdl->SDL_DestroyWindow(window);
  window = nullptr;
  if (sdl_started) sdl->SDL_Quit();
  sdl_started = false;
  gone_window_messages.reset();
  screen = nullptr;
}

void SdlBackend::Impl::clear_texture() {
  void* pixels = nullptr;
  int pitch = 0;
  if (sdl->SDL_LockTexture(texture, nullptr, &pixels, &pitch) != 0) return;
  std::memset(pixels, 0, static_cast<std::size_t>(pitch) * kScreenHeight);
  sdl->SDL_UnlockTexture(texture);
}

void SdlBackend::Impl::upload() {
  void* pixels = nullptr;
  int pitch = 0;
  if (sdl->SDL_LockTexture(texture, nullptr, &pixels, &pitch) != 0) return;
  for (int y = 0; y < kScreenHeight; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(pixels) +
                                                 static_cast<std::ptrdiff_t>(y) * pitch);
    const std::uint8_t* source = &screen->pixels[static_cast<std::size_t>(y) * kScreenWidth];
    for (int x = 0; x < kScreenWidth; ++x) row[x] = argb[source[x] & 0x0F];
  }
  sdl->SDL_UnlockTexture(texture);
}

bool SdlBackend::Impl::cursor_on(std::uint64_t now) const {
  return cursor_visible && ((now - cursor_since_ms) / kBlinkHalfPeriod_ms) % 2 == 0;
}

bool SdlBackend::Impl::needs_present(std::uint64_t now) const {
  return frame_dirty || view_dirty || cursor_on(now) != cursor_drawn || (now < flash_until_ms) != flash_drawn;
}

// How long a wait may sleep before the picture has to change by itself.
std::uint64_t SdlBackend::Impl::sleep_ms(std::uint64_t now) const {
  std::uint64_t sleep = kIdleWait_ms;
  if (cursor_visible) sleep = std::min(sleep, kBlinkHalfPeriod_ms - (now - cursor_since_ms) % kBlinkHalfPeriod_ms);
  if (now < flash_until_ms) sleep = std::min(sleep, flash_until_ms - now);
  return std::max<std::uint64_t>(sleep, 1);
}

void SdlBackend::Impl::present(std::uint64_t now) {
  if (renderer == nullptr) return;
  if (frame_dirty && screen != nullptr) upload();
  frame_dirty = false;

  int output_w = 0;
  int output_h = 0;
  sdl->SDL_GetRendererOutputSize(renderer, &output_w, &output_h);  // drawable pixels, HiDPI included
  const SDL_Rect image = image_rect(output_w, output_h);
  const bool below_one = image.w < kScreenWidth || image.h < kScreenHeight;
  if (below_one != smooth && texture != nullptr) {
    sdl->SDL_SetTextureScaleMode(texture, below_one ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
    smooth = below_one;
  }
  sdl->SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_NONE);
  sdl->SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
  sdl->SDL_RenderClear(renderer);
  sdl->SDL_RenderCopy(renderer, texture, nullptr, &image);

  cursor_drawn = cursor_on(now);
  if (cursor_drawn) {
    // A cursor past the last column (the row's line end pending) stands where
    // the next character will go: column 1 of the next row.
    int row = cursor_row;
    int column = cursor_column;
    if (column > kTextColumns) {
      column = 1;
      row = std::min(row + 1, kWindowLastRow);
    }
    row = std::clamp(row, 1, kTextRows);
    column = std::clamp(column, 1, kTextColumns);
    const int x0 = (column - 1) * kCellWidth;
    const int y0 = row * kCellHeight - kCursorHeight_px;
    const int left = image.x + x0 * image.w / kScreenWidth;
    const int right = image.x + (x0 + kCellWidth) * image.w / kScreenWidth;
    const int top = image.y + y0 * image.h / kScreenHeight;
    const int bottom = image.y + (y0 + kCursorHeight_px) * image.h / kScreenHeight;
    const int colour = screen != nullptr ? std::clamp(screen->text_colour, 0, 15) : 15;
    const Rgb& c = kPalette[static_cast<std::size_t>(colour)];
    sdl->SDL_SetRenderDrawColor(renderer, c.r, c.g, c.b, 255);
    const SDL_Rect bar{left, top, std::max(right - left, 1), std::max(bottom - top, 1)};
    sdl->SDL_RenderFillRect(renderer, &bar);
  }

  flash_drawn = now < flash_until_ms;
  if (flash_drawn) {
    sdl->SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
    sdl->SDL_SetRenderDrawColor(renderer, 255, 255, 255, 96);
    sdl->SDL_RenderFillRect(renderer, &image);
  }

  sdl->SDL_RenderPresent(renderer);
  last_present_ms = now;
  view_dirty = false;
}

void SdlBackend::Impl::pump(KeyQueue& queue) {
  SDL_Event event;
  while (sdl->SDL_PollEvent(&event) == 1) handle(event, queue);
  last_pump_ms = now_ms();
}

void SdlBackend::Impl::handle(const SDL_Event& event, KeyQueue& queue) {
  switch (event.type) {
    case SDL_QUIT:
      closed = true;
      break;
    case SDL_WINDOWEVENT:
      if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
        closed = true;
      } else if (event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED &&
                 (event.window.data1 < kMinWindowWidth || event.window.data2 < kMinWindowHeight) &&
                 (sdl->SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) == 0 && !own_fullscreen) {
        // Without a window manager nobody holds the window to its minimum.
        sdl->SDL_SetWindowSize(window, std::max(event.window.data1, kMinWindowWidth),
                               std::max(event.window.data2, kMinWindowHeight));
        view_dirty = true;
      } else {
        view_dirty = true;  // exposed, resized, restored, moved to another display ...
      }
      break;
    case SDL_RENDER_DEVICE_RESET:
      // The texture is gone with the device; make it anew from the screen.
      if (texture != nullptr) sdl->SDL_DestroyTexture(texture);
      texture = sdl->SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, kScreenWidth,
                                  kScreenHeight);
      if (texture != nullptr) clear_texture();
      smooth = false;
      frame_dirty = true;
      view_dirty = true;
      break;
    case SDL_RENDER_TARGETS_RESET:
      view_dirty = true;
      break;
    case SDL_KEYDOWN:
      key_down(event.key, queue);
      break;
    case SDL_TEXTINPUT:
      for (std::string& key : wk::text_keys(event.text.text)) queue.push(std::move(key));
      break;
    case SDL_MOUSEBUTTONDOWN:
      if (event.button.button == SDL_BUTTON_MIDDLE) paste(true, queue);
      break;
    default:
      break;
  }
}

void SdlBackend::Impl::key_down(const SDL_KeyboardEvent& event, KeyQueue& queue) {
  const SDL_Keycode sym = event.keysym.sym;
  const Uint16 mod = event.keysym.mod;
  const bool ctrl = (mod & KMOD_CTRL) != 0;
  const bool alt = (mod & KMOD_ALT) != 0;
  const bool shift = (mod & KMOD_SHIFT) != 0;
  // Keys of the window itself, which the console never receives: Print
  // Screen saves the screen; Ctrl+V and Shift+Insert paste into a line entry.
  if (sym == SDLK_PRINTSCREEN) {
    if (event.repeat == 0) save();
    return;
  }
  if (cursor_visible && ((ctrl && !alt && !shift && sym == SDLK_v) || (shift && !ctrl && sym == SDLK_INSERT))) {
    paste(false, queue);
    return;
  }
  const wk::KeyPress press{sym, mod, event.keysym.scancode, event.repeat != 0};
  wk::Translation translation = wk::translate(press);
  if (translation.action == wk::Action::toggle_fullscreen) toggle_fullscreen();
  if (translation.action != wk::Action::key) return;
  if (translation.key.size() == 1 && translation.key[0] == key::ctrl_c && !ctrl_c_is_a_key) {
    interrupted = true;
    return;
  }
  queue.push(std::move(translation.key));
}

// The clipboard (or the primary selection: the middle button) as typed keys:
// printable ASCII as itself, a line end as ENTER, a tab as Tab; the rest is
// dropped, as the line editor could hold none of it.
void SdlBackend::Impl::paste(bool primary_selection, KeyQueue& queue) {
  if (!cursor_visible) return;
  char* text = primary_selection ? sdl->SDL_GetPrimarySelectionText() : sdl->SDL_GetClipboardText();
  if (text == nullptr) return;
  for (const char* p = text; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte == '\n') {
      queue.push(key::ordinary(key::enter));
    } else if (byte == '\t') {
      queue.push(key::ordinary(key::tab));
    } else if (byte >= 32 && byte < 127) {
      queue.push(key::ordinary(static_cast<char>(byte)));
    }
  }
  sdl->SDL_free(text);
}

void SdlBackend::Impl::save() {
  if (screen == nullptr) return;
  PreservedFaultFlags keep;
  try {
    const std::string name = save_screen(*screen, std::filesystem::current_path());
    set_title(title.note("saved " + name + ".png and " + name + ".txt"));
  } catch (const std::exception& error) {
    std::cerr << "tirvanox: " << error.what() << '\n';
    set_title(title.note("the screen could not be saved"));
  }
}

void SdlBackend::Impl::set_title(const std::optional<std::string>& text) {
  if (text && window != nullptr) sdl->SDL_SetWindowTitle(window, text->c_str());
}

// Full screen asks the window manager; with none on an X display nobody
// would move or resize the window, while SDL draws for the display's size.
// There the window itself is moved over the whole display and back.
void SdlBackend::Impl::toggle_fullscreen() {
  view_dirty = true;
  if (own_fullscreen) {
    sdl->SDL_SetWindowSize(window, windowed.w, windowed.h);
    sdl->SDL_SetWindowPosition(window, windowed.x, windowed.y);
    own_fullscreen = false;
    return;
  }
  const bool full = (sdl->SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0;
  SDL_Rect display{};
  if (!full && !window_manager_running(window) &&
      sdl->SDL_GetDisplayBounds(std::max(sdl->SDL_GetWindowDisplayIndex(window), 0), &display) == 0) {
    sdl->SDL_GetWindowPosition(window, &windowed.x, &windowed.y);
    sdl->SDL_GetWindowSize(window, &windowed.w, &windowed.h);
    sdl->SDL_SetWindowPosition(window, display.x, display.y);
    sdl->SDL_SetWindowSize(window, display.w, display.h);
    own_fullscreen = true;
    return;
  }
  sdl->SDL_SetWindowFullscreen(window, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
}

// A closed window ends the program like its regular end: the window goes away
// at once, and the exception unwinds to the program runner, which gives the
// display back and returns status 0.
// Ctrl+C outside a line input ends the program as an interrupt does, at once
// and with the same status as in the terminal.
void SdlBackend::Impl::end_if_closed() {
  if (!closed && !interrupted) return;
  if (window != nullptr) sdl->SDL_HideWindow(window);
  throw ProgramExit{closed ? exit_status::kSuccess : exit_status::kInterrupt};
}

// Standard error closed for a while: the sound libraries below SDL report a
// machine without a sound card there, line after line, which says nothing to
// the user of a program whose bell then flashes instead.
class QuietStandardError {
 public:
  QuietStandardError() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~QuietStandardError() {
    std::fflush(stderr);
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int saved_ = -1;
};

void SdlBackend::Impl::open_audio() {
  audio_tried = true;
  QuietStandardError quiet;
  if (sdl->SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return;
  SDL_AudioSpec wanted{};
  wanted.freq = kBellRate_hz;
  wanted.format = AUDIO_S16SYS;
  wanted.channels = 1;
  wanted.samples = 512;
  SDL_AudioSpec obtained{};
  audio = sdl->SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);  // SDL converts to the device's format
  if (audio == 0) return;
  beep = bell_samples(kBellRate_hz);
  sdl->SDL_PauseAudioDevice(audio, 0);
}

bool display_configured() {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

SdlBackend::SdlBackend(WindowOptions options) : impl_(std::make_unique<Impl>()) {
  ForeignCodeGuard guard;
  impl_->open(options);
}

SdlBackend::~SdlBackend() {
  ForeignCodeGuard guard;
  impl_.reset();
}

void SdlBackend::screen_changed(const Screen& screen) {
  impl_->screen = &screen;
  impl_->frame_dirty = true;
  const std::uint64_t now = now_ms();
  if (now - impl_->last_present_ms < kPresentInterval_ms) return;
  ForeignCodeGuard guard;
  impl_->present(now);
}

void SdlBackend::wait_begins(WaitKind kind, const Screen& screen) {
  ForeignCodeGuard guard;
  impl_->end_if_closed();
  impl_->last_wait = kind;
  impl_->screen = &screen;
  impl_->frame_dirty = true;
  impl_->set_title(impl_->title.wait_begins(kind));
  impl_->present(now_ms());
}

void SdlBackend::poll(KeyQueue& queue) {
  const std::uint64_t now = now_ms();
  if (now - impl_->last_pump_ms < kPumpInterval_ms && !impl_->closed) return;
  ForeignCodeGuard guard;
  impl_->ctrl_c_is_a_key = false;
  impl_->set_title(impl_->title.computing());
  impl_->pump(queue);
  impl_->end_if_closed();
  if (impl_->needs_present(now) && now - impl_->last_present_ms >= kPresentInterval_ms) impl_->present(now);
}

// The window has no counted polls to tell apart: keys arrive the same way.
void SdlBackend::pump_keys(KeyQueue& queue) { poll(queue); }

void SdlBackend::wait_for_key(KeyQueue& queue, const Screen& screen) {
  ForeignCodeGuard guard;
  impl_->screen = &screen;
  // At a line input Ctrl+C is the line editor's; after "Hit any key to return
  // to system" it is any key; elsewhere it interrupts.
  impl_->ctrl_c_is_a_key = impl_->cursor_visible || impl_->last_wait == WaitKind::error_report;
  for (;;) {
    impl_->pump(queue);
    impl_->end_if_closed();
    if (!queue.empty()) return;
    const std::uint64_t now = now_ms();
    if (impl_->needs_present(now)) impl_->present(now);
    SDL_Event event;
    if (sdl->SDL_WaitEventTimeout(&event, static_cast<int>(impl_->sleep_ms(now))) == 1) impl_->handle(event, queue);
  }
}

void SdlBackend::text_cursor(bool visible, int row, int column) {
  Impl& s = *impl_;
  if (visible == s.cursor_visible && row == s.cursor_row && column == s.cursor_column) return;
  s.cursor_visible = visible;
  s.cursor_row = row;
  s.cursor_column = column;
  s.cursor_since_ms = now_ms();  // a moved cursor shows at once and blinks from there
  s.view_dirty = true;
}

void SdlBackend::bell() {
  ForeignCodeGuard guard;
  Impl& s = *impl_;
  if (!s.audio_tried) s.open_audio();
  if (s.audio != 0) {
    // A new beep replaces one still sounding, so that refused keys held down
    // do not pile up sound.
    sdl->SDL_ClearQueuedAudio(s.audio);
    sdl->SDL_QueueAudio(s.audio, s.beep.data(), static_cast<Uint32>(s.beep.size() * sizeof(std::int16_t)));
    return;
  }
  s.flash_until_ms = now_ms() + kFlash_ms;
}

void SdlBackend::activity(std::string_view text) {
  ForeignCodeGuard guard;
  impl_->set_title(impl_->title.activity(text));
}

void SdlBackend::program_ends(const Screen& screen) {
  ForeignCodeGuard guard;
  impl_->screen = &screen;
  impl_->frame_dirty = true;
  impl_->cursor_visible = false;
  impl_->present(now_ms());
}

void SdlBackend::restore() {
  ForeignCodeGuard guard;
  impl_->close();
}

}  // namespace tirvanox
