// The same key scripts with the integration on the program thread alone and on
// many threads, and with the cell arithmetic's vectors 256 bits wide instead
// of the widest the processor has: every snapshot file, the exit status and
// the messages agree byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "e2e/run_tirvanox.h"

namespace tirvanox::e2e {
namespace {

struct Outcome {
  int status = 0;
  std::string err;
  std::vector<std::string> files;  // NNN.png, NNN.txt, NNN.attr of every snapshot, in order
};

Outcome run_with_threads(ProgramRun& run, const fs::path& script, const std::string& threads,
                         const std::string& vector_bits = "") {
  const fs::path folder = run.folder() / ("threads-" + threads + "-" + vector_bits);
  run.environment.clear();
  if (!vector_bits.empty()) run.environment.push_back("TIRVANOX_VECTOR_BITS=" + vector_bits);
  fs::create_directories(folder);
  Outcome outcome;
  outcome.status = run({"--threads", threads, "--headless", "--keys", script.string(), "--snapshots", folder.string()});
  outcome.err = run.err;
  for (int i = 0;; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d", i);
    if (!fs::exists(folder / (std::string(name) + ".txt"))) break;
    for (const char* extension : {".png", ".txt", ".attr"}) {
      outcome.files.push_back(read_file(folder / (std::string(name) + extension)));
    }
  }
  return outcome;
}

struct Script {
  const char* name;
  std::string keys;
  int snapshots;  // at least this many, so that the run did what it is meant to
};

TEST(ThreadsDeterminism, EverySnapshotIsTheSameWithOneThreadAndWithMany) {
  // The sweep polls once per ring: 350 disk rings and 43 bulge rings inside
  // the bulge radius (7 distances), then 350 per distance; the calibration
  // passes poll 393 times each.
  const Script scripts[] = {
      {"default cycle", "\n\n\n\n\n-1\n", 7},
      {"fine grid", "1\n30\n2\n10\n3\n3\n\n\n\n\n\n-1\n", 13},
      {"vertical divisions 2.5", "2\n2.5\n\n\n\n\n\n-1\n", 9},
      {"angle step 7", "3\n7\n\n\n\n\n\n-1\n", 9},
      {"Esc in the third calibration pass", "\n{Poll 900}\\e\n\n\n-1\n", 5},
      {"Esc in the sweep, at 31,000 light years", "\n\n{Poll 10976}\\e\n\n\n-1\n", 6},
      {"Esc at the last ring of the sweep", "\n\n{Poll 24801}\\e\n\n\n-1\n", 6},
      {"disk type 5 in the first pass", "9\n5\n\n", 3},
      // A calibrated run, then disk type 5 with the kept mass: the sweep's
      // first distance ends the program.
      {"disk type 5 in a sweep", "\n\n\n\n\n9\n5\n11\n-1\n\n", 10},
      // A run of mode 0 sets the target speed to 0; the next calibration
      // divides by zero and ends in the error report.
      {"run-time error after a sweep", "11\n0\n\n\n\n\n11\n1\n\nx", 10},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    ProgramRun run;
    const fs::path keys = run.script("run.keys", script.keys);
    const Outcome one = run_with_threads(run, keys, "1");
    EXPECT_GE(one.files.size(), 3u * static_cast<std::size_t>(script.snapshots));
    for (const auto& [threads, vector_bits] :
         {std::pair{"3", ""}, std::pair{"15", ""}, std::pair{"1", "256"}, std::pair{"15", "256"}}) {
      SCOPED_TRACE(std::string(threads) + " threads " + vector_bits);
      const Outcome many = run_with_threads(run, keys, threads, vector_bits);
      EXPECT_EQ(many.status, one.status);
      EXPECT_EQ(many.err, one.err);
      ASSERT_EQ(many.files.size(), one.files.size());
      for (std::size_t i = 0; i < one.files.size(); ++i) {
        EXPECT_TRUE(many.files[i] == one.files[i]) << "snapshot " << i / 3 << " file " << i % 3 << " differs";
      }
    }
  }
}

TEST(ThreadsDeterminism, ABadThreadCountIsRefused) {
  for (const char* threads : {"0", "257", "-3", "four", ""}) {
    SCOPED_TRACE(threads);
    ProgramRun run;
    EXPECT_EQ(run({"--threads", threads, "--headless", "--keys", run.script("run.keys", "-1\n").string()}), 2);
    EXPECT_EQ(run.err, "tirvanox: --threads needs a whole number from 1 to 256\n");
    EXPECT_EQ(run.files_in_snapshots(), 0u);
  }
}

}  // namespace
}  // namespace tirvanox::e2e
