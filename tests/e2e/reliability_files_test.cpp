// What is found in or around the snapshot folder and the key script, tried as
// an attacker or an unlucky user would: links and FIFOs planted in the folder,
// runs sharing it, runs killed at any moment, limits on file size and address
// space, key scripts without end, inputs that fail to read, standard error on
// a broken pipe, output to a full device. Every fault is one line and a
// documented status; nothing outside the folder is touched; every snapshot
// that is there is whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "e2e/reliability_run.h"

namespace tirvanox::e2e {
namespace {

const std::string kDefaultCycle = std::string(TIRVANOX_EXAMPLES) + "/default_cycle.keys";
constexpr int kDefaultCycleSnapshots = 7;

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void expect_one_line(const std::string& err, const std::string& reason) {
  EXPECT_TRUE(err.starts_with("tirvanox: ")) << err;
  EXPECT_NE(err.find(reason), std::string::npos) << err;
  EXPECT_EQ(line_count(err), 1u) << err;
}

bool is_temporary(const std::string& name) { return name.starts_with(".tirvanox-") && name.ends_with(".tmp"); }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The stem of a snapshot file's name ("004" of 004.png), or empty.
std::string snapshot_stem(const std::string& name, std::string* extension = nullptr) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool numbered = name.size() >= 7 && std::all_of(name.begin(), name.begin() + 3, digit) && name[3] == '.';
  const std::string ext = numbered ? name.substr(3) : "";
  if (ext != ".png" && ext != ".txt" && ext != ".attr") return "";
  if (extension != nullptr) *extension = ext;
  return name.substr(0, 3);
}

// A snapshot is there once its NNN.txt is (renamed last): each such one must
// have its picture and colours, all three whole, numbered from 000 without a
// gap. Besides, a killed run may leave its temporaries and the first files of
// the one snapshot it was naming; anything else is a fault. Returns the
// faults, empty when none.
std::string visible_snapshot_faults(const fs::path& folder) {
  std::string faults;
  std::set<std::string> visible, unfinished;
  for (const std::string& name : names_in(folder)) {
    if (is_temporary(name)) continue;
    std::string extension;
    const std::string stem = snapshot_stem(name, &extension);
    if (stem.empty()) {
      faults += "stray file " + name + "\n";
    } else if (extension == ".txt") {
      visible.insert(stem);
    } else if (!fs::exists(folder / (stem + ".txt"))) {
      unfinished.insert(stem);
    }
  }
  if (unfinished.size() > 1) faults += std::to_string(unfinished.size()) + " unfinished snapshots\n";
  int expected = 0;
  for (const std::string& stem : visible) {
    if (std::stoi(stem) != expected++) faults += "gap before " + stem + "\n";
    const std::string text = read_file(folder / (stem + ".txt"));
    const std::string attr = read_file(folder / (stem + ".attr"));
    const std::string png = read_file(folder / (stem + ".png"));
    if (line_count(text) != 30) faults += "incomplete " + stem + ".txt\n";
    if (line_count(attr) != 30) faults += "incomplete " + stem + ".attr\n";
    static const std::string kEnd = std::string("IEND\xae\x42\x60\x82", 8);
    if (!png.starts_with("\x89PNG\r\n\x1a\n") || !png.ends_with(kEnd)) faults += "incomplete " + stem + ".png\n";
  }
  return faults;
}

ChildEnd run_child(ChildSetup setup, std::chrono::milliseconds limit = 60s) {
  if (!fs::exists(setup.folder / "stdin")) write_file(setup.folder / "stdin", "");
  Child child(setup);
  ChildEnd end = child.finish(limit);
  return end;
}

// Links and FIFOs planted where the program makes its files: at the names
// temporaries and the write probe once had, at names of this program's
// temporary pattern, and (with --overwrite) at a snapshot's final names.
// Nothing is followed or opened, the file they point to keeps its bytes, no
// FIFO hangs the run, and the snapshots are whole regular files.
TEST(ReliabilityFiles, PlantedLinksAndFifosAreNeitherFollowedNorOpened) {
  struct Case {
    const char* name;
    std::vector<std::string> links;  // made links to the victim file
    std::vector<std::string> fifos;
    bool overwrite;
  };
  const std::vector<Case> cases = {
      {"old temporary and probe names", {".000.png.tmp", ".001.txt.tmp", ".tirvanox-write-test"}, {".002.attr.tmp"},
       false},
      {"FIFO at the old probe name", {}, {".tirvanox-write-test", ".000.png.tmp"}, false},
      {"this program's temporary pattern", {".tirvanox-0123456789abcdef.tmp"}, {".tirvanox-fedcba9876543210.tmp"},
       false},
      {"final names, --overwrite", {"000.png", "001.txt"}, {"002.attr"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run;
    const fs::path victim = run.script("victim", "keep");
    for (const std::string& name : c.links) fs::create_symlink(victim, run.snapshots() / name);
    for (const std::string& name : c.fifos) ASSERT_EQ(::mkfifo((run.snapshots() / name).c_str(), 0644), 0);
    ChildSetup setup;
    setup.folder = run.folder();
    setup.args = {"--headless", "--keys", kDefaultCycle, "--snapshots", run.snapshots().string()};
    if (c.overwrite) setup.args.push_back("--overwrite");
    const ChildEnd end = run_child(setup, 30s);
    EXPECT_FALSE(end.killed_at_limit) << "a planted FIFO hung the run";
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(run.snapshot_count(), kDefaultCycleSnapshots);
    for (int i = 0; i < kDefaultCycleSnapshots; ++i) {
      for (const char* extension : {".png", ".txt", ".attr"}) {
        char name[16];
        std::snprintf(name, sizeof name, "%03d%s", i, extension);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(run.snapshots() / name))) << name;
      }
    }
    // Whatever was planted outside the program's own names is still there,
    // as it was; planted names of its temporary pattern are cleared away.
    for (const std::string& name : c.links) {
      const bool own = is_temporary(name) || c.overwrite;
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(run.snapshots() / name)), !own) << name;
    }
    for (const std::string& name : c.fifos) {
      const bool own = is_temporary(name) || c.overwrite;
      EXPECT_EQ(fs::is_fifo(fs::symlink_status(run.snapshots() / name)), !own) << name;
    }
  }
}

