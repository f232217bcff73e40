// "tirvanox run" as a user runs it: single runs in both formats, refused input,
// entry rules, run-time errors, sweeps and runs files, shards, --resume, a
// full disk and the progress line.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "support/screen_rows.h"
#include "support/shell_command.h"

namespace tirvanox::batch_test {
namespace {

using json = nlohmann::json;

using test_support::lines_of;

std::vector<std::string> split(const std::string& line, char separator = ',') {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field);
  // getline gives no field after a last separator, so "a,b," would come out as two fields. This
  // adds the empty third one, which keeps the columns in step. An empty line gives no fields at
  // all.
  if (!line.empty() && line.back() == separator) fields.emplace_back();
  return fields;
}

// The data rows of a CSV export (after the "#" head and the column names).
std::vector<std::vector<std::string>> csv_rows(const std::string& text, std::vector<std::string>* names = nullptr) {
  std::vector<std::vector<std::string>> rows;
  bool header = true;
  for (const std::string& line : lines_of(text)) {
    // Lines with # are skipped wherever they stand; the first other line holds the names and all
    // later ones are data.
    if (line.starts_with("#")) continue;
    if (header) {
      if (names) *names = split(line);
      header = false;
      continue;
    }
    rows.push_back(split(line));
  }
  return rows;
}

std::size_t line_count(const std::string& text) { return lines_of(text).size(); }

TEST(RunCommand, SingleRunInBothFormatsWithTheSameNumbers) {
  BatchRun run;
  // Without an output option the result goes to standard output, and that text is the reference
  // for the files made below.
  ASSERT_EQ(run({}), 0) << run.err;  // CSV on standard output
  EXPECT_EQ(run.err, "");
  const std::string csv = run.out;
  // The name's ending alone selects JSON here.
  ASSERT_EQ(run({"--output", "curve.json"}), 0) << run.err;
  EXPECT_EQ(run.out, "");
  const std::string json_text = read_file(run.path("curve.json"));
  const json exported = json::parse(json_text);
  // The format option wins over the .json ending, and the file has the same bytes as the standard
  // output of the first run.
  ASSERT_EQ(run({"--format", "csv", "--output", "forced.json"}), 0) << run.err;
  EXPECT_EQ(read_file(run.path("forced.json")), csv);

  // The head: six calibration passes at the defaults, every column's unit.
  EXPECT_NE(csv.find("# calibration.passes = 6\n"), std::string::npos);
  EXPECT_NE(csv.find("# parameters.disk_type = 2\n"), std::string::npos);
  EXPECT_NE(csv.find("# program.commit = "), std::string::npos);
  EXPECT_EQ(exported["calibration"]["passes"], 6);
  EXPECT_EQ(exported["grid"]["disk_rings"], 350);

  std::vector<std::string> names;
  const auto rows = csv_rows(csv, &names);
  // One row for each 1000 light years, from 1000 to 70,000, as the distance check in the loop
  // spells out.
  ASSERT_EQ(rows.size(), 70u);
  ASSERT_EQ(exported["rows"].size(), 70u);
  for (const std::string& name : names) {
    // Each column must have its unit in both formats: in a head line of the CSV and in the units
    // object of the JSON.
    EXPECT_NE(csv.find("# column " + name + " ["), std::string::npos) << name;
    EXPECT_TRUE(exported["units"].contains(name)) << name;
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ASSERT_EQ(rows[r].size(), names.size());
    const json& row = exported["rows"][r];
    for (std::size_t c = 0; c < names.size(); ++c) {
      // Both files read back to the same double, printed in its shortest form.
      const double value = row[names[c]].get<double>();
      // Equality of the numbers comes first; the text is compared separately, so a number printed
      // with too many digits still fails.
      EXPECT_EQ(std::strtod(rows[r][c].c_str(), nullptr), value) << names[c] << " row " << r;
      // The shortest form of a double needs at most 24 characters, so 32 are enough. to_chars
      // writes no closing zero, which is why the string is built from both ends.
      char shortest[32];
      const auto end = std::to_chars(shortest, shortest + sizeof shortest, value).ptr;
      EXPECT_EQ(rows[r][c], std::string(shortest, end));
    }
    // The JSON text carries the same shortest forms.
    EXPECT_NE(json_text.find("\"model_speed_kms\": " + rows[r][3]), std::string::npos) << rows[r][3];
    EXPECT_EQ(row["distance_ly"].get<double>(), 1000.0 * static_cast<double>(r + 1));
    // The components add in quadrature to the model speed.
    const double vb = row["bulge_speed_kms"], vd = row["disk_speed_kms"], vm = row["model_speed_kms"];
    // A component's speed keeps its sign when squared, so a negative one takes away from the sum.
    // The tolerance is relative: at 200 km/s the square is 40,000 and may be off by 4e-9.
    EXPECT_NEAR(vb * std::fabs(vb) + vd * std::fabs(vd), vm * vm, 1e-13 * vm * vm) << "row " << r;
  }
}

TEST(RunCommand, RefusedInputWritesNothing) {
  struct Case {
    // Labels the case in a failure message; it is not passed to the program.
    const char* name;
    std::vector<std::string> args;
    // Part of the message that must appear; the rest of the line is left free.
    const char* message;
  };
  // Menu numbers and names mean the same parameter, so 9=3 with disk_type=4 counts as set twice. A
  // sweep includes both ends: 1:4:3 gives 1, 2.5 and 4, and the middle one is refused;
  // 5000:11000:2 gives just the two ends, and the second is too large.
  const std::vector<Case> cases = {
      {"unknown name", {"--set", "radial_devisions=3"}, "unknown parameter 'radial_devisions'"},
      {"menu number out of range", {"--set", "12=3"}, "unknown parameter '12'"},
      {"no sign", {"--set", "disk_type"}, "needs NAME=VALUE"},
      {"refused value", {"--set", "disk_type=two"}, "parameter disk_type: 'two' is not a number the menu takes"},
      {"value too large", {"--set", "bulge_radius_ly=1e999"}, "parameter bulge_radius_ly: '1e999' is too large"},
      {"set twice", {"--set", "9=3", "--set", "disk_type=4"}, "parameter disk_type set twice"},
      {"count 0", {"--sweep", "disk_type=1:5:0", "--output-dir", "out"}, "COUNT '0' is not a whole number"},
      {"count with a fraction", {"--sweep", "disk_type=1:5:2.5", "--output-dir", "out"}, "COUNT '2.5'"},
      {"sweep without a range", {"--sweep", "disk_type=1:5", "--output-dir", "out"}, "needs NAME=FROM:TO:COUNT"},
      {"sweep value refused", {"--sweep", "disk_type=1:x:3", "--output-dir", "out"}, "'x' is not a number"},
      {"swept and set", {"--set", "9=1", "--sweep", "disk_type=1:5:5", "--output-dir", "out"}, "both set and swept"},
      {"sweep without a folder", {"--sweep", "disk_type=1:5:5"}, "needs --output-dir"},
      {"shard outside its range", {"--shard", "3/3", "--output-dir", "out"}, "shard 3 is outside 0 to 2"},
      {"shard not a fraction", {"--shard", "1", "--output-dir", "out"}, "needs I/N"},
      {"shard without a folder", {"--shard", "0/2"}, "need --output-dir"},
      {"unwritable folder", {"--output-dir", "/proc/tirvanox"}, "cannot make output folder /proc/tirvanox"},
      {"file in a missing folder", {"--output", "no/such/run.csv"}, "cannot write no/such/run.csv"},
      {"graph in a missing folder", {"--output", "run.csv", "--png", "no/such/g.png"}, "cannot write no/such/g.png"},
      {"graph in a missing folder, the result to standard output", {"--png", "no/such/g.png"}, "cannot write no/such/g.png"},
      {"file in a missing folder with a graph", {"--output", "no/such/run.csv", "--png", "g.png"}, "cannot write no/such/run.csv"},
      {"measured curve a folder", {"--data", ".", "--output", "run.csv"}, "tirvanox: .: is a folder, not a file"},
      {"png of a sweep", {"--sweep", "disk_type=1:2:2", "--output-dir", "out", "--png", "g.png"}, "--png needs a single run"},
      {"bad format", {"--format", "xml"}, "--format needs csv or json"},
      {"jobs 0", {"--jobs", "0"}, "--jobs needs a whole number from 1 to 1024"},
      {"missing runs file", {"--runs", "none.txt", "--output-dir", "out"}, "cannot read runs file none.txt"},
      {"backend option", {"--headless"}, "do not go with it"},
      // A value an entry rule would change, wherever it comes from.
      {"clamped value", {"--set", "radial_divisions=1"},
       "tirvanox: radial_divisions=1: must be at least 2 (--clamp stores 2 as the menu does)"},
      {"fraction of a whole number", {"--set", "9=2.7"}, "disk_type=2.7: must be whole number from 1 to 5"},
      {"empty entry", {"--set", "sun_speed_kms="}, "sun_speed_kms=0: must be at least 100"},
      {"swept past a bound", {"--sweep", "disk_thickness_ly=5000:11000:2", "--output-dir", "out"},
       "--sweep disk_thickness_ly=5000:11000:2: disk_thickness_ly=11000: must be from 1000 to 10000"},
      {"swept between whole numbers", {"--sweep", "disk_type=1:4:3", "--output-dir", "out"},
       "disk_type=2.5: must be whole number from 1 to 5 (--clamp stores 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, which empties the folder, so a file left by one case cannot be
    // blamed on the next.
    BatchRun run;
    EXPECT_EQ(run(c.args), 2);
    EXPECT_TRUE(run.err.starts_with("tirvanox: ")) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // One line even if several things are wrong: a script that reads the message gets a single
    // reason.
    EXPECT_EQ(line_count(run.err), 1u) << run.err;
    EXPECT_EQ(run.out, "");
    // BatchRun takes its own two capture files away after each run, so anything found here was
    // left by the program.
    EXPECT_TRUE(folder_contents(run.folder()).empty());
    // The listing above holds files only and would miss an empty folder, so the folder is looked
    // for by itself.
    EXPECT_FALSE(fs::exists(run.path("out")));
  }
}

TEST(RunCommand, WithClampEntryRulesStoreAndSayTheChangedValue) {
  BatchRun run;
  // An empty value is 0, as an empty entry at the menu's "value ?" is.
  ASSERT_EQ(run({"--clamp", "--set", "radial_divisions=1", "--set", "7=1.5", "--set", "disk_type=2.7", "--set",
                 "sun_speed_kms="}),
            0)
      << run.err;
  EXPECT_NE(run.err.find("parameter sun_speed_kms: 0 is stored as 100 (at least 100)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("parameter radial_divisions: 1 is stored as 2 (at least 2)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("parameter disk_shape: 1.5 is stored as 1"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("parameter disk_type: 2.7 is stored as 2"), std::string::npos) << run.err;
  // One note for each of the four values that were changed, and no other output.
  EXPECT_EQ(line_count(run.err), 4u);
  EXPECT_NE(run.out.find("# parameters.radial_divisions = 2\n"), std::string::npos);
  EXPECT_NE(run.out.find("# parameters.disk_shape = 1\n"), std::string::npos);
  // The file is the one of the stored values given as they are.
  const std::string clamped = run.out;
  // Gives the stored values directly: no note appears, and the result is the same byte for byte.
  // So the file holds what was stored, not what was typed.
  ASSERT_EQ(run({"--set", "radial_divisions=2", "--set", "7=1", "--set", "disk_type=2", "--set", "sun_speed_kms=100"}), 0)
      << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, clamped);

  // A swept or listed value is stored so too, each note said once.
  write_file(run.path("runs.txt"), "disk_type=2.5\ndisk_type=2.5 radial_divisions=1\n");
  ASSERT_EQ(run({"--clamp", "--runs", "runs.txt", "--output-dir", "listed"}), 0) << run.err;
  // 2.5 stands in both lines of the runs file but is reported once; the note for radial_divisions
  // is a different one and appears as well.
  EXPECT_EQ(run.err,
            "tirvanox: parameter disk_type: 2.5 is stored as 2 (whole number from 1 to 5)\n"
            "tirvanox: parameter radial_divisions: 1 is stored as 2 (at least 2)\n");
  // The sweep gives 2, 2.5 and 3, so with the clamp runs 1 and 2 both have disk type 2.
  ASSERT_EQ(run({"--clamp", "--sweep", "disk_type=2:3:3", "--output-dir", "swept"}), 0) << run.err;
  EXPECT_EQ(run.err, "tirvanox: parameter disk_type: 2.5 is stored as 2 (whole number from 1 to 5)\n");
  const std::string index = read_file(run.path("swept/runs.csv"));
  // The index shows the stored 2 for the second run, not the swept 2.5.
  EXPECT_NE(index.find("\n2,run-0002.csv,ok,5,3,10,7500,60000,2000,0.10000000149011612,250,2,"), std::string::npos)
      << index;

  // The menu's own number syntax: D exponents, blanks, &H numbers.
  ASSERT_EQ(run({"--set", "bulge_radius_ly=7.5D3", "--set", "sun_speed_kms=2 5 0", "--set", "9=&H3"}), 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("# parameters.bulge_radius_ly = 7500 ly\n"), std::string::npos);
  EXPECT_NE(run.out.find("# parameters.disk_type = 3\n"), std::string::npos);
}

TEST(RunCommand, RunTimeErrorsOfOneRunAndOfASweep) {
  BatchRun run;
  // Profile 5 has no disk outside the bulge: the program ends at that ring.
  EXPECT_EQ(run({"--set", "disk_type=5", "--output", "one.csv"}), 1);
  EXPECT_NE(run.err.find("run-time error: a ring of the disk has no thickness: END dzdiskcor"), std::string::npos)
      << run.err;
  EXPECT_EQ(line_count(run.err), 1u);
  // A run that ends in an error leaves no output file, not even a partial one.
  EXPECT_FALSE(fs::exists(run.path("one.csv")));

  // The types are 3, 4 and 5, so the last run is the one that fails. The other two must still be
  // written, while the command as a whole returns 1.
  EXPECT_EQ(run({"--sweep", "disk_type=3:5:3", "--output-dir", "out"}), 1);
  EXPECT_NE(run.err.find("run 3: run-time error"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("1 of 3 runs ended in a run-time error"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(run.path("out/run-0001.csv")));
  EXPECT_TRUE(fs::exists(run.path("out/run-0002.csv")));
  EXPECT_FALSE(fs::exists(run.path("out/run-0003.csv")));
  const auto index = lines_of(read_file(run.path("out/runs.csv")));
  // The line of column names and one line for each of the three runs.
  ASSERT_EQ(index.size(), 4u);
  EXPECT_TRUE(index[2].starts_with("2,run-0002.csv,ok,")) << index[2];
  // A failed run keeps its place in the index, with an empty file name, its status and the text of
  // the error.
  EXPECT_TRUE(index[3].starts_with("3,,error,")) << index[3];
  EXPECT_NE(index[3].find("no thickness"), std::string::npos) << index[3];
}

TEST(RunCommand, SweepsRunFilesJobsAndTheIndex) {
  BatchRun run;
  // Two sweeps combine to 3 x 2 = 6 runs. One job and one thread give the reference for the
  // parallel run below.
  ASSERT_EQ(run({"--sweep", "radial_divisions=2:4:3", "--sweep", "vertical_divisions=1:2:2", "--output-dir", "one",
                 "--jobs", "1", "--threads", "1"}),
            0)
      << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run({"--sweep", "radial_divisions=2:4:3", "--sweep", "vertical_divisions=1:2:2", "--output-dir", "four",
                 "--jobs", "4"}),
            0)
      << run.err;
  const auto one = folder_contents(run.path("one"));
  // Compares all files in both folders by name and bytes, so neither the order in which jobs
  // finish nor the number of threads may show in the output.
  EXPECT_EQ(one, folder_contents(run.path("four")));  // any number of jobs and threads

  std::vector<std::string> names;
  const auto index = csv_rows(one.at("runs.csv"), &names);
  ASSERT_EQ(index.size(), 6u);
  // Finds a column's place by its name, so the checks do not depend on the index's column order.
  // The name has to be one the index has.
  const auto column = [&](const char* name) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
  };
  // The first sweep varies slowest.
  const std::vector<std::pair<std::string, std::string>> expected = {{"2", "1"}, {"2", "2"}, {"3", "1"},
                                                                      {"3", "2"}, {"4", "1"}, {"4", "2"}};
  for (std::size_t i = 0; i < index.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    EXPECT_EQ(index[i][column("status")], "ok");
    EXPECT_EQ(index[i][column("radial_divisions")], expected[i].first);
    EXPECT_EQ(index[i][column("vertical_divisions")], expected[i].second);
    const std::string file = index[i][column("file")];
    const auto rows = csv_rows(one.at(file));
    ASSERT_EQ(rows.size(), 70u);
    // The headline figures are the run file's own.
    EXPECT_EQ(index[i][column("speed_at_sun_kms")], rows[24][3]);
    double best = 0;
    std::string best_distance;
    for (const auto& row : rows) {
      // Only a larger speed replaces the best so far, so of several equal speeds the nearest
      // distance is kept. The distance stays text, to be compared with the index as written.
      if (std::strtod(row[3].c_str(), nullptr) > best) {
        best = std::strtod(row[3].c_str(), nullptr);
        best_distance = row[0];
      }
    }
    EXPECT_EQ(index[i][column("max_speed_distance_ly")], best_distance);
    // The mass is compared as text with the head of the run file, so both must print it in the
    // same way.
    EXPECT_NE(one.at(file).find("# summary.total_mass_kg = " + index[i][column("total_mass_kg")] + " kg\n"),
              std::string::npos);
  }

  // The same runs from a runs file: the same run files.
  write_file(run.path("runs.txt"),
             "# radial, vertical\n"
             "radial_divisions=2 vertical_divisions=1\n\n"
             "1=2,2=2\r\n"
             "radial_divisions=3\tvertical_divisions=1\n"
             "radial_divisions=3 vertical_divisions=2\n"
             "radial_divisions=4 vertical_divisions=1\n"
             "  radial_divisions=4 vertical_divisions=2  \n");
  // The file mixes what the reader must accept: a comment, an empty line, a carriage return at a
  // line's end, blanks around a line, menu numbers next to names, and comma, tab or blank between
  // settings. Six runs come out of it, in the order of the sweep.
  ASSERT_EQ(run({"--runs", "runs.txt", "--output-dir", "listed"}), 0) << run.err;
  // The index is compared too, so nothing in the folder may tell whether the runs came from a
  // sweep or from a list.
  EXPECT_EQ(folder_contents(run.path("listed")), one);

  write_file(run.path("bad.txt"), "radial_divisions=2\n# fine\nradial_divisions=3 disk_tipe=2\n");
  EXPECT_EQ(run({"--runs", "bad.txt", "--output-dir", "bad"}), 2);
  // Comment lines count, so the number in the message is the one an editor shows.
  EXPECT_NE(run.err.find("runs file line 3: unknown parameter 'disk_tipe'"), std::string::npos) << run.err;
  write_file(run.path("clamped.txt"), "radial_divisions=3\n\nradial_divisions=4 disk_shape=1.5\n");
  EXPECT_EQ(run({"--runs", "clamped.txt", "--output-dir", "bad"}), 2);
  // The empty line counts as well: the refused value stands in the third line, though it belongs
  // to the second run.
  EXPECT_EQ(run.err, "tirvanox: runs file line 3: disk_shape=1.5: must be from 0 to 1 (--clamp stores 1 as the menu does)\n");
  // Both files have a good first run, yet no folder was made: the whole list is checked before
  // anything is written.
  EXPECT_FALSE(fs::exists(run.path("bad")));
}

// One job takes every run of a sweep on the same engine and the same buffers,
// keeping what the next run may use. Each run here changes one input of the
// cached grid (or of its masses) from the default run before it and back, so
// a value kept from the run before, or not kept when it should be formed
// anew, shows as a run file that differs from the same run made alone.
TEST(RunCommand, EveryRunOfOneJobIsTheRunMadeAlone) {
  BatchRun run;
  const std::vector<std::string> changes = {
      "radial_divisions=4",  "vertical_divisions=2", "angle_step_deg=15",      "bulge_radius_ly=6000",
      "galaxy_radius_ly=50000", "disk_thickness_ly=1500", "disk_shape=0.25", "sun_speed_kms=230",
      "disk_type=4",         "disk_density_correction=0.5", "calibration_mode=0"};
  // The default run is written as one of its own values.
  const std::string unchanged = "calibration_mode=1";
  // Default and changed runs alternate: 11 changes, each followed by the default, make 23 runs.
  // Odd numbers are the default and even ones a change; run 2 is radial_divisions=4.
  std::string runs_file = unchanged + "\n";
  std::vector<std::string> runs = {unchanged};
  for (const std::string& change : changes) {
    runs_file += change + "\n" + unchanged + "\n";
    // Kept in the same order as the file's lines, so that runs[i] holds the setting of run i + 1
    // below.
    runs.push_back(change);
    runs.push_back(unchanged);
  }
  write_file(run.path("runs.txt"), runs_file);
  // A single job takes all runs one after the other, the case in which values left from the run
  // before could leak into the next.
  ASSERT_EQ(run({"--runs", "runs.txt", "--output-dir", "one_job", "--jobs", "1", "--threads", "1"}), 0) << run.err;
  const auto swept = folder_contents(run.path("one_job"));
  // With three jobs the runs follow each other in other combinations, and the files still have to
  // be the same.
  ASSERT_EQ(run({"--runs", "runs.txt", "--output-dir", "three_jobs", "--jobs", "3", "--threads", "2"}), 0) << run.err;
  EXPECT_EQ(folder_contents(run.path("three_jobs")), swept);

  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1) + ": " + runs[i]);
    // A new process with nothing kept from an earlier run; it overwrites the same file each time.
    ASSERT_EQ(run({"--set", runs[i], "--threads", "1", "--output", "alone.csv"}), 0) << run.err;
    std::string name = std::to_string(i + 1);
    // Fills the number up to four digits as the program does: 7 becomes run-0007.csv, 23 becomes
    // run-0023.csv. A number of more than four digits would make the count of zeros wrap around.
    name = "run-" + std::string(4 - name.size(), '0') + name + ".csv";
    // Stops here if the file is missing, as at() would otherwise throw without naming it.
    ASSERT_TRUE(swept.count(name));
    EXPECT_EQ(swept.at(name), read_file(run.path("alone.csv")));
  }
}

