// tesk._core: the compiled part of the Python package, one init function
// per family of the API.
#include "bindings.hpp"

PYBIND11_MODULE(_core, m) {
  using namespace tesk::python;
  m.doc() = "Bindings of the tesk C++ API; use the package `tesk` instead.";
  m.attr("__version__") = TESK_VERSION;
  init_errors(m);
  init_data(m);
  init_model(m);
  init_variogram(m);
  init_fitting(m);
  init_kriging(m);
  init_simulation(m);
  init_automap(m);
}
