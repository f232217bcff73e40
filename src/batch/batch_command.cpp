/*
 * Turns parsed command-line options into a list of runs, computes them and writes the results.
 * run_batch plans the runs, checks which options go together, then hands over to run_single (one
 * result to a file or standard output) or to run_sweep (an output folder, with worker threads
 * taking runs from a shared counter). A run travels as a plain array of parameter values and
 * becomes a ModelState when it is computed. Refusals travel up as exceptions, which run_batch
 * turns into one message and the usage status. In a folder, small per-run index parts carry what
 * is done between shards and resumed calls.
 */
#include "batch/batch_command.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "batch/export.h"
#include "batch/measured_fit.h"
#include "batch/shape_fit.h"
#include "batch/model_run.h"
#include "batch/output_file.h"
#include "batch/progress.h"
#include "batch/run_plan.h"
#include "console/stop_signals.h"
#include "console/exit_status.h"
#include "galaxy/integration_engine.h"
#include "model/parameter_table.h"

namespace tirvanox {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIndexName = "runs.csv";
// One line per finished run, kept beside the run files so that the index can
// be put together by whichever shard finishes last.
constexpr const char* kIndexParts = ".tirvanox-index";
// Ceiling on the lines Notes::print writes one by one: with 13 distinct notes, 10 are printed and
// a last line says that 3 more stored values changed.
constexpr std::size_t kMaxNotes = 10;

using ParameterValues = std::array<double, kParameterCount>;

// A refused command line or input: one line, status 2.
struct UsageFault {
  std::string message;
};

// The prefix is added here in both branches, so callers pass the bare text. Without a Progress the
// line and its newline go out in one write call; the result is dropped because a failure on
// standard error has nowhere else to be reported.
void say(Progress* progress, const std::string& line) {
  if (progress) {
    progress->message("tirvanox: " + line);
  } else {
    const std::string text = "tirvanox: " + line + "\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  }
}

std::string read_whole_file(const std::string& path) {
  std::error_code error;
  // On Linux a folder can be opened for reading and only the read fails, so a folder is refused
  // before the open. A path that does not exist yields false here and is refused by the open
  // below.
  if (fs::is_directory(path, error)) throw UsageFault{"runs file " + path + " is a folder"};
  std::ifstream file(path, std::ios::binary);
  if (!file) throw UsageFault{"cannot read runs file " + path};
  std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // Reaching the end of the file does not set bad(), a failed read does; without this test a
  // half-read file could pass as a shorter list of runs.
  if (file.bad()) throw UsageFault{"cannot read runs file " + path};
  return bytes;
}

// Values the entry rules changed, said once each.
class Notes {
 public:
  // Called for each parsed value, changed or not; a value stored as typed leaves no note.
  void value_stored(const ParameterValue& value) {
    if (value.stored == value.typed) return;
    const std::string note = "parameter " + std::string(value.row->name) + ": " + shortest(value.typed) +
                             " is stored as " + shortest(value.stored) + " (" + std::string(value.row->rule_text) +
                             ")";
    // The set decides whether a note is new and the vector keeps the order of first appearance, so
    // a value repeated on many lines of a runs file is noted once.
    if (seen_.insert(note).second) notes_.push_back(note);
  }
  void print() const {
    for (std::size_t i = 0; i < notes_.size() && i < kMaxNotes; ++i) say(nullptr, notes_[i]);
    if (notes_.size() > kMaxNotes) say(nullptr, "and " + std::to_string(notes_.size() - kMaxNotes) + " more stored values changed");
  }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> notes_;
};

// Parameter numbers start at 1 and array places at 0, hence the "number - 1" here, in state_of and
// in plan_runs; the three must agree.
ParameterValues parameters_of(const Parameters& parameters) {
  ParameterValues values{};
  for (const ParameterRow& row : parameter_table()) values[static_cast<std::size_t>(row.number - 1)] = row.value_in(parameters);
  return values;
}

// The reverse of parameters_of: the table's parameters are overwritten, and the rest of the state
// stays as startup_state made it.
ModelState state_of(const ParameterValues& values) {
  ModelState state = startup_state();
  for (const ParameterRow& row : parameter_table()) state.parameters.*row.member = values[static_cast<std::size_t>(row.number - 1)];
  return state;
}

// Every run the command line asks for, in order. A value an entry rule
// changes is refused, or with --clamp stored as the menu stores it and noted.
std::vector<ParameterValues> plan_runs(const BatchOptions& options, Notes& notes) {
  // The rules chosen here go to every parse and to value_to_store, so --set, a runs file and a
  // sweep treat a changed value alike.
  const EntryRules rules = options.clamp ? EntryRules::store_as_menu : EntryRules::refuse_changed;
  ModelState base = startup_state();
  std::set<const ParameterRow*> set_names;
  for (const std::string& text : options.sets) {
    const ParameterValue value = parse_assignment(text, rules);
    // Names are compared by their table row, not by their text; a second --set of one row is an
    // error rather than a silent last-one-wins.
    if (!set_names.insert(value.row).second) throw SpecError("parameter " + std::string(value.row->name) + " set twice");
    notes.value_stored(value);
    base.parameters.*value.row->member = value.stored;
  }
  // Start-up values with the --set values applied: the starting point of each runs-file line.
  const ParameterValues base_values = parameters_of(base.parameters);

  if (options.runs_file) {
    if (!options.sweeps.empty()) throw SpecError("--runs and --sweep do not go together");
    std::vector<ParameterValues> runs;
    for (const std::vector<ParameterValue>& line : parse_runs_file(read_whole_file(*options.runs_file), rules)) {
      // Each line starts again from the base, so it needs to name only what differs, its values
      // win over --set, and nothing carries over from the line before.
      ParameterValues values = base_values;
      for (const ParameterValue& value : line) {
        notes.value_stored(value);
        values[static_cast<std::size_t>(value.row->number - 1)] = value.stored;
      }
      runs.push_back(values);
    }
    if (runs.empty()) throw SpecError("runs file " + *options.runs_file + " holds no run");
    return runs;
  }

  SweepPlan plan;
  for (const std::string& text : options.sweeps) {
    const SweepAxis axis = parse_sweep(text);
    // A swept value would overwrite the set one in every run, so the pair is refused.
    if (set_names.count(axis.row)) throw SpecError("parameter " + std::string(axis.row->name) + " is both set and swept");
    std::vector<double> stored;
    stored.reserve(axis.typed.size());
    for (const double typed : axis.typed) {
      try {
        stored.push_back(value_to_store(*axis.row, typed, rules));
      } catch (const SpecError& refused) {
        // The text of the sweep is put in front because the refused value may be one the user
        // never typed, only a point computed between FROM and TO.
        throw SpecError("--sweep " + text + ": " + refused.what());
      }
      notes.value_stored(ParameterValue{axis.row, typed, stored.back()});
    }
    plan.add(*axis.row, std::move(stored));
  }
  std::vector<ParameterValues> runs;
  runs.reserve(plan.run_count());
  // The planned Parameters are flattened to arrays, so that sweeps and runs files give run_batch
  // the same type.
  for (const Parameters& parameters : plan.runs(base.parameters)) runs.push_back(parameters_of(parameters));
  return runs;
}

// An explicit --format wins over the file name. Otherwise only the exact extension .json selects
// JSON: curve.json gives JSON, while curve.JSON, a name without an extension and no file at all
// give CSV.
ExportFormat format_of(const BatchOptions& options, const std::optional<std::string>& file) {
  if (options.format) {
    if (*options.format == "csv") return ExportFormat::csv;
    if (*options.format == "json") return ExportFormat::json;
    throw UsageFault{"--format needs csv or json"};
  }
  if (file && fs::path(*file).extension() == ".json") return ExportFormat::json;
  return ExportFormat::csv;
}

// Text without a comma, quote or line break passes unchanged. Otherwise it is quoted, with inner
// quotes doubled: a,"b" becomes "a,""b""". Line breaks turn into spaces because read_small_file
// accepts an index part only when it is a single line.
std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += (c == '\n' || c == '\r') ? ' ' : c;
  }
  return quoted + "\"";
}

