// The one interface between the console and whatever shows it: a backend shows
// the framebuffer, delivers keys into the console's queue, sounds the bell and
// gives the display back.
//
// It never draws text or decides layout; the console owns the framebuffer and
// the text grid (screen.h).
#pragma once

#include <string_view>

namespace tirvanox {

struct Screen;
class KeyQueue;

// Why the program is about to wait for keyboard input.
enum class WaitKind {
  line_input,    // a line input begins reading an entry (prompt and "? " written)
  any_key,       // the "NEXT DISPLAY ? " wait
  error_report,  // the wait after "Hit any key to return to system"
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Called after the screen changed. Cheap to call often: a backend that
  // presents frames throttles itself here.
  virtual void screen_changed(const Screen& screen) = 0;

  // Called when the program begins one of the waits above, after everything
  // the wait shows is on the screen. A backend presents the screen now; the
  // headless backend writes a snapshot.
  virtual void wait_begins(WaitKind kind, const Screen& screen) = 0;

  // Called by every keyboard poll (the once-per-ring polls of a simulation):
  // move keys that have arrived into the queue. Never blocks.
  virtual void poll(KeyQueue& queue) = 0;

  // Called every few milliseconds while a simulation computes without a poll
  // (inside a ring of a huge grid, or while the program thread waits for its
  // computing threads): move keys that have arrived into the queue, like
  // poll, so that Esc stops even a huge grid at once. It is not one of the
  // counted polls; a backend whose keys only arrive at polls or waits (the
  // headless one) leaves it empty. Never blocks.
  virtual void pump_keys(KeyQueue& queue) { (void)queue; }

  // Called when the program needs a key and the queue is empty: block until
  // at least one key is in the queue. May throw ProgramExit (window closed,
  // key script ran out).
  virtual void wait_for_key(KeyQueue& queue, const Screen& screen) = 0;

  // Called while a line entry is edited: where the text cursor stands
  // (visible false when no line input is active).
  virtual void text_cursor(bool visible, int row, int column) = 0;

  // The line editor refused a key.
  virtual void bell() = 0;

  // What the program is busy with while the screen shows nothing new (the
  // distance a simulation has reached); empty when it is idle. A window shows
  // it in its title. Called at most once per distance.
  virtual void activity(std::string_view text) { (void)text; }

  // Called once when the program ends (regular end, after an error report,
  // "END dzdiskcor"), after the last text is written.
  virtual void program_ends(const Screen& screen) = 0;

  // Whether anything ever looks at the screen's image (a window, a terminal,
  // snapshot files). A backend that answers false lets the console keep the
  // text grid only: glyphs, scrolls and clears of the image are then skipped.
  virtual bool image_seen() const { return true; }

  // Gives the display back in the state the program found it. Called exactly
  // once, on every way out, after program_ends where that was called.
  virtual void restore() = 0;
};

}  // namespace tirvanox
