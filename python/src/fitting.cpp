// Fitting a variogram model to an experimental semivariogram.
#include "bindings.hpp"

namespace tesk::python {

// Registers fit and estimate_anisotropy. Each fills its options, runs the API call through
// Interruptible and returns a plain tuple, so Python code depends on the order of the elements.
void init_fitting(py::module_ &m) {
  m.def(
      "fit",
      [](const ExperimentalVariogram &variogram, const Model &start,
         std::string_view weights, std::size_t direction, bool fit_sills,
         bool fit_ranges, std::size_t max_iterations) {
        Interruptible call(0);
        auto options = call.options_of<FitOptions>();
        options.weights = parse_fit_weights(weights);
        options.fit_sills = fit_sills;
        options.fit_ranges = fit_ranges;
        options.max_iterations = max_iterations;
        FittedModel fitted = call.run([&] {
          return fit_variogram(variogram, start, options, direction, 0);
        });
        py::list messages;
        // Only the text of each diagnostic reaches Python.
        for (const FitDiagnostic &d : fitted.diagnostics) messages.append(d.message);
        // Only the model is moved out; the other members are still read from fitted. A fit that
        // returns without converging is reported by the converged flag, not raised here.
        return py::make_tuple(std::move(fitted.model), fitted.weighted_sse,
                              fitted.iterations, fitted.converged, messages);
      },
      py::arg("variogram"), py::arg("start"), py::arg("weights"),
      py::arg("direction"), py::arg("fit_sills"), py::arg("fit_ranges"),
      py::arg("max_iterations"));
  m.def(
      "estimate_anisotropy",
      [](const ExperimentalVariogram &variogram, const Model &start,
         std::string_view weights, std::size_t major, std::size_t minor) {
        Interruptible call(0);
        auto options = call.options_of<FitOptions>();
        // Only the weights are set; the other fit options stay as options_of gives them.
        options.weights = parse_fit_weights(weights);
        AnisotropyEstimate e = call.run([&] {
          return estimate_anisotropy(variogram, start, options, major, minor);
        });
        py::list messages;
        // The loop takes pointers because a braced list of FittedModel values would copy both
        // fits. Messages come in the order major, minor, then the estimate's own.
        for (const FittedModel *f : {&e.along_major, &e.along_minor})
          for (const FitDiagnostic &d : f->diagnostics) messages.append(d.message);
        for (const FitDiagnostic &d : e.diagnostics) messages.append(d.message);
        return py::make_tuple(std::move(e.model), e.ratio, std::move(e.along_major.model),
                              std::move(e.along_minor.model), messages);
      },
      py::arg("variogram"), py::arg("start"), py::arg("weights"), py::arg("major"),
      py::arg("minor"));
}

}  // namespace tesk::python