// A second run into a folder that already holds snapshots is refused unless
// --overwrite is given, which removes the snapshot files and nothing else.
TEST(ReliabilityFiles, AFolderWithSnapshotsIsRefusedUnlessOverwritten) {
  ProgramRun run;
  ASSERT_EQ(run.headless("-1\n"), 0);
  const std::string first = read_file(run.snapshots() / "000.txt");
  ASSERT_EQ(run.snapshot_count(), 2);
  write_file(run.snapshots() / "notes.txt", "mine");
  write_file(run.snapshots() / "1234.png", "an old snapshot of a longer run");
  fs::create_directory(run.snapshots() / "keep");

  EXPECT_EQ(run.headless("\n\n\n\n\n-1\n"), 2);
  expect_one_line(run.err, "already holds snapshot files");
  EXPECT_NE(run.err.find("--overwrite"), std::string::npos) << run.err;
  EXPECT_EQ(run.snapshot_count(), 2);

  EXPECT_EQ(run({"--headless", "--keys", run.script("run.keys", "\n\n\n\n\n-1\n").string(), "--snapshots",
                 run.snapshots().string(), "--overwrite"}),
            0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.snapshot_count(), kDefaultCycleSnapshots);
  EXPECT_EQ(read_file(run.snapshots() / "000.txt"), first);
  EXPECT_EQ(read_file(run.snapshots() / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(run.snapshots() / "1234.png"));
  EXPECT_TRUE(fs::is_directory(run.snapshots() / "keep"));

  EXPECT_EQ(run({"--headless", "--keys", run.script("run.keys", "-1\n").string(), "--overwrite"}), 2);
  expect_one_line(run.err, "--overwrite needs --snapshots");
}

// Twenty runs at once into one folder, each allowed to overwrite: those that
// find it in use are refused with a clear line, the others take their turn,
// and the folder ends with the whole snapshots of one run and nothing else.
TEST(ReliabilityFiles, RunsSharingAFolderCannotHurtEachOther) {
  ProgramRun run;
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 20; ++i) {
    ChildSetup setup;
    setup.folder = run.folder() / ("child" + std::to_string(i));
    fs::create_directories(setup.folder);
    write_file(setup.folder / "stdin", "");
    setup.args = {"--headless", "--keys", kDefaultCycle, "--snapshots", run.snapshots().string(), "--overwrite"};
    children.push_back(std::make_unique<Child>(setup));
  }
  int succeeded = 0;
  for (std::unique_ptr<Child>& child : children) {
    const ChildEnd end = child->finish(60s);
    ASSERT_FALSE(end.killed_at_limit);
    if (end.status == 0) {
      ++succeeded;
      EXPECT_EQ(child->err(), "");
    } else {
      EXPECT_EQ(end.status, 2);
      expect_one_line(child->err(), "is in use by another run");
    }
  }
  EXPECT_GE(succeeded, 1);
  EXPECT_EQ(snapshot_faults(run.snapshots()), "");
  EXPECT_EQ(run.snapshot_count(), kDefaultCycleSnapshots);
}

