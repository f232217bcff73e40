// The extension module tirvanox._core: the parameter table and its checks
// for Python. The package's __init__.py builds the user-facing functions on
// it; every number comes from the same C++ code the program runs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <charconv>
#include <cmath>
#include <string>

#include "build_info.h"
#include "model/parameter_table.h"

namespace py = pybind11;

namespace tirvanox::python {
namespace {

// The shortest text that reads back to the same double.
std::string shortest(double value) {
  // The shortest round-trip form of a double needs at most 24 characters, as in
  // -2.2250738585072014e-308, so 32 always suffice and the error code of to_chars needs no check.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  // to_chars writes no terminating zero, so the text is taken from the pointer range and not as a
  // C string.
  return std::string(text, end);
}

// A value is taken only when its entry rule stores it unchanged: the menu
// clamps a value past a bound silently, which a script would never notice.
double checked_value(const ParameterRow& row, double value) {
  // Tested before the rule, since a rule without an upper bound could hand infinity back unchanged
  // and let it pass the comparison below.
  if (!std::isfinite(value)) {
    throw py::value_error(std::string(row.name) + "=" + shortest(value) + ": not a finite number");
  }
  // The comparison is exact on purpose: under a whole-number rule 2.5 would be stored as 2, and 2
  // != 2.5 raises ValueError with the rule's words.
  if (row.entry_rule(value) != value) {
    throw py::value_error(std::string(row.name) + "=" + shortest(value) + ": must be " +
                          std::string(row.rule_text));
  }
  return value;
}

// The class is registered without a constructor, so Python code gets rows from the table through
// the two functions below and cannot make its own.
void bind_parameters(py::module_& m) {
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
               "', default=" + shortest(r.default_value) + ", rule='" + std::string(r.rule_text) + "')";
      });

  m.def(
      "parameters",
      [] {
        // The tuple is made at full length and each slot filled by index. The reference policy
        // wraps the table's own rows without copying or owning them, so the table has to outlive
        // every Python object that points into it.
        py::tuple rows(parameter_table().size());
        std::size_t i = 0;
        for (const ParameterRow& row : parameter_table()) {
          rows[i++] = py::cast(&row, py::return_value_policy::reference);
        }
        return rows;
      },
      R"doc(The parameter table in menu order: a tuple of Parameter rows (number, name,
label, default, unit, rule_text, and the entry rule as rule() and check()).)doc");

  m.def(
      "parameter",
      [](const py::object& key) -> const ParameterRow& {
        // Going through str() lets one lookup serve both kinds of key: the int 3 and the text '3'
        // both search for "3".
        const std::string text = py::str(key);
        const ParameterRow* row = find_parameter(text);
        // The message uses repr, so a text key shows its quotes and can be told from a number.
        if (row == nullptr) throw py::key_error("no parameter " + py::repr(key).cast<std::string>());
        // Handed out by reference to the table's row. The explicit return type and the policy
        // below are both needed, as pybind11 would otherwise copy the row.
        return *row;
      },
      py::arg("name_or_number"), py::return_value_policy::reference,
      "The row of a parameter by keyword name or menu number; KeyError if there is none.");
}

}  // namespace
}  // namespace tirvanox::python

PYBIND11_MODULE(_core, m) {
  m.doc() = "The compiled core of the tirvanox package; use the package itself.";
  m.attr("__version__") = tirvanox::build_info::version;
  m.attr("commit") = tirvanox::build_info::commit;
  // Adds Parameter, parameters() and parameter() to the module.
  tirvanox::python::bind_parameters(m);
}
