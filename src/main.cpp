// The command line: which backend shows the program, where its keys come from
// and where its snapshots go. Everything is checked before the program starts,
// so a bad command line writes nothing and exits with status 2.
#include <malloc.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/program.h"
#include "batch/batch_command.h"
#include "batch/screen_fit.h"
#include "fit/halo.h"
#include "app/help_text.h"
#include "build_info.h"
#include "console/backends/backend.h"
#include "console/backends/headless.h"
#include "console/backends/key_script.h"
#include "console/backends/key_script_input.h"
#include "console/backends/snapshot_folder.h"
#include "console/backends/sdl.h"
#include "console/backends/terminal.h"
#include "console/exit_status.h"
#include "display/rotation_graph.h"
#include "galaxy/integration_engine.h"
#include "model/measured_curve.h"
#include "convergence/convergence_export.h"
#include "convergence/graph_overlay.h"

namespace {

namespace fs = std::filesystem;
using tirvanox::Backend;

// Printed by main for --help, followed by help_details(). The limits and defaults in the text are
// typed in by hand, so a change to kMaxThreads, the --jobs bound or an option's name has to be
// made here as well.
constexpr std::string_view kUsage =
    "usage: tirvanox                        window if possible, else terminal\n"
    "       tirvanox --window | --terminal  force a backend\n"
    "       tirvanox [--window] --scale N   window of N times 640 x 480 (default 2)\n"
    "       tirvanox [--terminal] --palette-greys  the greys in the console's shades\n"
    "       tirvanox --headless --keys FILE [--snapshots DIR] [--overwrite]\n"
    "       tirvanox ... --threads N        N threads compute the simulation\n"
    "       tirvanox ... --data FILE        a measured rotation curve drawn on the graph\n"
    "       tirvanox ... --data FILE --fit [--halo KIND]  and its fit drawn with it\n"
    "       tirvanox ... --convergence [LEVELS] [--cell-budget N]\n"
    "       tirvanox run [--set NAME=VALUE]... [--sweep NAME=FROM:TO:COUNT]... [--runs FILE]\n"
    "                    [--output FILE|- | --output-dir DIR] [--format csv|json] [--png FILE]\n"
    "                    [--jobs N] [--shard I/N] [--resume] [--quiet] [--clamp]\n"
    "                    [--convergence [LEVELS] [--cell-budget N]]\n"
    "                    [--data FILE [--fit [--halo nfw|isothermal|burkert]\n"
    "                     [--fit-shape bulge_radius,disk_height,disk_type [--fit-budget RUNS]]]]\n"
    "       tirvanox --help | --version\n"
    "\n"
    "--headless        run without a display; keys come from a key script\n"
    "--keys FILE       the key script ('-' reads it from standard input)\n"
    "--snapshots DIR   write NNN.png, NNN.txt and NNN.attr into the existing\n"
    "                  folder DIR at every wait for input and at the end\n"
    "--overwrite       remove the snapshot files already in DIR first (without it,\n"
    "                  a folder holding snapshot files is refused)\n"
    "--palette-greys   in a terminal of 256 colours, colours 7, 8 and 15 in the\n"
    "                  console palette's greys rather than the terminal's white,\n"
    "                  grey and bright white\n"
    "--threads N       1 to 256 threads for the simulation's integration (default:\n"
    "                  all cores; 1 computes it on the program thread alone)\n"
    "--convergence [LEVELS]  compute LEVELS grids (1 to 8, default 3; two or more\n"
    "                  for an error bar): the chosen one and each next one twice as\n"
    "                  fine in every direction; the rotation graph also shows the\n"
    "                  curve extrapolated from them and its error band (Esc stops\n"
    "                  the grids early); with run, a single run's file also holds\n"
    "                  every level's speeds, the observed order, the extrapolated\n"
    "                  speeds and their error bars (SIGINT, SIGTERM or SIGHUP stop\n"
    "                  the grids: the file is written whole with the levels reached,\n"
    "                  then the program ends by the signal)\n"
    "--cell-budget N   compute no grid that takes the cells of all the grids' runs\n"
    "                  past N (default 2e9, a few seconds on 15 cores); with run,\n"
    "                  a grid left out is said on standard error and in the file\n"
    "\n"
    "run               compute the simulation without a screen and write its\n"
    "                  rotation curve, per component, with a head of every figure\n"
    "--set NAME=VALUE  a parameter by name (radial_divisions, vertical_divisions,\n"
    "                  angle_step_deg, bulge_radius_ly, galaxy_radius_ly,\n"
    "                  disk_thickness_ly, disk_shape, sun_speed_kms, disk_type,\n"
    "                  disk_density_correction, calibration_mode) or menu number,\n"
    "                  the value as the menu reads it; one its entry rule would\n"
    "                  change (radial_divisions=1, disk_type=2.5) is refused\n"
    "--sweep NAME=FROM:TO:COUNT  COUNT evenly spaced values; several sweeps\n"
    "                  give every combination\n"
    "--runs FILE       one run per line of NAME=VALUE pairs\n"
    "--clamp           store a value its entry rule would change as the menu stores\n"
    "                  it (the bound, the whole part), with a note on standard error\n"
    "--output FILE     the result ('-', the default, is standard output)\n"
    "--output-dir DIR  one file per run and the index runs.csv (SIGINT, SIGTERM or\n"
    "                  SIGHUP stop the runs with every file whole; --resume goes on)\n"
    "--format csv|json the file format (default: from the file name, else csv)\n"
    "--png FILE        the rotation graph's screen of a single run\n"
    "--jobs N          runs computed at once (default: one per core)\n"
    "--shard I/N       only every N-th run, from run I (0 to N-1); taken from a\n"
    "                  job array's SLURM_ARRAY_TASK_* variables when not given\n"
    "--resume          skip runs whose file is already complete\n"
    "--quiet           no progress line or notes on standard error\n"
    "--data FILE       a measured curve (a *_rotmod.dat file, or radius, speed,\n"
    "                  error rows under '# units: kpc km/s' or ly): its points on\n"
    "                  the graph; with run, the model's chi^2 against it\n"
    "--fit             fit the bulge and disk mass scale factors to it (adding the\n"
    "                  file's gas curve, where it has one); the graph shows the\n"
    "                  fitted total, and its values go to standard error at the end\n"
    "--halo KIND       and a dark halo: nfw, isothermal or burkert\n"
    "--fit-shape LIST  with run: also the model's shape (any of bulge_radius,\n"
    "                  disk_height, disk_type), each try a model run with the\n"
    "                  mass scales (and halo) refitted; the file is the run at\n"
    "                  the best shape, its head the values, errors and runs made\n"
    "--fit-budget RUNS model runs the shape fit may make (default 100 for each\n"
    "                  disk type tried)\n";

// automatic doubles as "no backend option seen yet": set_backend takes any other value as a choice
// already made, and make_backend tries the window and then the terminal for it.
enum class BackendChoice { automatic, window, terminal, headless };

// What parse_options hands to main once the options have been checked against each other. The
// optionals stay empty when an option was not given, so those checks and the later defaults can
// tell "not asked for" from a value that happens to equal the default.
struct Options {
  BackendChoice backend = BackendChoice::automatic;
  bool help = false;
  bool version = false;
  // Holds a value whenever backend is headless outside a batch run: parse_options refuses
  // --headless without --keys, and make_headless dereferences it on the strength of that.
  std::optional<std::string> keys_path;
  std::optional<fs::path> snapshot_folder;
  bool overwrite = false;
  bool palette_greys = false;  // the terminal's greys in the console palette's shades
  std::optional<int> window_scale;
  std::optional<unsigned> threads;
  std::optional<std::string> data_path;  // a measured rotation curve for the graph
  bool fit = false;                      // and its fit drawn with it
  // The name as typed. parse_options checks only that --fit goes with it; for the screen program
  // main looks the name up, and for run it is passed on in the batch options.
  std::optional<std::string> halo;       // with a dark halo of this kind
  std::optional<int> convergence_levels;
  std::optional<double> cell_budget;
  // Set for "tirvanox run".
  std::optional<tirvanox::BatchOptions> batch;
};

// Three digits long, which is also the digit limit parse_options gives whole_number for --threads.
// A bound of 1000 or more would need that limit raised too.
constexpr unsigned kMaxThreads = 256;

// A command-line fault: one line on standard error, status 2.
struct UsageError {
  // Without the program's name or a line end: main puts "tirvanox: " before it and the newline
  // after it.
  std::string message;
};

// Relies on being called in command-line order, so that the option named in the message is the
// later one: "--window --terminal" blames --terminal. The same option twice conflicts too, since
// the first call has already moved the choice off automatic.
void set_backend(Options& options, BackendChoice choice, std::string_view option) {
  if (options.backend != BackendChoice::automatic) {
    throw UsageError{std::string(option) + " conflicts with another backend option"};
  }
  options.backend = choice;
}

// The options that take a value, and the flags; a command line CLI11 refuses
// is looked at again, left to right, to name its first fault the way the
// program always has.
constexpr std::array<std::string_view, 18> kValueOptions = {
    "--scale",      "--threads", "--keys",   "--snapshots", "--set",  "--sweep", "--runs",   "--output",
    "--output-dir", "--format",  "--png",    "--jobs",      "--shard", "--data", "--halo",   "--cell-budget",
    "--fit-shape",  "--fit-budget"};
// This table and the one above have to list what parse_options registers with CLI11.
// explain_refusal judges words by them alone, so an option registered there but not listed here
// would be called unknown as soon as any other fault makes the parse fail.
constexpr std::array<std::string_view, 12> kFlagOptions = {
    "--help", "-h", "--version", "--headless", "--window", "--terminal", "--resume", "--quiet", "--overwrite", "--fit",
    "--palette-greys", "--clamp"};
constexpr std::string_view kRunCommand = "run";
// Takes a value or none: "--convergence", "--convergence 4", "--convergence=4".
constexpr std::string_view kConvergenceOption = "--convergence";

// Compares whole names, without any "=value" part; callers cut that off first. Besides naming
// faults, it decides which "--name=value" words parse_options splits before the parse.
bool is_value_option(std::string_view name) {
  return std::find(kValueOptions.begin(), kValueOptions.end(), name) != kValueOptions.end();
}
bool is_flag_option(std::string_view name) {
  return std::find(kFlagOptions.begin(), kFlagOptions.end(), name) != kFlagOptions.end();
}

// Walks the words as the user typed them, stepping over each option's value, and throws at the
// first word that breaks a rule. It leaves only by a throw, which lets parse_options call it from
// its catch block and go on as if the parse had succeeded.
[[noreturn]] void explain_refusal(const std::vector<std::string_view>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") break;
    // Only long options are split at the sign. For the rest eq is npos, and substr(0, npos) gives
    // the whole word, so "-h=1" is looked up as it stands and reported as an unknown option.
    const std::size_t eq = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
    const std::string_view name = arg.substr(0, eq);
    if (is_flag_option(name) && eq != std::string_view::npos) {
      throw UsageError{std::string(name) + " takes no value"};
    }
    if (name == kConvergenceOption) {
      // The next word is the level count unless it starts with a dash: "--convergence 4" steps
      // over the 4, while "--convergence --fit" leaves --fit to be judged on its own turn.
      if (eq == std::string_view::npos && i + 1 < args.size() && !args[i + 1].starts_with("-")) ++i;
      continue;
    }
    if (is_value_option(name)) {
      if (eq != std::string_view::npos) continue;
      // A lone "-" counts as a value, since it names standard input or output: "--output -"
      // passes, while "--output --quiet", or --output as the last word, is reported as needing a
      // value.
      if (i + 1 >= args.size() || (args[i + 1].starts_with("-") && args[i + 1] != "-")) {
        throw UsageError{std::string(name) + " needs a value"};
      }
      // Steps over the value, which would otherwise be judged as an option in the next round and
      // reported as unknown.
      ++i;
    } else if (!is_flag_option(name) && arg != kRunCommand) {
      throw UsageError{"unknown option '" + std::string(arg) + "' (try --help)"};
    }
  }
  // Reached when every word passes this walk by itself, or the walk stopped at "--", and yet CLI11
  // refused the line.
  throw UsageError{"cannot read the command line (try --help)"};
}