// The column order must match index_start (run, file, status, parameters) and the five fields that
// index_row and write_index put after it.
std::string index_head() {
  std::string head = "run,file,status";
  for (const ParameterRow& row : parameter_table()) head += "," + std::string(row.name);
  return head + ",speed_at_sun_kms,total_mass_kg,max_speed_kms,max_speed_distance_ly,message\n";
}

// The index row of a run up to its status; the part --resume compares.
std::string index_start(std::size_t number, const std::string& file, const char* status, const ParameterValues& values) {
  // The values are written with shortest, which gives the same text for the same double, so
  // already_complete can compare parameters as text.
  std::string row = std::to_string(number) + "," + file + "," + status;
  for (const double value : values) row += "," + shortest(value);
  return row;
}

std::string index_row(std::size_t number, const std::string& file, const ParameterValues& values, const RunResult& result) {
  // A failed run has no file name and four empty result fields before its message: the five commas
  // end the last parameter and pass over those four. The "error" status also makes --resume
  // compute the run again.
  if (!result.ok()) return index_start(number, "", "error", values) + ",,,,," + csv_field(*result.error) + "\n";
  const CurveRow& fastest = result.rows[result.fastest_row()];
  return index_start(number, file, "ok", values) + "," + shortest(result.speed_at_sun_kms()) + "," +
         shortest(result.summary.total_mass_kg) + "," + shortest(fastest.model_speed_kms) + "," +
         shortest(fastest.distance_ly) + ",\n";
}

