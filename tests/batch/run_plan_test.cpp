// The readers of the batch command's outside text, on their own.
#include "batch/run_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "model/parameter_table.h"

namespace tirvanox {
namespace {

// Checks how text from the command line and the job environment becomes sweeps, shards, parameter
// values and shape-fit options, and how sweep axes multiply into a list of runs. Most checks walk
// a small table of inputs, and unacceptable text has to end in a SpecError. Assignments are read
// under two policies, one storing the value the rule leaves and one refusing an entry the rule
// would change. The tests share no state, so they can run in any order.
TEST(RunSpec, SweepValuesAreEvenlySpacedWithExactEnds) {
  struct Case {
    const char* text;
    std::vector<double> values;
  };
  const std::vector<Case> cases = {
      {"disk_type=1:5:5", {1, 2, 3, 4, 5}},
      {"sun_speed_kms=200:250:1", {200}},
      {"7=0.1:0.3:3", {0.1, 0.2, 0.3}},
      {"bulge_radius_ly=9000:3000:3", {9000, 6000, 3000}},  // downwards
      {"angle_step_deg=&H10:1D1:2", {16, 10}},            // the menu's number syntax at both ends
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const SweepAxis axis = parse_sweep(c.text);
    // The size check has to stop the test on a mismatch, since the loop below indexes both lists.
    ASSERT_EQ(axis.typed.size(), c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_DOUBLE_EQ(axis.typed[i], c.values[i]);
    // EXPECT_DOUBLE_EQ above allows a few units in the last place, this does not. Adding 0.1 three
    // times gives 0.30000000000000004, which would pass there and fail here.
    EXPECT_EQ(axis.typed.back(), c.values.back());  // the end exactly as given
  }
  // Both ends are finite, but their difference of 2e308 is above the largest double, about
  // 1.8e308.
  EXPECT_THROW(parse_sweep("sun_speed_kms=-1e308:1e308:3"), SpecError);  // a step past the double range
  // One point more than the 1000000 runs a plan may hold.
  EXPECT_THROW(parse_sweep("disk_type=1:2:1000001"), SpecError);
}

TEST(RunSpec, ShardsFromTheJobArraysVariables) {
  // A map stands in for the process environment, so the result does not change when the tests
  // themselves run inside a job array. An absent name gives nullopt, which differs from a variable
  // set to empty text.
  const auto shard = [](std::map<std::string, std::string> variables) {
    return shard_from_environment([&](const char* name) -> std::optional<std::string> {
      const auto found = variables.find(name);
      if (found == variables.end()) return std::nullopt;
      return found->second;
    });
  };
  EXPECT_FALSE(shard({}).has_value());
  // A task count without a task id does not make a shard.
  EXPECT_FALSE(shard({{"SLURM_ARRAY_TASK_COUNT", "4"}}).has_value());
  const Shard counted = *shard({{"SLURM_ARRAY_TASK_ID", "2"}, {"SLURM_ARRAY_TASK_COUNT", "4"}});
  EXPECT_EQ(counted.index, 2u);
  EXPECT_EQ(counted.count, 4u);
  // --array=1-4: the first task is shard 0.
  const Shard from_one = *shard({{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_MAX", "4"}});
  EXPECT_EQ(from_one.index, 0u);
  // With no count given, it follows from the bounds: 4 - 1 + 1 = 4.
  EXPECT_EQ(from_one.count, 4u);
  // Runs are dealt out in turn: shard 0 of 4 takes runs 0 and 4, while run 1 belongs to shard 1.
  EXPECT_TRUE(from_one.takes(0) && from_one.takes(4) && !from_one.takes(1));
  // In order: an id with no array size, an index equal to the count, a negative id, a zero count,
  // an id off the step (3, 5, 7 has no 4), and a zero step.
  for (const std::map<std::string, std::string>& refused : std::vector<std::map<std::string, std::string>>{
           {{"SLURM_ARRAY_TASK_ID", "3"}},
           {{"SLURM_ARRAY_TASK_ID", "4"}, {"SLURM_ARRAY_TASK_COUNT", "4"}},
           {{"SLURM_ARRAY_TASK_ID", "-1"}, {"SLURM_ARRAY_TASK_COUNT", "4"}},
           {{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_COUNT", "0"}},
           {{"SLURM_ARRAY_TASK_ID", "4"}, {"SLURM_ARRAY_TASK_MIN", "3"}, {"SLURM_ARRAY_TASK_MAX", "7"},
            {"SLURM_ARRAY_TASK_STEP", "2"}},
           {{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_STEP", "0"}, {"SLURM_ARRAY_TASK_COUNT", "2"}},
       }) {
    EXPECT_THROW(shard(refused), SpecError);
  }
}

TEST(RunSpec, AssignmentsByNameOrMenuNumber) {
  const ParameterValue by_name = parse_assignment("disk_thickness_ly=12000", EntryRules::store_as_menu);
  EXPECT_EQ(by_name.row->number, 6);
  // The typed number survives beside the stored one, so a refusal can quote the entry: 12000 stays
  // 12000 here while the rule's upper bound stores 10000.
  EXPECT_EQ(by_name.typed, 12000);
  EXPECT_EQ(by_name.stored, 10000);
  EXPECT_EQ(parse_assignment("6=500", EntryRules::store_as_menu).stored, 1000);
  EXPECT_THROW(parse_assignment("=3", EntryRules::store_as_menu), SpecError);
  EXPECT_THROW(parse_assignment("disk_type", EntryRules::store_as_menu), SpecError);
  // Blanks inside a number are ignored, as at the menu.
  EXPECT_EQ(parse_assignment("disk_type=3 4", EntryRules::store_as_menu).typed, 34);
}

TEST(RunSpec, AValueItsRuleWouldChangeIsRefusedOrStoredAsTheMenuDoes) {
  struct Case {
    const char* text;
    double stored;         // as the menu stores it
    const char* refusal;   // empty: the rule keeps the value
  };
  // The two halves pin the rounding as downwards: 2.5 alone would also fit ties to even, but -0.5
  // would then give 0, not -1.
  const std::vector<Case> cases = {
      {"radial_divisions=1", 2, "radial_divisions=1: must be at least 2"},
      {"radial_divisions=2", 2, ""},  // a bound is inside its rule
      {"galaxy_radius_ly=70000.5", 70000, "galaxy_radius_ly=70000.5: must be at most 70000"},
      {"6=999", 1000, "disk_thickness_ly=999: must be from 1000 to 10000"},
      {"disk_shape=1.5", 1, "disk_shape=1.5: must be from 0 to 1"},
      {"disk_type=2.5", 2, "disk_type=2.5: must be whole number from 1 to 5"},
      {"disk_type=&H3", 3, ""},
      {"calibration_mode=-0.5", -1, "calibration_mode=-0.5: must be whole number"},
      {"sun_speed_kms=", 100, "sun_speed_kms=0: must be at least 100"},  // an empty entry is 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ParameterValue clamped = parse_assignment(c.text, EntryRules::store_as_menu);
    EXPECT_EQ(clamped.stored, c.stored);
    EXPECT_EQ(entry_rule_refusal(*clamped.row, clamped.typed).value_or(""), c.refusal);
    // When the rule keeps the value, the strict policy must accept the same text and store the
    // same number.
    if (*c.refusal == '\0') {
      EXPECT_EQ(parse_assignment(c.text, EntryRules::refuse_changed).stored, c.stored);
      continue;
    }
    try {
      parse_assignment(c.text, EntryRules::refuse_changed);
      // Reached only if nothing was thrown; it records a failure and lets the remaining cases run.
      ADD_FAILURE() << "taken";
    } catch (const SpecError& refused) {
      // The rule's text, and what --clamp would store instead.
      std::ostringstream stored;
      stored << c.stored;
      EXPECT_EQ(refused.what(), std::string(c.refusal) + " (--clamp stores " + stored.str() + " as the menu does)");
    }
  }
  const ParameterRow& speed = *find_parameter("sun_speed_kms");
  EXPECT_EQ(entry_rule_refusal(speed, std::numeric_limits<double>::infinity()), "sun_speed_kms=inf: not a finite number");
  // NaN compares false with every bound, so a plain test for less than 100 would not catch it.
  EXPECT_EQ(entry_rule_refusal(speed, std::nan("")), "sun_speed_kms=nan: not a finite number");
}

TEST(RunSpec, SweepRunsTakeEveryCombinationWithTheFirstAxisSlowest) {
  const ParameterRow& radial = *find_parameter("radial_divisions");
  const ParameterRow& type = *find_parameter("disk_type");
  const ParameterRow& speed = *find_parameter("sun_speed_kms");
  SweepPlan plan;
  plan.add(radial, {3, 4});
  plan.add(type, {1, 2, 3});
  plan.add(speed, {200});
  EXPECT_EQ(plan.run_count(), 6u);
  Parameters base;
  base.disk_shape = 0.5;
  const std::vector<Parameters> runs = plan.runs(base);
  ASSERT_EQ(runs.size(), 6u);
  // With three disk types, run i takes radial value i / 3 and type i % 3: run 4 has indexes 1 and
  // 1, giving {4, 2}.
  const std::vector<std::pair<double, double>> expected = {{3, 1}, {3, 2}, {3, 3}, {4, 1}, {4, 2}, {4, 3}};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].radial_divisions, expected[i].first);
    EXPECT_EQ(runs[i].disk_type, expected[i].second);
    EXPECT_EQ(runs[i].sun_speed_kms, 200);
    EXPECT_EQ(runs[i].disk_shape, 0.5);  // the rest as in the base
    EXPECT_EQ(runs[i].vertical_divisions, base.vertical_divisions);
  }
  // No axis: the base alone.
  EXPECT_EQ(SweepPlan().runs(base).size(), 1u);

  EXPECT_THROW(plan.add(type, {4}), SpecError);  // swept twice
  SweepPlan wide;
  // Only the number of values matters here, so one value is repeated: 1000 * 1000 reaches the
  // limit without passing it.
  wide.add(radial, std::vector<double>(1000, 3));
  wide.add(type, std::vector<double>(1000, 1));  // exactly kMaxRuns
  EXPECT_EQ(wide.run_count(), kMaxRuns);
  try {
    // Two more values would double the plan to 2000000 runs.
    wide.add(speed, {200, 210});
    ADD_FAILURE() << "taken";
  } catch (const SpecError& refused) {
    EXPECT_STREQ(refused.what(), "the sweep has more than 1000000 runs");
  }
  // The refused axis must leave the plan as it was, still at the limit.
  EXPECT_EQ(wide.run_count(), kMaxRuns);
}

// The shape fit's list keeps the order given and takes the parameters' own
// names; anything else, a repeat or an empty name is refused.
TEST(RunSpec, ShapeParametersAndBudget) {
  using P = ShapeParameter;
  EXPECT_EQ(parse_shape_parameters("disk_type,bulge_radius"), (std::vector<P>{P::disk_type, P::bulge_radius}));
  EXPECT_EQ(parse_shape_parameters("disk_thickness_ly,bulge_radius_ly,disk_type"),
            (std::vector<P>{P::disk_height, P::bulge_radius, P::disk_type}));
  // The fourth entry is a repeat because both names mean P::disk_height. Letter case counts, and a
  // blank does not separate names.
  for (const char* refused : {"", "bulge_radius,", ",disk_type", "disk_height,disk_thickness_ly", "Disk_type",
                              "bulge_radius disk_height"}) {
    EXPECT_THROW(parse_shape_parameters(refused), SpecError) << refused;
  }
  EXPECT_EQ(parse_shape_budget("1"), 1);
  EXPECT_EQ(parse_shape_budget("10000"), 10000);
  // The budget runs from 1 to 10000 in plain digits. Unlike a number in an assignment, it may not
  // contain a blank.
  for (const char* refused : {"", "0", "10001", "99999999", "-5", "1e3", " 7"}) {
    EXPECT_THROW(parse_shape_budget(refused), SpecError) << refused;
  }
}

}  // namespace
}  // namespace tirvanox
