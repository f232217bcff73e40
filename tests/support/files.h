// Files for the tests: a fresh scratch folder, the names in a folder, a
// file's bytes written and read.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>

namespace tirvanox::test_support {

// A fresh, empty folder for one test, under the test run's scratch folder,
// named for this process too: test programs of other builds may run the same
// test at the same time. The folders go when the process ends.
inline std::filesystem::path fresh_folder(const std::string& name) {
  struct Made {
    std::set<std::filesystem::path> folders;
    ~Made() {
      std::error_code ignored;
      for (const std::filesystem::path& folder : folders) std::filesystem::remove_all(folder, ignored);
    }
  };
  static Made made;
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) /
                                       ("tirvanox_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  made.folders.insert(folder);
  return folder;
}

inline std::set<std::string> files_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Writes the bytes as the whole file.
inline void write_text(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The whole file; the empty text when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tirvanox::test_support
