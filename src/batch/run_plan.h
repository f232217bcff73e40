// The batch command's readers of outside text (assignments, sweeps, runs
// files, shards, the fit's shape parameters and budget) and the runs of a
// sweep, for the command and the Python module alike.
//
// An assignment is NAME=VALUE (value in the menu's number syntax, checked
// against its entry rule), a sweep NAME=FROM:TO:COUNT with every combination
// of its axes run, a shard I/N from the command line or a job array's
// environment. Each reader refuses what it cannot read with a SpecError of
// one line; none touches a file.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/model_state.h"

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

// What becomes of a value its entry rule would store changed (past a bound,
// or with a fraction where the rule wants a whole number).
enum class EntryRules {
  refuse_changed,  // refused: a script gets exactly what it asked for or nothing
  store_as_menu,   // stored as the menu stores it (the bound, the whole part)
};

// Why a value is refused when its entry rule would store it changed: "NAME=VALUE:
// must be RULE" (the rule's text from the parameter table), or "NAME=VALUE: not
// a finite number"; nothing when the rule stores it as it is. The command line
// and the Python module both refuse with this text.
std::optional<std::string> entry_rule_refusal(const ParameterRow& row, double value);

// The value stored for a typed one under the rules; refused, a SpecError says
// why and what --clamp (store_as_menu) would store.
double value_to_store(const ParameterRow& row, double typed, EntryRules rules);

// A value of the parameter read as the menu reads a typed entry.
double read_parameter_number(const ParameterRow& row, std::string_view text);
// "NAME=VALUE", NAME a parameter name or menu number.
ParameterValue parse_assignment(std::string_view text, EntryRules rules);

struct SweepAxis {
  const ParameterRow* row = nullptr;
  std::vector<double> typed;  // COUNT values from FROM to TO, evenly spaced
};
inline constexpr std::size_t kMaxRuns = 1'000'000;
// A sweep whose value is not FROM:TO:COUNT (two colons), apart from the other
// refusals so that a caller may name the range in its own words.
struct SweepRangeMissing : SpecError {
  using SpecError::SpecError;
};
SweepAxis parse_sweep(std::string_view text);

// One run per line of NAME=VALUE pairs (separated by blanks, tabs or commas);
// blank lines and lines starting with '#' are skipped.
std::vector<std::vector<ParameterValue>> parse_runs_file(std::string_view bytes, EntryRules rules);

// The runs of a sweep: every combination of its axes' values, the first axis
// varying slowest and the last fastest. Runs are numbered from 0 in this order
// (the command line names run files and takes shards by it).
class SweepPlan {
 public:
  // An axis of values to store, varying faster than the axes before it.
  // SpecError for a parameter swept twice or for more than kMaxRuns runs.
  void add(const ParameterRow& row, std::vector<double> values);
  std::size_t run_count() const { return run_count_; }
  // Every run's parameters: `base` with each axis's value of that run.
  std::vector<Parameters> runs(const Parameters& base) const;

 private:
  struct Axis {
    const ParameterRow* row;
    std::vector<double> values;
  };
  std::vector<Axis> axes_;
  std::size_t run_count_ = 1;
};

struct Shard {
  std::size_t index = 0;  // 0 .. count - 1
  std::size_t count = 1;
  bool takes(std::size_t run) const { return run % count == index; }
};
// "I/N" with I from 0 to N - 1; `what` names the text in a refusal (the
// command line's option, or a caller's own word for it).
Shard parse_shard(std::string_view text, std::string_view what = "--shard");
// The shard of a job-array task (SLURM_ARRAY_TASK_ID with
// SLURM_ARRAY_TASK_COUNT, or with the _MIN/_MAX pair, and _STEP if set);
// nothing when SLURM_ARRAY_TASK_ID is unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;
std::optional<Shard> shard_from_environment(const Environment& environment);

// The model's shape parameters a fit may change by running the model again.
enum class ShapeParameter { bulge_radius, disk_height, disk_type };
inline constexpr int kMaxShapeBudget = 10000;

// A comma list of bulge_radius, disk_height and disk_type (or the first
// two's parameter names, bulge_radius_ly and disk_thickness_ly), each at
// most once, in the order given.
std::vector<ShapeParameter> parse_shape_parameters(std::string_view list);
// A whole number of model runs from 1 to kMaxShapeBudget.
int parse_shape_budget(std::string_view text);

}  // namespace tirvanox
