// The screen saved on request: numbered from 000, never over an existing file,
// nothing left behind when it cannot be written.
#include "console/backends/screen_save.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include "console/backends/snapshot_files.h"
#include "console/screen.h"
#include "support/files.h"

namespace tirvanox {
namespace {

namespace fs = std::filesystem;
using test_support::files_in;
using test_support::fresh_folder;
using test_support::read_file;

TEST(ScreenSave, TakesTheFirstFreeNumberAndLeavesOthersAlone) {
  Screen screen;
  // One written cell, so that the saved text is not that of a blank screen.
  screen.cell(1, 1) = Cell{'A', 15, true};
  const fs::path folder = fresh_folder("screen_save_numbers");
  EXPECT_EQ(save_screen(screen, folder), "tirvanox-000");
  EXPECT_EQ(read_file(folder / "tirvanox-000.txt"), snapshot_text(screen));
  // A PNG file starts with the byte 0x89, which puts the letters at offsets 1 to 3.
  EXPECT_EQ(read_file(folder / "tirvanox-000.png").substr(1, 3), "PNG");
  // A stray text file of the next number: that number is skipped whole.
  std::ofstream(folder / "tirvanox-001.txt") << "someone else's";
  EXPECT_EQ(save_screen(screen, folder), "tirvanox-002");
  EXPECT_EQ(read_file(folder / "tirvanox-001.txt"), "someone else's");
  // Compares the whole listing, so a tirvanox-001.png or a leftover temporary file would fail
  // here.
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"tirvanox-000.png", "tirvanox-000.txt", "tirvanox-001.txt",
                                                      "tirvanox-002.png", "tirvanox-002.txt"}));
}

TEST(ScreenSave, UnwritableFolderThrowsAndLeavesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  const fs::path folder = fresh_folder("screen_save_unwritable");
  // Without the write bit no file can be created, while the folder can still be listed and
  // searched.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(save_screen(Screen{}, folder), std::runtime_error);
  // EXPECT_THROW records a failure and goes on, so the rights come back either way. Without them a
  // later run could not empty the folder.
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_TRUE(files_in(folder).empty());
}

TEST(ScreenSave, MissingFolderThrows) {
  // The parent exists but the last part does not: the save must throw, not make the folder.
  const fs::path folder = fresh_folder("screen_save_missing") / "not-there";
  EXPECT_THROW(save_screen(Screen{}, folder), std::runtime_error);
}

}  // namespace
}  // namespace tirvanox