// Run files are named by their number alone, never by outside text.
std::string run_file_name(std::size_t number, std::size_t total, ExportFormat format) {
  // The width comes from the total, not from the run's own number, so all names of a plan have the
  // same length and sort in run order: run 7 of 12 is run-0007.csv, run 7 of 12345 is
  // run-00007.csv. The number must not exceed the total, or the padding length below would wrap
  // around.
  const std::size_t width = std::max<std::size_t>(4, std::to_string(total).size());
  std::string digits = std::to_string(number);
  digits.insert(0, width - digits.size(), '0');
  return "run-" + digits + (format == ExportFormat::json ? ".json" : ".csv");
}

std::string part_name(std::size_t number) { return std::to_string(number); }

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // Accepts exactly one line: not empty, ending in a newline, and with no newline before that.
  // Anything else counts as no part, so write_index lists the run as pending and --resume computes
  // it again.
  if (file.bad() || bytes.empty() || bytes.back() != '\n' || bytes.find('\n') + 1 != bytes.size()) return std::nullopt;
  return bytes;
}

// The index of every run, from the parts in the folder, written under a lock
// so that the shard finishing last writes the whole one.
void write_index(const fs::path& folder, const std::vector<ParameterValues>& runs) {
  const fs::path parts = folder / kIndexParts;
  const fs::path lock_path = parts / "lock";
  // The lock file only carries the flock and stays in the folder; closing its descriptor releases
  // the lock, which is why both ways out of the write below close it.
  const int lock = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) throw OutputError("cannot write " + lock_path.string());
  ::flock(lock, LOCK_EX);
  // The parts are read only once the lock is held. Each shard writes its parts before it comes
  // here, so the last one to get the lock sees those of all the others.
  std::string text = index_head();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::size_t number = i + 1;
    const std::optional<std::string> row = read_small_file(parts / part_name(number));
    // A run without a usable part still gets a row, with its parameters and the status "pending",
    // so the index has one row per planned run even while other shards are at work.
    text += row ? *row : index_start(number, "", "pending", runs[i]) + ",,,,,\n";
  }
  try {
    write_file_whole(folder / kIndexName, text);
  } catch (...) {
    ::close(lock);
    throw;
  }
  ::close(lock);
}

