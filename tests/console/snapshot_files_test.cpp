// A snapshot's files: the text and colour grids, the image read back, and a
// failed write leaving nothing behind.
#include "console/backends/snapshot_files.h"

#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/backends/headless.h"
#include "console/line_draw.h"
#include "console/screen.h"
#include "support/files.h"

namespace tirvanox {
namespace {

namespace fs = std::filesystem;
using test_support::files_in;
using test_support::fresh_folder;
using test_support::read_file;

// A screen with text in four colours, a blank written in colour, row 30, and a
// line drawn through text and empty cells.
void draw_known_screen(Console& console) {
  // The expected grids count on 80 by 30 cells over 640 by 480 pixels, so a cell is 8 wide and 16
  // high.
  console.set_screen_mode(12);
  console.set_text_colour(14);
  console.print_text("Hi there");
  console.end_line();
  console.set_text_colour(7);
  // The blank after x is written in colour 7 but must not show in either grid, as trailing blanks
  // are cut.
  console.print_text("  x ");
  console.end_line();
  console.set_text_colour(10);
  console.print_text("Z");
  console.end_line();
  console.set_text_colour(15);
  // Columns 78 to 80 of row 30 are the last cells of the screen; filling them must not scroll it.
  console.move_cursor(30, 78);
  console.print_text("end");
  // Only the lines use colour 12, so it shows in the picture but in neither grid.
  console.set_text_colour(12);
  // Height 8 is the middle of row 1, so the line crosses the letters of "Hi there" without
  // changing their cells.
  draw_line(console, 0, 8, 639, 8);
  draw_line(console, 100, 100, 300, 200);
}

// Three rows with text, 26 empty ones and row 30 make 30 lines, each ended by a newline.
const std::string kKnownText = "Hi there\n  x\nZ\n" + std::string(26, '\n') + std::string(77, ' ') + "end\n";
// One hex digit for each cell's colour, so 14 is e, with a dot for a blank whatever its colour.
const std::string kKnownAttributes = "ee.eeeee\n..7\na\n" + std::string(26, '\n') + std::string(77, '.') + "fff\n";

TEST(Snapshot, TextAndAttributesOfAKnownScreen) {
  HeadlessBackend backend({}, std::nullopt);
  Console console(backend);
  draw_known_screen(console);
  EXPECT_EQ(snapshot_text(console.screen()), kKnownText);
  EXPECT_EQ(snapshot_attributes(console.screen()), kKnownAttributes);

  // Text written over the line changes the grids; scrolling moves them.
  console.move_cursor(1, 1);
  console.set_text_colour(9);
  console.print_text("Yo");
  // Nine characters take in the newline, which also checks that the row's length is unchanged.
  EXPECT_EQ(snapshot_text(console.screen()).substr(0, 9), "Yo there\n");
  EXPECT_EQ(snapshot_attributes(console.screen()).substr(0, 9), "99.eeeee\n");
  console.move_cursor(29, 1);
  // Ending a line on row 29 scrolls rows 1 to 29 only. "Yo there" leaves at the top, the 26 empty
  // rows become 27, and "end" stays on row 30.
  console.end_line();
  EXPECT_EQ(snapshot_text(console.screen()),
            "  x\nZ\n" + std::string(27, '\n') + std::string(77, ' ') + "end\n");
  EXPECT_EQ(snapshot_attributes(console.screen()),
            "..7\na\n" + std::string(27, '\n') + std::string(77, '.') + "fff\n");
}

TEST(Snapshot, FilesReadBackAsWritten) {
  HeadlessBackend backend({}, std::nullopt);
  Console console(backend);
  draw_known_screen(console);
  const fs::path folder = fresh_folder("snapshot_files");
  write_snapshot(console.screen(), folder, 7);
  // Comparing the whole set also shows that no temporary file is left, and that 7 is padded to
  // three digits.
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"007.png", "007.txt", "007.attr"}));
  EXPECT_EQ(read_file(folder / "007.txt"), kKnownText);
  EXPECT_EQ(read_file(folder / "007.attr"), kKnownAttributes);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, (folder / "007.png").c_str())) << image.message;
  EXPECT_EQ(image.width, 640u);
  EXPECT_EQ(image.height, 480u);
  // This has to come before the next line, which replaces the stored format with the one wanted
  // for reading.
  EXPECT_TRUE(image.format & PNG_FORMAT_FLAG_COLORMAP);  // stored as a palette image
  image.format = PNG_FORMAT_RGB;
  // The size follows from the format just set: 640 * 480 * 3 = 921600 bytes.
  std::vector<png_byte> rgb(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << image.message;

  std::set<int> colours_seen;
  int mismatches = 0;
  for (int y = 0; y < kScreenHeight; ++y) {
    for (int x = 0; x < kScreenWidth; ++x) {
      const int index = console.screen().pixel(x, y);
      colours_seen.insert(index);
      const Rgb want = kPalette[static_cast<std::size_t>(index)];
      // Rows are packed without padding, three bytes a pixel: x = 2, y = 1 starts at (640 + 2) * 3
      // = 1926.
      const png_byte* got = &rgb[(static_cast<std::size_t>(y) * kScreenWidth + x) * 3];
      // Counted rather than reported one by one, as a wrong palette could fail up to 307200
      // pixels.
      if (got[0] != want.r || got[1] != want.g || got[2] != want.b) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // Background, four text colours and the lines: proof that the comparison did not run on a blank
  // screen.
  EXPECT_EQ(colours_seen, (std::set<int>{0, 7, 10, 12, 14, 15}));
}

TEST(Snapshot, FailureLeavesNothingBehind) {
  const Screen screen;
  // A folder that is not there.
  const fs::path missing = fs::path(testing::TempDir()) / "tirvanox_no_such_folder";
  // A folder left by an earlier run would let the write succeed.
  fs::remove_all(missing);
  try {
    write_snapshot(screen, missing, 0);
    FAIL() << "writing into a missing folder must fail";
  } catch (const std::runtime_error& error) {
    const std::string reason = error.what();
    EXPECT_NE(reason.find("tirvanox_no_such_folder"), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos);
  }
  // The writer must not create the folder it was given.
  EXPECT_FALSE(fs::exists(missing));

  // The last file cannot take its name: the two already complete go too.
  const fs::path folder = fresh_folder("snapshot_blocked");
  // A folder holding the name makes the rename fail, since a file cannot replace a folder.
  fs::create_directory(folder / "003.attr");
  // With something inside, the folder cannot be taken away by a plain remove either.
  fs::create_directory(folder / "003.attr" / "keep");
  EXPECT_THROW(write_snapshot(screen, folder, 3), std::runtime_error);
  // The blocking folder is listed too, so it must survive the cleanup while the snapshot's own
  // files go.
  EXPECT_EQ(files_in(folder), std::set<std::string>{"003.attr"});
}

}  // namespace
}  // namespace tirvanox
