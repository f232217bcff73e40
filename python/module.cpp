// The extension module tirvanox._core. The package's __init__.py builds the
// user-facing functions on it; every number comes from the same C++ code the
// program runs.
#include "bindings.h"
#include "build_info.h"

PYBIND11_MODULE(_core, m) {
  m.doc() = "The compiled core of the tirvanox package; use the package itself.";
  m.attr("__version__") = tirvanox::build_info::version;
  m.attr("commit") = tirvanox::build_info::commit;
  tirvanox::python::bind_parameters(m);
  tirvanox::python::bind_results(m);
  tirvanox::python::bind_convergence(m);
  tirvanox::python::bind_fit(m);
}