// A run that --resume may skip: its file is there (files appear whole) and
// its index part names the same parameters.
bool already_complete(const fs::path& folder, const std::string& file, std::size_t number, const ParameterValues& values) {
  std::error_code error;
  if (!fs::is_regular_file(folder / file, error)) return false;
  const std::optional<std::string> row = read_small_file(folder / kIndexParts / part_name(number));
  // The comma at the end closes the last value: without it a last parameter of 1.5 would also
  // match a stored 1.55. Changed parameters, another format's file name or a status other than
  // "ok" all fail the match.
  return row && row->starts_with(index_start(number, file, "ok", values) + ",");
}

unsigned threads_per_run(const BatchOptions& options, unsigned jobs) {
  // An explicit --threads holds for each run and is not divided: 4 jobs with --threads 8 use 8
  // threads each.
  if (options.threads) return *options.threads;
  // Shares the cores among the jobs, rounding down: 16 cores and 3 jobs give 5 threads each. With
  // more jobs than cores the quotient is 0, which is raised to 1.
  return std::max(1u, usable_cores() / std::max(1u, jobs));
}

// The measured curve of --data, read before the run so that a bad file or
// option is refused with nothing computed or written.
std::optional<MeasuredRequest> measured_request(const BatchOptions& options) {
  if (!options.data) return std::nullopt;
  MeasuredRequest request;
  request.path = *options.data;
  request.fit = options.fit;
  if (options.halo) {
    const std::optional<HaloKind> kind = halo_kind_from_name(*options.halo);
    if (!kind) throw UsageFault{"--halo takes nfw, isothermal or burkert, not '" + *options.halo + "'"};
    request.halo = *kind;
  }
  try {
    request.curve = read_measured_curve(request.path);
  } catch (const MeasuredCurveError& error) {
    // Turned into a UsageFault so that an unreadable curve ends in the usage status like any other
    // refused input.
    throw UsageFault{error.what()};
  }
  return request;
}

// The shape fit of --fit-shape, read before anything is computed.
std::optional<ShapeRequest> shape_request(const BatchOptions& options) {
  if (!options.fit_shape) {
    // A budget without a shape fit would have no effect, so it is refused rather than ignored.
    if (options.fit_budget) throw UsageFault{"--fit-budget needs --fit-shape"};
    return std::nullopt;
  }
  if (!options.fit) throw UsageFault{"--fit-shape needs --fit"};
  ShapeRequest request;
  request.parameters = parse_shape_parameters(*options.fit_shape);
  if (options.fit_budget) request.budget = parse_shape_budget(*options.fit_budget);
  return request;
}