// SIGKILL at random moments: whatever the folder holds then, every snapshot
// that is there is whole; the next run into it removes the killed run's
// temporary files, even when it refuses the folder for its snapshots.
TEST(ReliabilityFiles, KilledAtRandomMomentsEveryVisibleSnapshotIsWhole) {
  std::mt19937 random(20260101);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  for (int trial = 0; trial < 25; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    ProgramRun run;
    ChildSetup setup;
    setup.folder = run.folder();
    setup.args = {"--headless", "--keys", kDefaultCycle, "--snapshots", run.snapshots().string(), "--threads", "2"};
    write_file(run.folder() / "stdin", "");
    {
      Child child(setup);
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
      child.signal(SIGKILL);
      child.finish(30s);
    }
    EXPECT_EQ(visible_snapshot_faults(run.snapshots()), "");
    const std::vector<std::string> left = names_in(run.snapshots());
    const bool any_snapshot =
        std::any_of(left.begin(), left.end(), [](const std::string& name) { return !snapshot_stem(name).empty(); });
    const int status = run.headless("-1\n");
    EXPECT_EQ(status, any_snapshot ? 2 : 0) << run.err;
    for (const std::string& name : names_in(run.snapshots())) EXPECT_FALSE(is_temporary(name)) << name;
  }
}

// A file-size limit: the write that passes it fails (SIGXFSZ is ignored) and
// the run ends with the reason and status 2, the snapshots before it whole
// and no temporary file left.
TEST(ReliabilityFiles, FileSizeLimitIsAReportedWriteError) {
  ProgramRun run;
  ChildSetup setup;
  setup.folder = run.folder();
  setup.command_prefix = {"prlimit", "--fsize=6000"};
  setup.args = {"--headless", "--keys", kDefaultCycle, "--snapshots", run.snapshots().string()};
  write_file(run.folder() / "stdin", "");
  Child child(setup);
  const ChildEnd end = child.finish(30s);
  EXPECT_EQ(end.status, 2);
  expect_one_line(child.err(), "File too large");
  EXPECT_EQ(snapshot_faults(run.snapshots()), "");
  EXPECT_LT(run.snapshot_count(), kDefaultCycleSnapshots);
}

// Under a small address-space limit a run either fits (and its snapshots are
// those of an unlimited run) or ends with one line and status 2: never an
// abort, never a hang.
TEST(ReliabilityFiles, AddressSpaceLimitEndsWithAStatus) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs far more address space than any limit tried here";
#else
  ProgramRun reference;
  ASSERT_EQ(reference({"--headless", "--keys", kDefaultCycle, "--snapshots", reference.snapshots().string()}), 0);
  for (int megabytes = 20; megabytes <= 120; megabytes += 10) {
    for (int repeat = 0; repeat < 2; ++repeat) {
      SCOPED_TRACE(std::to_string(megabytes) + " MB #" + std::to_string(repeat));
      ProgramRun run;
      ChildSetup setup;
      setup.folder = run.folder();
      setup.command_prefix = {"prlimit", "--as=" + std::to_string(megabytes << 20)};
      setup.args = {"--headless", "--keys", kDefaultCycle, "--snapshots", run.snapshots().string()};
      write_file(run.folder() / "stdin", "");
      Child child(setup);
      const ChildEnd end = child.finish(60s);
      ASSERT_FALSE(end.killed_at_limit) << "the run hung";
      if (end.status == 0) {
        EXPECT_EQ(child.err(), "");
        for (int i = 0; i < kDefaultCycleSnapshots; ++i) {
          EXPECT_EQ(run.snapshot(i).text, reference.snapshot(i).text);
          EXPECT_EQ(run.png(i), reference.png(i));
        }
      } else {
        EXPECT_EQ(end.status, 2);
        EXPECT_EQ(line_count(child.err()), 1u) << child.err();
        EXPECT_TRUE(child.err().starts_with("tirvanox: ")) << child.err();
        EXPECT_EQ(snapshot_faults(run.snapshots()), "");
      }
    }
  }
#endif
}