TEST(RunCommand, ShardsFillTheSameFolderAsOneRun) {
  BatchRun run;
  const std::vector<std::string> sweep = {"--sweep", "disk_type=1:4:4", "--sweep", "sun_speed_kms=200:260:2"};
  // Puts the sweep in front of the given options and the output folder behind them, so all calls
  // describe the same eight runs and differ only in how these are shared out.
  const auto with = [&](std::vector<std::string> args, const std::string& folder) {
    args.insert(args.begin(), sweep.begin(), sweep.end());
    args.push_back("--output-dir");
    args.push_back(folder);
    return args;
  };
  ASSERT_EQ(run(with({}, "whole")), 0) << run.err;
  const auto whole = folder_contents(run.path("whole"));
  ASSERT_EQ(whole.size(), 8u + 1u + 8u + 1u);  // runs, index, index parts, lock

  // The last shard goes first: each one must be able to start on an empty folder or add to one
  // that others have begun, in any order.
  for (const std::string shard : {"2/3", "0/3", "1/3"}) {
    ASSERT_EQ(run(with({"--shard", shard}, "shards")), 0) << run.err;
  }
  EXPECT_EQ(folder_contents(run.path("shards")), whole);

  // A job array's variables: the count, or the min/max pair with a step.
  for (const char* task : {"SLURM_ARRAY_TASK_ID=1 SLURM_ARRAY_TASK_COUNT=2",
                           "SLURM_ARRAY_TASK_ID=0 SLURM_ARRAY_TASK_COUNT=2"}) {
    // The variables stand in front of the command in the shell line, so the program finds its
    // share in its environment and not in its options.
    ASSERT_EQ(run(with({}, "array"), task), 0) << run.err;
  }
  EXPECT_EQ(folder_contents(run.path("array")), whole);
  // Task numbers need not start at 0 or be consecutive. From 3 to 7 in steps of 2 there are (7 -
  // 3) / 2 + 1 = 3 tasks, and task 7 is number (7 - 3) / 2 = 2 counted from 0.
  for (const char* task : {"SLURM_ARRAY_TASK_ID=7 SLURM_ARRAY_TASK_MIN=3 SLURM_ARRAY_TASK_MAX=7 SLURM_ARRAY_TASK_STEP=2",
                           "SLURM_ARRAY_TASK_ID=3 SLURM_ARRAY_TASK_MIN=3 SLURM_ARRAY_TASK_MAX=7 SLURM_ARRAY_TASK_STEP=2",
                           "SLURM_ARRAY_TASK_ID=5 SLURM_ARRAY_TASK_MIN=3 SLURM_ARRAY_TASK_MAX=7 SLURM_ARRAY_TASK_STEP=2"}) {
    ASSERT_EQ(run(with({}, "stepped"), task), 0) << run.err;
  }
  EXPECT_EQ(folder_contents(run.path("stepped")), whole);

  // Before the last shard the index shows the others' runs as pending.
  ASSERT_EQ(run(with({"--shard", "0/2"}, "half")), 0) << run.err;
  const std::string half = read_file(run.path("half/runs.csv"));
  // Shard 0 of 2 has made run 3 but not run 2, so the runs are dealt out in turn and not as one
  // block for each shard.
  EXPECT_NE(half.find("\n2,,pending,"), std::string::npos) << half;
  EXPECT_NE(half.find("\n3,run-0003.csv,ok,"), std::string::npos) << half;

  // --shard wins over the variables; a task outside its array is refused.
  EXPECT_EQ(run(with({}, "out"), "SLURM_ARRAY_TASK_ID=4 SLURM_ARRAY_TASK_COUNT=2"), 2);
  EXPECT_NE(run.err.find("outside its array's range"), std::string::npos) << run.err;
  EXPECT_EQ(run(with({}, "out"), "SLURM_ARRAY_TASK_ID=x SLURM_ARRAY_TASK_COUNT=2"), 2);
  EXPECT_EQ(run(with({"--shard", "0/1"}, "out"), "SLURM_ARRAY_TASK_ID=4 SLURM_ARRAY_TASK_COUNT=2"), 0) << run.err;
  // The same folder name was used for the two refused calls, so this also shows that they left no
  // files behind.
  EXPECT_EQ(folder_contents(run.path("out")), whole);
}

