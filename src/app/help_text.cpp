// The help's sections; see help_text.h. The statuses are printed from their
// named constants, so the text cannot drift from what the program returns.
#include "app/help_text.h"

#include "console/exit_status.h"

namespace tirvanox {

// Puts the text together anew at each call: a fixed part for keys, scripts and snapshots, then one
// entry per exit status. It starts and ends with a line feed, so the caller can print it straight
// after its own lines.
std::string help_details() {
  namespace status = exit_status;
  // Pads a status to a column of five characters: 0 becomes "0" and four spaces, 130 becomes "130"
  // and two.
  const auto code = [](int value) {
    std::string text = std::to_string(value);
    // The subtraction is unsigned, so a status may have at most five characters. With six it would
    // wrap round to a huge count and the string constructor would throw.
    return text + std::string(5 - text.size(), ' ');
  };
  // Doubled backslashes print as one, so the reader sees \n and \e as they are typed in a script.
  // The 0 and 130 in the Ctrl+C entry are plain text, so a change to the constants has to be made
  // there by hand.
  std::string text =
      "\n"
      "Keys, in the window and the terminal:\n"
      "  ENTER             ends an entry (an empty one at the menu starts the run)\n"
      "  Esc               stops a running simulation (what it computed is shown);\n"
      "                    in an entry, clears it\n"
      "  Ctrl+C            in an entry: \"*Break*\", then any key ends the program (0);\n"
      "                    elsewhere (computing, at \"NEXT DISPLAY ?\"): ends the program\n"
      "                    at once and gives the window or terminal back (130)\n"
      "  Left Right Home End Ctrl+Left Ctrl+Right  move in an entry\n"
      "  Ins Del Backspace Ctrl+End   insert mode, delete, delete to the entry's end\n"
      "  window:   Alt+Enter full screen and back; Ctrl+V, Shift+Insert or the middle\n"
      "            button paste into an entry; Print Screen saves the screen as\n"
      "            tirvanox-NNN.png and tirvanox-NNN.txt in the current folder\n"
      "  terminal: needs 80 x 30 (a smaller one shows a request and takes only Esc\n"
      "            and Ctrl+C); Ctrl+Z suspends, fg resumes; NO_COLOR=1 for no colours\n"
      "\n"
      "Key scripts (--keys FILE): the keys in order, each given when the program\n"
      "waits for one. A line feed is ENTER (a carriage return is ignored);\n"
      "  \\n \\r ENTER   \\e Esc   \\t Tab   \\b Backspace   \\\\ backslash   \\{ a {\n"
      "  {Left} {Right} {Up} {Down} {Home} {End} {Ins} {Del} {Ctrl+Left}\n"
      "  {Ctrl+Right} {Ctrl+End} {F1} ... {F12}   extended keys\n"
      "  {Ctrl+A} ... {Ctrl+Z}   control codes 1 to 26 ({Ctrl+C} breaks as typed)\n"
      "  {Poll N}   the next key comes at the N-th keyboard poll of a computation:\n"
      "             \\n{Poll 200}\\e starts the simulation, Esc at its 200th ring\n"
      "  examples/ holds key scripts; examples/README.md says what each does.\n"
      "\n"
      "Snapshots (--snapshots DIR), at every wait for input and at the end,\n"
      "numbered from 000: NNN.png the screen, NNN.txt its 30 text rows, NNN.attr\n"
      "the colour of each character (hex digit 0-f, '.' for a blank). A folder that\n"
      "holds snapshots already is refused unless --overwrite removes them first.\n"
      "\n"
      "Exit statuses:\n";
  text += "  " + code(status::kSuccess) + "a regular end (also after an error report, or the window closed)\n";
  text += "  " + code(status::kRunFailed) + "run: a run ended in a run-time error (a sweep still does the rest)\n";
  // The second line of this entry begins with seven spaces, two of indent and five for the status
  // column, to stand under the first line's words. A different column width in `code` would need
  // the same change here.
  text += "  " + code(status::kUsage) +
          "a bad command line, unreadable key script or folder, no display\n"
          "       and no terminal, a failed snapshot\n";
  text += "  " + code(status::kScriptRanOut) + "headless: the key script ran out while the program waited\n";
  text += "  " + code(status::kHangup) + "hung up (SIGHUP)\n";
  text += "  " + code(status::kInterrupt) + "Ctrl+C outside an entry, or SIGINT\n";
  text += "  " + code(status::kTerminated) + "terminated (SIGTERM)\n";
  return text;
}

}  // namespace tirvanox
