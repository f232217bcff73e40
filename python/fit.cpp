// A model run against a measured rotation curve for Python, as
// `tirvanox run --data FILE --fit [--halo KIND]` makes it: the curve read
// from a file (or given as arrays, read through the same reader), the model
// run, its statistics against the curve, the mass scale factors (and a halo)
// fitted, the export's additions as Python values and NumPy arrays, and the
// command's CSV and JSON. Immutable and picklable.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

#include "batch/export.h"
#include "batch/measured_fit.h"
#include "batch/model_run.h"
#include "bindings.h"
#include "model/measured_curve.h"
#include "model/parameter_table.h"
#include "signal_watch.h"

namespace tirvanox::python {
namespace {

// What a fit keeps: the request it was made for (the curve whole) and the
// run; the report and the export's additions are formed from them again
// whenever asked (the fit is deterministic and takes milliseconds).
struct Fit {
  std::shared_ptr<const MeasuredRequest> request;
  Result run;
  std::shared_ptr<const MeasuredReport> report;  // points into *request
  std::shared_ptr<const ExportAddition> addition;
};

Fit fit_of(std::shared_ptr<const MeasuredRequest> request, Result run) {
  MeasuredReport report;
  try {
    report = measure(*run.run, *request);
  } catch (const FitError& error) {
    throw py::value_error(error.what());
  }
  auto kept = std::make_shared<const MeasuredReport>(std::move(report));
  auto addition = std::make_shared<const ExportAddition>(measured_export(*kept));
  return Fit{std::move(request), std::move(run), std::move(kept), std::move(addition)};
}

py::array_t<double> frozen(const std::vector<double>& values) {
  py::array_t<double> array(static_cast<py::ssize_t>(values.size()), values.data());
  array.attr("flags").attr("writeable") = false;
  return array;
}

py::object head_value(const HeadValue& value) {
  if (const double* number = std::get_if<double>(&value)) return py::float_(*number);
  if (const long long* whole = std::get_if<long long>(&value)) return py::int_(*whole);
  return py::str(std::get<std::string>(value));
}

py::dict statistics_of(const FitStatistics& s) {
  py::dict d;
  d["points"] = s.points;
  d["free_parameters"] = s.free_parameters;
  d["degrees_of_freedom"] = s.degrees_of_freedom;
  d["chi2"] = s.chi2;
  d["reduced_chi2"] = s.reduced_chi2;
  d["rms_kms"] = s.rms_kms;
  return d;
}

py::dict parameter_of(const FitParameter& p) {
  py::dict d;
  d["value"] = p.value;
  d["error"] = p.error;
  d["fitted"] = p.fitted;
  return d;
}

// The head lines of curve_text: the name and units of a plain table; none
// in the database layout, whose file name gives the name and whose units
// are fixed.
std::string curve_head(const std::string& name, bool database) {
  return database ? "" : "# name: " + name + "\n# units: kpc km/s\n";
}

// The text of a plain table (or, with gas, of the database layout) holding
// the arrays, in shortest round-trip numbers: the reader then applies the
// same checks to arrays as to a file.
std::string curve_text(const std::vector<std::vector<double>>& columns, const std::string& name, bool database) {
  std::string text = curve_head(name, database);
  const std::size_t rows = columns.front().size();
  for (std::size_t r = 0; r < rows; ++r) {
    std::string line;
    for (std::size_t c = 0; c < columns.size(); ++c) line += (c ? " " : "") + shortest_text(columns[c][r]);
    text += line + '\n';
  }
  return text;
}

std::vector<double> column_given(const py::handle& values, const char* what) {
  std::vector<double> out;
  for (const py::handle value : py::iter(values)) {
    if (PyBool_Check(value.ptr()) || !PyNumber_Check(value.ptr())) {
      throw py::type_error(std::string("data: ") + what + " needs numbers");
    }
    out.push_back(py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>());
  }
  return out;
}

// The measured curve of `data`: a path (str or os.PathLike) read as the
// command line reads --data, or a mapping of arrays (radius_kpc, speed_kms,
// error_kms, and optionally gas_kms, disk_kms, bulge_kms as the database
// layout has them).
MeasuredRequest request_of(const py::object& data, const std::string& name) {
  MeasuredRequest request;
  try {
    if (PyUnicode_Check(data.ptr()) || py::hasattr(data, "__fspath__")) {
      request.path = py::str(py::module_::import("os").attr("fspath")(data));
      request.curve = read_measured_curve(request.path);
      return request;
    }
    if (!PyMapping_Check(data.ptr())) {
      throw py::type_error("data needs a file path or a mapping of arrays (radius_kpc, speed_kms, error_kms)");
    }
    const py::dict given = py::dict(py::reinterpret_borrow<py::object>(data));
    static const char* const required[] = {"radius_kpc", "speed_kms", "error_kms"};
    static const char* const database[] = {"gas_kms", "disk_kms", "bulge_kms"};
    for (const auto& [key, value] : given) {
      const std::string k = py::str(key);
      bool known = false;
      for (const char* n : required) known = known || k == n;
      for (const char* n : database) known = known || k == n;
      if (!known) throw py::type_error("data: unknown column '" + k + "'");
    }
    std::vector<std::vector<double>> columns;
    for (const char* n : required) {
      if (!given.contains(n)) throw py::type_error(std::string("data needs the column ") + n);
      columns.push_back(column_given(given[n], n));
    }
    const bool with_gas = given.contains("gas_kms");
    if (with_gas) {
      for (const char* n : database) {
        columns.push_back(given.contains(n) ? column_given(given[n], n)
                                            : std::vector<double>(columns.front().size(), 0.0));
      }
    } else if (given.contains("disk_kms") || given.contains("bulge_kms")) {
      throw py::type_error("data: disk_kms and bulge_kms come with gas_kms (the database layout)");
    }
    for (const auto& column : columns) {
      if (column.size() != columns.front().size()) throw py::value_error("data: the columns differ in length");
    }
    if (columns.front().empty()) throw py::value_error("data: no points");
    // The name is a line of the text the reader is given: a line break in
    // it would make head lines or rows of its own.
    if (name.find_first_of("\r\n") != std::string::npos) throw py::value_error("name: one line of text, without line breaks");
    request.path = "(arrays)";
    const std::string file_name = with_gas ? name + "_rotmod.dat" : name;
    try {
      request.curve = parse_measured_curve(curve_text(columns, name, with_gas), file_name);
    } catch (const MeasuredCurveError& error) {
      // The reader counts the lines of the text made above; the caller
      // knows the points by their index in the arrays.
      const std::string head = curve_head(name, with_gas);
      const auto head_lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
      if (error.line() > head_lines) {
        throw py::value_error("data: the point at index " + std::to_string(error.line() - head_lines - 1) + ": " +
                              error.reason());
      }
      throw py::value_error("data: " + error.reason());
    }
    return request;
  } catch (const MeasuredCurveError& error) {
    if (error.system_error() != 0) {
      // A file that cannot be opened or read is an OSError, its errno
      // choosing the subclass (FileNotFoundError, PermissionError, ...).
      PyErr_SetObject(PyExc_OSError, py::make_tuple(error.system_error(), std::strerror(error.system_error()), request.path).ptr());
      throw py::error_already_set();
    }
    throw py::value_error(error.what());
  }
}

Fit fit_call(const py::object& data, const std::optional<std::string>& halo, const std::string& name,
             const py::dict& parameters, const std::optional<int>& threads) {
  auto request = std::make_shared<MeasuredRequest>(request_of(data, name));
  request->fit = true;
  if (halo) {
    const std::optional<HaloKind> kind = halo_kind_from_name(*halo);
    if (!kind) throw py::value_error("halo takes 'nfw', 'isothermal' or 'burkert', not '" + *halo + "'");
    request->halo = *kind;
  }
  const ModelState state = state_with(parameters, "fit");
  const unsigned thread_count = threads_given(threads);
  SignalWatch watch;
  ModelRunOptions options;
  options.stop = [&] { return watch.raised(); };
  RunResult run;
  {
    py::gil_scoped_release released;
    run = run_model(state, thread_count, options);
  }
  if (watch.was_raised()) throw py::error_already_set();
  if (run.error) throw RunFailed(*run.error);
  return fit_of(request, Result{std::make_shared<const RunResult>(std::move(run)), std::nullopt});
}

// The rotation graph with the measured points and the fitted total, as
// `--png` draws it with --data: the run again, with its screen.
py::bytes fit_graph(const Fit& fit, const std::optional<int>& threads) {
  const unsigned thread_count = threads_given(threads);
  ModelState state = startup_state();
  for (const ParameterRow& row : parameter_table()) {
    state.parameters.*row.member = fit.run.run->parameters[static_cast<std::size_t>(row.number - 1)];
  }
  SignalWatch watch;
  ModelRunOptions options;
  options.graph_png = true;
  options.stop = [&] { return watch.raised(); };
  std::optional<MeasuredReport> report;
  options.graph_overlay = [&](const RunResult& run, GraphOverlay& overlay) {
    report = measure(run, *fit.request);
    overlay = measured_overlay(*report);
  };
  RunResult run;
  {
    py::gil_scoped_release released;
    run = run_model(state, thread_count, options);
  }
  if (watch.was_raised()) throw py::error_already_set();
  if (run.error) throw RunFailed(*run.error);
  return py::bytes(reinterpret_cast<const char*>(run.graph_png.data()), run.graph_png.size());
}

// --- pickling: the request's curve and the run; the fit is formed again ---

constexpr int kPickleVersion = 1;

py::tuple fit_state(const Fit& fit) {
  const MeasuredRequest& r = *fit.request;
  py::list points;
  for (const MeasuredPoint& p : r.curve.points) {
    points.append(py::make_tuple(p.radius_kpc, p.speed_kms, p.error_kms, p.gas_kms, p.disk_kms, p.bulge_kms));
  }
  return py::make_tuple(kPickleVersion, r.path, r.curve.name, static_cast<int>(r.curve.layout),
                        py::cast(r.curve.distance_mpc), py::tuple(points), r.fit, static_cast<int>(r.halo),
                        result_state(fit.run));
}

Fit fit_from(const py::tuple& t) {
  if (t.size() != 9 || t[0].cast<int>() != kPickleVersion) {
    throw std::runtime_error("not a pickled tirvanox.Fit of this version");
  }
  auto r = std::make_shared<MeasuredRequest>();
  r->path = t[1].cast<std::string>();
  r->curve.name = t[2].cast<std::string>();
  r->curve.layout = static_cast<MeasuredLayout>(t[3].cast<int>());
  r->curve.distance_mpc = t[4].cast<std::optional<double>>();
  for (const py::handle p : t[5].cast<py::tuple>()) {
    const auto q = p.cast<py::tuple>();
    r->curve.points.push_back({q[0].cast<double>(), q[1].cast<double>(), q[2].cast<double>(), q[3].cast<double>(),
                               q[4].cast<double>(), q[5].cast<double>()});
  }
  r->fit = t[6].cast<bool>();
  r->halo = static_cast<HaloKind>(t[7].cast<int>());
  return fit_of(std::move(r), result_from_state(t[8].cast<py::tuple>()));
}

}  // namespace

void bind_fit(py::module_& m) {
  py::class_<Fit> f(m, "Fit", R"doc(
A model run against a measured rotation curve, as `tirvanox run --data FILE
--fit [--halo KIND]` makes it: the model's statistics against the curve as it
stands, the bulge and disk mass scale factors fitted (v^2 is linear in each
component's mass; weighted least squares with non-negative factors, closed
form), the file's gas added where the database layout has it, and optionally
a dark halo in quadrature (nonlinear least squares). Immutable and picklable;
to_csv() and to_json() are the command's file.)doc");
  f.def_property_readonly("run", [](const Fit& v) { return v.run; }, "The model's run, the rows of the export.")
      .def_property_readonly(
          "curve_name", [](const Fit& v) { return v.request->curve.name; }, "The measured curve's name.")
      .def_property_readonly(
          "halo", [](const Fit& v) -> py::object {
            if (v.request->halo == HaloKind::none) return py::none();
            return py::str(std::string(halo_name(v.request->halo)));
          },
          "The halo fitted with the scale factors, or None.")
      .def_property_readonly(
          "parameters",
          [](const Fit& v) {
            py::dict d;
            const RotationFit& fit = *v.report->fit;
            d["bulge_scale"] = parameter_of(fit.bulge_scale);
            d["disk_scale"] = parameter_of(fit.disk_scale);
            if (fit.halo != HaloKind::none) {
              d["halo_rho0_msun_kpc3"] = parameter_of(fit.halo_rho0);
              d["halo_r0_kpc"] = parameter_of(fit.halo_r0);
            }
            return d;
          },
          "The fitted values by name, each {'value', 'error', 'fitted'}: the error is one standard\n"
          "deviation from the covariance, scaled by sqrt(reduced chi2); fitted False for a value held\n"
          "(at the bound 0).")
      .def_property_readonly(
          "statistics", [](const Fit& v) { return statistics_of(v.report->fit->statistics); },
          "The fit's points, free parameters, degrees of freedom, chi2, reduced chi2 and RMS residual (km/s).")
      .def_property_readonly(
          "model_statistics", [](const Fit& v) { return statistics_of(v.report->as_it_stands.statistics); },
          "The same for the model as computed (scale factors 1, no gas, no halo).")
      .def_property_readonly(
          "converged", [](const Fit& v) { return v.report->fit->converged; },
          "Whether the nonlinear solver converged (always True for the closed form).")
      .def_property_readonly("method", [](const Fit& v) { return v.report->fit->method; },
                             "How the values were found, in one line.")
      .def_property_readonly(
          "head",
          [](const Fit& v) {
            py::dict head;
            for (const HeadSection& s : v.addition->head) {
              py::dict section;
              for (const HeadEntry& e : s.entries) section[py::str(e.key)] = head_value(e.value);
              head[py::str(s.name)] = section;
            }
            return head;
          },
          "The sections the fit adds to the export's head (measured, model_fit, fit), as Python values.")
      .def_property_readonly(
          "points",
          [](const Fit& v) {
            py::dict columns;
            for (const ExportTable& table : v.addition->tables) {
              for (const ExportAddedColumn& c : table.columns) columns[py::str(c.name)] = frozen(c.values);
            }
            return columns;
          },
          "The measured points inside the model's range, by column: radius, speed and error, the model\n"
          "and the fit there, residuals and pulls (NumPy arrays, the export's measured_points table).")
      .def_property_readonly(
          "curves",
          [](const Fit& v) {
            py::dict columns;
            for (const ExportAddedColumn& c : v.addition->row_columns) columns[py::str(c.name)] = frozen(c.values);
            return columns;
          },
          "The fitted bulge, disk, halo and total speeds at the run's 70 distances (NumPy arrays).")
      .def_property_readonly(
          "summary", [](const Fit& v) { return py::tuple(py::cast(measured_summary(*v.report))); },
          "The lines the command prints on standard error: the model's statistics, the fit's values.")
      .def("to_csv", [](const Fit& v) { return export_csv(*v.run.run, v.addition.get()); },
           "The command's CSV file: the run's export with the fit's head, columns and points table.")
      .def("to_json", [](const Fit& v) { return export_json(*v.run.run, v.addition.get()); },
           "The command's JSON file.")
      .def("__repr__",
           [](const Fit& v) {
             const FitStatistics& s = v.report->fit->statistics;
             return "Fit('" + v.request->curve.name + "', halo=" +
                    (v.request->halo == HaloKind::none ? std::string("None")
                                                       : "'" + std::string(halo_name(v.request->halo)) + "'") +
                    ", points=" + std::to_string(s.points) + ", reduced_chi2=" + shortest_text(s.reduced_chi2) + ")";
           })
      .def(py::pickle([](const Fit& v) { return fit_state(v); }, [](const py::tuple& t) { return fit_from(t); }));

  m.def("_fit", &fit_call, py::arg("data"), py::arg("halo") = py::none(), py::arg("name") = "arrays",
        py::arg("parameters") = py::dict(), py::arg("threads") = py::none());
  m.def("_fit_graph_png", &fit_graph, py::arg("fit"), py::arg("threads") = py::none());
}

}  // namespace tirvanox::python
