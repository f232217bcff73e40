#include "console/backends/headless.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cfenv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console/keyboard.h"
#include "console/line_draw.h"
#include "console/line_input.h"
#include "console/runtime_error.h"
#include "console/screen.h"

namespace tirvanox {
namespace {

namespace fs = std::filesystem;

std::string ord(char c) { return key::ordinary(c); }
std::string ext_key(std::uint8_t scan) { return key::extended(scan); }

struct ScriptCase {
  std::string script;
  std::vector<ScriptKey> keys;
};

bool same_keys(const std::vector<ScriptKey>& a, const std::vector<ScriptKey>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key || a[i].polls_before != b[i].polls_before) return false;
  }
  return true;
}

std::string describe(const std::vector<ScriptKey>& keys) {
  std::ostringstream out;
  for (const ScriptKey& k : keys) {
    out << '[';
    for (unsigned char c : k.key) out << static_cast<int>(c) << ' ';
    out << "poll " << k.polls_before << "] ";
  }
  return out.str();
}

TEST(KeyScript, Grammar) {
  const ScriptCase cases[] = {
      {"", {}},
      {"ab", {{ord('a')}, {ord('b')}}},
      {"1\n", {{ord('1')}, {ord(13)}}},
      {"1\r\n\r", {{ord('1')}, {ord(13)}}},
      {"\\r\\n\\e\\t\\b\\\\\\{",
       {{ord(13)}, {ord(13)}, {ord(27)}, {ord(9)}, {ord(8)}, {ord('\\')}, {ord('{')}}},
      {"}", {{ord('}')}}},
      {"{Left}{Right}{Up}{Down}{Home}{End}{Ins}{Del}",
       {{ext_key(75)}, {ext_key(77)}, {ext_key(72)}, {ext_key(80)}, {ext_key(71)}, {ext_key(79)}, {ext_key(82)},
        {ext_key(83)}}},
      {"{Ctrl+Left}{Ctrl+Right}{Ctrl+End}", {{ext_key(115)}, {ext_key(116)}, {ext_key(117)}}},
      {"{F1}{F10}{F11}{F12}", {{ext_key(59)}, {ext_key(68)}, {ext_key(133)}, {ext_key(134)}}},
      {"{Ctrl+A}{Ctrl+C}{Ctrl+Z}", {{ord(1)}, {ord(3)}, {ord(26)}}},
      {"\n{Poll 200}\\e", {{ord(13)}, {ord(27), 200}}},
      {"{Poll 1}{Left}x", {{ext_key(75), 1}, {ord('x')}}},
      {"{Poll 3}\r\na", {{ord(13), 3}, {ord('a')}}},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.script);
    const KeyScript parsed = parse_key_script(c.script);
    EXPECT_FALSE(parsed.error) << parsed.error->message;
    EXPECT_TRUE(same_keys(parsed.keys, c.keys)) << describe(parsed.keys);
  }
}

TEST(KeyScript, ErrorsNameTheirByteOffset) {
  struct ErrorCase {
    std::string script;
    std::size_t offset;
  };
  const ErrorCase cases[] = {
      {"ab{Foo}", 2},          // unknown name
      {"{left}", 0},           // names are exact
      {"{Ctrl+a}", 0},
      {"{Ctrl+AB}", 0},
      {"{F13}", 0},
      {"x{Left", 1},           // missing brace
      {"\\q", 0},              // stray backslash
      {"abc\\", 3},            // backslash at the end
      {"1{Poll 5}", 1},        // no key after it
      {"{Poll 2}{Poll 3}x", 0},
      {"a{Poll 0}b", 1},       // N from 1
      {"a{Poll -2}b", 1},
      {"a{Poll 1.5}b", 1},
      {"a{Poll}b", 1},
      {"a{Poll x}b", 1},
      {"a{Poll 3", 1},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.script);
    const KeyScript parsed = parse_key_script(c.script);
    ASSERT_TRUE(parsed.error);
    EXPECT_EQ(parsed.error->offset, c.offset) << parsed.error->message;
    EXPECT_FALSE(parsed.error->message.empty());
    EXPECT_EQ(parsed.error->message.find('\n'), std::string::npos);
  }
}

HeadlessBackend backend_for(std::string_view script, std::optional<fs::path> folder = std::nullopt) {
  KeyScript parsed = parse_key_script(script);
  EXPECT_FALSE(parsed.error);
  return HeadlessBackend(std::move(parsed.keys), std::move(folder));
}

TEST(HeadlessKeys, WaitsTakeScriptKeysAndScheduledKeysComeAtTheirPoll) {
  HeadlessBackend backend = backend_for("a{Poll 3}b{Poll 1}c{Poll 2}d{Poll 2}e");
  const Screen screen;
  KeyQueue queue;
  // Unscheduled keys never come at a poll, however many there are.
  for (int i = 0; i < 10; ++i) backend.poll(queue);
  EXPECT_TRUE(queue.empty());
  backend.wait_for_key(queue, screen);
  EXPECT_EQ(queue.pop(), "a");
  // The count starts at the delivery of the previous key.
  backend.poll(queue);
  backend.poll(queue);
  EXPECT_TRUE(queue.empty());
  backend.poll(queue);
  EXPECT_EQ(queue.pop(), "b");
  backend.poll(queue);
  EXPECT_EQ(queue.pop(), "c");
  // A wait before the poll comes takes the key at once.
  backend.poll(queue);
  EXPECT_TRUE(queue.empty());
  backend.wait_for_key(queue, screen);
  EXPECT_EQ(queue.pop(), "d");
  // The poll before that wait does not count for the next key.
  backend.poll(queue);
  EXPECT_TRUE(queue.empty());
  backend.poll(queue);
  EXPECT_EQ(queue.pop(), "e");
}

