// The grid convergence report for Python, as `tirvanox run --convergence`
// makes it: the report on the chosen grid and its refinements
// (convergence/report.h), then the run itself; per distance the speeds of
// every level, the observed order, the extrapolated speed and the error bars
// as NumPy arrays, and the command's merged CSV and JSON texts. Immutable and
// picklable; the GIL is released while it computes and Ctrl+C stops it.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>

#include "batch/export.h"
#include "batch/model_run.h"
#include "bindings.h"
#include "convergence/convergence_export.h"
#include "convergence/report.h"
#include "galaxy/integration_engine.h"
#include "model/constants.h"
#include "model/parameter_table.h"
#include "signal_watch.h"

namespace tirvanox::python {
namespace {

// What Python holds as one report. The pointers are shared and const, so copying a Convergence, or
// handing out its run as a property does, copies no tables and cannot change what another holder
// sees.
struct Convergence {
  std::shared_ptr<const ConvergenceReport> report;
  std::shared_ptr<const ModelState> chosen;
  Result run;  // the chosen grid's run, as the export's rows
};

const char* refine_name(Refine r) {
  switch (r) {
    case Refine::all: return "all";
    case Refine::radial: return "radial";
    case Refine::vertical: return "vertical";
    case Refine::angle: return "angle";
  }
  // Reached only by a value outside the enumerators, such as a number cast to the enum; the return
  // also gives every path a result.
  return "all";
}

const char* status_name(LevelStatus s) {
  switch (s) {
    case LevelStatus::completed: return "completed";
    case LevelStatus::stopped: return "stopped";
    case LevelStatus::ended_at_thin_ring: return "ended_at_thin_ring";
    case LevelStatus::fault: return "fault";
  }
  // As in refine_name, only a value outside the enumerators gets here, and it reads as a fault and
  // not as a completed level.
  return "fault";
}

// Copies the values into a new read-only NumPy array. With rows 0 it is one-dimensional; otherwise
// it has rows by size/rows entries, so 210 values with rows 3 become 3 by 70. The number of values
// must be a multiple of rows, because the copy below writes all of them whatever the shape holds.
py::array_t<double> frozen(const std::vector<double>& values, std::size_t rows = 0) {
  std::vector<py::ssize_t> shape;
  if (rows == 0) {
    shape = {static_cast<py::ssize_t>(values.size())};
  } else {
    shape = {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(values.size() / rows)};
  }
  py::array_t<double> array(shape);
  std::copy(values.begin(), values.end(), array.mutable_data());
  // Locked only after the copy: mutable_data() refuses an array that is not writeable.
  array.attr("flags").attr("writeable") = false;
  return array;
}

// The index is 0 for the model, 1 for the bulge and anything else for the disk. The names in
// bind_convergence are listed in the same order and must stay so.
const CurveEstimate& curve_of(const RowReport& row, int curve) {
  return curve == 0 ? row.model : curve == 1 ? row.bulge : row.disk;
}

// One figure of every row's estimates of a curve.
template <typename Field>
py::array_t<double> per_row(const Convergence& c, int curve, Field field) {
  // Walks the rows in table order, so entry i of every per-row array belongs to entry i of
  // distance_ly.
  std::vector<double> values;
  for (const RowReport& row : c.report->rows) values.push_back(field(curve_of(row, curve)));
  return frozen(values);
}
// One figure of every row's Richardson estimate of a curve.
template <typename Field>
py::array_t<double> estimates(const Convergence& c, int curve, Field field) {
  // Narrows per_row to the estimate inside the curve; figures that lie beside it, such as the
  // checked bars, go through per_row directly.
  return per_row(c, curve, [&](const CurveEstimate& e) { return field(e.estimate); });
}

// A figure of every completed level, levels by rows.
template <typename Figures>
py::array_t<double> level_figures(const Convergence& c, Figures figures) {
  // The level is the outer loop and the row the inner one, which lays the values out as frozen
  // expects for a levels-by-rows array.
  const std::size_t levels = c.report->levels.size();
  if (levels == 0) return frozen({});
  std::vector<double> values;
  for (std::size_t level = 0; level < levels; ++level) {
    for (const RowReport& row : c.report->rows) {
      // The callback returns the address of a vector inside the report, so nothing is copied for
      // each level; it must never point to a local of the callback.
      const std::vector<double>& of_row = *figures(row);
      // A row may hold fewer figures than there are levels. The gap is filled with NaN to keep the
      // array rectangular: with three levels and a row of two figures, the third level reads NaN
      // at that row.
      values.push_back(level < of_row.size() ? of_row[level] : std::numeric_limits<double>::quiet_NaN());
    }
  }
  return frozen(values, levels);
}

// One entry per row, collected in a list because a tuple cannot grow, then turned into a tuple so
// that the caller cannot alter it.
py::tuple levels_used_of(const Convergence& c, int curve) {
  py::list used;
  for (const RowReport& row : c.report->rows) used.append(levels_used(*c.report, curve_of(row, curve)));
  return py::tuple(used);
}

// The speeds of every completed level, levels by rows: each run's own
// speeds, unscaled, as the export's columns hold them.
py::array_t<double> level_speeds(const Convergence& c, int curve) {
  const std::size_t levels = c.report->levels.size();
  std::vector<double> values;
  for (std::size_t level = 0; level < levels; ++level) {
    for (const RowReport& row : c.report->rows) {
      const auto& speeds = curve_of(row, curve).levels;
      // The curve's levels are kept multiplied by the level's scale factor, so dividing by it
      // gives the run's own speed back: 220 km/s held at a factor of 1.1 was 200 km/s in the run.
      // The scale needs an entry for every level.
      values.push_back(level < speeds.size() ? speeds[level] / c.report->scale[level]
                                             : std::numeric_limits<double>::quiet_NaN());
    }
  }
  if (levels == 0) return frozen({});
  return frozen(values, levels);
}

py::dict grid_dict(const GridSpec& g) {
  py::dict d;
  d["radial_divisions"] = g.radial_divisions;
  d["vertical_divisions"] = g.vertical_divisions;
  d["angle_step_deg"] = g.angle_step_deg;
  return d;
}

py::dict level_dict(const LevelResult& level) {
  py::dict d;
  d["grid"] = grid_dict(level.grid);
  d["status"] = status_name(level.status);
  // The key is there only when the level has a fault text, so a caller has to test for it before
  // reading it.
  if (!level.fault.empty()) d["fault"] = level.fault;
  d["cells"] = level.cells;
  d["seconds"] = level.seconds;
  d["calibration_passes"] = level.calibration_passes;
  d["model_mass_kg"] = level.model_mass_kg;
  return d;
}

// Runs as a tuple of level_dict's.
py::tuple level_dicts(const std::vector<LevelResult>& runs) {
  py::list out;
  for (const LevelResult& run : runs) out.append(level_dict(run));
  return py::tuple(out);
}

// The run's export with the report added, as `run --convergence` writes it.
std::string text_of(const Convergence& c, bool json) {
  // The run's plain export is made first and the report merged into it, so the run's part comes
  // from the same exporter as a run without a report. The chosen state goes along because the
  // merge needs the model the report was made for.
  return json ? merge_json(export_json(*c.run.run), *c.report, *c.chosen)
              : merge_csv(export_csv(*c.run.run), *c.report, *c.chosen);
}

// --- pickling: the report's every field ---

template <std::size_t N>
py::tuple array_state(const std::array<double, N>& a) {
  // Stored as a tuple of Python floats, so the pickle depends on no C++ or NumPy type and keeps
  // every double exactly.
  return py::tuple(py::cast(std::vector<double>(a.begin(), a.end())));
}
template <std::size_t N>
void array_from(std::array<double, N>& a, const py::handle& t) {
  const auto v = t.cast<std::vector<double>>();
  // The target has a fixed size, so a longer tuple would be copied past its end and a shorter one
  // would leave entries at their old values. Python sees the exception as RuntimeError.
  if (v.size() != N) throw std::runtime_error("pickled convergence report: a row array");
  std::copy(v.begin(), v.end(), a.begin());
}

// The fields are found again by position alone, 0 to 13, in level_from. A field added, removed or
// moved has to change in both functions, together with kPickleVersion.
py::tuple level_state(const LevelResult& l) {
  return py::make_tuple(l.grid.radial_divisions, l.grid.vertical_divisions, l.grid.angle_step_deg,
                        static_cast<int>(l.status), l.fault, l.cells, l.seconds, l.calibration_passes,
                        l.model_mass_kg, l.grav_const, array_state(l.distance_km), array_state(l.model_speed_kms),
                        array_state(l.bulge_pull), array_state(l.disk_pull));
}
LevelResult level_from(const py::tuple& t) {
  LevelResult l;
  // Positions 0 to 2 are the radial divisions, the vertical divisions and the angle step, the
  // order in which level_state writes them and GridSpec is filled.
  l.grid = {t[0].cast<double>(), t[1].cast<double>(), t[2].cast<double>()};
  l.status = static_cast<LevelStatus>(t[3].cast<int>());
  l.fault = t[4].cast<std::string>();
  l.cells = t[5].cast<double>();
  l.seconds = t[6].cast<double>();
  l.calibration_passes = t[7].cast<int>();
  l.model_mass_kg = t[8].cast<double>();
  l.grav_const = t[9].cast<double>();
  array_from(l.distance_km, t[10]);
  array_from(l.model_speed_kms, t[11]);
  array_from(l.bulge_pull, t[12]);
  array_from(l.disk_pull, t[13]);
  return l;
}

// The tuple does not follow the order of the structs: the estimate's fields lie at 1 to 6, 10, 11
// and 13, with the curve's own fields between them. curve_from relies on exactly these places.
py::tuple curve_state(const CurveEstimate& c) {
  const Extrapolation& e = c.estimate;
  return py::make_tuple(py::tuple(py::cast(c.levels)), static_cast<int>(e.kind), e.extrapolated, e.order,
                        e.previous_order, e.chosen_error, e.extrapolated_error,
                        py::tuple(py::cast(c.angle_alone)),
                        py::make_tuple(c.angle_fit.defined, c.angle_fit.value, c.angle_fit.error),
                        py::make_tuple(c.checked.extrapolated_error, c.checked.chosen_error, c.checked.from_fit),
                        e.direction_floor, e.rounding_limited, py::tuple(py::cast(c.rounding)), e.levels_used);
}
CurveEstimate curve_from(const py::tuple& t) {
  CurveEstimate c;
  c.levels = t[0].cast<std::vector<double>>();
  // Filled in the member order of Extrapolation, which is why the indices jump from 6 to 10 and
  // from 11 to 13. A new member in the middle of that struct would shift the values after it, so
  // this list has to be kept in step with it.
  c.estimate = {static_cast<ConvergenceKind>(t[1].cast<int>()), t[2].cast<double>(), t[3].cast<double>(),
                t[4].cast<double>(), t[5].cast<double>(), t[6].cast<double>(), t[10].cast<bool>(), t[11].cast<bool>(), t[13].cast<int>()};
  c.rounding = t[12].cast<std::vector<double>>();
  c.angle_alone = t[7].cast<std::vector<double>>();
  const auto fit = t[8].cast<py::tuple>();
  c.angle_fit = {fit[0].cast<bool>(), fit[1].cast<double>(), fit[2].cast<double>()};
  const auto checked = t[9].cast<py::tuple>();
  c.checked = {checked[0].cast<double>(), checked[1].cast<double>(), checked[2].cast<bool>()};
  return c;
}

// Stands first in the pickled tuple and must match on loading. It has to go up with any change to
// the layout, nested tuples included, since the readers go by position and could otherwise take
// one field for another.
constexpr int kPickleVersion = 4;

// Builds the 16-entry tuple that convergence_from reads: the version, the parameters, then the
// report's parts with the run at 13. Enumerators are stored as ints, so renumbering them changes
// the meaning of existing pickles.
py::tuple convergence_state(const Convergence& c) {
  const ConvergenceReport& r = *c.report;
  py::list levels, directions, rows, angle_levels;
  for (const LevelResult& l : r.levels) levels.append(level_state(l));
  for (const LevelResult& l : r.angle_levels) angle_levels.append(level_state(l));
  for (const DirectionEffect& d : r.directions) {
    directions.append(py::make_tuple(static_cast<int>(d.direction), level_state(d.run), d.largest_change_kms,
                                     d.at_distance_ly));
  }
  for (const RowReport& row : r.rows) {
    rows.append(py::make_tuple(row.distance_km, curve_state(row.model), curve_state(row.bulge), curve_state(row.disk),
                               py::tuple(py::cast(row.bulge_rounding_share))));
  }
  // Only the table's parameters are kept from the chosen state, in table order; loading puts them
  // into a fresh start-up state.
  std::vector<double> parameters;
  for (const ParameterRow& p : parameter_table()) parameters.push_back(p.value_in(*c.chosen));
  return py::make_tuple(kPickleVersion, py::tuple(py::cast(parameters)), py::tuple(levels),
                        py::tuple(py::cast(r.scale)), r.calibrated, py::tuple(directions), r.stopped, r.interrupted,
                        r.failure, r.cells, r.seconds, py::tuple(rows),
                        py::make_tuple(r.worst_error_kms, r.worst_error_percent, r.worst_at_ly),
                        result_state(c.run), py::tuple(angle_levels), py::tuple(py::cast(r.bulge_terms)));
}

Convergence convergence_from(const py::tuple& t) {
  // The size is tested first, so the version is never read from an empty tuple. Anything but 16
  // entries with the current version is refused as a whole; no other layout is converted.
  if (t.size() != 16 || t[0].cast<int>() != kPickleVersion) {
    throw std::runtime_error("not a pickled tirvanox.Convergence of this version");
  }
  // Starts from the start-up state, so whatever the parameter table does not cover has its
  // start-up value.
  auto chosen = std::make_shared<ModelState>(startup_state());
  const auto parameters = t[1].cast<std::vector<double>>();
  // Makes sure that the lookup by parameter number below has a value for each row of the table.
  if (parameters.size() != parameter_table().size()) throw std::runtime_error("pickled Convergence: parameters");
  for (const ParameterRow& p : parameter_table()) {
    // Menu numbers start at 1 and the vector at 0, so parameter 11 is read from entry 10. This
    // needs the table to be in number order without gaps, as the values were written in table
    // order.
    chosen->parameters.*p.member = parameters[static_cast<std::size_t>(p.number - 1)];
  }
  auto r = std::make_shared<ConvergenceReport>();
  for (const py::handle l : t[2].cast<py::tuple>()) r->levels.push_back(level_from(l.cast<py::tuple>()));
  r->scale = t[3].cast<std::vector<double>>();
  r->calibrated = t[4].cast<bool>();
  for (const py::handle d : t[5].cast<py::tuple>()) {
    const auto dt = d.cast<py::tuple>();
    // The braces follow the members of DirectionEffect: the direction, its run, the largest change
    // and the distance where it occurs.
    r->directions.push_back({static_cast<Refine>(dt[0].cast<int>()), level_from(dt[1].cast<py::tuple>()),
                             dt[2].cast<double>(), dt[3].cast<double>()});
  }
  r->stopped = t[6].cast<std::string>();
  r->interrupted = t[7].cast<bool>();
  r->failure = t[8].cast<std::string>();
  r->cells = t[9].cast<double>();
  r->seconds = t[10].cast<double>();
  const auto rows = t[11].cast<py::tuple>();
  // A new report already has all its rows, so they are overwritten by index and not appended. The
  // pickle must bring exactly as many, or some rows would be left empty or written past the end.
  if (rows.size() != r->rows.size()) throw std::runtime_error("pickled Convergence: rows");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto row = rows[i].cast<py::tuple>();
    // Follows the order written in convergence_state: the distance, the model, bulge and disk
    // curves, then the bulge rounding shares.
    r->rows[i] = {row[0].cast<double>(), curve_from(row[1].cast<py::tuple>()), curve_from(row[2].cast<py::tuple>()),
                  curve_from(row[3].cast<py::tuple>()), row[4].cast<std::vector<double>>()};
  }
  const auto worst = t[12].cast<py::tuple>();
  r->worst_error_kms = worst[0].cast<double>();
  r->worst_error_percent = worst[1].cast<double>();
  r->worst_at_ly = worst[2].cast<double>();
  // Not in the pickle, as it equals the galaxy radius among the parameters. It has to be set after
  // they are restored and before the chosen state is moved away below.
  r->disk_edge_ly = chosen->parameters.galaxy_radius_ly;
  for (const py::handle l : t[14].cast<py::tuple>()) r->angle_levels.push_back(level_from(l.cast<py::tuple>()));
  r->bulge_terms = t[15].cast<std::vector<double>>();
  return Convergence{std::move(r), std::move(chosen), result_from_state(t[13].cast<py::tuple>())};
}

// --- computing ---

Convergence convergence_call(const py::dict& parameters, int levels, double cell_budget, bool one_at_a_time,
                             const std::optional<int>& threads) {
  // Every argument is checked here and in the lines below while the GIL is held, since these
  // checks raise Python exceptions, and before any thread is started or cell integrated.
  auto chosen = std::make_shared<ModelState>(state_with(parameters, "convergence"));
  if (levels < 1 || levels > kMaxLevels) {
    throw py::value_error("levels must be a whole number from 1 to " + std::to_string(kMaxLevels));
  }
  // Written as a negated range so that NaN is refused too: every comparison with NaN is false,
  // while a test for below 1 or above 1e15 would let it through.
  if (!(cell_budget >= 1 && cell_budget <= 1e15)) throw py::value_error("cell_budget must be from 1 to 1e15 cells");
  // No value given means 0, which stands for all cores.
  const unsigned thread_count = threads_given(threads);
  ReportOptions options;
  options.levels = levels;
  options.cell_budget = cell_budget;
  options.one_at_a_time = one_at_a_time;
  SignalWatch watch;
  // The report takes a stop flag as well as a callback. This one stays false for the whole call,
  // so a stop can come only from the watch.
  const std::atomic<bool> never{false};
  // Both results are made outside the block below, so that they are still there when it ends and
  // the outcome is judged.
  auto report = std::make_shared<ConvergenceReport>();
  auto run = std::make_shared<RunResult>();
  {
    // Other Python threads can run until the end of this block. Nothing inside may touch a Python
    // object directly or raise a Python error, so failures are recorded in the results and thrown
    // after the GIL is held again.
    py::gil_scoped_release released;
    // One engine serves the report and the run. Being declared after the release, it is destroyed
    // before the GIL is taken back, so its cleanup does not hold up other Python threads.
    IntegrationEngine engine(thread_count);
    *report = convergence_report(*chosen, engine, options, never, [&] { return watch.raised(); });
    // After Ctrl+C or a failed report the run is skipped and its result stays empty. The checks
    // after the block throw in just these cases, so an empty run never reaches the caller.
    if (!watch.was_raised() && report->failure.empty()) {
      ModelRunOptions run_options;
      // The callback holds the watch by reference, which is sound because the watch is declared
      // outside the block and outlives the run.
      run_options.stop = [&] { return watch.raised(); };
      *run = run_model(*chosen, engine, run_options);
    }
  }
  // Comes first, because an interrupt can also leave a report or a run unfinished, and the user
  // should see the interrupt and not a model error. The exception takes over the error pending in
  // the interpreter, so it needs the GIL.
  if (watch.was_raised()) throw py::error_already_set();
  if (!report->failure.empty()) throw RunFailed(report->failure);
  // Looked at after the report's own failure, since the run is made only when the report has none.
  if (run->error) throw RunFailed(*run->error);
  // The run belongs to no sweep, so it carries no run number.
  return Convergence{std::move(report), std::move(chosen), Result{std::move(run), std::nullopt}};
}

}  // namespace

