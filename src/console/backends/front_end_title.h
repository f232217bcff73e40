// The title a window or a terminal shows beside the screen: what the program
// is busy with (the distance a simulation has reached), that it waits for the
// user, or a note such as a saved screen.
//
// Holds no display of its own: the window and the terminal set the text where
// they show titles.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "console/backends/backend.h"

namespace tirvanox {

class FrontEndTitle {
 public:
  // Each returns the new title when it differs from the one shown, else
  // nothing; the caller shows what it gets.
  std::optional<std::string> activity(std::string_view text);  // empty: idle
  std::optional<std::string> wait_begins(WaitKind kind);
  // The program computes again (a poll came after a wait): back to the activity.
  std::optional<std::string> computing();
  // A note that stays until the title changes for another reason.
  std::optional<std::string> note(std::string_view text);

  const std::string& shown() const { return shown_; }

 private:
  std::optional<std::string> show(std::string title);
  std::string activity_;
  std::optional<WaitKind> waiting_;
  std::string shown_ = "tirvanox";
};

// The title's text for an activity (possibly empty) and a wait (if any).
std::string front_end_title(std::string_view activity, std::optional<WaitKind> waiting);

}  // namespace tirvanox
