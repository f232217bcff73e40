// "tirvanox run": the runs a command line asks for (one, a sweep, or a runs
// file; every N-th of them for a shard), computed several at once, each
// written whole into its file, with an index of all runs in an output folder.
//
// The command line itself is parsed in main.cpp; this takes its texts.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tirvanox {

class Console;
struct ModelState;
struct RunResult;
enum class ExportFormat;

class Progress;

// What an option such as --convergence adds to a single run; main makes it,
// the batch command knows only this. The end signals are caught from before
// prepare until the files are written (console/stop_signals.h): the addition
// polls StopSignals::raised(), and the command ends by the signal afterwards.
class SingleRunAddition {
 public:
  virtual ~SingleRunAddition() = default;
  // Before the run, with its parameters: the addition's own computation,
  // saying how far it is on the progress line. False when a signal stopped
  // it before it had anything to add: then the run is not made and nothing
  // is written.
  virtual bool prepare(const ModelState& parameters, Progress& progress) = 0;
  // On the graph of --png, after the graph is drawn.
  virtual void draw_on_graph(Console& console, const ModelState& state) = 0;
  // The run's file: its export text with the addition's parts.
  virtual std::string file_text(const RunResult& result, ExportFormat format) = 0;
  // Lines for standard error once the files are written (not with --quiet):
  // what the user asked for and did not get, and why.
  virtual std::vector<std::string> notes() const = 0;
  // After a signal: what was reached, for the line "stopped by SIGTERM: ...".
  virtual std::string reached() const = 0;
};

struct BatchOptions {
  std::vector<std::string> sets;    // NAME=VALUE
  std::vector<std::string> sweeps;  // NAME=FROM:TO:COUNT
  std::optional<std::string> runs_file;
  std::optional<std::string> output;      // a file, or "-"
  std::optional<std::string> output_dir;  // one file per run and runs.csv
  std::optional<std::string> format;      // "csv" or "json"
  std::optional<std::string> png;         // the rotation graph of a single run
  std::optional<std::string> shard;       // "I/N"
  std::optional<unsigned> jobs;
  std::optional<unsigned> threads;
  // A measured curve: its fit statistics in the export, and with fit the
  // mass scale factors (and with halo a dark halo) fitted to it.
  std::optional<std::string> data;
  bool fit = false;
  std::optional<std::string> halo;  // nfw, isothermal or burkert
  // The shape parameters refitted by re-integration (a comma list of
  // bulge_radius, disk_height, disk_type) and the budget of model runs.
  std::optional<std::string> fit_shape;
  std::optional<std::string> fit_budget;
  bool resume = false;
  bool quiet = false;
  // A value an entry rule would change is stored as the menu stores it, with
  // a note, rather than refused.
  bool clamp = false;
  std::shared_ptr<SingleRunAddition> single_run_addition;  // a single run only
};

// Runs them and returns the exit status: 0 when every run completed, 1 when a
// run ended in a run-time error, 2 for refused input or a file that could not
// be written (nothing half-written is left). Messages go to standard error,
// one line each, starting "tirvanox: ".
int run_batch(const BatchOptions& options);

// The cores this process may use (its CPU affinity, as a job scheduler sets it).
unsigned usable_cores();

}  // namespace tirvanox
