// The headless backend: script keys at waits and polls, snapshots at every
// wait written in the background, in order, up to the first failure.
#include "console/backends/headless.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "console/keyboard.h"
#include "console/line_draw.h"
#include "console/line_input.h"
#include "console/runtime_error.h"
#include "console/screen.h"
#include "support/files.h"

namespace tirvanox {
namespace {

namespace fs = std::filesystem;
using test_support::files_in;
using test_support::fresh_folder;
using test_support::read_file;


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
  const fs::path folder = fresh_folder("headless_flags");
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
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tirvanox: key script ran out at snapshot 003\n");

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
  // The first file renamed, and the last (002.png and 002.attr are then in
  // place already, and go again).
  const Case cases[] = {{"002.png", "002.png"}, {"002.txt", "002.txt"}};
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

TEST(HeadlessRun, NoFolderNoSnapshotsButWaitsCounted) {
  HeadlessBackend backend({}, std::nullopt);
  const Screen screen;
  KeyQueue queue;
  backend.wait_begins(WaitKind::line_input, screen);
  backend.program_ends(screen);
  testing::internal::CaptureStderr();
  EXPECT_THROW(backend.wait_for_key(queue, screen), ProgramExit);
  // The wait is numbered as its snapshot would have been.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tirvanox: key script ran out at wait 002\n");
  EXPECT_EQ(backend.snapshots_written(), 0);
}

}  // namespace
}  // namespace tirvanox
