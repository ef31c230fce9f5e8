// The automatic model choice.
#include "bindings.hpp"

namespace tesk::python {

namespace {

// Both bindings fill their options here, so they read these three arguments alike. It runs before
// call.run, so a bad method is refused before the run starts.
void set_choice(ModelChoiceOptions &options, int max_trend, bool anisotropic,
                std::string_view method) {
  options.max_trend_degree = max_trend;
  options.anisotropic = anisotropic;
  // The match is exact: "REML" is refused too. Past this test only two names remain, so the
  // conditional below can take whatever is not "ml" as "reml".
  if (method != "reml" && method != "ml")
    throw InvalidArgument("method must be \"reml\" or \"ml\", got \"" +
                          std::string(method) + "\"");
  options.likelihood.method =
      method == "ml" ? LikelihoodMethod::ml : LikelihoodMethod::reml;
}

// (chosen index, list of candidate dicts).
py::tuple choice_tuple(ModelChoice &choice) {
  // Makes Python objects, so the GIL must be held: both callers come here after call.run has
  // returned and taken it back.
  py::list candidates;
  for (Candidate &c : choice.candidates) {
    // A new dict per candidate; reusing one would fill the list with the same object.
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
}

}  // namespace

void init_automap(py::module_ &m) {
  m.def(
      "choose_model",
      [](py::handle x, py::handle y, py::handle z, int max_trend,
         bool anisotropic, std::string_view method, unsigned threads) {
        // Done before the run because reading the arrays and warning about NaN rows need the GIL.
        const Sample sample = sample_of(x, y, z);
        Interruptible call(threads);
        auto options = call.options_of<ModelChoiceOptions>();
        set_choice(options, max_trend, anisotropic, method);
        // naming_data runs inside the released section: it handles only C++ exceptions and the
        // sample's row numbers, so it needs no GIL.
        ModelChoice choice = call.run([&] {
          return naming_data(sample, [&] { return choose_model(sample, options); });
        });
        return choice_tuple(choice);
      },
      py::arg("x"), py::arg("y"), py::arg("z"), py::arg("max_trend"),
      py::arg("anisotropic"), py::arg("method"), py::arg("threads"));

  // The choice, then kriging at (xs, ys): ((chosen, candidates), pred, se,
  // nmax or None (global), leave-one-out summary dict).
  m.def(
      "auto_map",
      [](py::handle x, py::handle y, py::handle z, py::handle xs, py::handle ys,
         int max_trend, bool anisotropic, std::string_view method,
         unsigned threads, py::object progress) {
        const Sample sample = sample_of(x, y, z);
        // points_of only views these arrays, so both must stay alive until the run ends.
        const Vector tx = vector_of(xs, "xs"), ty = vector_of(ys, "ys");
        Interruptible call(threads, std::move(progress));
        auto options = call.options_of<AutoMapOptions>();
        set_choice(options, max_trend, anisotropic, method);
        AutoMap map = call.run([&] {
          return naming_data(sample,
                             [&] { return auto_map(sample, points_of(tx, ty), options); });
        });
        py::dict cv;
        cv["rmse"] = map.cv.rmse;
        cv["mean_error"] = map.cv.mean_error;
        cv["mean_z"] = map.cv.mean_z;
        cv["var_z"] = map.cv.var_z;
        cv["share_within_2"] = map.cv.share_within_2;
        py::object nmax = py::none();
        if (map.neighbourhood) nmax = py::int_(map.neighbourhood->nmax);
        // pred and se are moved into their arrays, so map must not be read for them after this.
        return py::make_tuple(choice_tuple(map.choice),
                              to_numpy(std::move(map.prediction.pred)),
                              to_numpy(std::move(map.prediction.se)), nmax, cv);
      },
      py::arg("x"), py::arg("y"), py::arg("z"), py::arg("xs"), py::arg("ys"),
      py::arg("max_trend"), py::arg("anisotropic"), py::arg("method"),
      py::arg("threads"), py::arg("progress"));
}

}  // namespace tesk::python