TEST(HeadlessKeys, EmptyingTheQueueDropsOnlyDeliveredKeys) {
  HeadlessBackend backend = backend_for("{Poll 1}ab");
  const Screen screen;
  KeyQueue queue;
  backend.poll(queue);
  EXPECT_EQ(queue.size(), 1u);
  queue.clear();
  backend.wait_for_key(queue, screen);
  EXPECT_EQ(queue.pop(), "b");
}

TEST(HeadlessKeys, EveryCallLeavesTheFaultFlagsAsFound) {
  const fs::path folder = fs::path(testing::TempDir()) / "headless_flags";
  fs::remove_all(folder);
  fs::create_directories(folder);
  HeadlessBackend backend = backend_for("{Poll 1}abcd", folder);
  const Screen screen;
  KeyQueue queue;
  for (int raised : {0, FE_DIVBYZERO | FE_OVERFLOW, FE_INVALID}) {
    std::feclearexcept(FE_ALL_EXCEPT);
    if (raised != 0) std::feraiseexcept(raised);
    backend.poll(queue);
    backend.wait_for_key(queue, screen);
    backend.wait_begins(WaitKind::any_key, screen);
    backend.program_ends(screen);
    backend.bell();
    backend.text_cursor(true, 1, 1);
    backend.screen_changed(screen);
    backend.restore();
    EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), raised);
    queue.clear();
  }
  std::feclearexcept(FE_ALL_EXCEPT);
  EXPECT_EQ(backend.snapshots_written(), 6);
}

