/*
 * Turns the text of a batch request (assignments, sweeps, a runs file, shards, fit options) into
 * checked values, and throws a one-line error at the first thing it cannot take. Parameter numbers
 * pass through the menu's number parser, and assignments then through the parameter's entry rule,
 * so typed and stored values may differ. parse_sweep() returns typed values without applying that
 * rule, and SweepPlan::runs() writes the values it was given into the parameters as they are. A
 * sweep plan grows by one axis at a time and is expanded into full parameter sets only in runs().
 */
#include "batch/run_plan.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <cmath>

#include "console/number_parse.h"
#include "model/parameter_table.h"

namespace tirvanox {

namespace {

// Shown in messages: a bounded, printable copy of outside text.
std::string quoted(std::string_view text) {
  std::string shown = "'";
  for (const char c : text.substr(0, 60)) shown += (c >= 32 && c < 127) ? c : '?';
  if (text.size() > 60) shown += "...";
  return shown + "'";
}

const ParameterRow& parameter_named(std::string_view name) {
  const ParameterRow* row = find_parameter(name);
  if (!row) throw SpecError("unknown parameter " + quoted(name) + " (names: radial_divisions ... calibration_mode, or 1 to 11)");
  return *row;
}

// A whole number of at most `digits` decimal digits, nothing else.
std::optional<std::size_t> whole_number(std::string_view text, std::size_t digits) {
  // The digit limit also keeps the value from overflowing; callers pass 8 or 9.
  if (text.empty() || text.size() > digits) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

std::pair<std::string_view, std::string_view> split_at_sign(std::string_view text, std::string_view what) {
  // Splits at the first sign; an empty name or value passes here and is left to the parameter
  // lookup and the number parser.
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) throw SpecError(std::string(what) + " " + quoted(text) + " needs NAME=VALUE");
  return {text.substr(0, eq), text.substr(eq + 1)};
}

// The shortest text that reads back to the same double.
std::string shortest_number(double value) {
  // The shortest form of a double takes at most 24 characters, as -2.2250738585072014e-308 does,
  // so the buffer cannot run out.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

}  // namespace

// The entry rule maps a value to the one the menu would store, so a value it leaves unchanged is
// accepted, which an empty result says. Values that are not finite are refused first, as infinity
// could pass a rule that leaves it alone.
std::optional<std::string> entry_rule_refusal(const ParameterRow& row, double value) {
  const std::string given = std::string(row.name) + "=" + shortest_number(value);
  if (!std::isfinite(value)) return given + ": not a finite number";
  if (row.entry_rule(value) != value) return given + ": must be " + std::string(row.rule_text);
  return std::nullopt;
}

// With refuse_changed the result equals the typed value or the call throws; otherwise the rule's
// value is taken silently. It is formed first because the refusal names it.
double value_to_store(const ParameterRow& row, double typed, EntryRules rules) {
  const double stored = row.entry_rule(typed);
  if (rules == EntryRules::refuse_changed) {
    if (const std::optional<std::string> refusal = entry_rule_refusal(row, typed)) {
      throw SpecError(*refusal + " (--clamp stores " + shortest_number(stored) + " as the menu does)");
    }
  }
  return stored;
}

double read_parameter_number(const ParameterRow& row, std::string_view text) {
  const NumberEntry entry = parse_number_entry(text);
  const char* why = nullptr;
  switch (entry.error) {
    case EntryError::none: return entry.value;
    case EntryError::redo_from_start: why = "not a number the menu takes"; break;
    case EntryError::overflow: why = "too large for the menu (Overflow)"; break;
    case EntryError::type_mismatch: why = "not a number (Type mismatch)"; break;
  }
  throw SpecError("parameter " + std::string(row.name) + ": " + quoted(text) + " is " + why);
}

ParameterValue parse_assignment(std::string_view text, EntryRules rules) {
  const auto [name, value] = split_at_sign(text, "parameter");
  const ParameterRow& row = parameter_named(name);
  ParameterValue result{&row, read_parameter_number(row, value), 0};
  result.stored = value_to_store(row, result.typed, rules);
  return result;
}

SweepAxis parse_sweep(std::string_view text) {
  const auto [name, range] = split_at_sign(text, "sweep");
  const ParameterRow& row = parameter_named(name);
  const std::size_t first = range.find(':');
  // Without a first colon there is no second search: npos + 1 wraps to 0 and would start again at
  // the front.
  const std::size_t second = first == std::string_view::npos ? first : range.find(':', first + 1);
  if (second == std::string_view::npos) {
    // A type of its own lets a caller tell a missing range from a bad number in one.
    throw SweepRangeMissing("sweep " + quoted(text) + " needs NAME=FROM:TO:COUNT");
  }
  const double from = read_parameter_number(row, range.substr(0, first));
  const double to = read_parameter_number(row, range.substr(first + 1, second - first - 1));
  // A further colon lands in the count, so 1:5:3:7 is refused for the count 3:7.
  const std::string_view count_text = range.substr(second + 1);
  const std::optional<std::size_t> count = whole_number(count_text, 8);
  if (!count || *count < 1 || *count > kMaxRuns) {
    throw SpecError("sweep of " + std::string(row.name) + ": COUNT " + quoted(count_text) +
                    " is not a whole number from 1 to " + std::to_string(kMaxRuns));
  }
  SweepAxis axis{&row, {}};
  axis.typed.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    // The ends exactly as given; the steps between them evenly spaced.
    double value = from;
    // 0:10:5 gives 0, 2.5, 5, 7.5 and 10, the last taken from TO so that rounding cannot shift it.
    // A COUNT of 1 gives FROM alone, though TO must still be a number.
    if (i + 1 == *count && *count > 1) {
      value = to;
    } else if (i > 0) {
      value = from + (to - from) * (static_cast<double>(i) / static_cast<double>(*count - 1));
    }
    // The difference of two finite ends can itself overflow to infinity.
    if (!std::isfinite(value)) throw SpecError("sweep of " + std::string(row.name) + ": the range is too wide");
    axis.typed.push_back(value);
  }
  return axis;
}

// Each line with assignments gives one run, listing only the parameters it names. Blank and
// comment lines give none but are still counted, so errors carry the line number an editor shows.
std::vector<std::vector<ParameterValue>> parse_runs_file(std::string_view bytes, EntryRules rules) {
  std::vector<std::vector<ParameterValue>> runs;
  std::size_t line_number = 0;
  while (!bytes.empty()) {
    ++line_number;
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes = end == std::string_view::npos ? std::string_view{} : bytes.substr(end + 1);
    // The carriage return is among the separators, so files with Windows line ends read the same.
    const auto is_separator = [](char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r'; };
    std::vector<ParameterValue> run;
    bool comment = false;
    while (!line.empty() && !comment) {
      std::size_t start = 0;
      while (start < line.size() && is_separator(line[start])) ++start;
      line.remove_prefix(start);
      if (line.empty()) break;
      // Only before the first assignment does # start a comment; later in the line it is read as
      // part of an assignment.
      if (run.empty() && line.front() == '#') {
        comment = true;
        break;
      }
      std::size_t stop = 0;
      while (stop < line.size() && !is_separator(line[stop])) ++stop;
      try {
        const ParameterValue value = parse_assignment(line.substr(0, stop), rules);
        for (const ParameterValue& earlier : run) {
          // Compared by table row and not by the text typed, so two spellings of one parameter
          // count as a repeat.
          if (earlier.row == value.row) throw SpecError("parameter " + std::string(value.row->name) + " given twice");
        }
        run.push_back(value);
      } catch (const SpecError& error) {
        throw SpecError("runs file line " + std::to_string(line_number) + ": " + error.what());
      }
      line.remove_prefix(stop);
    }
    if (!run.empty()) {
      if (runs.size() >= kMaxRuns) throw SpecError("runs file: more than " + std::to_string(kMaxRuns) + " runs");
      runs.push_back(std::move(run));
    }
  }
  return runs;
}

// The checks come before any change, so a refused axis leaves the plan as it was. An empty axis
// would make run_count_ 0, and the next call would divide by it.
void SweepPlan::add(const ParameterRow& row, std::vector<double> values) {
  for (const Axis& axis : axes_) {
    if (axis.row == &row) throw SpecError("parameter " + std::string(row.name) + " swept twice");
  }
  if (values.empty()) throw SpecError("parameter " + std::string(row.name) + " swept over no value");
  // Checked axis by axis, so that the count never overflows.
  if (values.size() > kMaxRuns / run_count_) {
    throw SpecError("the sweep has more than " + std::to_string(kMaxRuns) + " runs");
  }
  run_count_ *= values.size();
  axes_.push_back(Axis{&row, std::move(values)});
}

// Reads the run number as digits, one per axis, the last axis being the lowest digit and so
// changing fastest. With axes of 2 and 3 values, run 4 takes value 4 % 3 = 1 of the second axis
// and 4 / 3 = 1 of the first. Parameters without an axis keep the value in base.
std::vector<Parameters> SweepPlan::runs(const Parameters& base) const {
  std::vector<Parameters> runs(run_count_, base);
  for (std::size_t run = 0; run < run_count_; ++run) {
    std::size_t rest = run;
    for (std::size_t a = axes_.size(); a-- > 0;) {
      const Axis& axis = axes_[a];
      runs[run].*axis.row->member = axis.values[rest % axis.values.size()];
      rest /= axis.values.size();
    }
  }
  return runs;
}

Shard parse_shard(std::string_view text, std::string_view what) {
  const std::size_t slash = text.find('/');
  // Without a slash this reads the whole text as the index, but the count is then empty and the
  // text is refused.
  const auto index = whole_number(text.substr(0, slash), 9);
  const auto count = slash == std::string_view::npos ? std::nullopt : whole_number(text.substr(slash + 1), 9);
  if (!index || !count || *count < 1) {
    throw SpecError(std::string(what) + " " + quoted(text) + " needs I/N, whole numbers with I from 0 to N - 1");
  }
  if (*index >= *count) {
    throw SpecError(std::string(what) + " " + quoted(text) + ": shard " + std::to_string(*index) + " is outside 0 to " +
                    std::to_string(*count - 1));
  }
  return Shard{*index, *count};
}

// Maps a job-array task to a shard counted from 0, or to nothing when no task id is set. For the
// array 10, 13, 16, 19 (minimum 10, step 3), task 16 becomes (16 - 10) / 3 = 2, shard 2 of 4.
std::optional<Shard> shard_from_environment(const Environment& environment) {
  const auto number = [&](const char* name) -> std::optional<std::size_t> {
    const std::optional<std::string> text = environment(name);
    if (!text) return std::nullopt;
    const auto value = whole_number(*text, 9);
    // A variable that is set but unreadable stops the run instead of counting as unset, which
    // could give the wrong shard.
    if (!value) throw SpecError(std::string(name) + "=" + quoted(*text) + " is not a whole number");
    return value;
  };
  const auto id = number("SLURM_ARRAY_TASK_ID");
  if (!id) return std::nullopt;
  const std::size_t min = number("SLURM_ARRAY_TASK_MIN").value_or(0);
  const std::size_t step = number("SLURM_ARRAY_TASK_STEP").value_or(1);
  if (step < 1) throw SpecError("SLURM_ARRAY_TASK_STEP is 0");
  std::optional<std::size_t> count = number("SLURM_ARRAY_TASK_COUNT");
  if (!count) {
    const auto max = number("SLURM_ARRAY_TASK_MAX");
    if (!max || *max < min) {
      throw SpecError("SLURM_ARRAY_TASK_ID is set without SLURM_ARRAY_TASK_COUNT or SLURM_ARRAY_TASK_MIN/MAX");
    }
    // Both ends belong to the array: (19 - 10) / 3 + 1 = 4 tasks.
    count = (*max - min) / step + 1;
  }
  // The test against min has to come first, because the unsigned subtraction would wrap for a
  // smaller id.
  if (*id < min || (*id - min) % step != 0 || (*id - min) / step >= *count || *count < 1) {
    throw SpecError("job-array task " + std::to_string(*id) +
                    " is outside its array's range (use --array=0-N, or --shard I/N)");
  }
  return Shard{(*id - min) / step, *count};
}

// Keeps the order given. An empty list or an empty entry, as after a trailing comma, matches no
// name and is refused.
std::vector<ShapeParameter> parse_shape_parameters(std::string_view list) {
  std::vector<ShapeParameter> out;
  std::size_t at = 0;
  for (;;) {
    // With no comma left, npos becomes the list's length, which marks the last entry below.
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const std::string_view name = list.substr(at, comma - at);
    std::optional<ShapeParameter> p;
    if (name == "bulge_radius" || name == "bulge_radius_ly") p = ShapeParameter::bulge_radius;
    if (name == "disk_height" || name == "disk_thickness_ly") p = ShapeParameter::disk_height;
    if (name == "disk_type") p = ShapeParameter::disk_type;
    if (!p) {
      throw SpecError("--fit-shape takes bulge_radius, disk_height and disk_type, not '" + std::string(name) + "'");
    }
    // Both spellings are mapped by now, so bulge_radius,bulge_radius_ly counts as a repeat.
    if (std::find(out.begin(), out.end(), *p) != out.end()) {
      throw SpecError("--fit-shape names " + std::string(name) + " twice");
    }
    out.push_back(*p);
    if (comma == list.size()) return out;
    at = comma + 1;
  }
}

int parse_shape_budget(std::string_view text) {
  // Stays 0 for text that is not plain digits, so the one range test below refuses bad text and
  // bad numbers alike. Five digits at most keep the sum within 99999.
  int budget = 0;
  const bool whole = !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (whole) {
    for (char c : text) budget = budget * 10 + (c - '0');
  }
  if (budget < 1 || budget > kMaxShapeBudget) {
    throw SpecError("--fit-budget needs a whole number of runs from 1 to " + std::to_string(kMaxShapeBudget));
  }
  return budget;
}

}  // namespace tirvanox