// Key scripts without a bound: a file past 16 MiB and an endless standard
// input are refused at once; a script just under the bound costs about its
// size in memory.
TEST(ReliabilityFiles, KeyScriptsAreBounded) {
  {
    SCOPED_TRACE("a file past the bound");
    ProgramRun run;
    const fs::path big = run.script("big.keys", std::string((16u << 20) + 1, 'x'));
    EXPECT_EQ(run({"--headless", "--keys", big.string()}), 2);
    expect_one_line(run.err, "larger than 16 MiB");
  }
  {
    SCOPED_TRACE("endless standard input");
    ProgramRun run;
    ChildSetup setup;
    setup.folder = run.folder();
    setup.measure_memory = fs::exists(kTimeTool);
    fs::remove(run.folder() / "stdin");
    fs::create_symlink("/dev/zero", run.folder() / "stdin");
    setup.args = {"--headless", "--keys", "-"};
    Child child(setup);
    const ChildEnd end = child.finish(30s);
    EXPECT_EQ(end.status, 2);
    expect_one_line(child.err(), "larger than 16 MiB");
    if (end.peak_rss_kb > 0) {
      EXPECT_LT(end.peak_rss_kb, 120 * 1024);
    }
  }
  {
    SCOPED_TRACE("15 MiB that end at once");
    ProgramRun small_run;
    ChildSetup small = headless_setup(small_run, "-1\n");
    Child small_child(small);
    const ChildEnd small_end = small_child.finish(60s);
    ProgramRun run;
    ChildSetup setup = headless_setup(run, "-1\n" + std::string(15u << 20, 'x'));
    Child child(setup);
    const ChildEnd end = child.finish(60s);
    EXPECT_EQ(end.status, 0) << child.err();
    EXPECT_EQ(small_end.status, 0);
    if (end.peak_rss_kb > 0 && small_end.peak_rss_kb > 0) {
      const long script_kb = 15 * 1024;
      EXPECT_LT(end.peak_rss_kb - small_end.peak_rss_kb, 2 * script_kb)
          << end.peak_rss_kb << " kB against " << small_end.peak_rss_kb << " kB";
      std::cout << "peak memory with a 15 MiB script: " << end.peak_rss_kb << " kB, with 3 bytes: "
                << small_end.peak_rss_kb << " kB\n";
    }
  }
  {
    SCOPED_TRACE("a huge unknown name");
    ProgramRun run;
    EXPECT_EQ(run.headless("{" + std::string(1u << 20, 'Q') + "}"), 2);
    expect_one_line(run.err, "unknown key name {QQQQ");
    EXPECT_LT(run.err.size(), 200u);
  }
}

// Inputs that cannot be read: each a line with the reason, status 2.
TEST(ReliabilityFiles, UnreadableInputsAreReportedWithTheirReason) {
  struct Case {
    const char* name;
    std::string keys;    // --keys
    bool stdin_folder;   // standard input a folder
    bool fifo;           // --keys names a FIFO in the scratch folder
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"missing file", "/nonexistent/keys", false, false, "cannot read key script /nonexistent/keys: No such file"},
      {"a read that fails (EIO)", "/proc/self/mem", false, false, "Input/output error"},
      {"a folder on standard input", "-", true, false, "standard input is a folder"},
      {"a FIFO", "", false, true, "is not a regular file"},
      {"a device", "/dev/zero", false, false, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run;
    ChildSetup setup;
    setup.folder = run.folder();
    std::string keys = c.keys;
    if (c.fifo) {
      keys = (run.folder() / "keys.fifo").string();
      ASSERT_EQ(::mkfifo(keys.c_str(), 0644), 0);
    }
    if (c.stdin_folder) fs::create_directory(run.folder() / "stdin");
    setup.args = {"--headless", "--keys", keys, "--snapshots", run.snapshots().string()};
    const ChildEnd end = run_child(setup, 30s);
    EXPECT_FALSE(end.killed_at_limit);
    EXPECT_EQ(end.status, 2);
    expect_one_line(read_file(run.folder() / "stderr"), c.reason);
    EXPECT_EQ(run.files_in_snapshots(), 0u);
  }
}

// Standard error on a pipe nobody reads: the message is lost, the status is
// not (no SIGPIPE); --help and --version to a full device fail with 2.
TEST(ReliabilityFiles, BrokenPipesAndFullDevicesKeepTheirStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // empty: the headless run of the keys
    std::string keys;
    Stream output;
    Stream error;
    int status;
  };
  const std::vector<Case> cases = {
      {"usage error, stderr a broken pipe", {"--bogus"}, "", Stream::file, Stream::broken_pipe, 2},
      {"script runs out, stderr a broken pipe", {}, "12\n", Stream::file, Stream::broken_pipe, 3},
      {"bad key script, stderr a broken pipe", {}, "{Bogus}", Stream::file, Stream::broken_pipe, 2},
      {"--help to a full device", {"--help"}, "", Stream::full, Stream::file, 2},
      {"--version to a full device", {"--version"}, "", Stream::full, Stream::file, 2},
      {"--help to a broken pipe", {"--help"}, "", Stream::broken_pipe, Stream::file, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run;
    ChildSetup setup = headless_setup(run, c.keys, {}, true);
    if (!c.args.empty()) setup.args = c.args;
    setup.output = c.output;
    setup.error = c.error;
    Child child(setup);
    const ChildEnd end = child.finish(60s);
    EXPECT_EQ(end.status, c.status);
    if (c.error == Stream::file) expect_one_line(child.err(), "cannot write");
  }
}

}  // namespace
}  // namespace tirvanox::e2e
