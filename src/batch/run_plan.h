// The batch command's readers of outside text: a parameter assignment
// NAME=VALUE (value in the menu's number syntax, stored by its entry rule), a
// sweep NAME=FROM:TO:COUNT, a runs file of assignments, and a shard I/N from
// the command line or a job array's environment. Each refuses what it cannot
// read with a SpecError of one line; none touches a file.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tirvanox {

struct ParameterRow;

struct SpecError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ParameterValue {
  const ParameterRow* row = nullptr;
  double typed = 0;   // as read
  double stored = 0;  // after the entry rule
};

// A value of the parameter read as the menu reads a typed entry.
double read_parameter_number(const ParameterRow& row, std::string_view text);
// "NAME=VALUE", NAME a parameter name or menu number.
ParameterValue parse_assignment(std::string_view text);

struct SweepAxis {
  const ParameterRow* row = nullptr;
  std::vector<double> typed;  // COUNT values from FROM to TO, evenly spaced
};
inline constexpr std::size_t kMaxRuns = 1'000'000;
SweepAxis parse_sweep(std::string_view text);

// One run per line of NAME=VALUE pairs (separated by blanks, tabs or commas);
// blank lines and lines starting with '#' are skipped.
std::vector<std::vector<ParameterValue>> parse_runs_file(std::string_view bytes);

struct Shard {
  std::size_t index = 0;  // 0 .. count - 1
  std::size_t count = 1;
  bool takes(std::size_t run) const { return run % count == index; }
};
// "I/N" with I from 0 to N - 1.
Shard parse_shard(std::string_view text);
// The shard of a job-array task (SLURM_ARRAY_TASK_ID with
// SLURM_ARRAY_TASK_COUNT, or with the _MIN/_MAX pair, and _STEP if set);
// nothing when SLURM_ARRAY_TASK_ID is unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;
std::optional<Shard> shard_from_environment(const Environment& environment);

}  // namespace tirvanox
