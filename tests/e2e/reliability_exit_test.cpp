// Every way a headless run can be ended from outside: the signals that end a
// program, while it computes, while it writes snapshots and while it waits for
// its key script; and standard output or error closed. The status is the one a
// shell shows, and the snapshot folder never holds part of a snapshot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e/reliability_run.h"

namespace tirvanox::e2e {
namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT};

// The run is inside one ring of 1e12 layers after the menu, the value prompt
// and the menu again: only a signal ends it.
const std::string kEndlessRing = "2\n1e12\n\n";

TEST(ReliabilityExit, SignalWhileComputingEndsWithItsStatusAndWholeSnapshots) {
  for (const int number : kEndSignals) {
    SCOPED_TRACE(::strsignal(number));
    ProgramRun run;
    Child child(headless_setup(run, kEndlessRing, {}, true));
    ASSERT_TRUE(child.wait_until([&] { return run.snapshot_count() >= 3; }));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(child.running()) << child.err();
    child.signal(number);
    const ChildEnd end = child.finish(30s);
    EXPECT_EQ(end.status, 128 + number);
    EXPECT_EQ(run.snapshot_count(), 3);
    EXPECT_EQ(snapshot_faults(run.snapshots()), "");
    EXPECT_EQ(child.out(), "");
  }
}

// A signal in the middle of a stream of snapshots (an entry refused again
// and again, a snapshot at each new prompt) finds most runs inside a write:
// whatever was written is whole, and nothing else is left in the folder.
TEST(ReliabilityExit, SignalWhileWritingSnapshotsLeavesOnlyWholeOnes) {
  std::string keys;
  for (int i = 0; i < 3000; ++i) keys += "x\n";
  for (int round = 0; round < 9; ++round) {
    const int number = kEndSignals[round % 3];
    SCOPED_TRACE(std::string(::strsignal(number)) + ", round " + std::to_string(round));
    ProgramRun run;
    Child child(headless_setup(run, keys, {}, true));
    const int wanted = 5 + 7 * round;
    ASSERT_TRUE(child.wait_until([&] { return run.snapshot_count() >= wanted; }));
    child.signal(number);
    const ChildEnd end = child.finish(30s);
    EXPECT_EQ(end.status, 128 + number);
    EXPECT_GE(run.snapshot_count(), wanted);
    EXPECT_EQ(snapshot_faults(run.snapshots()), "");
  }
}

// The key script read from standard input, which stays open: the run has not
// started, so a signal ends it with nothing written at all.
TEST(ReliabilityExit, SignalWhileReadingTheKeyScriptFromStandardInput) {
  for (const int number : kEndSignals) {
    SCOPED_TRACE(::strsignal(number));
    ProgramRun run;
    const fs::path fifo = run.folder() / "stdin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open for writing, so the program's read waits instead of ending.
    const int writer = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    ChildSetup setup;
    setup.folder = run.folder();
    setup.args = {"--headless", "--keys", "-", "--snapshots", run.snapshots().string()};
    Child child(setup);
    ASSERT_EQ(::write(writer, "12\n", 3), 3);
    // Until the program itself (not the test's fork) waits in its read.
    const std::string program = fs::canonical(TIRVANOX_BIN).string();
    ASSERT_TRUE(child.wait_until([&] {
      std::error_code error;
      const fs::path exe = fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", error);
      const std::string stat = read_file("/proc/" + std::to_string(child.pid()) + "/stat");
      const std::size_t state = stat.rfind(')');
      return !error && exe == program && state != std::string::npos && stat.substr(state + 2, 1) == "S";
    }));
    child.signal(number);
    const ChildEnd end = child.finish(30s);
    ::close(writer);
    EXPECT_EQ(end.status, 128 + number);
    EXPECT_EQ(run.files_in_snapshots(), 0u);
    EXPECT_EQ(child.err(), "");
  }
}

// Closed standard streams: a run that needs neither goes on as usual; one
// whose message has nowhere to go still ends with its status; a snapshot file
// that takes the closed stream's number is still a whole snapshot; --help and
// --version, whose whole work is the text, fail without it.
TEST(ReliabilityExit, ClosedStandardOutputOrErrorChangesNoStatus) {
  struct Case {
    const char* name;
    Stream output;
    Stream error;
    std::string keys;
    std::vector<std::string> args;  // empty: the usual headless run of the keys
    int status;
  };
  const std::vector<Case> cases = {
      {"stdout closed, regular end", Stream::closed, Stream::file, "\n\n\n\n\n-1\n", {}, 0},
      {"stderr closed, regular end", Stream::file, Stream::closed, "\n\n\n\n\n-1\n", {}, 0},
      {"both closed, regular end", Stream::closed, Stream::closed, "12\n\n-1\n", {}, 0},
      {"stderr closed, script runs out", Stream::file, Stream::closed, "12\n", {}, 3},
      {"stderr closed, bad key script", Stream::file, Stream::closed, "{Bogus}", {}, 2},
      // The text that was asked for could not be written: a failure.
      {"stdout closed, --help", Stream::closed, Stream::file, "", {"--help"}, 2},
      {"stdout closed, --version", Stream::closed, Stream::file, "", {"--version"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run;
    ChildSetup setup = headless_setup(run, c.keys, {}, true);  // GNU time would take the closed stream
    if (!c.args.empty()) setup.args = c.args;
    setup.output = c.output;
    setup.error = c.error;
    Child child(setup);
    const ChildEnd end = child.finish(120s);
    EXPECT_EQ(end.status, c.status) << (c.error == Stream::file ? child.err() : "");
    EXPECT_EQ(snapshot_faults(run.snapshots()), "");
    if (c.args.empty() && c.status != 2) {
      EXPECT_GE(run.snapshot_count(), 2);
    }
  }
}

}  // namespace
}  // namespace tirvanox::e2e
