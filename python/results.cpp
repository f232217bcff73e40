// Runs of the model for Python: run and sweep on the batch command's
// run_model, the result as an immutable, picklable object whose columns are
// NumPy arrays and whose CSV and JSON are the batch command's own bytes, and
// the rotation graph's PNG. The GIL is released while the model computes;
// Ctrl+C stops a run as Esc does on the screen and raises KeyboardInterrupt.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "batch/batch_command.h"
#include "batch/export.h"
#include "batch/model_run.h"
#include "batch/run_plan.h"
#include "bindings.h"
#include "signal_watch.h"
#include "galaxy/integration_engine.h"
#include "model/parameter_table.h"

namespace tirvanox::python {
namespace {

// The constructor copies the values into memory that NumPy owns, so the vector may go at return.
// The writeable flag is cleared only after the copy, and assigning to an element from Python then
// raises ValueError.
py::array_t<double> frozen_array(std::vector<double> values) {
  py::array_t<double> array(static_cast<py::ssize_t>(values.size()), values.data());
  array.attr("flags").attr("writeable") = false;
  return array;
}

// Every read of a column property comes through here and gets a new array, so a caller that loops
// over elements should keep the array. Its length is the number of rows the run holds, which can
// be zero.
py::array_t<double> column_values(const Result& result, const ExportColumn& column) {
  std::vector<double> values;
  values.reserve(result.run->rows.size());
  for (const CurveRow& row : result.run->rows) values.push_back(column.value(row));
  return frozen_array(std::move(values));
}

// The two get_if tests return null when the variant holds another type. What is left must be the
// string: for an alternative added to HeadValue later, std::get would throw.
py::object head_value(const HeadValue& value) {
  if (const double* number = std::get_if<double>(&value)) return py::float_(*number);
  if (const long long* whole = std::get_if<long long>(&value)) return py::int_(*whole);
  return py::str(std::get<std::string>(value));
}

// Picks one section out of export_head by its name. A name that matches no section gives an empty
// dict, not an error, and if two sections shared a name their entries would merge, the later value
// winning.
py::dict head_section(const RunResult& run, std::string_view name) {
  py::dict section;
  for (const HeadSection& s : export_head(run)) {
    if (s.name != name) continue;
    for (const HeadEntry& entry : s.entries) section[py::str(entry.key)] = head_value(entry.value);
  }
  return section;
}

py::dict parameters_of(const RunResult& run) {
  py::dict values;
  for (const ParameterRow& row : parameter_table()) {
    // Parameter numbers count from 1 and the array from 0: number 1 is read from index 0.
    values[py::str(std::string(row.name))] = run.parameters[static_cast<std::size_t>(row.number - 1)];
  }
  return values;
}

// The reverse of reading a run's parameters: begins with the start-up state and writes each value
// back through the table row's member pointer. What is not in the parameter table keeps its
// start-up value. graph_call uses this to repeat a run from its result alone.
ModelState state_of(const RunResult& run) {
  ModelState state = startup_state();
  for (const ParameterRow& row : parameter_table()) {
    state.parameters.*row.member = run.parameters[static_cast<std::size_t>(row.number - 1)];
  }
  return state;
}

// Guards a caller that needs a whole run; `what` opens the message. The error is looked at first,
// so a run that has both an error and the stopped flag is reported by its error.
void require_complete(const RunResult& run, const char* what) {
  if (run.error) throw py::value_error(std::string(what) + ": the run ended in a run-time error: " + *run.error);
  if (run.stopped) throw py::value_error(std::string(what) + ": the run was stopped before it completed");
}

// --- pickling: every field, the doubles as Python floats (exact) ---

py::tuple rows_state(const RunResult& run) {
  // Each row becomes a tuple of 14 values that carry no names, so position alone says which is
  // which. row_from reads them back in this same order; a change here must be made there too,
  // along with a new kPickleVersion.
  py::list rows;
  for (const CurveRow& r : run.rows) {
    rows.append(py::make_tuple(r.distance_km, r.distance_ly, r.distance_kpc, r.point_mass_speed_kms,
                               r.model_speed_kms, r.bulge_speed_kms, r.disk_speed_kms, r.mass_inside_kg,
                               r.mass_inside_msun, r.bulge_pull_kg_km2, r.disk_pull_kg_km2, r.ax_bulge,
                               r.ax_disk, r.disk_height_ly));
  }
  return py::tuple(rows);
}

CurveRow row_from(const py::tuple& t) {
  CurveRow r;
  std::size_t i = 0;
  // The eleven doubles listed here take positions 0 to 10. The counter then stands at 11 for the
  // two integers (11 and 12) and at 13 for the disk height, which is why these three follow the
  // loop in this order.
  for (double* field : {&r.distance_km, &r.distance_ly, &r.distance_kpc, &r.point_mass_speed_kms,
                        &r.model_speed_kms, &r.bulge_speed_kms, &r.disk_speed_kms, &r.mass_inside_kg,
                        &r.mass_inside_msun, &r.bulge_pull_kg_km2, &r.disk_pull_kg_km2}) {
    *field = t[i++].cast<double>();
  }
  r.ax_bulge = t[i++].cast<std::int32_t>();
  r.ax_disk = t[i++].cast<std::int32_t>();
  r.disk_height_ly = t[i++].cast<double>();
  return r;
}

// One list of pointers serves both directions: result_state reads through it and result_from_state
// writes through it, so the two cannot disagree on the order. The pointers lead into `s` and hold
// only while it lives. Moving, adding or removing an entry changes the pickle layout.
std::vector<double*> summary_fields(MassSummary& s) {
  return {&s.bulge_mass_kg,          &s.disk_mass_kg,           &s.total_mass_kg,
          &s.bulge_mass_msun,        &s.disk_mass_msun,         &s.bulge_volume_ly3,
          &s.bulge_volume_pc3,       &s.disk_volume_ly3,        &s.disk_volume_pc3,
          &s.bulge_density_msun_ly3, &s.bulge_density_msun_pc3, &s.disk_density_msun_ly3,
          &s.disk_density_msun_pc3};
}

// --- computing ---

// One run on the calling thread, the GIL released; KeyboardInterrupt (or
// whatever a signal handler raised) once the stopped run has returned.
RunResult run_watched(const ModelState& state, unsigned threads, bool graph) {
  // Declared before the options because the stop function refers to it, and made on the calling
  // thread, where a handler's exception has to stay set.
  SignalWatch watch;
  ModelRunOptions options;
  options.graph_png = graph;
  // Called without the GIL while the model computes. Polls 1 to 63 return at once; the 64th reads
  // the clock, and only if 20 ms have passed since the last look is the GIL taken to check for
  // signals.
  options.stop = [&] { return watch.raised(); };
  RunResult run;
  {
    // The inner braces end the release before the lines below. Throwing error_already_set takes
    // over Python's pending exception, which needs the GIL held again.
    py::gil_scoped_release released;
    run = run_model(state, threads, options);
  }
  // was_raised only reads the flag and looks for no new signal. If it is set, the partial result
  // is dropped and Python sees the handler's exception.
  if (watch.was_raised()) throw py::error_already_set();
  return run;
}

// The Python values are all read before run_watched lets go of the GIL. A model error becomes an
// exception here, unlike in sweep_call, where it stays on the Result. The absent run number is
// what Python sees as None.
Result run_call(const py::dict& parameters, const std::optional<int>& threads, bool graph) {
  const ModelState state = state_with(parameters, "run");
  RunResult run = run_watched(state, threads_given(threads), graph);
  if (run.error) throw RunFailed(*run.error);
  return Result{std::make_shared<const RunResult>(std::move(run)), std::nullopt};
}

// The values of one sweep axis: a sequence of numbers, one number, or the
// command line's "FROM:TO:COUNT" (the same evenly spaced values).
std::vector<double> axis_values(const ParameterRow& row, const py::handle& given) {
  std::vector<double> values;
  // Text has to be tested before the sequence branch: a Python str is a sequence too and would be
  // taken apart character by character.
  if (PyUnicode_Check(given.ptr())) {
    // parse_sweep reads NAME=RANGE, so the name is put in front: the value "1:5:3" for a parameter
    // called x is parsed as "x=1:5:3".
    const std::string text = std::string(row.name) + "=" + given.cast<std::string>();
    try {
      values = parse_sweep(text).typed;
    } catch (const SweepRangeMissing&) {
      // The reader speaks of the command line's NAME=FROM:TO:COUNT; here the
      // name is the keyword and the text its value.
      throw py::value_error(std::string(row.name) + "=" + py::repr(given).cast<std::string>() +
                            ": a text of values needs FROM:TO:COUNT");
    } catch (const SpecError& refused) {
      throw py::value_error(refused.what());
    }
  } else if (PySequence_Check(given.ptr()) || py::hasattr(given, "__array__")) {
    for (const py::handle value : py::iter(given)) values.push_back(number_given(row, value));
    if (values.empty()) throw py::value_error(std::string(row.name) + ": an empty sequence of values");
  } else {
    values.push_back(number_given(row, given));
  }
  // All three forms meet here, so text, sequences and single numbers go through the same check.
  // What checked_value returns replaces the value given.
  for (double& value : values) value = checked_value(row, value);
  return values;
}

// Text and pairs share one parser and so one set of rules: the pair (2, 8) is turned into "2/8"
// and read as if it had been typed. None gives a default Shard without any parsing.
Shard shard_given(const py::object& shard) {
  if (shard.is_none()) return Shard{};
  std::string text;
  if (PyUnicode_Check(shard.ptr())) {
    text = shard.cast<std::string>();
  } else {
    const auto pair = shard.cast<std::pair<long long, long long>>();
    text = std::to_string(pair.first) + "/" + std::to_string(pair.second);
  }
  try {
    return parse_shard(text, "shard");  // a keyword here, not the command line's option
  } catch (const SpecError& refused) {
    throw py::value_error(refused.what());
  }
}

// The runs of a sweep in the command line's order (the first axis varies
// slowest), each taken by the shard or not.
std::vector<ModelState> planned_runs(const py::dict& axes) {
  const ModelState base = startup_state();
  SweepPlan plan;
  for (const auto& [key, given] : axes) {
    const std::string name = py::str(key);
    const ParameterRow* row = find_parameter(name);
    // The null test has to come first, since the second half reads the row. The name must then
    // equal the table's spelling exactly, whatever else find_parameter may accept. The TypeError
    // is what Python itself raises for an unknown keyword.
    if (row == nullptr || name != row->name) {
      throw py::type_error("sweep() got an unexpected keyword argument '" + name +
                           "' (tirvanox.parameters() lists the names)");
    }
    try {
      // Axes are added in the dict's order, which Python keeps as the order of insertion. That
      // order decides the run numbers: a=[1, 2] followed by b=[10, 20, 30] makes six runs, and
      // a=2, b=10 is the fourth.
      plan.add(*row, axis_values(*row, given));
    } catch (const SpecError& refused) {
      throw py::value_error(refused.what());
    }
  }
  // Every run starts as a copy of the start-up state and only its parameters are replaced. The
  // loop indexes both vectors by the same i, so plan.runs must give as many entries as run_count
  // says.
  std::vector<ModelState> runs(plan.run_count(), base);
  const std::vector<Parameters> parameters = plan.runs(base.parameters);
  for (std::size_t i = 0; i < runs.size(); ++i) runs[i].parameters = parameters[i];
  return runs;
}

// Runs the sweep's runs on `jobs` threads of its own while the calling thread
// watches Python's signals; a signal stops every run at its next ring.
std::vector<Result> sweep_call(const py::dict& axes, const py::object& shard_object, const std::optional<int>& jobs_given,
                               const std::optional<int>& threads_given_per_run) {
  const std::vector<ModelState> runs = planned_runs(axes);
  const Shard shard = shard_given(shard_object);
  // `mine` holds positions in the whole sweep, while k below counts within this shard: done[k] is
  // the result of runs[mine[k]].
  std::vector<std::size_t> mine;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (shard.takes(i)) mine.push_back(i);
  }
  if (jobs_given && (*jobs_given < 1 || *jobs_given > 1024)) throw py::value_error("jobs must be from 1 to 1024");
  const unsigned cores = usable_cores();
  // The job count is the one asked for, or else the number of cores, but no more than there are
  // runs and at least 1. With 16 cores, 3 runs and no jobs given, that is 3 jobs of 16 / 3 = 5
  // threads each. A shard without runs still starts one worker, which finds nothing to do, and the
  // call returns an empty list.
  const unsigned jobs = static_cast<unsigned>(std::max<std::size_t>(
      1, std::min<std::size_t>(jobs_given ? static_cast<unsigned>(*jobs_given) : cores, mine.size())));
  // As the command line shares the cores between runs and threads.
  const unsigned threads =
      threads_given_per_run ? threads_given(threads_given_per_run) : std::max(1u, cores / jobs);

