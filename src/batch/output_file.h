// Files written whole or not at all: the bytes go to a temporary name in the
// target's folder and are renamed over the target once written and closed, so
// a reader never sees half a file and a failure leaves the old one in place.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace tirvanox {

// A file that could not be written: one line saying which and why.
struct OutputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void write_file_whole(const std::filesystem::path& path, std::string_view bytes);
// Standard output, flushed; a write error (a closed pipe, a full disk) throws.
void write_standard_output(std::string_view bytes);
// The folder exists (it is made if it does not) and takes a file.
void check_output_folder(const std::filesystem::path& folder);

}  // namespace tirvanox
