// The automatic model choice.
#include "bindings.hpp"

namespace tesk::python {

void init_automap(py::module_ &m) {
  m.def(
      "choose_model",
      [](py::handle x, py::handle y, py::handle z, int max_trend,
         bool anisotropic, std::string_view method, unsigned threads) {
        const Sample sample = sample_of(x, y, z);
        Interruptible call(threads);
        auto options = call.options_of<ModelChoiceOptions>();
        options.max_trend_degree = max_trend;
        options.anisotropic = anisotropic;
        if (method != "reml" && method != "ml")
          throw InvalidArgument("method must be \"reml\" or \"ml\", got \"" +
                                std::string(method) + "\"");
        options.likelihood.method =
            method == "ml" ? LikelihoodMethod::ml : LikelihoodMethod::reml;
        ModelChoice choice = call.run([&] {
          return choose_model(sample, options);
        });
        py::list candidates;
        for (Candidate &c : choice.candidates) {
          py::dict d;
          d["name"] = c.name;
          d["model"] = c.model;
          d["trend"] = c.trend_degree;
          d["anisotropic"] = c.anisotropic;
          d["rmse"] = c.rmse;
          d["mean_z2"] = c.mean_z2;
          d["ml_aic"] = c.ml_aic;
          d["significant"] = c.significant;
          d["failure"] = c.failure;
          candidates.append(d);
        }
        return py::make_tuple(choice.chosen, candidates);
      },
      py::arg("x"), py::arg("y"), py::arg("z"), py::arg("max_trend"),
      py::arg("anisotropic"), py::arg("method"), py::arg("threads"));
}

}  // namespace tesk::python