  // Sized in full before the workers start and never resized, so each worker can write the slot it
  // drew without a lock. The joins below make those writes visible to this thread.
  std::vector<RunResult> done(mine.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  // Starts at the full count, not at zero, so the waiting loop cannot take workers that have not
  // begun yet for finished ones.
  std::atomic<unsigned> running{jobs};
  std::mutex mutex;
  std::condition_variable finished;
  const auto work = [&] {
    // One engine per worker, made on the worker's own thread and used again for each run it draws.
    // Engines are not shared between jobs.
    IntegrationEngine engine(threads);
    ModelRunOptions options;
    options.stop = [&] { return stop.load(std::memory_order_relaxed); };
    // fetch_add hands each index to exactly one worker, and an index past the end means no work is
    // left. The stop flag is tested first, so after a signal no new run is drawn; slots not drawn
    // stay default-made, which does not matter because the call then throws.
    for (std::size_t k; !stop && (k = next.fetch_add(1)) < mine.size();) {
      done[k] = run_model(runs[mine[k]], engine, options);
    }
    // The count drops under the mutex the waiter holds while it tests the count. Otherwise the
    // notification could fall between that test and the wait, and the waiter would sleep out its
    // whole interval.
    std::lock_guard lock(mutex);
    if (--running == 0) finished.notify_all();
  };

  bool raised = false;
  {
    py::gil_scoped_release released;
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < jobs; ++j) workers.emplace_back(work);
    std::unique_lock lock(mutex);
    while (running > 0) {
      // True means every worker is done. False means about 20 ms went by without that, and it is
      // time to look for signals.
      if (finished.wait_for(lock, SignalWatch::kInterval, [&] { return running == 0; })) break;
      // The mutex is given up before the GIL is asked for, which can take long if another Python
      // thread holds it. Workers that finish in the meantime need the mutex to count themselves
      // out.
      lock.unlock();
      // Once raised, the exception stays set until the runs have stopped:
      // a later look (no new signal) must not clear what this one found.
      if (!raised) {
        py::gil_scoped_acquire gil;
        // Python runs signal handlers only on its main thread; called from another thread, this
        // check returns 0 and the sweep goes on.
        raised = PyErr_CheckSignals() != 0;
      }
      // Only sets the flag the runs poll. The loop keeps waiting until each worker has returned
      // from its run and counted itself out.
      if (raised) stop = true;
      lock.lock();
    }
    lock.unlock();
    // The workers refer to local variables of this function, so none may outlive it. Destroying a
    // std::thread that was not joined would also end the process.
    for (std::thread& worker : workers) worker.join();
  }
  // Holds even if the runs all completed after the signal: the exception is pending and must be
  // raised, so the results are dropped. The GIL is held again here.
  if (raised) throw py::error_already_set();