// The value of an option given at most once; empty when not given.
std::optional<std::string> single_value(const CLI::Option* option, const std::vector<std::string>& values,
                                        std::string_view name) {
  // The count is tested first because front() on an empty vector is undefined. The options are
  // registered to keep every value, so "--scale 2 --scale 2" arrives here as two values and is
  // refused even though they agree.
  if (option->count() == 0) return std::nullopt;
  if (values.size() > 1) throw UsageError{std::string(name) + " given twice"};
  return values.front();
}

// Takes plain digits only, so "+3", "3.0" and " 3" are refused. The digit limit also keeps stoul
// and the cast from overflowing. A malformed value leaves number at 0 and is refused by the range
// test, which works only while low is at least 1, as it is for all callers. Leading zeros count as
// digits: with a limit of 3, "007" gives 7 and "0007" is refused.
unsigned whole_number(const std::string& value, std::size_t max_digits, unsigned low, unsigned high,
                      std::string_view name) {
  unsigned number = 0;
  const bool whole = !value.empty() && value.size() <= max_digits &&
                     value.find_first_not_of("0123456789") == std::string::npos;
  if (whole) number = static_cast<unsigned>(std::stoul(value));
  if (number < low || number > high) {
    throw UsageError{std::string(name) + " needs a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high)};
  }
  return number;
}

// Registers the options, lets CLI11 sort the words into local variables, then turns these into
// Options by hand. Faults come out in a fixed order: what CLI11 refuses, leftover words,
// conflicting backends, single values, and last the combinations of options. Every refusal is a
// UsageError. With --help or --version most combination checks are left out, but a malformed value
// is still refused.
Options parse_options(const std::vector<std::string_view>& args) {
  CLI::App app{"tirvanox"};
  // Removes CLI11's built-in help option. That one reports itself by throwing a ParseError, which
  // the catch below would take for a refused command line; the plain flag added below only sets a
  // bool.
  app.set_help_flag();
  // Words CLI11 does not know are collected instead of thrown, and are reported after the parse in
  // the program's own wording.
  app.allow_extras();
  bool help = false;
  bool version = false;
  // Disabling the override makes CLI11 refuse a value such as "--help=false", which
  // explain_refusal then reports as "--help takes no value". The other flags are registered the
  // same way for the same reason.
  app.add_flag("-h,--help", help)->disable_flag_override();
  app.add_flag("--version", version)->disable_flag_override();
  bool overwrite = false;
  app.add_flag("--overwrite", overwrite)->disable_flag_override();
  bool palette_greys = false;
  app.add_flag("--palette-greys", palette_greys)->disable_flag_override();
  // Backend flags are counted, not merely set, so that a second one conflicts.
  struct BackendFlag {
    std::string_view name;
    BackendChoice choice;
    CLI::Option* option = nullptr;
  };
  std::array<BackendFlag, 3> backend_flags = {{{"--headless", BackendChoice::headless},
                                               {"--window", BackendChoice::window},
                                               {"--terminal", BackendChoice::terminal}}};
  // Registering them makes CLI11 accept the words; which backend is chosen is read from args
  // further down, where their order is known.
  for (BackendFlag& flag : backend_flags) {
    flag.option = app.add_flag(std::string(flag.name))->disable_flag_override();
  }
  // CLI11 keeps references to these vectors and fills them during app.parse, so they have to stay
  // in scope until then; the same goes for every variable registered below.
  std::vector<std::string> scale, threads, keys, snapshots;
  // Takes exactly one word per occurrence, so the option cannot swallow the words after it
  // although its target is a vector. TakeAll keeps the values of a repeated option, which is how
  // single_value can tell that it was given twice.
  const auto value_option = [&](std::string_view name, std::vector<std::string>& values) {
    return app.add_option(std::string(name), values)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };
  const CLI::Option* scale_option = value_option("--scale", scale);
  const CLI::Option* threads_option = value_option("--threads", threads);
  const CLI::Option* keys_option = value_option("--keys", keys);
  const CLI::Option* snapshots_option = value_option("--snapshots", snapshots);
  std::vector<std::string> data;
  const CLI::Option* data_option = value_option("--data", data);
  std::vector<std::string> halo;
  const CLI::Option* halo_option = value_option("--halo", halo);
  bool fit = false;
  app.add_flag("--fit", fit)->disable_flag_override();
  std::vector<std::string> cell_budget, convergence;
  const CLI::Option* cell_budget_option = value_option("--cell-budget", cell_budget);
  const CLI::Option* convergence_option = app.add_option(std::string(kConvergenceOption), convergence)
                                              ->expected(0, 1)
                                              ->allow_extra_args(false)
                                              ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  // "run" and its options; --threads and --help still reach the top level.
  CLI::App* run = app.add_subcommand(std::string(kRunCommand));
  run->fallthrough();
  // Words the subcommand does not know are kept in its own remaining() list, which is read after
  // the parse ahead of the top level's.
  run->allow_extras();
  run->set_help_flag();
  // Filled in two steps: CLI11 writes sets, sweeps and the three flags straight into it during the
  // parse, and the options allowed only once are copied in afterwards. It reaches the caller only
  // when run was given without --help.
  tirvanox::BatchOptions batch;
  const auto run_option = [&](std::string_view name, std::vector<std::string>& values) {
    return run->add_option(std::string(name), values)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };
  std::vector<std::string> runs_file, output, output_dir, format, png, jobs, shard;
  // --set and --sweep may be repeated, so their values go straight into the batch in the order
  // CLI11 read them, without passing through single_value.
  run_option("--set", batch.sets);
  run_option("--sweep", batch.sweeps);
  const CLI::Option* runs_option = run_option("--runs", runs_file);
  const CLI::Option* output_option = run_option("--output", output);
  const CLI::Option* output_dir_option = run_option("--output-dir", output_dir);
  const CLI::Option* format_option = run_option("--format", format);
  const CLI::Option* png_option = run_option("--png", png);
  const CLI::Option* jobs_option = run_option("--jobs", jobs);
  const CLI::Option* shard_option = run_option("--shard", shard);
  std::vector<std::string> fit_shape, fit_budget;
  const CLI::Option* fit_shape_option = run_option("--fit-shape", fit_shape);
  const CLI::Option* fit_budget_option = run_option("--fit-budget", fit_budget);
  run->add_flag("--resume", batch.resume)->disable_flag_override();
  run->add_flag("--quiet", batch.quiet)->disable_flag_override();
  run->add_flag("--clamp", batch.clamp)->disable_flag_override();

  // "--name=" with nothing after the sign is an empty value, not a missing
  // one: the value is split off before CLI11 sees it.
  std::vector<std::string> split_args;
  bool options_ended = false;
  for (const std::string_view arg : args) {
    const std::size_t eq = arg.find('=');
    // Splits at the first sign only: "--set=disk_type=2" becomes "--set" and "disk_type=2". Flags
    // are left whole, so that "--quiet=1" still reaches CLI11 as a flag with a value and is
    // refused there.
    if (!options_ended && arg.starts_with("--") && eq != std::string_view::npos &&
        (is_value_option(arg.substr(0, eq)) || arg.substr(0, eq) == kConvergenceOption)) {
      split_args.emplace_back(arg.substr(0, eq));
      split_args.emplace_back(arg.substr(eq + 1));
    } else {
      split_args.emplace_back(arg);
    }
    // Set after the word itself has been copied, so that the words behind "--" go through unsplit
    // while the mark stays in the list.
    if (arg == "--") options_ended = true;
  }
  std::reverse(split_args.begin(), split_args.end());  // CLI11 takes them last first
  try {
    app.parse(split_args);
  } catch (const CLI::ParseError&) {
    // Given args rather than split_args, which by now is split and reversed: the first fault has
    // to be found in the user's order and named in the user's spelling.
    explain_refusal(args);
  }
  // With run, its own leftover words are named before those of the top level; the latter are
  // looked at only when run left none.
  std::vector<std::string> extra = run->parsed() ? run->remaining() : app.remaining();
  if (extra.empty() && run->parsed()) extra = app.remaining();
  // "--" ends the options; nothing may follow it.
  if (!extra.empty() && extra.front() == "--") extra.erase(extra.begin());
  if (!extra.empty()) throw UsageError{"unknown option '" + extra.front() + "' (try --help)"};

  Options options;
  options.help = help;
  options.version = version;
  options.overwrite = overwrite;
  options.palette_greys = palette_greys;
  // In the order given: the second backend option is the one that conflicts.
  std::vector<std::pair<std::size_t, const BackendFlag*>> given;
  // The flags' counts do not say which came first, so their positions are taken from the words
  // themselves. The search ends at "--", as the options do.
  for (const BackendFlag& flag : backend_flags) {
    for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
      if (args[i] == flag.name) given.emplace_back(i, &flag);
    }
  }
  // Orders by position. One word matches at most one flag name, so no two positions are equal and
  // the pointers in the pairs are never compared.
  std::sort(given.begin(), given.end());
  for (const auto& [position, flag] : given) {
    (void)position;
    set_backend(options, flag->choice, flag->name);
  }
  if (const auto value = single_value(scale_option, scale, "--scale")) {
    options.window_scale = static_cast<int>(whole_number(*value, 2, 1, tirvanox::kMaxWindowScale, "--scale"));
  }
  if (const auto value = single_value(threads_option, threads, "--threads")) {
    options.threads = whole_number(*value, 3, 1, kMaxThreads, "--threads");
  }
  if (const auto value = single_value(keys_option, keys, "--keys")) {
    // An empty name gets here from "--keys=" or a quoted empty word; a value left out altogether
    // was already refused by the parse.
    if (value->empty()) throw UsageError{"--keys needs a file name"};
    options.keys_path = *value;
  }
  if (const auto value = single_value(snapshots_option, snapshots, "--snapshots")) {
    if (value->empty()) throw UsageError{"--snapshots needs a folder name"};
    options.snapshot_folder = fs::path(*value);
  }
  if (const auto value = single_value(data_option, data, "--data")) {
    if (value->empty()) throw UsageError{"--data needs a file name"};
    options.data_path = *value;
  }
  if (convergence_option->count() > 0) {
    if (convergence_option->count() > 1) throw UsageError{"--convergence given twice"};
    // Stands for "--convergence" alone and also for "--convergence=", whose split-off value is
    // empty. The number is read only when there is text.
    options.convergence_levels = tirvanox::kDefaultLevels;
    // Given alone, CLI11 leaves an empty value.
    if (!convergence.empty() && !convergence.front().empty()) {
      options.convergence_levels =
          static_cast<int>(whole_number(convergence.front(), 1, 1, tirvanox::kMaxLevels, "--convergence"));
    }
  }
  if (const auto value = single_value(cell_budget_option, cell_budget, "--cell-budget")) {
    double budget = 0;
    try {
      std::size_t used = 0;
      budget = std::stod(*value, &used);
      // stod stops quietly at the first character it cannot use: for "2e9x" it returns 2e9 with
      // used at 3 of 4 characters. Setting the budget to 0 sends such a value to the range test
      // below, as the catch does for text that is no number or is out of range for a double.
      if (used != value->size()) budget = 0;
    } catch (const std::exception&) {
      budget = 0;
    }
    // Written as a negated range so that "nan", which stod accepts, is refused too: both
    // comparisons are false for it, whereas budget < 1 || budget > 1e15 would let it through.
    if (!(budget >= 1 && budget <= 1e15)) throw UsageError{"--cell-budget needs a number of cells from 1 to 1e15"};
    options.cell_budget = budget;
  }
  if (options.cell_budget && !options.convergence_levels && !options.help && !options.version) {
    throw UsageError{"--cell-budget needs --convergence"};
  }
  options.fit = fit;
  options.halo = single_value(halo_option, halo, "--halo");
  if (!options.help && !options.version) {
    if (options.halo && !options.fit) throw UsageError{"--halo needs --fit"};
    if (options.fit && !options.data_path) throw UsageError{"--fit needs --data FILE"};
  }
  // With --help the block is skipped, so "run --help" comes back without a batch and main prints
  // the help. "run --version" does fill the batch, but main looks at the version flag first.
  if (run->parsed() && !options.help) {
    if (options.backend != BackendChoice::automatic || options.window_scale || options.keys_path ||
        options.snapshot_folder || options.palette_greys) {
      throw UsageError{"run computes without a screen: --window, --terminal, --headless, --scale, "
                       "--palette-greys, --keys and --snapshots do not go with it"};
    }
    batch.runs_file = single_value(runs_option, runs_file, "--runs");
    batch.output = single_value(output_option, output, "--output");
    batch.output_dir = single_value(output_dir_option, output_dir, "--output-dir");
    batch.format = single_value(format_option, format, "--format");
    batch.png = single_value(png_option, png, "--png");
    batch.shard = single_value(shard_option, shard, "--shard");
    if (const auto value = single_value(jobs_option, jobs, "--jobs")) {
      batch.jobs = whole_number(*value, 4, 1, 1024, "--jobs");
    }
    batch.threads = options.threads;
    // For run the convergence grids travel inside the batch options, which is why main sets up its
    // screen overlay only when there is no batch. The budget keeps the request's own default
    // unless given, and threads is 0 when --threads was not.
    if (options.convergence_levels) {
      tirvanox::ConvergenceRequest request;
      request.report.levels = *options.convergence_levels;
      if (options.cell_budget) request.report.cell_budget = *options.cell_budget;
      request.threads = options.threads.value_or(0);
      batch.single_run_addition = std::make_shared<tirvanox::ConvergenceAddition>(request);
    }
    batch.data = options.data_path;
    batch.fit = options.fit;
    batch.halo = options.halo;
    batch.fit_shape = single_value(fit_shape_option, fit_shape, "--fit-shape");
    batch.fit_budget = single_value(fit_budget_option, fit_budget, "--fit-budget");
    // A batch that is set is what makes main call run_batch instead of opening a backend.
    // Returning here also skips the screen checks below, which have nothing to say about a run.
    options.batch = std::move(batch);
    return options;
  }
  if (options.help || options.version) return options;
  // With no backend option --scale is let through, because the window may still be the one that
  // opens; make_window applies it then. The same holds for --palette-greys and the terminal below.
  if (options.window_scale && options.backend != BackendChoice::automatic &&
      options.backend != BackendChoice::window) {
    throw UsageError{"--scale needs the window"};
  }
  if (options.palette_greys && options.backend != BackendChoice::automatic &&
      options.backend != BackendChoice::terminal) {
    throw UsageError{"--palette-greys needs the terminal"};
  }
  if (options.backend == BackendChoice::headless) {
    if (!options.keys_path) throw UsageError{"--headless needs --keys FILE"};
  } else if (options.keys_path || options.snapshot_folder) {
    throw UsageError{"--keys and --snapshots need --headless"};
  }
  // A snapshot folder has passed the check above only together with --headless, so this ties
  // --overwrite to --headless as well.
  if (options.overwrite && !options.snapshot_folder) throw UsageError{"--overwrite needs --snapshots DIR"};
  return options;
}