// Registers the class and the call that makes it. There is no constructor, so an object comes from
// _convergence or from a pickle, and the properties have no setters.
void bind_convergence(py::module_& m) {
  py::class_<Convergence> c(m, "Convergence", R"doc(
The grid convergence report of one model: the run on the chosen grid and on
successive refinements (radial and vertical divisions doubled, the angle step
halved, at each level), and per distance of the result table (70 rows,
1000 to 70000 ly) the speed of every level, the observed order of
convergence, the Richardson-extrapolated speed and two error bars: on the
chosen grid's speed and on the extrapolated one. For the model curve and for
its bulge and disk parts ("model_", "bulge_", "disk_" names). Immutable and
picklable; to_csv() and to_json() are the report's own texts.)doc");
  c.def_property_readonly(
      "distance_ly",
      [](const Convergence& v) {
        // The rows keep kilometres. Rounding removes what the division leaves over, so a quotient
        // of 24999.999999999996 is shown as 25000.
        std::vector<double> values;
        for (const RowReport& row : v.report->rows) values.push_back(std::round(row.distance_km / kKmPerLy));
        return frozen(values);
      },
      "The table distances in ly, one per row.");
  // Entry i names the curve that curve_of returns for i; changing the order here alone would
  // publish one curve's figures under another's name.
  const char* curves[] = {"model", "bulge", "disk"};
  for (int curve = 0; curve < 3; ++curve) {
    const std::string name = curves[curve];
    // The getters capture the curve by value, as they are called long after the loop has ended.
    // The joined name and help text are temporaries that last only for this call, which is enough
    // because pybind11 keeps its own copies.
    c.def_property_readonly(
        (name + "_levels_kms").c_str(), [curve](const Convergence& v) { return level_speeds(v, curve); },
        ("The " + name + " speed of every level in km/s, levels by rows (level 0: the chosen grid), each"
         " level's own run unscaled, as the export's columns.").c_str());
    c.def_property_readonly(
        (name + "_extrapolated_kms").c_str(),
        [curve](const Convergence& v) { return estimates(v, curve, [](const Extrapolation& e) { return e.extrapolated; }); },
        ("The " + name + " speed extrapolated to the continuum, km/s.").c_str());
    c.def_property_readonly(
        (name + "_chosen_error_kms").c_str(),
        [curve](const Convergence& v) { return estimates(v, curve, [](const Extrapolation& e) { return e.chosen_error; }); },
        ("The error bar on the chosen grid's " + name + " speed, km/s (NaN with one level).").c_str());
    c.def_property_readonly(
        (name + "_extrapolated_error_kms").c_str(),
        [curve](const Convergence& v) {
          return estimates(v, curve, [](const Extrapolation& e) { return e.extrapolated_error; });
        },
        ("The error bar on the extrapolated " + name + " speed, km/s (NaN with one level).").c_str());
    c.def_property_readonly(
        (name + "_order").c_str(),
        [curve](const Convergence& v) { return estimates(v, curve, [](const Extrapolation& e) { return e.order; }); },
        ("The observed order of convergence of the " + name + " speed on the last three levels (NaN where none).")
            .c_str());
    c.def_property_readonly(
        (name + "_extrapolated_checked_error_kms").c_str(),
        [curve](const Convergence& v) {
          // The checked bar lies beside the curve's estimate and not inside it, hence per_row and
          // not estimates.
          return per_row(v, curve, [](const CurveEstimate& e) { return e.checked.extrapolated_error; });
        },
        ("The bar on the extrapolated " + name + " speed checked against the angle-shaped fit, km/s (NaN below"
         " three levels or without the angle-alone runs).").c_str());
    c.def_property_readonly(
        (name + "_chosen_checked_error_kms").c_str(),
        [curve](const Convergence& v) {
          return per_row(v, curve, [](const CurveEstimate& e) { return e.checked.chosen_error; });
        },
        ("The bar on the chosen grid's " + name + " speed from the checked bar, km/s.").c_str());
    c.def_property_readonly(
        (name + "_kind").c_str(),
        [curve](const Convergence& v) {
          // Names are texts, so they go into a tuple and not into a numeric array; like the
          // arrays, it has one entry per row and cannot be changed.
          py::list kinds;
          for (const RowReport& row : v.report->rows) kinds.append(convergence_kind_name(curve_of(row, curve).estimate.kind));
          return py::tuple(kinds);
        },
        ("How each row's " + name + " estimate was reached, as the report names it (e.g. 'observed order',"
         " 'erratic').").c_str());
    c.def_property_readonly(
        (name + "_error_basis").c_str(),
        [curve](const Convergence& v) {
          py::list bases;
          // The basis is worked out from the whole estimate, not read from a single field, so the
          // estimate itself is passed.
          for (const RowReport& row : v.report->rows) bases.append(error_basis_name(curve_of(row, curve).estimate));
          return py::tuple(bases);
        },
        ("What each row's bars on the " + name + " speed rest on, as the export's " + name +
         "_error_extrapolated_basis column: 'spread', 'conservative', 'noise floor', 'single directions' (raised to"
         " the sum of the changes of the three directions refined one at a time), 'rounding' (a change within the bulge"
         " terms' rounding bound: conservative and widened by it), 'single directions, rounding' or 'none'.").c_str());
  }
  c.def_property_readonly(
       "levels",
       [](const Convergence& v) { return level_dicts(v.report->levels); },
       "The completed levels, the chosen grid first: grid, status, cells, seconds, calibration passes, model mass.")
      .def_property_readonly(
          "directions",
          [](const Convergence& v) {
            py::list out;
            for (const DirectionEffect& d : v.report->directions) {
              // Starts from the same dict as an ordinary level, so grid, status and cost read
              // alike, and adds the three keys that only a direction has.
              py::dict e = level_dict(d.run);
              e["direction"] = refine_name(d.direction);
              e["largest_change_kms"] = d.largest_change_kms;
              e["at_distance_ly"] = d.at_distance_ly;
              out.append(e);
            }
            return py::tuple(out);
          },
          "The single-direction refinements of level 1: the largest change of the model speed each makes.")
      .def_property_readonly(
          "angle_levels",
          [](const Convergence& v) { return level_dicts(v.report->angle_levels); },
          "The chosen grid with the angle step alone halved 2, 3, ... times (once: among the directions),\n"
          "run for the checked bars.")
      .def_property_readonly(
          "bulge_rounding_share",
          [](const Convergence& v) { return level_figures(v, [](const RowReport& row) { return &row.bulge_rounding_share; }); },
          "The bound of the bulge terms' rounding (0.5 a whole-number term) as a share of the bulge pull, levels\n"
          "by rows, as the export's bulge_rounding_share_levelK columns (0 where the bulge is not integrated).")
      .def_property_readonly(
          "bulge_rounding_kms",
          [](const Convergence& v) { return level_figures(v, [](const RowReport& row) { return &row.bulge.rounding; }); },
          "What that bound can move the bulge speed, km/s (scaled as the levels are compared), levels by rows.")
      .def_property_readonly(
          "model_rounding_kms",
          [](const Convergence& v) { return level_figures(v, [](const RowReport& row) { return &row.model.rounding; }); },
          "What that bound can move the model speed, km/s, levels by rows.")
      .def_property_readonly(
          "model_levels_used", [](const Convergence& v) { return levels_used_of(v, 0); },
          "Per row: the levels the model estimate rests on (fewer than all where a change between levels is\n"
          "within their rounding bound: basis 'rounding').")
      .def_property_readonly(
          "bulge_levels_used", [](const Convergence& v) { return levels_used_of(v, 1); },
          "Per row: the levels the bulge estimate rests on.")
      .def_property_readonly(
          "scale", [](const Convergence& v) { return frozen(v.report->scale); },
          "Per level: the factor its speeds are scaled by before they are compared (calibrated levels are\n"
          "brought to the chosen grid's speed at 25000 ly).")
      .def_property_readonly("run", [](const Convergence& v) { return v.run; },
                             "The chosen grid's run, the rows of the export.")
      .def_property_readonly("stopped", [](const Convergence& v) { return v.report->stopped; },
                             "Why the refinement ended early (the cell budget, a failed level); empty when all ran.")
      .def_property_readonly("cells", [](const Convergence& v) { return v.report->cells; },
                             "Cells integrated by all runs together.")
      .def_property_readonly("seconds", [](const Convergence& v) { return v.report->seconds; },
                             "Wall-clock time of the report.")
      .def_property_readonly("summary", [](const Convergence& v) { return summary_line(*v.report); },
                             "One line: grid error at most X km/s (Y %) at Z ly (the disk's edge apart where the largest bar "
                             "lies there), then '; bar: model_error_chosen_kms', the bar it quotes: the chosen grid's "
                             "own, not the checked one.")
      .def_property_readonly(
          "worst_error",
          [](const Convergence& v) {
            // A new dict for each access: changing it in Python leaves the report as it was.
            py::dict d;
            d["kms"] = v.report->worst_error_kms;
            d["percent"] = v.report->worst_error_percent;
            d["at_ly"] = v.report->worst_at_ly;
            return d;
          },
          "The largest error bar on the chosen grid's model speed (model_chosen_error_kms, the report's own bar, "
          "not the checked one): km/s, percent of the speed, distance.")
      .def_property_readonly(
          "parameters",
          [](const Convergence& v) {
            py::dict d;
            // Read from the chosen state through the table, so names and order match parameters().
            // This dict too is a fresh copy.
            for (const ParameterRow& p : parameter_table()) d[py::str(std::string(p.name))] = p.value_in(*v.chosen);
            return d;
          },
          "The chosen parameters, by name.")
      .def("to_csv", [](const Convergence& v) { return text_of(v, false); },
           "The run's CSV export with the report's head lines and columns added: `tirvanox run --convergence`'s file.")
      .def("to_json", [](const Convergence& v) { return text_of(v, true); },
           "The run's JSON export with the report added: `tirvanox run --convergence --format json`'s file.")
      .def("__repr__",
           [](const Convergence& v) {
             // Shows the number of completed levels, which is smaller than the number asked for
             // when the refinement ended early.
             return "Convergence(levels=" + std::to_string(v.report->levels.size()) + ", '" + summary_line(*v.report) +
                    "')";
           })
      .def(py::pickle([](const Convergence& v) { return convergence_state(v); },
                      [](const py::tuple& t) { return convergence_from(t); }));

  // The model parameters come as one dict and not as keywords, so they cannot clash with levels or
  // threads, and state_with can name an unknown one. With threads left at None the optional is
  // empty.
  m.def("_convergence", &convergence_call, py::arg("parameters"), py::arg("levels") = kDefaultLevels,
        py::arg("cell_budget") = kDefaultCellBudget, py::arg("one_at_a_time") = true,
        py::arg("threads") = py::none());
  // The same constants that serve as defaults above, published so that Python code can use them
  // without repeating the numbers.
  m.attr("DEFAULT_LEVELS") = kDefaultLevels;
  m.attr("DEFAULT_CELL_BUDGET") = kDefaultCellBudget;
}

}  // namespace tirvanox::python
