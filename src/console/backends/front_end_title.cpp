// The title's texts; see front_end_title.h.
#include "console/backends/front_end_title.h"

namespace tirvanox {

std::string front_end_title(std::string_view activity, std::optional<WaitKind> waiting) {
  std::string title = "tirvanox";
  // A wait hides the activity: the text returned here leaves it out.
  if (waiting) {
    switch (*waiting) {
      case WaitKind::line_input: title += " - waiting for your entry"; break;
      case WaitKind::any_key: title += " - waiting for a key (next display)"; break;
      case WaitKind::error_report: title += " - error: waiting for a key to end"; break;
    }
    return title;
  }
  if (!activity.empty()) title.append(" - ").append(activity);
  return title;
}

std::optional<std::string> FrontEndTitle::show(std::string title) {
  // An unchanged title yields nothing, so callers can report the same state repeatedly without a
  // redraw.
  if (title == shown_) return std::nullopt;
  shown_ = std::move(title);
  return shown_;
}

std::optional<std::string> FrontEndTitle::activity(std::string_view text) {
  activity_ = std::string(text);
  waiting_.reset();
  return show(front_end_title(activity_, waiting_));
}

// Leaves activity_ untouched, so computing() can bring its text back after the wait.
std::optional<std::string> FrontEndTitle::wait_begins(WaitKind kind) {
  waiting_ = kind;
  return show(front_end_title(activity_, waiting_));
}

std::optional<std::string> FrontEndTitle::computing() {
  // Without a wait to end, a poll changes nothing, which lets a note stay on show.
  if (!waiting_) return std::nullopt;
  waiting_.reset();
  return show(front_end_title(activity_, waiting_));
}

// Changes shown_ only; the next activity or wait rebuilds the title from the stored state.
std::optional<std::string> FrontEndTitle::note(std::string_view text) {
  return show("tirvanox - " + std::string(text));
}

}  // namespace tirvanox
