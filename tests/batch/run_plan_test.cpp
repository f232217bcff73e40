// The readers of the batch command's outside text, on their own.
#include "batch/run_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model/parameter_table.h"

namespace tirvanox {
namespace {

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
    ASSERT_EQ(axis.typed.size(), c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_DOUBLE_EQ(axis.typed[i], c.values[i]);
    EXPECT_EQ(axis.typed.back(), c.values.back());  // the end exactly as given
  }
  EXPECT_THROW(parse_sweep("sun_speed_kms=-1e308:1e308:3"), SpecError);  // a step past the double range
  EXPECT_THROW(parse_sweep("disk_type=1:2:1000001"), SpecError);
}

TEST(RunSpec, ShardsFromTheJobArraysVariables) {
  const auto shard = [](std::map<std::string, std::string> variables) {
    return shard_from_environment([&](const char* name) -> std::optional<std::string> {
      const auto found = variables.find(name);
      if (found == variables.end()) return std::nullopt;
      return found->second;
    });
  };
  EXPECT_FALSE(shard({}).has_value());
  EXPECT_FALSE(shard({{"SLURM_ARRAY_TASK_COUNT", "4"}}).has_value());
  const Shard counted = *shard({{"SLURM_ARRAY_TASK_ID", "2"}, {"SLURM_ARRAY_TASK_COUNT", "4"}});
  EXPECT_EQ(counted.index, 2u);
  EXPECT_EQ(counted.count, 4u);
  // --array=1-4: the first task is shard 0.
  const Shard from_one = *shard({{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_MAX", "4"}});
  EXPECT_EQ(from_one.index, 0u);
  EXPECT_EQ(from_one.count, 4u);
  EXPECT_TRUE(from_one.takes(0) && from_one.takes(4) && !from_one.takes(1));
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
  const ParameterValue by_name = parse_assignment("disk_thickness_ly=12000");
  EXPECT_EQ(by_name.row->number, 6);
  EXPECT_EQ(by_name.typed, 12000);
  EXPECT_EQ(by_name.stored, 10000);
  EXPECT_EQ(parse_assignment("6=500").stored, 1000);
  EXPECT_THROW(parse_assignment("=3"), SpecError);
  EXPECT_THROW(parse_assignment("disk_type"), SpecError);
  // Blanks inside a number are ignored, as at the menu.
  EXPECT_EQ(parse_assignment("disk_type=3 4").typed, 34);
}

}  // namespace
}  // namespace tirvanox