// Reads the key script before touching the folder: with --overwrite, prepare_for_run may remove
// earlier snapshots, and a script that cannot be read must not cost the user those. Without
// --snapshots the backend is given a null folder. Errors of either step become usage faults.
std::unique_ptr<Backend> make_headless(const Options& options) {
  try {
    tirvanox::KeyScriptReader script = tirvanox::load_key_script(*options.keys_path);
    std::unique_ptr<tirvanox::SnapshotFolder> folder;
    if (options.snapshot_folder) {
      folder = std::make_unique<tirvanox::SnapshotFolder>(*options.snapshot_folder);
      folder->prepare_for_run(options.overwrite);
    }
    return std::make_unique<tirvanox::HeadlessBackend>(std::move(script), std::move(folder));
  } catch (const tirvanox::KeyScriptInputError& error) {
    throw UsageError{error.what()};
  } catch (const tirvanox::SnapshotFolderError& error) {
    throw UsageError{error.what()};
  }
}

// Lets a std::runtime_error through, because its meaning depends on the caller: with --window
// make_backend turns it into a usage fault, and in the automatic choice it moves on to the
// terminal.
std::unique_ptr<Backend> make_window(const Options& options) {
  tirvanox::WindowOptions window;
  if (options.window_scale) {
    window.scale = *options.window_scale;
    // Tells the backend that the size was asked for, so that an explicit "--scale 2" can be told
    // from the default of the same size.
    window.scale_asked = true;
  }
  return std::make_unique<tirvanox::SdlBackend>(window);
}

