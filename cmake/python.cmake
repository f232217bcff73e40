# Finds the interpreter and pybind11 for the Python module. The module is built
# against Debian's /usr/bin/python3 unless Python3_EXECUTABLE names another; it
# is left out (with a note) where pybind11 or the interpreter's headers are
# missing, and under the sanitizers, whose runtimes cannot be loaded into an
# interpreter that was not started with them.
set(TIRVANOX_PYTHON_FOUND OFF)
if(TIRVANOX_BUILD_PYTHON AND TIRVANOX_SANITIZE)
  message(STATUS "Python module: not built with the sanitizers")
elseif(TIRVANOX_BUILD_PYTHON)
  if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Interpreter the Python module is built for")
  endif()
  find_package(Python3 COMPONENTS Interpreter Development.Module)
  if(Python3_FOUND)
    set(PYBIND11_FINDPYTHON ON)
    find_package(pybind11 CONFIG QUIET)
  endif()
  if(Python3_FOUND AND pybind11_FOUND)
    set(TIRVANOX_PYTHON_FOUND ON)
    message(STATUS "Python module: for ${Python3_EXECUTABLE} (${Python3_VERSION}), pybind11 ${pybind11_VERSION}")
  else()
    message(STATUS "Python module: not built (needs python3-dev and pybind11-dev)")
  endif()
endif()
