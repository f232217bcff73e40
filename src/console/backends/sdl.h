// The window backend: shows the framebuffer in an SDL2 window scaled by a whole
// factor, turns the window's keyboard events into console keys, beeps or
// flashes for the bell. SDL's own types stay in sdl.cpp.
#pragma once

#include <memory>
#include <string_view>

#include "console/backends/backend.h"

namespace tirvanox {

struct WindowOptions {
  int scale = 2;  // initial window size: 640 x 480 times this (reduced to fit the desktop)
  bool scale_asked = false;  // given on the command line: a reduction is said on standard error
};

inline constexpr int kMaxWindowScale = 16;

// Whether the environment names a display at all (DISPLAY or WAYLAND_DISPLAY);
// whether it can be opened only the SdlBackend constructor finds out.
bool display_configured();

class SdlBackend : public Backend {
 public:
  // Opens the window; throws std::runtime_error with a one-line reason when
  // there is no video device or the window cannot be made.
  explicit SdlBackend(WindowOptions options = {});
  ~SdlBackend() override;
  SdlBackend(const SdlBackend&) = delete;
  SdlBackend& operator=(const SdlBackend&) = delete;

  void screen_changed(const Screen& screen) override;
  void wait_begins(WaitKind kind, const Screen& screen) override;
  void poll(KeyQueue& queue) override;
  void pump_keys(KeyQueue& queue) override;
  void wait_for_key(KeyQueue& queue, const Screen& screen) override;
  void text_cursor(bool visible, int row, int column) override;
  void bell() override;
  void activity(std::string_view text) override;
  void program_ends(const Screen& screen) override;
  void restore() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tirvanox
