// Files written whole or not at all, one alone or several put in place
// together; standard output written and checked; output folders checked.
//
// The bytes go to a temporary name in the target's folder and are renamed
// over the target once written and closed, so a reader never sees half a
// file and a failure leaves the old one in place.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tirvanox {

// A file that could not be written: one line saying which and why.
struct OutputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void write_file_whole(const std::filesystem::path& path, std::string_view bytes);

// A file written under its temporary name and put in place by commit(), for
// a command that writes more than one file and must leave none when one of
// them fails: stage each, then commit each. One dropped uncommitted removes
// its temporary. A device or a pipe named as the path is written at commit.
class StagedFile {
 public:
  StagedFile(const std::filesystem::path& path, std::string_view bytes);  // throws OutputError
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  void commit();  // throws OutputError

 private:
  std::filesystem::path path_;
  std::filesystem::path temporary_;  // empty for a device or a pipe
  std::string in_place_;             // the bytes for a device or a pipe
  bool committed_ = false;
};

// Standard output, flushed; a write error (a closed pipe, a full disk) throws.
void write_standard_output(std::string_view bytes);
// The folder exists (it is made if it does not) and takes a file.
void check_output_folder(const std::filesystem::path& folder);

}  // namespace tirvanox