  std::vector<Result> results;
  results.reserve(mine.size());
  for (std::size_t k = 0; k < mine.size(); ++k) {
    // The number is the run's place in the whole sweep, counted from 1, not its place in the
    // shard: a shard that takes positions 1 and 4 gives run numbers 2 and 5. A run that ended in
    // an error is returned like the others, with its error set.
    results.push_back(Result{std::make_shared<const RunResult>(std::move(done[k])), mine[k] + 1});
  }
  return results;
}

py::bytes graph_call(const Result& result, const std::optional<int>& threads) {
  const RunResult& run = *result.run;
  require_complete(run, "graph_png");
  // A picture already in the result is returned as it is, and `threads` plays no part.
  if (!run.graph_png.empty()) {
    return py::bytes(reinterpret_cast<const char*>(run.graph_png.data()), run.graph_png.size());
  }
  // The run again, with its screen: the same parameters give the same run.
  const RunResult again = run_watched(state_of(run), threads_given(threads), true);
  if (again.error) throw py::value_error("graph_png: " + *again.error);
  return py::bytes(reinterpret_cast<const char*>(again.graph_png.data()), again.graph_png.size());
}

std::string result_repr(const Result& result) {
  const RunResult& run = *result.run;
  std::string text = "RunResult(";
  if (result.run_number) text += "run_number=" + std::to_string(*result.run_number) + ", ";
  text += "rows=" + std::to_string(run.rows.size());
  // An error ends the text early: run 3 without rows gives RunResult(run_number=3, rows=0,
  // error='...'). Python's repr adds the quotes and escapes the message.
  if (run.error) return text + ", error=" + py::repr(py::str(*run.error)).cast<std::string>() + ")";
  if (run.stopped) text += ", stopped=True";
  if (!run.rows.empty()) {
    text += ", speed_at_sun_kms=" + shortest_text(run.speed_at_sun_kms()) +
            ", total_mass_kg=" + shortest_text(run.summary.total_mass_kg);
  }
  return text + ")";
}

}  // namespace

