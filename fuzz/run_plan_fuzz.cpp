// Any bytes through the batch command's readers: a parameter assignment, a
// sweep, a runs file, a shard and a job array's variables. The first byte
// picks the reader and whether a value its rule would change is refused or
// stored as the menu does. Whatever they accept must hold together; whatever
// they refuse must be a SpecError, never a crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "batch/run_plan.h"
#include "fuzz_check.h"
#include "model/parameter_table.h"

namespace {

using namespace tirvanox;

void check_value(const ParameterValue& value, EntryRules rules) {
  FUZZ_CHECK(value.row != nullptr);
  const double again = value.row->entry_rule(value.typed);
  FUZZ_CHECK(again == value.stored || (std::isnan(again) && std::isnan(value.stored)));
  // Refusing, only what the rule keeps as it is gets through.
  if (rules == EntryRules::refuse_changed) {
    FUZZ_CHECK(value.stored == value.typed);
    FUZZ_CHECK(!entry_rule_refusal(*value.row, value.typed));
  }
}

void assignment(std::string_view text, EntryRules rules) { check_value(parse_assignment(text, rules), rules); }

void sweep(std::string_view text) {
  const SweepAxis axis = parse_sweep(text);
  FUZZ_CHECK(axis.row != nullptr);
  FUZZ_CHECK(!axis.typed.empty() && axis.typed.size() <= kMaxRuns);
  for (const double value : axis.typed) FUZZ_CHECK(std::isfinite(value));
}

void runs_file(std::string_view text, EntryRules rules) {
  for (const auto& run : parse_runs_file(text, rules)) {
    FUZZ_CHECK(!run.empty());
    std::set<const ParameterRow*> rows;
    for (const ParameterValue& value : run) {
      check_value(value, rules);
      FUZZ_CHECK(rows.insert(value.row).second);
    }
  }
}

void shard(std::string_view text) {
  const Shard s = parse_shard(text);
  FUZZ_CHECK(s.count >= 1 && s.index < s.count);
}

// Lines of NAME=VALUE as the environment.
void environment(std::string_view text) {
  std::map<std::string, std::string> variables;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) variables[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  const std::optional<Shard> s = shard_from_environment([&](const char* name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  });
  if (s) FUZZ_CHECK(s->count >= 1 && s->index < s->count);
  if (!variables.count("SLURM_ARRAY_TASK_ID")) FUZZ_CHECK(!s);
}

void shape_list(std::string_view text) {
  const std::vector<ShapeParameter> parameters = parse_shape_parameters(text);
  FUZZ_CHECK(!parameters.empty() && parameters.size() <= 3);
  std::set<ShapeParameter> seen(parameters.begin(), parameters.end());
  FUZZ_CHECK(seen.size() == parameters.size());
  // A list of names is never also a number of runs.
  bool number = true;
  try {
    parse_shape_budget(text);
  } catch (const SpecError&) {
    number = false;
  }
  FUZZ_CHECK(!number);
}

void shape_budget(std::string_view text) {
  const int budget = parse_shape_budget(text);
  FUZZ_CHECK(budget >= 1 && budget <= kMaxShapeBudget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const EntryRules rules = (data[0] / 5) % 2 == 0 ? EntryRules::store_as_menu : EntryRules::refuse_changed;
  try {
    // A selector of 250 or more: the shape fit's two readers.
    if (data[0] >= 250) {
      data[0] % 2 == 0 ? shape_list(text) : shape_budget(text);
      return 0;
    }
    switch (data[0] % 5) {
      case 0: assignment(text, rules); break;
      case 1: sweep(text); break;
      case 2: runs_file(text, rules); break;
      case 3: shard(text); break;
      default: environment(text); break;
    }
  } catch (const SpecError&) {
  }
  return 0;
}