// Order matters here: inputs are read and checked, then the optional shape fit runs, then the
// addition's own computation, then the model run, and only after the run and the fit have
// succeeded is anything written.
int run_single(const BatchOptions& options, const ParameterValues& given, Progress& progress) {
  ParameterValues values = given;
  const std::string output = options.output.value_or("-");
  const ExportFormat format =
      format_of(options, output == "-" ? std::nullopt : std::optional<std::string>(output));
  const std::optional<MeasuredRequest> request = measured_request(options);
  const std::optional<ShapeRequest> shape = shape_request(options);
  std::optional<ShapeFit> shape_fit;
  std::optional<IntegrationEngine> engine;  // the shape fit's runs and the run at its result
  if (shape) {
    // One engine serves both the shape fit and the final run. Without a shape fit it stays empty
    // and run_model is given a thread count instead.
    engine.emplace(options.threads.value_or(0));
    try {
      shape_fit = fit_shape(state_of(values), *request, *shape, *engine);
    } catch (const ShapeFitError& error) {
      say(nullptr, "shape fit: " + std::string(error.what()));
      return exit_status::kRunFailed;
    }
    // The file is the run at the fitted shape, made again.
    values = parameters_of(shape_fit->best.parameters);
  }
  // The fit is made once, when the rows are known: before the graph, which
  // draws it, or after the run when no graph is asked for.
  std::optional<MeasuredReport> report;
  std::optional<std::string> fit_error;
  const auto measure_once = [&](const RunResult& run) {
    // Does nothing without --data or once there is an outcome, good or bad, so the call from the
    // graph and the later one after the run cannot fit twice or replace a failure.
    if (!request || report || fit_error) return;
    try {
      report = measure(run, *request);
    } catch (const FitError& error) {
      // Kept rather than thrown, because this may be called from inside run_model while the graph
      // is drawn; it is reported after the run.
      fit_error = error.what();
    }
  };
  ModelRunOptions run_options;
  run_options.graph_png = options.png.has_value();
  run_options.progress = [&](double ly) { progress.distance_reached(ly); };
  SingleRunAddition* const addition = options.single_run_addition.get();
  // With an addition the end signals stop it (a long computation) rather than
  // the process; its file is written whole and the process ends by the
  // signal afterwards.
  std::optional<StopSignals> signals;
  // Reports how far the work got, then ends the process by the signal. It uses signals, so it may
  // be called only when there is an addition.
  const auto stopped = [&](const std::string& reached) {
    say(nullptr, std::string("stopped by ") + StopSignals::signal_name(StopSignals::signal_number()) + ": " + reached);
    signals->end_by_signal();
  };
  if (addition) {
    signals.emplace();
    if (!addition->prepare(state_of(values), progress)) {
      progress.finish();
      stopped(addition->reached() + "; nothing written");
    }
    run_options.after_graph = [addition](Console& console, const ModelState& state) {
      addition->draw_on_graph(console, state);
    };
  }
  if (request) {
    run_options.graph_overlay = [&](const RunResult& run, GraphOverlay& overlay) {
      measure_once(run);
      // When the fit failed, the graph still gets the measured points alone; the failure itself is
      // reported below.
      overlay = report ? measured_overlay(*report) : GraphOverlay{&request->curve, {}, {}};
    };
  }
  const RunResult result = engine ? run_model(state_of(values), *engine, run_options)
                                  : run_model(state_of(values), options.threads.value_or(0), run_options);
  progress.run_done();
  progress.finish();
  if (!result.ok()) {
    say(nullptr, "run-time error: " + *result.error);
    if (addition && StopSignals::raised()) stopped(addition->reached() + "; nothing written");
    return exit_status::kRunFailed;
  }
  std::optional<ExportAddition> measured_addition;
  if (request) {
    measure_once(result);
    // Returns before the graph is staged or the result written, so a failed fit leaves no output.
    if (fit_error) {
      say(nullptr, *fit_error);
      return exit_status::kUsage;
    }
    if (!options.quiet) {
      if (shape_fit) say(nullptr, shape_fit_summary(*shape_fit));
      for (const std::string& line : measured_summary(*report)) say(nullptr, line);
    }
    measured_addition = measured_export(*report);
    if (shape_fit) measured_addition->head.push_back(shape_fit_head(*shape_fit));
  }
  // run_batch refuses --data together with an addition, so choosing the addition's text here drops
  // no measured part.
  const std::string text = addition ? addition->file_text(result, format)
                                    : export_text(result, format, measured_addition ? &*measured_addition : nullptr);
  // The graph is staged first: a graph that cannot be written leaves no
  // result behind (and none on standard output), and the other way round.
  std::optional<StagedFile> graph;
  if (options.png) {
    graph.emplace(*options.png, std::string_view(reinterpret_cast<const char*>(result.graph_png.data()), result.graph_png.size()));
  }
  if (output == "-") {
    write_standard_output(text);
  } else {
    write_file_whole(output, text);
  }
  if (graph) graph->commit();
  if (addition) {
    // A signal during the computation may still leave something worth writing: prepare then
    // returned true, the files are written by now, and only at this point does the process end by
    // the signal.
    if (StopSignals::raised()) stopped(addition->reached());
    if (!options.quiet) {
      for (const std::string& line : addition->notes()) say(nullptr, line);
    }
  }
  return exit_status::kSuccess;
}