namespace {
// Stands first in the pickled tuple and is compared on loading. The fields are read by position,
// so any change to their order, number or meaning needs a new value here.
constexpr int kPickleVersion = 1;
}  // namespace

py::tuple result_state(const Result& result) {
  const RunResult& run = *result.run;
  // summary_fields hands out pointers for writing and so takes no const object. The copy lets it
  // be used on a run that must not change.
  MassSummary summary = run.summary;
  py::list summary_values;
  for (double* field : summary_fields(summary)) summary_values.append(*field);
  py::list calibration;
  for (const CalibrationPass& pass : run.calibration) {
    calibration.append(py::make_tuple(pass.pass, pass.model_mass_kg, pass.sun_speed_kms));
  }
  const GridFigures& g = run.grid;
  // Eleven figures by position. result_from_state reads 0, 1 and 6 as doubles and the others as
  // whole numbers.
  const py::tuple grid = py::make_tuple(g.disk_rings, g.bulge_rings, g.disk_ring_steps, g.bulge_ring_steps,
                                        g.layers, g.angle_steps, g.ring_width_km, g.disk_cells_per_distance,
                                        g.bulge_cells_per_distance, g.distances_integrated, g.cells_integrated);
  return py::make_tuple(
      kPickleVersion, py::tuple(py::cast(std::vector<double>(run.parameters.begin(), run.parameters.end()))),
      run.sun_speed_after_kms, run.model_mass_kg, rows_state(run), py::tuple(calibration),
      py::tuple(summary_values), grid, run.cell_arithmetic, py::cast(run.error),
      py::bytes(reinterpret_cast<const char*>(run.graph_png.data()), run.graph_png.size()), run.stopped,
      py::cast(result.run_number));
}