// The test comes before construction so that the user gets a message with the headless
// alternative. The automatic choice calls this only after the same test has passed, so that
// message is meant for --terminal.
std::unique_ptr<Backend> make_terminal(const Options& options) {
  if (!tirvanox::terminal_available()) {
    throw UsageError{"--terminal needs standard input and output on a terminal; run it headless: "
                     "tirvanox --headless --keys FILE"};
  }
  try {
    tirvanox::TerminalOptions terminal;
    terminal.palette_greys = options.palette_greys;
    return std::make_unique<tirvanox::TerminalBackend>(terminal);
  } catch (const std::runtime_error& error) {
    throw UsageError{error.what()};
  }
}

// The window and terminal backends plug in here.
std::unique_ptr<Backend> make_backend(const Options& options) {
  // A backend named on the command line either opens or ends the program with its reason; it is
  // never replaced by another. Only automatic leaves the switch and goes on to the fallbacks.
  switch (options.backend) {
    case BackendChoice::headless: return make_headless(options);
    case BackendChoice::window:
      try {
        return make_window(options);
      } catch (const std::runtime_error& error) {
        throw UsageError{error.what()};
      }
    case BackendChoice::terminal: return make_terminal(options);
    case BackendChoice::automatic: break;
  }
  if (tirvanox::display_configured()) {
    try {
      return make_window(options);
    } catch (const std::runtime_error&) {
      // A display is named but cannot be opened: try the next backend.
    }
  }
  // The last fallback: if the terminal exists but cannot be set up, the UsageError from
  // make_terminal goes on to main and nothing further is tried.
  if (tirvanox::terminal_available()) return make_terminal(options);
  throw UsageError{"no display and no terminal; run it headless: tirvanox --headless --keys FILE "
                   "[--snapshots DIR] (see --help)"};
}