// A fresh, empty folder for one test's snapshots.
fs::path fresh_folder(const std::string& name) {
  const fs::path folder = fs::path(testing::TempDir()) / ("tirvanox_" + name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A screen with text in four colours, a blank written in colour, row 30, and a
// line drawn through text and empty cells.
void draw_known_screen(Console& console) {
  console.set_screen_mode(12);
  console.set_text_colour(14);
  console.print_text("Hi there");
  console.end_line();
  console.set_text_colour(7);
  console.print_text("  x ");
  console.end_line();
  console.set_text_colour(10);
  console.print_text("Z");
  console.end_line();
  console.set_text_colour(15);
  console.move_cursor(30, 78);
  console.print_text("end");
  console.set_text_colour(12);
  draw_line(console, 0, 8, 639, 8);
  draw_line(console, 100, 100, 300, 200);
}

const std::string kKnownText = "Hi there\n  x\nZ\n" + std::string(26, '\n') + std::string(77, ' ') + "end\n";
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
  EXPECT_EQ(snapshot_text(console.screen()).substr(0, 9), "Yo there\n");
  EXPECT_EQ(snapshot_attributes(console.screen()).substr(0, 9), "99.eeeee\n");
  console.move_cursor(29, 1);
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
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"007.png", "007.txt", "007.attr"}));
  EXPECT_EQ(read_file(folder / "007.txt"), kKnownText);
  EXPECT_EQ(read_file(folder / "007.attr"), kKnownAttributes);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, (folder / "007.png").c_str())) << image.message;
  EXPECT_EQ(image.width, 640u);
  EXPECT_EQ(image.height, 480u);
  EXPECT_TRUE(image.format & PNG_FORMAT_FLAG_COLORMAP);  // stored as a palette image
  image.format = PNG_FORMAT_RGB;
  std::vector<png_byte> rgb(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << image.message;

  std::set<int> colours_seen;
  int mismatches = 0;
  for (int y = 0; y < kScreenHeight; ++y) {
    for (int x = 0; x < kScreenWidth; ++x) {
      const int index = console.screen().pixel(x, y);
      colours_seen.insert(index);
      const Rgb want = kPalette[static_cast<std::size_t>(index)];
      const png_byte* got = &rgb[(static_cast<std::size_t>(y) * kScreenWidth + x) * 3];
      if (got[0] != want.r || got[1] != want.g || got[2] != want.b) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(colours_seen, (std::set<int>{0, 7, 10, 12, 14, 15}));
}

TEST(Snapshot, FailureLeavesNothingBehind) {
  const Screen screen;
  // A folder that is not there.
  const fs::path missing = fs::path(testing::TempDir()) / "tirvanox_no_such_folder";
  fs::remove_all(missing);
  try {
    write_snapshot(screen, missing, 0);
    FAIL() << "writing into a missing folder must fail";
  } catch (const std::runtime_error& error) {
    const std::string reason = error.what();
    EXPECT_NE(reason.find("tirvanox_no_such_folder"), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(missing));

  // The last file cannot take its name: the two already complete go too.
  const fs::path folder = fresh_folder("snapshot_blocked");
  fs::create_directory(folder / "003.attr");
  fs::create_directory(folder / "003.attr" / "keep");
  EXPECT_THROW(write_snapshot(screen, folder, 3), std::runtime_error);
  EXPECT_EQ(files_in(folder), std::set<std::string>{"003.attr"});
}

TEST(HeadlessRun, SnapshotsAtEveryWaitAndAFinalOneWhenTheScriptRunsOut) {
  const fs::path folder = fresh_folder("snapshot_run");
  HeadlessBackend backend = backend_for("12\nx", folder);
  Console console(backend);
  console.set_screen_mode(12);
  EXPECT_EQ(input_number(console, "Parameter "), 12);
  EXPECT_EQ(backend.snapshots_written(), 1);
  console.print_text("NEXT DISPLAY ? ");
  EXPECT_EQ(wait_for_any_key(console), "x");
  EXPECT_EQ(backend.snapshots_written(), 2);
  console.print_text("more");

  testing::internal::CaptureStderr();
  try {
    input_text(console, "");
    FAIL() << "the run must end when the script runs out";
  } catch (const ProgramExit& exit) {
    EXPECT_EQ(exit.status, 3);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "key script ran out\n");

  // 000 the entry's wait, 001 NEXT DISPLAY, 002 the text prompt's wait, 003
  // the screen as it stood when no key was left: the same as 002.
  EXPECT_EQ(backend.snapshots_written(), 4);
  EXPECT_EQ(read_file(folder / "000.txt"), "Parameter ?\n" + std::string(29, '\n'));
  EXPECT_EQ(read_file(folder / "001.txt"),
            "Parameter ? 12\nNEXT DISPLAY ?\n" + std::string(28, '\n'));
  EXPECT_EQ(read_file(folder / "002.txt"),
            "Parameter ? 12\nNEXT DISPLAY ? more?\n" + std::string(28, '\n'));
  EXPECT_EQ(read_file(folder / "003.txt"), read_file(folder / "002.txt"));
  EXPECT_EQ(read_file(folder / "003.png"), read_file(folder / "002.png"));
  EXPECT_EQ(read_file(folder / "003.txt"), snapshot_text(console.screen()));

  backend.program_ends(console.screen());
  EXPECT_EQ(backend.snapshots_written(), 5);
  EXPECT_EQ(files_in(folder).size(), 15u);  // no temporary files left
}

// Snapshots are written in the background: each shows the screen of its own
// wait, and the folder ends with the snapshots before the first failure and
// nothing after it, the failure reported by a later wait or at the end. A
// snapshot that fails at once, while earlier ones are still being written,
// waits for them.
TEST(HeadlessRun, BackgroundSnapshotsKeepTheirScreenAndOrderAndStopAtAFailure) {
  struct Case {
    const char* blocked;  // made a directory with a file in it, so 002 fails
    const char* named;    // what the report names
  };
  const Case cases[] = {{"002.attr", "002.attr"}, {".002.png.tmp", ".002.png.tmp"}};
  for (const Case& c : cases) {
    for (int repeat = 0; repeat < 3; ++repeat) {
      SCOPED_TRACE(std::string(c.blocked) + " #" + std::to_string(repeat));
      const fs::path folder = fresh_folder("snapshot_background");
      fs::create_directory(folder / c.blocked);
      fs::create_directory(folder / c.blocked / "keep");
      HeadlessBackend backend({}, folder);
      Console console(backend);
      console.set_screen_mode(12);
      std::string failure;
      try {
        for (int i = 0; i < 6; ++i) {
          console.print_text("wait " + std::to_string(i));
          console.end_line();
          draw_line(console, 0, 0, 639, static_cast<float>(479 - 40 * i));
          backend.wait_begins(WaitKind::any_key, console.screen());
        }
        backend.restore();
      } catch (const std::runtime_error& error) {
        failure = error.what();
      }
      EXPECT_NE(failure.find(c.named), std::string::npos) << failure;
      EXPECT_THROW(backend.restore(), std::runtime_error);  // reported again, never lost
      EXPECT_EQ(files_in(folder), (std::set<std::string>{"000.png", "000.txt", "000.attr", "001.png", "001.txt",
                                                         "001.attr", c.blocked}));
      EXPECT_EQ(read_file(folder / "000.txt"), "wait 0\n" + std::string(29, '\n'));
      EXPECT_EQ(read_file(folder / "001.txt"), "wait 0\nwait 1\n" + std::string(28, '\n'));
    }
  }
}

TEST(HeadlessRun, NoFolderNoSnapshots) {
  HeadlessBackend backend({}, std::nullopt);
  const Screen screen;
  KeyQueue queue;
  backend.wait_begins(WaitKind::line_input, screen);
  backend.program_ends(screen);
  testing::internal::CaptureStderr();
  EXPECT_THROW(backend.wait_for_key(queue, screen), ProgramExit);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(backend.snapshots_written(), 0);
}

}  // namespace
}  // namespace tirvanox