// Rebuilds the run from the 13 positions result_state writes, 0 the version and 12 the run number.
// The size is tested before element 0 is read, so an empty tuple is refused with the same message.
Result result_from_state(const py::tuple& t) {
  if (t.size() != 13 || t[0].cast<int>() != kPickleVersion) {
    throw std::runtime_error("not a pickled tirvanox.RunResult of this version");
  }
  auto run = std::make_shared<RunResult>();
  const auto parameters = t[1].cast<std::vector<double>>();
  // Must come before the copy: the destination has a fixed size, and a longer list would be
  // written past its end.
  if (parameters.size() != run->parameters.size()) throw std::runtime_error("pickled RunResult: parameters");
  std::copy(parameters.begin(), parameters.end(), run->parameters.begin());
  run->sun_speed_after_kms = t[2].cast<double>();
  run->model_mass_kg = t[3].cast<double>();
  for (const py::handle row : t[4].cast<py::tuple>()) run->rows.push_back(row_from(row.cast<py::tuple>()));
  for (const py::handle pass : t[5].cast<py::tuple>()) {
    const auto p = pass.cast<py::tuple>();
    run->calibration.push_back({p[0].cast<int>(), p[1].cast<double>(), p[2].cast<double>()});
  }
  const auto summary = t[6].cast<py::tuple>();
  std::size_t i = 0;
  for (double* field : summary_fields(run->summary)) *field = summary[i++].cast<double>();
  const auto g = t[7].cast<py::tuple>();
  // The braces fill the fields of GridFigures by position, so the order here has to match both the
  // struct's and that of the tuple in result_state.
  run->grid = {g[0].cast<double>(), g[1].cast<double>(), g[2].cast<long long>(), g[3].cast<long long>(),
               g[4].cast<long long>(), g[5].cast<long long>(), g[6].cast<double>(), g[7].cast<long long>(),
               g[8].cast<long long>(), g[9].cast<long long>(), g[10].cast<long long>()};
  run->cell_arithmetic = t[8].cast<std::string>();
  run->error = t[9].cast<std::optional<std::string>>();
  // The string is only a carrier for raw bytes: it takes its length from the bytes object, so zero
  // bytes inside the picture survive.
  const std::string png = t[10].cast<std::string>();
  run->graph_png.assign(png.begin(), png.end());
  run->stopped = t[11].cast<bool>();
  // The run is filled through a pointer to a mutable object, and from here on it is held as const
  // like the runs of run_call and sweep_call.
  return Result{std::move(run), t[12].cast<std::optional<std::size_t>>()};
}