// The status after printing to standard output: 2, with the reason, when
// the text could not be written whole (a full device, a closed pipe).
int printed(const char* what) {
  // Forces the buffered text out now. Without it a full disk could show only when the stream is
  // flushed at exit, after the status had been chosen as success.
  std::cout.flush();
  if (std::cout) return tirvanox::exit_status::kSuccess;
  // Saved before anything else is written, since the output to standard error may change errno.
  // When it is 0 the message falls back to the text for EIO, because "Success" would make no sense
  // as a reason.
  const int error = errno;
  std::cerr << "tirvanox: cannot write " << what << " to standard output: " << std::strerror(error != 0 ? error : EIO)
            << '\n';
  return tirvanox::exit_status::kUsage;
}

// A headless run that came to its end has every snapshot on disk (the
// backend's restore waited for them) and nothing else to give back that the
// process exit does not give back at once: it ends here, without joining the
// snapshot writers, waking the workers to end or freeing the screens, grid
// and caches one by one (about a millisecond of a short run). The streams
// are flushed first. Under the address sanitizer the run ends the ordinary
// way, so that its leak check still runs.
void end_headless_run(int status) {
#if defined(__SANITIZE_ADDRESS__)
  (void)status;
#else
  // _Exit runs no destructors or exit handlers and is not required to flush C streams, so whatever
  // is still buffered has to be written here first.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
#endif
}

}  // namespace