TEST(RunCommand, ResumeSkipsOnlyCompleteRunsOfTheSameParameters) {
  BatchRun run;
  const std::vector<std::string> args = {"--sweep", "disk_type=1:4:4", "--output-dir", "out"};
  ASSERT_EQ(run(args), 0) << run.err;
  const auto whole = folder_contents(run.path("out"));
  // One run file is gone and another gets a text of its own. After the resume, the first must be
  // back and the second untouched, which tells a skipped run from one computed again.
  fs::remove(run.path("out/run-0002.csv"));
  write_file(run.path("out/run-0003.csv"), "kept: --resume does not read complete files again\n");
  // Copies the arguments and adds the option, which leaves args as it was for the last run of this
  // test.
  ASSERT_EQ(run([&] { auto a = args; a.push_back("--resume"); return a; }()), 0) << run.err;
  auto resumed = folder_contents(run.path("out"));
  EXPECT_EQ(resumed.at("run-0002.csv"), whole.at("run-0002.csv"));
  EXPECT_EQ(resumed.at("run-0003.csv"), "kept: --resume does not read complete files again\n");
  // The marked file is left out on both sides. What remains includes runs.csv, which must equal
  // the first one: its figures for run 3 cannot come from the replaced file's text.
  resumed.erase("run-0003.csv");
  auto expected = whole;
  expected.erase("run-0003.csv");
  EXPECT_EQ(resumed, expected);

  // Other parameters in the same folder: every run is computed again.
  ASSERT_EQ(run({"--sweep", "disk_type=1:4:4", "--set", "sun_speed_kms=220", "--output-dir", "out", "--resume"}), 0);
  // The marker text has given way to a real result, so an existing file with the right name is not
  // enough to skip a run; its parameters have to match.
  EXPECT_NE(read_file(run.path("out/run-0003.csv")).find("# parameters.sun_speed_kms = 220 km/s"), std::string::npos);
  // Without --resume everything is written anew.
  ASSERT_EQ(run(args), 0) << run.err;
  // The marker and the files made with another speed are all replaced, and nothing extra is left
  // over.
  EXPECT_EQ(folder_contents(run.path("out")), whole);
}