int run_sweep(const BatchOptions& options, const std::vector<ParameterValues>& runs, const std::optional<Shard>& shard,
              bool progress_shown) {
  // From before the first file in the folder: a signal stops the runs, and
  // the files in hand are finished, never left as temporaries.
  StopSignals signals;
  const fs::path folder = *options.output_dir;
  const ExportFormat format = format_of(options, std::nullopt);
  check_output_folder(folder);
  std::error_code error;
  // The error code is not looked at, because the folder may exist already, made by an earlier call
  // or another shard; the test below decides.
  fs::create_directory(folder / kIndexParts, error);
  if (!fs::is_directory(folder / kIndexParts)) throw OutputError("cannot make " + (folder / kIndexParts).string());

  std::vector<std::size_t> mine;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // Shards are cut from the places in the full plan, before --resume drops anything. Run numbers
    // and file names therefore mean the same in every shard, and a resumed shard keeps its own
    // runs.
    if (shard && !shard->takes(i)) continue;
    if (options.resume && already_complete(folder, run_file_name(i + 1, runs.size(), format), i + 1, runs[i])) continue;
    mine.push_back(i);
  }
  const unsigned cores = usable_cores();
  // No more workers than runs to do, and at least one even when nothing is left: 8 cores and 3
  // runs give 3 jobs, and threads_per_run then gives each 2 threads.
  const unsigned jobs = static_cast<unsigned>(
      std::max<std::size_t>(1, std::min<std::size_t>(options.jobs.value_or(cores), std::max<std::size_t>(1, mine.size()))));
  const unsigned threads = threads_per_run(options, jobs);

  Progress progress(mine.size(), progress_shown);
  // Next place in mine to hand out; fetch_add gives each place to one worker only, without a lock.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> failed{0};
  // Counts runs whose index part is written, those that ended in a run-time error included; a run
  // cut short by a signal is not counted.
  std::atomic<std::size_t> written{0};
  std::mutex fault_mutex;
  std::optional<std::string> output_fault;

  const auto work = [&] {
    // Each worker has its own engine and uses it for all its runs. The progress, the counters and
    // the fault text are shared, and the text is guarded by fault_mutex.
    IntegrationEngine engine(threads);
    ModelRunOptions run_options;
    run_options.progress = [&](double ly) { progress.distance_reached(ly); };
    run_options.stop = [] { return StopSignals::raised(); };
    for (;;) {
      // Looked at before a run is taken, so that after a fault or a signal no worker starts
      // another.
      if (stop || StopSignals::raised()) return;
      const std::size_t k = next.fetch_add(1);
      if (k >= mine.size()) return;
      const std::size_t i = mine[k];
      const std::size_t number = i + 1;
      const std::string file = run_file_name(number, runs.size(), format);
      try {
        const RunResult result = run_model(state_of(runs[i]), engine, run_options);
        if (result.stopped) return;  // by a signal: nothing of the run is written
        if (result.ok()) {
          write_file_whole(folder / file, export_text(result, format));
        } else {
          ++failed;
          progress.message("tirvanox: run " + std::to_string(number) + ": run-time error: " + *result.error);
        }
        // Written after the run file, so an "ok" part is never there before the file it names. A
        // failed run gets a part too, which carries its message into the index.
        write_file_whole(folder / kIndexParts / part_name(number), index_row(number, file, runs[i], result));
        ++written;
      } catch (const std::exception& fault) {
        // An exception leaving a thread's function would end the whole program, so it is caught
        // here. Only the first text is kept; the other workers finish the run in hand and stop.
        std::lock_guard lock(fault_mutex);
        if (!output_fault) output_fault = fault.what();
        stop = true;
        return;
      }
      progress.run_done();
    }
  };
  std::vector<std::thread> workers;
  // Starts at 1 because the calling thread is a worker too: with one job no thread is made here.
  for (unsigned j = 1; j < jobs; ++j) workers.emplace_back(work);
  work();
  for (std::thread& worker : workers) worker.join();
  progress.finish();
  if (output_fault) throw OutputError(*output_fault);
  // Reached after a signal as well, so that the index shows what was done, but not after an output
  // fault, which is thrown above.
  write_index(folder, runs);
  if (StopSignals::raised()) {
    say(nullptr, std::string("stopped by ") + StopSignals::signal_name(StopSignals::signal_number()) + ": " +
                     std::to_string(written.load()) + " of " + std::to_string(mine.size()) +
                     " runs done (--resume computes the rest)");
    signals.end_by_signal();
  }
  if (failed > 0) {
    say(nullptr, std::to_string(failed.load()) + " of " + std::to_string(mine.size()) +
                     " runs ended in a run-time error (see " + (folder / kIndexName).string() + ")");
    return exit_status::kRunFailed;
  }
  return exit_status::kSuccess;
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  // Unset and set-but-empty stay apart: the first gives no value, the second an empty string.
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's mask is larger than the fixed-size set; the count then comes
  // from hardware_concurrency, which may return 0 for "unknown" and is raised to 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

