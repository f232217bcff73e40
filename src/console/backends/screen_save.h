// Saving the screen on the user's request from a front end: the picture and
// its text rows as tirvanox-NNN.png and tirvanox-NNN.txt in a folder, under
// the first number not taken yet. Never replaces a file that exists.
#pragma once

#include <filesystem>
#include <string>

namespace tirvanox {

struct Screen;

// Writes both files and returns their common name without the extension
// ("tirvanox-003"); throws std::runtime_error with a one-line reason when no
// number from 000 to 999 is free or a file cannot be written (then neither is
// left behind).
std::string save_screen(const Screen& screen, const std::filesystem::path& folder);

}  // namespace tirvanox
