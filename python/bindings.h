// What the extension's source files share: the binding of each part, and the
// parameter values a call passes in, read and checked once for all parts.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "batch/model_run.h"
#include "model/model_state.h"

namespace tirvanox {
struct ParameterRow;
}

namespace tirvanox::python {

namespace py = pybind11;

void bind_parameters(py::module_& m);
void bind_results(py::module_& m);
void bind_convergence(py::module_& m);
void bind_fit(py::module_& m);

// A run's result as Python holds it (tirvanox.RunResult): never changed after
// it is made.
struct Result {
  std::shared_ptr<const RunResult> run;
  std::optional<std::size_t> run_number;  // in a sweep, from 1
};
// Every field as plain Python values, and back (pickling).
py::tuple result_state(const Result& result);
Result result_from_state(const py::tuple& state);

// A run that ends in a run-time error of the model, raised as tirvanox.RunError.
struct RunFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The shortest text that reads back to the same double.
std::string shortest_text(double value);

// `value` when the entry rule stores it unchanged; ValueError naming the
// parameter and its rule otherwise.
double checked_value(const ParameterRow& row, double value);

// A number given for a parameter: int, float or anything with __float__
// (numpy's scalars), but not a bool or a text; TypeError otherwise.
double number_given(const ParameterRow& row, const py::handle& value);

// The start-up state with the keyword parameters set; TypeError for an
// unknown name, ValueError for a refused value. `function` names the caller
// in messages.
ModelState state_with(const py::dict& parameters, const char* function);

// The computing threads a call asks for: 0 (all cores) when not given;
// ValueError outside 1 to kMaxThreadsGiven, the command line's --threads bounds.
inline constexpr unsigned kMaxThreadsGiven = 256;
unsigned threads_given(const std::optional<int>& threads);

}  // namespace tirvanox::python