void bind_results(py::module_& m) {
  py::register_exception<RunFailed>(m, "RunError", PyExc_RuntimeError);
  m.attr("RunError").attr("__doc__") =
      "A run ended in a run-time error of the model; the message is the program's report of it.";

  py::class_<Result> result(m, "RunResult", R"doc(
The result of one run of the model: 70 rows, one per distance of the result
table (1000 to 70000 ly in steps of 1000 ly), with the head of the batch
command's export. Immutable and picklable; every number is the double the
batch command exports.

Columns, each a read-only float64 NumPy array of the 70 rows:
  distance_ly, distance_kpc, point_mass_speed_kms, model_speed_kms,
  bulge_speed_kms, disk_speed_kms, mass_inside_kg, mass_inside_msun,
  bulge_pull_kg_km2, disk_pull_kg_km2, disk_height_ly
(`columns` lists them, `units` gives their units). The component speeds follow
v*|v| = G*pull*r (r the star's orbit radius; the rule is in manifest['rules']),
so that they add in quadrature to the model speed.)doc");

  for (const ExportColumn& column : export_columns()) {
    // The getter keeps this pointer for as long as the class exists, so export_columns() must
    // refer to storage that is never freed or moved. Capturing the loop's reference or a temporary
    // list would leave it dangling.
    const ExportColumn* c = &column;
    result.def_property_readonly(
        std::string(column.name).c_str(), [c](const Result& r) { return column_values(r, *c); },
        (std::string(column.meaning) + " [" + std::string(column.unit) + "]").c_str());
  }
  result
      .def_property_readonly(
          "columns",
          [](const Result&) {
            py::list names;
            for (const ExportColumn& column : export_columns()) names.append(std::string(column.name));
            return py::tuple(names);
          },
          "The names of the columns, in the export's order.")
      .def_property_readonly(
          "units",
          [](const Result&) {
            py::dict units;
            for (const ExportColumn& column : export_columns()) {
              units[py::str(std::string(column.name))] = std::string(column.unit);
            }
            return units;
          },
          "The unit of each column, by name.")
      .def_property_readonly(
          "parameters", [](const Result& r) { return parameters_of(*r.run); },
          "The eleven parameter values the run was made with, by name (a new dict each time).")
      .def_property_readonly(
          "summary", [](const Result& r) { return head_section(*r.run, "summary"); },
          "The mass summary's figures: masses, volumes and densities of bulge and disk, by name.")
      .def_property_readonly(
          "grid", [](const Result& r) { return head_section(*r.run, "grid"); },
          "The grid: ring counts, layers, angle steps, ring width, cells per distance and cells integrated.")
      .def_property_readonly(
          "calibration",
          [](const Result& r) {
            // Built anew at each read, so changing one of these dicts in Python does not touch the
            // run.
            py::list passes;
            for (const CalibrationPass& pass : r.run->calibration) {
              py::dict entry;
              entry["pass"] = pass.pass;
              entry["model_mass_kg"] = pass.model_mass_kg;
              entry["sun_speed_kms"] = pass.sun_speed_kms;
              passes.append(entry);
            }
            return py::tuple(passes);
          },
          "The calibration passes at the Sun's distance, in order: pass number, the model mass in kg\n"
          "and the model speed in km/s it gave there.")
      .def_property_readonly(
          "manifest",
          [](const Result& r) {
            py::dict manifest;
            for (const HeadSection& s : export_head(*r.run)) {
              // These two have properties of their own. Every other section of the head is passed
              // on, so one added to export_head appears here without a change.
              if (s.name == "summary" || s.name == "calibration") continue;
              manifest[py::str(s.name)] = head_section(*r.run, s.name);
            }
            return manifest;
          },
          "What made the result: program (name, version, commit, build type, cell arithmetic),\n"
          "parameters, grid and the rules of the derived columns, as in the export's head.")
      .def_property_readonly(
          "model_mass_kg", [](const Result& r) { return r.run->model_mass_kg; },
          "The model mass of the last sweep over the distances, in kg.")
      .def_property_readonly(
          "speed_at_sun_kms", [](const Result& r) { return r.run->speed_at_sun_kms(); },
          "The model speed at the Sun's distance (25000 ly), in km/s.")
      .def_property_readonly(
          "error", [](const Result& r) { return r.run->error; },
          "The run-time error a run of a sweep ended in, or None (run() raises RunError instead).")
      .def_property_readonly(
          "stopped", [](const Result& r) { return r.run->stopped; },
          "Whether the run was stopped before it completed.")
      .def_property_readonly(
          "run_number", [](const Result& r) { return r.run_number; },
          "The run's number in its sweep, from 1, as the command line numbers run files; None for run().")
      .def("to_csv", [](const Result& r) { return export_csv(*r.run); },
           "The result as the batch command's CSV export (a '#' comment head, then the rows), byte for byte.")
      .def("to_json", [](const Result& r) { return export_json(*r.run); },
           "The result as the batch command's JSON export, byte for byte.")
      .def(
          "to_dict",
          [](const Result& r) { return py::module_::import("json").attr("loads")(export_json(*r.run)); },
          "The JSON export read back: a dict of the head's sections, 'units', 'columns' and 'rows'.")
      .def("__repr__", &result_repr)
      .def(py::pickle([](const Result& r) { return result_state(r); },
                      [](const py::tuple& state) { return result_from_state(state); }));

  m.def("_run", &run_call, py::arg("parameters"), py::arg("threads") = py::none(), py::arg("graph") = false);
  m.def("_sweep", &sweep_call, py::arg("axes"), py::arg("shard") = py::none(), py::arg("jobs") = py::none(),
        py::arg("threads") = py::none());
  m.def("_graph_png", &graph_call, py::arg("result"), py::arg("threads") = py::none());
  m.def(
      "slurm_shard",
      []() -> std::optional<std::pair<std::size_t, std::size_t>> {
        try {
          // Keeps an unset variable (nullopt) apart from one that is set but empty (an empty
          // string). The text is copied out of the environment at once.
          const std::optional<Shard> shard = shard_from_environment([](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            if (value == nullptr) return std::nullopt;
            return std::string(value);
          });
          if (!shard) return std::nullopt;
          // Python gets a tuple of two integers, the form shard_given accepts next to text.
          return std::make_pair(shard->index, shard->count);
        } catch (const SpecError& refused) {
          throw py::value_error(refused.what());
        }
      },
      "The shard (index, count) of this job-array task, from SLURM_ARRAY_TASK_ID and its\n"
      "companions as the command line reads them, or None outside a job array. Pass it to\n"
      "sweep(shard=...) to take the same runs as `tirvanox run --shard` would.");
}

}  // namespace tirvanox::python