int run_batch(const BatchOptions& options) {
  try {
    Notes notes;
    // Planned before the option checks, so a bad value or an unreadable runs file is reported
    // first.
    const std::vector<ParameterValues> runs = plan_runs(options, notes);
    const bool many = !options.sweeps.empty() || options.runs_file;
    if (options.output && options.output_dir) throw UsageFault{"--output and --output-dir do not go together"};
    // What takes a single run is said before a sweep is sent to --output-dir.
    if (many) {
      if (options.single_run_addition) throw UsageFault{"--convergence needs a single run, not --sweep or --runs"};
      if (options.png) throw UsageFault{"--png needs a single run, not --sweep or --runs"};
      if (options.data) throw UsageFault{"--data needs a single run, not --sweep or --runs"};
    }
    if (many && !options.output_dir) throw UsageFault{"a sweep or a runs file needs --output-dir DIR"};
    if (options.png && options.output_dir) throw UsageFault{"--png needs a single run without --output-dir"};
    if (options.single_run_addition && options.output_dir) {
      throw UsageFault{"--convergence needs a single run without --output-dir"};
    }
    if ((options.shard || options.resume) && !options.output_dir) {
      throw UsageFault{"--shard and --resume need --output-dir DIR"};
    }
    if (options.output && options.output->empty()) throw UsageFault{"--output needs a file name or -"};
    if (options.png && options.png->empty()) throw UsageFault{"--png needs a file name"};
    if (options.data && options.output_dir) throw UsageFault{"--data needs a single run without --output-dir"};
    if (options.data && options.single_run_addition) throw UsageFault{"--data and --convergence do not go together in run"};
    if (options.jobs && (*options.jobs < 1 || *options.jobs > 1024)) {
      throw UsageFault{"--jobs needs a whole number from 1 to 1024"};
    }
    (void)format_of(options, options.output);
    std::optional<Shard> shard;
    if (options.shard) {
      shard = parse_shard(*options.shard);
    } else if (options.output_dir) {
      // The environment is asked only for an output folder without --shard, so a single run inside
      // a job array is not cut by it.
      shard = shard_from_environment(environment_variable);
    }
    // Printed only once everything above has passed, so a refused command line gives just its one
    // line.
    notes.print();
    // The progress line is for a terminal; with standard error sent to a file it stays off even
    // without --quiet.
    const bool progress_shown = !options.quiet && ::isatty(STDERR_FILENO);
    if (!options.output_dir) {
      Progress progress(1, progress_shown);
      return run_single(options, runs.front(), progress);
    }
    // Being given --output-dir decides this path, not the number of runs: a single run with a
    // folder also gets a numbered file and an index.
    return run_sweep(options, runs, shard, progress_shown);
  } catch (const UsageFault& fault) {
    say(nullptr, fault.message);
  } catch (const SpecError& fault) {
    say(nullptr, fault.what());
  } catch (const OutputError& fault) {
    say(nullptr, fault.what());
  }
  return exit_status::kUsage;
}

}  // namespace tirvanox
