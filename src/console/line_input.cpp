// The line editor and the two line inputs built on it, the key poll and the
// wait for any key. The editor keeps the entry in a buffer and the screen in
// step with it; what an entry means is left to number_parse.h.
#include "console/line_input.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/backends/backend.h"
#include "console/keyboard.h"
#include "console/number_parse.h"
#include "console/runtime_error.h"
#include "console/screen.h"

namespace tirvanox {
namespace {

constexpr std::size_t kMaxEntryLength = 255;
constexpr std::size_t kTabWidth = 8;

// What a key does to the entry, once the control letters are mapped onto the
// keys they stand for.
enum class EditAction {
  nothing,
  bell,
  character,
  backspace,
  delete_here,
  left,
  right,
  word_left,
  word_right,
  home,
  end,
  delete_to_end,
  delete_entry,
  toggle_insert,
  tab,
  enter,
  stop,
};

EditAction action_of(const std::string& pressed) {
  if (pressed.size() == 2 && pressed[0] == '\0') {
    switch (static_cast<std::uint8_t>(pressed[1])) {
      case key::scan_left: return EditAction::left;
      case key::scan_right: return EditAction::right;
      case key::scan_ctrl_left: return EditAction::word_left;
      case key::scan_ctrl_right: return EditAction::word_right;
      case key::scan_home: return EditAction::home;
      case key::scan_end: return EditAction::end;
      case key::scan_ctrl_end: return EditAction::delete_to_end;
      case key::scan_ins: return EditAction::toggle_insert;
      case key::scan_del: return EditAction::delete_here;
      default: return EditAction::bell;
    }
  }
  if (pressed.size() != 1) return EditAction::bell;
  const auto byte = static_cast<unsigned char>(pressed[0]);
  switch (byte) {
    case 2: return EditAction::word_left;       // Ctrl+B
    case 6: return EditAction::word_right;      // Ctrl+F
    case 11: return EditAction::home;           // Ctrl+K
    case 14: return EditAction::end;            // Ctrl+N
    case 5: return EditAction::delete_to_end;   // Ctrl+E
    case 21: return EditAction::delete_entry;   // Ctrl+U
    case 27: return EditAction::delete_entry;   // Esc
    case 18: return EditAction::toggle_insert;  // Ctrl+R
    case 8: return EditAction::backspace;       // Ctrl+H
    case 9: return EditAction::tab;             // Ctrl+I
    case 13: return EditAction::enter;          // Ctrl+M
    case 10: return EditAction::nothing;        // Ctrl+J
    case 20: return EditAction::nothing;        // Ctrl+T
    case 3: return EditAction::stop;            // Ctrl+C
    default: break;
  }
  if (byte >= 32 && byte != 127) return EditAction::character;
  return EditAction::bell;
}

bool is_word_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::size_t previous_word_start(const std::string& entry, std::size_t position) {
  while (position > 0 && !is_word_character(entry[position - 1])) --position;
  while (position > 0 && is_word_character(entry[position - 1])) --position;
  return position;
}

std::size_t next_word_start(const std::string& entry, std::size_t position) {
  while (position < entry.size() && is_word_character(entry[position])) ++position;
  while (position < entry.size() && !is_word_character(entry[position])) ++position;
  return position;
}

// The next key, waiting for one if none has arrived. Keys are only moved into
// the queue at a wait, never by a poll: the polls that a key script counts are
// the program's own.
std::string next_key(Console& console) {
  while (console.keys().empty()) console.backend().wait_for_key(console.keys(), console.screen());
  return console.keys().pop();
}

// Keeps the screen showing the entry as edited. The entry fills consecutive
// cells from where its first character lands, continuing on the next rows by
// the console's deferred wrap; a wrap on the window's last row scrolls, which
// moves the whole entry (and so its first row) up by one.
class EntryEcho {
 public:
  explicit EntryEcho(Console& console)
      : console_(console),
        origin_row_(console.screen().cursor_row),
        origin_column_(console.screen().cursor_column) {}

  // Rewrites the cells from the first character that changed on, blanks the
  // cells the entry no longer reaches, and leaves the cursor at the edit
  // position.
  void show(const std::string& entry, std::size_t edit_position) {
    const auto changed = static_cast<std::size_t>(
        std::mismatch(entry.begin(), entry.end(), shown_.begin(), shown_.end()).first - entry.begin());
    if (changed < entry.size() || changed < shown_.size()) {
      place_cursor(changed);
      for (std::size_t i = changed; i < entry.size(); ++i) write(entry[i]);
      for (std::size_t i = std::max(changed, entry.size()); i < shown_.size(); ++i) write(' ');
      shown_ = entry;
    }
    place_cursor(edit_position);
    const Screen& screen = console_.screen();
    console_.backend().text_cursor(true, screen.cursor_row, std::min(screen.cursor_column, kTextColumns));
  }

