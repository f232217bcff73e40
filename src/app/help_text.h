// What --help says beyond the options: the keys of the window and the
// terminal, the key-script syntax in short, the snapshot files and the exit
// statuses. The options themselves are the command line's (main.cpp).
#pragma once

#include <string>

namespace tirvanox {

std::string help_details();

}  // namespace tirvanox