TEST(RunCommand, AFullDiskLeavesNoHalfFile) {
  BatchRun run;
  ASSERT_EQ(run({"--sweep", "disk_type=1:4:4", "--output-dir", "good"}), 0) << run.err;
  const auto good = folder_contents(run.path("good"));
  // A file size limit stands in for the full disk: writes past 16 KiB fail.
  const std::string full_disk = "trap '' XFSZ; ulimit -f 16;";
  EXPECT_EQ(run({"--sweep", "disk_type=1:4:4", "--output-dir", "out", "--format", "json"}, full_disk), 2);
  EXPECT_NE(run.err.find("cannot write "), std::string::npos) << run.err;
  // Four runs could each fail, but the trouble is reported once.
  EXPECT_EQ(line_count(run.err), 1u) << run.err;
  for (const auto& [name, bytes] : folder_contents(run.path("out"))) {
    // An unfinished file carries .part in its name and must be gone after the failure.
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    // Small files may be complete within the limit and stay, but no run file may, since none of
    // them fits.
    EXPECT_FALSE(name.starts_with("run-")) << name << ": a JSON run file is larger than the limit";
  }
  // Earlier runs' files are left as they were.
  fs::copy(run.path("good"), run.path("kept"), fs::copy_options::recursive);
  EXPECT_EQ(run({"--sweep", "disk_type=1:4:4", "--output-dir", "kept", "--format", "json"}, full_disk), 2);
  // Each earlier file, the index included, must still have its old bytes after the failed attempt
  // to write into the same folder.
  for (const auto& [name, bytes] : good) EXPECT_EQ(read_file(run.path("kept") / name), bytes) << name;

  EXPECT_EQ(run({"--output", "one.json"}, full_disk), 2);
  EXPECT_FALSE(fs::exists(run.path("one.json")));
  EXPECT_EQ(folder_contents(run.folder()).count("one.json"), 0u);
  // Here the shell opens /dev/full as standard output. Writes to that device fail as on a full
  // disk, so the error has to be noticed even when the program did not open the file itself.
  EXPECT_EQ(run({}, "", "/dev/full"), 2);
  EXPECT_NE(run.err.find("cannot write to standard output: No space left on device"), std::string::npos) << run.err;
  // A device named as the output is written in place, never replaced.
  EXPECT_EQ(run({"--output", "/dev/full"}), 2);
  EXPECT_NE(run.err.find("cannot write /dev/full: No space left on device"), std::string::npos) << run.err;
  // Had the result been written beside it and renamed into place, an ordinary file would now stand
  // here.
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST(RunCommand, ProgressLineOnlyOnATerminal) {
  BatchRun run;
  // Goes past BatchRun's call, which sends standard error to a file, because the line is shown
  // only when the output is a terminal. Here the words start with the program itself.
  const auto on_terminal = [&](const std::vector<std::string>& options) {
    std::vector<std::string> words{TIRVANOX_BIN, "run", "--sweep", "radial_divisions=12:15:4", "--output-dir",
                                   run.path("out").string()};
    words.insert(words.end(), options.begin(), options.end());
    return test_support::output_on_a_terminal(words);
  };
  // Runs long enough for a line between them.
  const std::string shown = on_terminal({"--jobs", "1", "--threads", "1"});
  // The line appears before the first run is done, so a long first run does not look like a
  // standstill.
  EXPECT_NE(shown.find("tirvanox: 0 of 4 runs done, at "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" left"), std::string::npos) << shown;
  // The carriage return goes back to the start of the line and the escape sequence erases to its
  // end, so the next prompt begins on a clean line.
  EXPECT_NE(shown.find("\r\x1b[K"), std::string::npos) << "the line is cleared at the end";
  // Nothing at all may reach the terminal here, although the same four runs are made again.
  EXPECT_EQ(on_terminal({"--quiet"}), "");
  // Not a terminal: nothing (standard error is a file here).
  ASSERT_EQ(run({"--sweep", "disk_type=1:4:4", "--output-dir", "out"}), 0);
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace tirvanox::batch_test