  // The entry is done: the cursor goes behind its last character, where the
  // text that follows (the line end, "*Break*") belongs.
  void finish() {
    place_cursor(shown_.size());
    console_.backend().text_cursor(false, 0, 0);
  }

 private:
  // Puts the cursor where the character with this index is written; behind a
  // full row that is column 81, so the deferred wrap still applies.
  void place_cursor(std::size_t index) {
    Screen& screen = console_.screen();
    if (index == 0) {
      screen.cursor_row = origin_row_;
      screen.cursor_column = origin_column_;
      return;
    }
    const std::size_t before = static_cast<std::size_t>(origin_column_ - 1) + index - 1;
    screen.cursor_row = origin_row_ + static_cast<int>(before / kTextColumns);
    screen.cursor_column = static_cast<int>(before % kTextColumns) + 2;
  }

  void write(char character) {
    const Screen& screen = console_.screen();
    if (screen.cursor_column > kTextColumns && screen.cursor_row >= kWindowLastRow) --origin_row_;
    console_.write_char(character);
  }

  Console& console_;
  int origin_row_ = 1;
  int origin_column_ = 1;
  std::string shown_;
};

// Reads one entry with the line editor; ENTER ends it with a line end.
std::string edit_line(Console& console) {
  std::string entry;
  std::size_t position = 0;
  bool inserting = false;
  EntryEcho echo(console);
  echo.show(entry, position);

  const auto grows_by = [&](std::size_t count) {
    if (entry.size() + count <= kMaxEntryLength) return true;
    console.backend().bell();
    return false;
  };

  for (;;) {
    const std::string pressed = next_key(console);
    switch (action_of(pressed)) {
      case EditAction::character:
        if (inserting || position == entry.size()) {
          if (!grows_by(1)) break;
          entry.insert(position, 1, pressed[0]);
        } else {
          entry[position] = pressed[0];
        }
        ++position;
        break;
      case EditAction::backspace:
        if (position > 0) entry.erase(--position, 1);
        break;
      case EditAction::delete_here:
        if (position < entry.size()) entry.erase(position, 1);
        break;
      case EditAction::left:
        if (position > 0) --position;
        inserting = false;
        break;
      case EditAction::right:
        if (position < entry.size()) ++position;
        inserting = false;
        break;
      case EditAction::word_left:
        position = previous_word_start(entry, position);
        inserting = false;
        break;
      case EditAction::word_right:
        position = next_word_start(entry, position);
        inserting = false;
        break;
      case EditAction::home:
        position = 0;
        inserting = false;
        break;
      case EditAction::end:
        position = entry.size();
        inserting = false;
        break;
      case EditAction::delete_to_end:
        entry.erase(position);
        inserting = false;
        break;
      case EditAction::delete_entry:
        entry.clear();
        position = 0;
        inserting = false;
        break;
      case EditAction::toggle_insert:
        inserting = !inserting;
        break;
      case EditAction::tab: {
        const std::size_t blanks = kTabWidth - position % kTabWidth;
        if (!grows_by(blanks)) break;
        entry.insert(position, blanks, ' ');
        position += blanks;
        break;
      }
      case EditAction::enter:
        echo.finish();
        console.line_end();
        return entry;
      case EditAction::stop:
        echo.finish();
        report_break(console);
      case EditAction::bell:
        console.backend().bell();
        break;
      case EditAction::nothing:
        break;
    }
    echo.show(entry, position);
  }
}

const char* message_of(EntryError error) {
  switch (error) {
    case EntryError::overflow: return "Overflow";
    case EntryError::type_mismatch: return "Type mismatch";
    default: return nullptr;
  }
}

// The prompt, the edited entry and its conversion, asked again at the cursor
// until the conversion accepts it.
template <class Parse>
auto read_entry(Console& console, std::string_view prompt, Parse parse) {
  for (;;) {
    console.write_chars(prompt);
    console.write_chars("? ");
    console.backend().wait_begins(WaitKind::line_input, console.screen());
    auto entry = parse(edit_line(console));
    if (entry.error == EntryError::none) return entry;
    console.line_end();
    if (const char* message = message_of(entry.error)) {
      console.write_chars(message);
      console.line_end();
    }
    console.write_chars("Redo from start");
    console.line_end();
  }
}

}  // namespace

double input_number(Console& console, std::string_view prompt) {
  return read_entry(console, prompt, [](const std::string& line) { return parse_number_entry(line); }).value;
}

std::string input_text(Console& console, std::string_view prompt) {
  return read_entry(console, prompt, [](const std::string& line) { return parse_text_entry(line); }).text;
}

std::string poll_key(Console& console) {
  console.backend().poll(console.keys());
  return console.keys().pop();
}

std::string wait_for_any_key(Console& console, WaitKind kind) {
  console.backend().wait_begins(kind, console.screen());
  return next_key(console);
}

}  // namespace tirvanox
