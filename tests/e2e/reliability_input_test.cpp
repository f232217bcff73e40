// What a headless run is given to work with: a key script that is missing,
// unreadable or binary, and a snapshot folder that is missing, read-only or
// fills up while the run writes into it. A fault is one line on standard
// error and status 2, and no snapshot is ever left half written.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/reliability_run.h"

namespace tirvanox::e2e {
namespace {

std::size_t line_count(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// The fault line: "tirvanox: " and the reason, alone on standard error.
void expect_one_line(const std::string& err, const std::string& reason) {
  EXPECT_TRUE(err.starts_with("tirvanox: ")) << err;
  EXPECT_NE(err.find(reason), std::string::npos) << err;
  EXPECT_EQ(line_count(err), 1u) << err;
}

bool setpriv_works() { return std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") == 0; }

// A tmpfs of its own mounted on the folder for the life of the object;
// mounted() false where this machine does not let a test mount.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& folder, const std::string& options) : folder_(folder) {
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

// Bytes 0 to 255 over and over: the backslash (92) comes before any brace,
// followed by ']', which no escape names.
std::string every_byte() {
  std::string bytes;
  for (int round = 0; round < 4; ++round) {
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  }
  return bytes;
}

// Binary bytes without a backslash or a brace are all keys: the menu refuses
// most entries, and a Ctrl+C among them (byte 3) ends the run at its break
// report when the next key comes.
std::string binary_keys() {
  std::string bytes;
  for (int i = 0; i < 2000; ++i) {
    const char b = static_cast<char>((i * 73 + 11) % 256);
    if (b != '\\' && b != '{') bytes += b;
  }
  return bytes;
}

TEST(ReliabilityInput, KeyScriptThatCannotBeUsed) {
  struct Case {
    const char* name;
    std::string script;  // the bytes, written to keys.bin
    std::string path;    // or this path instead, when not empty
    int status;
    const char* reason;  // part of the one line on standard error
  };
  const std::vector<Case> cases = {
      {"missing", "", "/nonexistent/keys", 2, "cannot read key script /nonexistent/keys"},
      {"every byte value", every_byte(), "", 2, "byte 92: stray backslash"},
      {"a brace never closed", std::string("\0\x01\xff{\x80\x81", 6), "", 2, "byte 3: missing } after {"},
      {"binary keys", binary_keys(), "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run;
    const std::string path = c.path.empty() ? run.script("keys.bin", c.script).string() : c.path;
    EXPECT_EQ(run({"--headless", "--keys", path, "--snapshots", run.snapshots().string()}), c.status);
    if (c.status == 2) {
      expect_one_line(run.err, c.reason);
      EXPECT_EQ(run.files_in_snapshots(), 0u);
    } else {
      EXPECT_EQ(run.err, c.reason);
      EXPECT_GE(run.snapshot_count(), 2);
      const Snapshot report = run.snapshot(run.snapshot_count() - 2);
      const int wait_row = report.last_row_starting("Hit any key to return to system");
      ASSERT_GT(wait_row, 1);
      EXPECT_TRUE(report.row(wait_row - 1).ends_with("*Break*")) << report.row(wait_row - 1);
      EXPECT_EQ(snapshot_faults(run.snapshots()), "");
    }
  }
}

// chmod 000 stops only a user who is not root: the program runs as nobody.
TEST(ReliabilityInput, UnreadableKeyScript) {
  if (::geteuid() == 0 && !setpriv_works()) GTEST_SKIP() << "running as root without setpriv: cannot test an unreadable file";
  ProgramRun run;
  const fs::path keys = run.script("run.keys", "-1\n");
  ASSERT_EQ(::chmod(keys.c_str(), 0), 0);
  // The standard streams are opened before the privileges are dropped.
  ChildSetup setup;
  setup.folder = run.folder();
  if (::geteuid() == 0) setup.command_prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  setup.args = {"--headless", "--keys", keys.string(), "--snapshots", run.snapshots().string()};
  write_file(run.folder() / "stdin", "");
  Child child(setup);
  const ChildEnd end = child.finish(60s);
  EXPECT_EQ(end.status, 2);
  expect_one_line(child.err(), "cannot read key script " + keys.string());
  EXPECT_EQ(run.files_in_snapshots(), 0u);
}

TEST(ReliabilityInput, SnapshotFolderMissingOrReadOnly) {
  {
    SCOPED_TRACE("missing");
    ProgramRun run;
    EXPECT_EQ(run({"--headless", "--keys", run.script("run.keys", "-1\n").string(), "--snapshots",
                   (run.folder() / "gone").string()}),
              2);
    expect_one_line(run.err, "does not exist");
    EXPECT_FALSE(fs::exists(run.folder() / "gone"));
  }
  {
    SCOPED_TRACE("a file, not a folder");
    ProgramRun run;
    const fs::path file = run.script("not-a-folder", "");
    EXPECT_EQ(run({"--headless", "--keys", run.script("run.keys", "-1\n").string(), "--snapshots", file.string()}),
              2);
    expect_one_line(run.err, "does not exist");
    EXPECT_EQ(read_file(file), "");
  }
  {
    SCOPED_TRACE("read-only file system");
    ProgramRun run;
    const SmallFileSystem read_only(run.snapshots(), "size=64k");
    if (!read_only.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
    ASSERT_EQ(::mount(nullptr, run.snapshots().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
    EXPECT_EQ(run.headless("-1\n"), 2);
    expect_one_line(run.err, "not writable");
    EXPECT_EQ(run.files_in_snapshots(), 0u);
  }
}

// A folder that fills up after a few snapshots: the run stops at the first
// snapshot that no longer fits, with one line and status 2, and the folder
// holds the whole snapshots before it and nothing of the one that failed.
TEST(ReliabilityInput, SnapshotFolderThatFillsUp) {
  ProgramRun run;
  const SmallFileSystem small(run.snapshots(), "size=64k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
  std::string keys;
  for (int i = 0; i < 200; ++i) keys += "x\n";
  EXPECT_EQ(run.headless(keys + "-1\n"), 2);
  expect_one_line(run.err, "No space left on device");
  EXPECT_NE(run.err.find("cannot write snapshot file"), std::string::npos) << run.err;
  EXPECT_GE(run.snapshot_count(), 1);
  EXPECT_LT(run.snapshot_count(), 200);
  EXPECT_EQ(snapshot_faults(run.snapshots()), "");
}

}  // namespace
}  // namespace tirvanox::e2e
