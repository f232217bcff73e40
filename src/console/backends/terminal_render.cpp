// The terminal's view of the console screen and the terminal's key sequences
// as console keys; see terminal_render.h. Nothing here touches a terminal.
#include "console/backends/terminal_render.h"

#include <array>
#include <cstring>

#include "console/keyboard.h"
#include "console/screen.h"

namespace tirvanox::terminal {
namespace {

// Console colour -> ANSI colour: blue and red, cyan and brown (the dark
// yellow) trade places, and so do their bright forms.
constexpr std::array<std::uint8_t, 16> kAnsiOfConsole = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

constexpr int kDotBlock = 4;  // pixels per side of the block behind one dot

std::uint8_t function_key(int number) {  // F1..F12
  if (number <= 10) return static_cast<std::uint8_t>(key::scan_f1 + number - 1);
  return number == 11 ? key::scan_f11 : key::scan_f12;
}

// The xterm modifier parameter (1 + bit mask: 1 Shift, 2 Alt, 4 Ctrl).
bool has_ctrl(int modifier) { return modifier >= 2 && ((modifier - 1) & 4) != 0; }

// Numeric parameters of a sequence ("1;5" -> 1, 5); false when it carries
// anything else (private markers of mouse or report sequences).
bool parse_parameters(std::string_view text, std::vector<int>& values) {
  values.clear();
  int value = 0;
  for (char c : text) {
    if (c == ';') {
      values.push_back(value);
      value = 0;
    } else if (c >= '0' && c <= '9') {
      if (value < 100000) value = value * 10 + (c - '0');
    } else {
      return false;
    }
  }
  if (!text.empty()) values.push_back(value);
  return true;
}

void push_extended(std::vector<std::string>& keys, std::uint8_t scan_code) {
  keys.push_back(key::extended(scan_code));
}

// The final bytes both kinds of sequence read alike: the arrows (rxvt's
// lower-case a and b with them), Home and End, with Ctrl where the modifier
// says so. False for any other final byte; rxvt's lower-case c and d mean
// Shift after ESC [ but Ctrl after ESC O, so each kind reads those itself.
bool cursor_key(char final_byte, bool ctrl, std::vector<std::string>& keys) {
  switch (final_byte) {
    case 'A':
    case 'a': push_extended(keys, key::scan_up); return true;
    case 'B':
    case 'b': push_extended(keys, key::scan_down); return true;
    case 'C': push_extended(keys, ctrl ? key::scan_ctrl_right : key::scan_right); return true;
    case 'D': push_extended(keys, ctrl ? key::scan_ctrl_left : key::scan_left); return true;
    case 'H': push_extended(keys, key::scan_home); return true;
    case 'F': push_extended(keys, ctrl ? key::scan_ctrl_end : key::scan_end); return true;
    default: return false;
  }
}

// Control Sequence Introducer sequences: ESC [ parameters final.
void csi_key(std::string_view parameters, char final_byte, std::vector<std::string>& keys) {
  std::vector<int> values;
  if (!parse_parameters(parameters, values)) return;
  const int first = values.empty() ? 1 : values[0];
  const int modifier = values.size() >= 2 ? values[1] : 1;
  const bool ctrl = has_ctrl(modifier);
  if (cursor_key(final_byte, ctrl, keys)) return;
  switch (final_byte) {
    case 'c': return push_extended(keys, key::scan_right);  // rxvt's Shift+Right
    case 'd': return push_extended(keys, key::scan_left);
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      if (first == 1) push_extended(keys, function_key(final_byte - 'P' + 1));
      return;
    case 'Z': return push_extended(keys, key::scan_shift_tab);
    case '~':
    case '^':
    case '$': {
      // rxvt marks Ctrl with ^ and Shift with $ in place of the ~.
      const bool with_ctrl = ctrl || final_byte == '^';
      switch (first) {
        case 1:
        case 7: return push_extended(keys, key::scan_home);
        case 2: return push_extended(keys, key::scan_ins);
        case 3: return push_extended(keys, key::scan_del);
        case 4:
        case 8: return push_extended(keys, with_ctrl ? key::scan_ctrl_end : key::scan_end);
        case 5: return push_extended(keys, key::scan_page_up);
        case 6: return push_extended(keys, key::scan_page_down);
        case 11:
        case 12:
        case 13:
        case 14:
        case 15: return push_extended(keys, function_key(first - 10));
        case 17:
        case 18:
        case 19:
        case 20:
        case 21: return push_extended(keys, function_key(first - 11));
        case 23:
        case 24: return push_extended(keys, function_key(first - 12));
        default: return;  // bracketed-paste marks and keys the console lacks
      }
    }
    default: return;
  }
}

// Single Shift 3 sequences: ESC O [modifier] final (application cursor and
// keypad modes, F1-F4, rxvt's Ctrl+arrows).
void ss3_key(std::string_view parameters, char final_byte, std::vector<std::string>& keys) {
  std::vector<int> values;
  if (!parse_parameters(parameters, values)) return;
  const bool ctrl = !values.empty() && has_ctrl(values.back());
  constexpr std::string_view kKeypad = "*+,-./0123456789";  // ESC O j .. ESC O y
  if (cursor_key(final_byte, ctrl, keys)) return;
  switch (final_byte) {
    case 'c': return push_extended(keys, key::scan_ctrl_right);  // rxvt's Ctrl+Right
    case 'd': return push_extended(keys, key::scan_ctrl_left);
    case 'P':
    case 'Q':
    case 'R':
    case 'S': return push_extended(keys, function_key(final_byte - 'P' + 1));
    case 'M': keys.push_back(key::ordinary(key::enter)); return;
    case 'X': keys.push_back(key::ordinary('=')); return;
    default:
      if (final_byte >= 'j' && final_byte <= 'y') keys.push_back(key::ordinary(kKeypad[final_byte - 'j']));
      return;
  }
}

// A byte outside an escape sequence.
void plain_key(unsigned char byte, std::vector<std::string>& keys) {
  if (byte == '\r' || byte == '\n') {
    keys.push_back(key::ordinary(key::enter));
  } else if (byte == 127 || byte == 8) {
    keys.push_back(key::ordinary(key::backspace));
  } else if (byte == 0 || byte >= 128) {
    // Ctrl+Space would read as half an extended key; bytes above ASCII are
    // parts of characters the console's entries cannot hold.
  } else {
    keys.push_back(key::ordinary(static_cast<char>(byte)));
  }
}

constexpr std::size_t kLongestSequence = 32;

bool is_final_byte(unsigned char byte) { return byte >= 0x40 && byte <= 0x7e; }
bool is_parameter_byte(unsigned char byte) { return byte >= 0x20 && byte <= 0x3f; }

}  // namespace

int ansi_colour(int console_colour) { return kAnsiOfConsole[static_cast<std::size_t>(console_colour & 15)]; }

TerminalColour terminal_colour(int console_colour, int colours_available) {
  const int ansi = ansi_colour(console_colour);
  if (colours_available >= 16) return {ansi, false};
  if (colours_available >= 8) return {ansi & 7, ansi >= 8};
  return {-1, ansi >= 8};
}

TerminalColour terminal_colour(int console_colour, int colours_available, bool palette_greys) {
  if (palette_greys && colours_available >= 256) {
    // #AAAAAA: ramp 248 (#A8A8A8); #555555: ramp 240 (#585858); #FFFFFF: cube 231.
    switch (console_colour & 15) {
      case 7: return {248, false};
      case 8: return {240, false};
      case 15: return {231, false};
      default: break;
    }
  }
  return terminal_colour(console_colour, colours_available);
}

std::uint8_t braille_dots(const Screen& screen, int row, int column) {
  // Dot bit of block (x, y), x across 0..1, y down 0..3.
  constexpr std::uint8_t kDotBit[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
  const int left = (column - 1) * kCellWidth;
  const int top = (row - 1) * kCellHeight;
  std::uint8_t dots = 0;
  for (int y = 0; y < kCellHeight; ++y) {
    const std::uint8_t* pixels = &screen.pixels[static_cast<std::size_t>(top + y) * kScreenWidth + left];
    std::uint32_t halves[2];
    std::memcpy(halves, pixels, sizeof halves);
    if (halves[0] != 0) dots |= kDotBit[y / kDotBlock][0];
    if (halves[1] != 0) dots |= kDotBit[y / kDotBlock][1];
  }
  return dots;
}

char ascii_dots(std::uint8_t dots) {
  constexpr std::uint8_t kUpper = 0x01 | 0x02 | 0x08 | 0x10;  // dots 1, 2, 4, 5
  const bool upper = (dots & kUpper) != 0;
  const bool lower = (dots & ~kUpper & 0xff) != 0;
  if (upper && lower) return ':';
  if (upper) return '\'';
  return lower ? '.' : ' ';
}

CellLook cell_look(const Screen& screen, int row, int column, Glyphs glyphs) {
  const Cell& cell = screen.cell(row, column);
  if (cell.written && cell.character != ' ') {
    const auto byte = static_cast<unsigned char>(cell.character);
    // The program prints printable ASCII only; anything else has no sure
    // counterpart in every terminal's character set.
    const char32_t glyph = byte > 32 && byte < 127 ? char32_t{byte} : U'?';
    return {glyph, static_cast<std::uint8_t>(cell.colour & 15)};
  }
  const std::uint8_t dots = braille_dots(screen, row, column);
  if (dots == 0) return {};
  std::array<int, 16> count{};
  const int left = (column - 1) * kCellWidth;
  const int top = (row - 1) * kCellHeight;
  for (int y = top; y < top + kCellHeight; ++y) {
    for (int x = left; x < left + kCellWidth; ++x) ++count[screen.pixel(x, y) & 15];
  }
  std::uint8_t colour = 1;
  for (std::uint8_t c = 2; c < 16; ++c) {
    if (count[c] > count[colour]) colour = c;
  }
  const char32_t glyph = glyphs == Glyphs::unicode ? braille_character(dots) : char32_t(ascii_dots(dots));
  return {glyph, colour};
}

bool grid_fits(int columns, int rows) { return columns >= kTextColumns && rows >= kTextRows; }

std::string size_request(int columns, int rows) {
  std::string text = "Please enlarge the terminal to at least " + std::to_string(kTextColumns) + " x " +
                     std::to_string(kTextRows) + " (it is " + std::to_string(columns) + " x " +
                     std::to_string(rows) + ").";
  if (columns >= 0 && text.size() > static_cast<std::size_t>(columns)) text.resize(static_cast<std::size_t>(columns));
  return text;
}

std::string size_request_quit_hint(int columns) {
  std::string text = "Ctrl+C quits; other keys wait for the screen.";
  if (columns >= 0 && text.size() > static_cast<std::size_t>(columns)) text.resize(static_cast<std::size_t>(columns));
  return text;
}

bool colours_refused(const char* no_color) { return no_color != nullptr && *no_color != '\0'; }

std::string unusable_terminal_reason(const char* type, bool known, std::string_view working) {
  std::string reason;
  if (type == nullptr || *type == '\0') {
    reason = "cannot use the terminal: TERM is not set";
  } else if (!known) {
    reason = std::string("cannot use the terminal type '") + type + "': it has no description here";
  } else {
    reason = std::string("cannot use the terminal type '") + type + "': it cannot move the cursor";
  }
  if (working.empty()) return reason + "; run it headless: tirvanox --headless --keys FILE";
  return reason + "; try TERM=" + std::string(working) + " tirvanox --terminal";
}

void KeyDecoder::feed(std::string_view bytes, long now_ms, std::vector<std::string>& keys) {
  for (char c : bytes) take(static_cast<unsigned char>(c), keys);
  if (!bytes.empty()) last_byte_ms_ = now_ms;
}

void KeyDecoder::expire(long now_ms, std::vector<std::string>& keys) {
  if (pending_.empty() || now_ms < deadline_ms()) return;
  const std::string rest = pending_.substr(1);
  pending_.clear();
  keys.push_back(key::ordinary(key::esc));
  for (char c : rest) take(static_cast<unsigned char>(c), keys);
}

void KeyDecoder::take(unsigned char byte, std::vector<std::string>& keys) {
  if (pending_.empty()) {
    if (byte == 0x1b) {
      pending_.push_back('\x1b');
    } else {
      plain_key(byte, keys);
    }
    return;
  }
  if (pending_.size() == 1) {
    if (byte == '[' || byte == 'O') {
      pending_.push_back(static_cast<char>(byte));
      return;
    }
    // ESC and another key at once (Alt+key, or Esc typed twice): Esc, then
    // the other key on its own.
    pending_.clear();
    keys.push_back(key::ordinary(key::esc));
    take(byte, keys);
    return;
  }
  const std::string_view parameters = std::string_view(pending_).substr(2);
  if (pending_[1] == 'O') {
    if ((byte >= '0' && byte <= '9') || byte == ';') {
      pending_.push_back(static_cast<char>(byte));
    } else if (is_final_byte(byte)) {
      ss3_key(parameters, static_cast<char>(byte), keys);
      pending_.clear();
    } else {
      pending_.clear();
      take(byte, keys);
    }
  } else if (pending_ == "\x1b[[") {
    // The Linux console's F1-F5: ESC [ [ A .. ESC [ [ E.
    if (byte >= 'A' && byte <= 'E') push_extended(keys, function_key(byte - 'A' + 1));
    pending_.clear();
  } else if (pending_.size() == 2 && byte == '[') {
    pending_.push_back('[');
  } else if (byte == '$' && !parameters.empty()) {
    csi_key(parameters, '$', keys);
    pending_.clear();
  } else if (is_parameter_byte(byte)) {
    pending_.push_back(static_cast<char>(byte));
  } else if (is_final_byte(byte)) {
    csi_key(parameters, static_cast<char>(byte), keys);
    pending_.clear();
  } else {
    // A control byte cannot belong to the sequence: drop what came of it.
    pending_.clear();
    take(byte, keys);
    return;
  }
  if (pending_.size() > kLongestSequence) pending_.clear();
}

}  // namespace tirvanox::terminal