// Works in two stages. The first try block reads the command line, answers --help, --version and
// run, and sets up curve, fit, engine and backend; the second runs the screen program. Exceptions
// caught in either end in one message and status 2.
int main(int argc, char** argv) {
  // The run allocates a few large blocks (the screen and its snapshot copies,
  // the cell cache, zlib's state) and frees them again. Taken from the heap
  // and kept there, they are faulted in once; mapped and unmapped one by one,
  // each costs fresh page faults and, with many threads, a flush of every
  // core's address cache when it goes.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // Free memory at the top of the heap goes back to the system only once it exceeds 256 MiB.
  // Setting this also stops glibc from adjusting its thresholds by itself as blocks are freed.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // A file-size limit makes a write fail with EFBIG, reported like a full
  // disk, instead of ending the run unannounced; standard error on a closed
  // pipe makes the message fail instead of ending the run before its status.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // Declared outside the try block because they are needed in the second one: run_options holds
  // plain pointers to overlay, engine and screen_fit, and overlay points into measured. All of
  // them have to live until run_program has returned.
  std::unique_ptr<Backend> backend;
  tirvanox::RunOptions run_options;
  std::optional<tirvanox::MeasuredCurve> measured;
  tirvanox::GraphOverlay overlay;
  std::unique_ptr<tirvanox::ScreenFit> screen_fit;
  std::unique_ptr<tirvanox::IntegrationEngine> engine;
  bool options_headless = false;
  try {
    const Options options = parse_options(args);
    // options ends with the try block, so the one fact needed after the run is kept here.
    options_headless = options.backend == BackendChoice::headless;
    if (options.threads) run_options.threads = *options.threads;
    if (options.convergence_levels && !options.batch) {
      tirvanox::ReportOptions report;
      report.levels = *options.convergence_levels;
      if (options.cell_budget) report.cell_budget = *options.cell_budget;
      // One overlay for both calls: it keeps the state each run starts from.
      auto convergence = std::make_shared<tirvanox::ConvergenceOverlay>(report);
      // Both callbacks hold the shared_ptr by value, so the overlay lives on in run_options after
      // the local variable is gone.
      run_options.simulation_starts = [convergence](const tirvanox::ModelState& state) {
        convergence->simulation_starts(state);
      };
      run_options.after_graph = [convergence](tirvanox::Console& console, const tirvanox::ModelState& state,
                                              tirvanox::IntegrationEngine& engine) {
        (*convergence)(console, state, engine);
      };
    }
    // Answered before a file is read or a thread made, and ahead of the version and the batch, so
    // --help wins whatever else was asked for.
    if (options.help) {
      std::cout << kUsage << tirvanox::help_details();
      return printed("the help");
    }
    if (options.version) {
      std::cout << "tirvanox " << tirvanox::build_info::version << " (commit " << tirvanox::build_info::commit
                << ", " << tirvanox::build_info::build_type << " build)\n";
      return printed("the version");
    }
    // Returns before the engine and the backend below are made; an exception that leaves run_batch
    // is reported by the handlers of this try block.
    if (options.batch) return tirvanox::run_batch(*options.batch);
    // The curve is read before any backend takes the screen: a bad file is a
    // message and status 2 with the terminal untouched.
    if (options.data_path) {
      try {
        measured = tirvanox::read_measured_curve(*options.data_path);
      } catch (const tirvanox::MeasuredCurveError& error) {
        throw UsageError{error.what()};
      }
      // Points into the optional, so measured must not be assigned again or reset from here on.
      // The fit request below is given *measured without a move for the same reason.
      overlay.measured = &*measured;
      run_options.graph_overlay = &overlay;
      if (options.fit) {
        tirvanox::MeasuredRequest request;
        request.path = *options.data_path;
        request.curve = *measured;
        request.fit = true;
        if (options.halo) {
          // The halo's name is looked up only once the curve has been read, so with a bad file and
          // a bad name it is the file that is reported.
          const std::optional<tirvanox::HaloKind> kind = tirvanox::halo_kind_from_name(*options.halo);
          if (!kind) throw UsageError{"--halo takes nfw, isothermal or burkert, not '" + *options.halo + "'"};
          request.halo = *kind;
        }
        screen_fit = std::make_unique<tirvanox::ScreenFit>(std::move(request));
        run_options.simulation_observer = screen_fit.get();
        // Captures the plain pointer, which leaves the ownership with screen_fit in main; the
        // callback may be called only while that is alive.
        run_options.graph_overlay_for = [fit = screen_fit.get()](const tirvanox::ModelState& state) {
          return fit->overlay_for(state);
        };
      }
    }
    // The engine's threads are made in the background while the key script,
    // the snapshot folder or the screen is set up.
    engine = std::make_unique<tirvanox::IntegrationEngine>(run_options.threads);
    run_options.engine = engine.get();
    // Done last, so that everything refused above, such as a bad curve or halo name, is reported
    // with the screen and the snapshot folder still untouched.
    backend = make_backend(options);
  } catch (const UsageError& error) {
    std::cerr << "tirvanox: " << error.message << '\n';
    return tirvanox::exit_status::kUsage;
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, which would otherwise take it and print the
    // library's own text for it.
    std::cerr << "tirvanox: out of memory\n";
    return tirvanox::exit_status::kUsage;
  } catch (const std::exception& error) {
    std::cerr << "tirvanox: " << error.what() << '\n';
    return tirvanox::exit_status::kUsage;
  }
  try {
    const int status = tirvanox::run_program(*backend, run_options);
    // The fits the graphs showed, once the screen is given back, as the
    // batch command says them.
    if (screen_fit) {
      std::string text;
      // Collected into one string so that the lines go to standard error in a single insertion,
      // each with the program's name in front.
      for (const std::string& line : screen_fit->summary()) text += "tirvanox: " + line + "\n";
      std::cerr << text << std::flush;
    }
    // Comes after the fit summary because in an ordinary build it does not return; anything that
    // still has to be written belongs above it. Under the address sanitizer it does return, and
    // the next line ends the run with the same status.
    if (options_headless) end_headless_run(status);
    return status;
  } catch (const std::bad_alloc&) {
    std::cerr << "tirvanox: out of memory\n";
    return tirvanox::exit_status::kUsage;
  } catch (const std::system_error& error) {
    // A thread that cannot be made: the address space or the process limit is full.
    std::cerr << "tirvanox: out of resources: " << error.what() << '\n';
    return tirvanox::exit_status::kUsage;
  } catch (const std::exception& error) {
    // Has to stay the last handler: bad_alloc and system_error both derive from std::exception and
    // would never reach their own messages behind it.
    std::cerr << "tirvanox: " << error.what() << '\n';
    return tirvanox::exit_status::kUsage;
  }
}
