// The parameter table for Python, and the checks of the values a call
// passes in.
#include <charconv>
#include <optional>
#include <string>

#include "bindings.h"
#include "batch/model_run.h"
#include "batch/run_plan.h"
#include "model/parameter_table.h"

namespace tirvanox::python {

// Writes the fewest digits that read back as the same double, so 0.1 gives "0.1" and no precision
// is lost when the text is parsed again. The curve text built from arrays relies on this, as do
// the reprs.
std::string shortest_text(double value) {
  // The longest shortest-form double takes 24 characters, so 32 leaves room and the conversion's
  // error code needs no check.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  // to_chars writes no terminating null, so the end pointer has to bound the string.
  return std::string(text, end);
}

// A value is taken only when its entry rule stores it unchanged: the menu
// clamps a value past a bound silently, which a script would never notice.
// The refusal is the command line's own text.
double checked_value(const ParameterRow& row, double value) {
  // A whole-number rule that drops fractions would store 5.7 as 5, so 5.7 raises ValueError here
  // instead of running as 5.
  if (const std::optional<std::string> refusal = entry_rule_refusal(row, value)) throw py::value_error(*refusal);
  return value;
}

double number_given(const ParameterRow& row, const py::handle& value) {
  // Python's bool is a subclass of int and passes PyNumber_Check, so without its own test True
  // would be taken as 1.0.
  if (PyBool_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
      !PyNumber_Check(value.ptr())) {
    throw py::type_error(std::string(row.name) + " needs a number, not " +
                         py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
  }
  // Conversion goes through Python's float(), so integers and objects with __float__ work. An
  // object that passes the check but cannot convert, such as a complex number, raises Python's own
  // error here.
  return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
}

// Starts from the start-up values and overwrites just the parameters named, so an empty dict gives
// the defaults. The function argument serves only the error text.
ModelState state_with(const py::dict& parameters, const char* function) {
  ModelState state = startup_state();
  for (const auto& [key, value] : parameters) {
    const std::string name = py::str(key);
    const ParameterRow* row = find_parameter(name);
    // The lookup also accepts menu numbers, so a key such as "3" can find a row; comparing with
    // the row's name leaves keyword names alone valid here.
    if (row == nullptr || name != row->name) {
      throw py::type_error(std::string(function) + "() got an unexpected keyword argument '" + name +
                           "' (tirvanox.parameters() lists the names)");
    }
    // The type is checked before the range: a wrong type raises TypeError, a number the rule would
    // alter raises ValueError.
    state.parameters.*row->member = checked_value(*row, number_given(*row, value));
  }
  return state;
}

// None becomes 0, which a caller cannot pass explicitly because the accepted range starts at 1.
unsigned threads_given(const std::optional<int>& threads) {
  if (!threads) return 0;
  // The test is made on the signed value; after the cast, -1 would be a huge unsigned count.
  if (*threads < 1 || *threads > static_cast<int>(kMaxThreadsGiven)) {
    throw py::value_error("threads must be a whole number from 1 to " + std::to_string(kMaxThreadsGiven));
  }
  return static_cast<unsigned>(*threads);
}

void bind_parameters(py::module_& m) {
  // No constructor is bound, so Python gets rows only from the two functions below.
  py::class_<ParameterRow>(m, "Parameter", R"doc(
One row of the parameter table: a model parameter as the menu, the command
line and this module know it. Read-only.)doc")
      .def_property_readonly("number", [](const ParameterRow& r) { return r.number; },
                             "Menu item number, 1 to 11.")
      .def_property_readonly("name", [](const ParameterRow& r) { return std::string(r.name); },
                             "Keyword name, as in run(name=value) and the command line's --set.")
      .def_property_readonly("label", [](const ParameterRow& r) { return std::string(r.label); },
                             "The label exactly as the menu prints it.")
      .def_property_readonly("default", [](const ParameterRow& r) { return r.default_value; },
                             "The value at start-up.")
      .def_property_readonly("unit", [](const ParameterRow& r) { return std::string(r.unit); },
                             "Unit of the value; empty for a count or a pure number.")
      .def_property_readonly("rule_text", [](const ParameterRow& r) { return std::string(r.rule_text); },
                             "The values the entry rule accepts, in words.")
      .def("rule", [](const ParameterRow& r, double typed) { return r.entry_rule(typed); },
           py::arg("typed"),
           "The value the menu stores when `typed` is entered: past a bound it stores the\n"
           "bound, and a whole-number rule drops the fraction.")
      .def("check", &checked_value, py::arg("value"),
           "Returns `value` when the entry rule stores it unchanged; raises ValueError\n"
           "with the rule's text otherwise (run() and sweep() check every value so).")
      .def("__repr__", [](const ParameterRow& r) {
        return "Parameter(" + std::to_string(r.number) + ", '" + std::string(r.name) +
               "', default=" + shortest_text(r.default_value) + ", rule='" + std::string(r.rule_text) + "')";
      });

  m.def(
      "parameters",
      [] {
        py::tuple rows(parameter_table().size());
        std::size_t i = 0;
        for (const ParameterRow& row : parameter_table()) {
          // Python objects refer to the table's own rows without copying or owning them, so the
          // table must outlive them.
          rows[i++] = py::cast(&row, py::return_value_policy::reference);
        }
        return rows;
      },
      R"doc(The parameter table in menu order: a tuple of Parameter rows (number, name,
label, default, unit, rule_text, and the entry rule as rule() and check()).)doc");

  m.def(
      "parameter",
      [](const py::object& key) -> const ParameterRow& {
        // Turning the key into text lets 3 and "3" find the same row.
        const std::string text = py::str(key);
        const ParameterRow* row = find_parameter(text);
        // repr keeps the quotes in the message, which tells a missing '99' from a missing 99.
        if (row == nullptr) throw py::key_error("no parameter " + py::repr(key).cast<std::string>());
        return *row;
      },
      py::arg("name_or_number"), py::return_value_policy::reference,
      "The row of a parameter by keyword name or menu number; KeyError if there is none.");
}

}  // namespace tirvanox::python

