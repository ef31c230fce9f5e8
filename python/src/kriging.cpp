// Kriging, global or in local neighbourhoods, and cross-validation.
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <tuple>

#include "bindings.hpp"

namespace tesk::python {
namespace {

using BoxTuple = std::tuple<double, double, double, double>;  // xmin, xmax, ymin, ymax

// Given no base object, py::array_t copies the values, so writing to the returned array in Python
// does not change the vector kept here.
py::array_t<double> copy_of(const std::vector<double> &v) {
  return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

// A fitted kriging: the API's global fit, or its local kriging when a
// neighbourhood is given; with a kriging variant (known mean, drift,
// blocks, lognormal) as the API's KrigingVariant.
class Kriging {
 public:
  // Reads the data, settles the variant, neighbourhood and options, then fits at once, so an
  // object that exists can predict. An exception in any step leaves no Kriging behind.
  Kriging(py::handle x, py::handle y, py::handle z, Model model,
          std::optional<int> trend, std::optional<std::size_t> nmax,
          std::optional<std::size_t> nmin, std::optional<double> maxdist,
          std::optional<BoxTuple> region, double table_error,
          std::optional<double> mean, const Drift &drift,
          std::optional<BlockTuple> block, bool lognormal, unsigned threads,
          py::object progress)
      : sample_(sample_of(x, y, z, columns_of(drift, x))), model_(std::move(model)),
        trend_(trend_of(trend)) {
    // Called only once sample_ is in its final place, because variant_ views the covariates stored
    // there; views into a temporary sample would dangle.
    variant_ = variant_of(sample_, mean, drift, block, lognormal);
    // One of the three is enough to make the kriging local: nmax = 20 alone fills neighbourhood_.
    // With all three absent it stays empty and the fit is global.
    if (nmax || nmin || maxdist)
      neighbourhood_ = neighbourhood_of(nmax, nmin, maxdist, sample_.size());
    KrigingOptions options;
    // The variant and the table settings go into the options and are also kept as members, so that
    // cross_validate can work with the same ones after the constructor's options are gone.
    options.variant = variant_;
    options.table.relative_error = table_error;
    table_ = options.table;
    // Without a region the options keep their default. The tuple follows Box's order: (0, 100, 0,
    // 50) means x from 0 to 100 and y from 0 to 50.
    if (region) {
      const auto [xmin, xmax, ymin, ymax] = *region;
      options.region = Box{xmin, xmax, ymin, ymax};
    }
    // The fit runs on `threads` (above 1,024 data its factorisation is
    // shared among them and reports progress); stop is polled as in every
    // call.
    Interruptible call(threads, std::move(progress));
    // Assigns only the RunOptions part of options, so the variant, table and region set above
    // survive.
    static_cast<RunOptions &>(options) = call.options();
    call.run([&] {
      naming_data(sample_, [&] {
        // Exactly one of local_ and global_ is filled here; predict relies on that when it
        // dereferences global_ without a test.
        if (neighbourhood_)
          local_.emplace(data(), model_, trend_, *neighbourhood_, options);
        else
          global_.emplace(data(), model_, trend_, options);
      });
    });
  }

  // pred, se, the number of locations without a prediction, and of those
  // the number without one for a missing (NaN) covariate.
  // drift: the covariates at the locations, in the fit's order.
  template <class Where>
  py::tuple predict(const Where &where, const std::vector<py::handle> &drift,
                    unsigned threads, py::object progress) const {
    // Held outside the lambda because options.drift takes spans over these columns, which must
    // live until the prediction has returned.
    const std::vector<Vector> columns = drift_vectors(drift);
    Interruptible call(threads, std::move(progress));
    Prediction p = call.run([&] {
      auto options = call.options_of<PredictOptions>();
      options.drift = spans_of(columns);
      return local_ ? local_->predict(where, options) : global_->predict(where, options);
    });
    // Only the two vectors are moved out; the counts are separate members and remain valid.
    return py::make_tuple(to_numpy(std::move(p.pred)), to_numpy(std::move(p.se)),
                          p.missing, p.missing_drift);
  }

  // The locations are read where they are.
  py::tuple at(py::handle xs, py::handle ys, const std::vector<py::handle> &drift,
               unsigned threads, py::object progress) const {
    // Kept as named locals so that the view made by points_of stays valid until predict returns.
    const Vector x = vector_of(xs, "x"), y = vector_of(ys, "y");
    return predict(points_of(x, y), drift, threads, std::move(progress));
  }

  // Takes the same path as at, with a Grid in place of the points; predict is a template so that
  // both kinds of location share one body.
  py::tuple grid(double x0, double y0, double dx, double dy, std::size_t nx,
                 std::size_t ny, const std::vector<py::handle> &drift,
                 unsigned threads, py::object progress) const {
    return predict(Grid{x0, y0, dx, dy, nx, ny}, drift, threads, std::move(progress));
  }

  // Works from the stored data, model, trend and settings, not from global_ or local_, so the
  // existing fit is left untouched and the call can be repeated with other folds or seeds.
  py::dict cross_validate(std::size_t folds, std::uint64_t seed, unsigned threads,
                          py::object progress) const {
    Interruptible call(threads, std::move(progress));
    CrossValidation cv = call.run([&] {
      auto options = call.options_of<CrossValidationOptions>();
      options.folds = folds;
      options.seed = seed;
      // Copied as it is, empty or not: a global kriging is cross-validated without a
      // neighbourhood, a local one with its own.
      options.neighbourhood = neighbourhood_;
      options.table = table_;
      options.variant = variant_;
      return naming_data(
          sample_,
          [&] { return tesk::cross_validate(data(), model_, trend_, options); },
          true);
    });
    // The keys are what Python code looks up. The vectors are moved into arrays, while the summary
    // figures below are plain numbers read from cv.
    py::dict out;
    out["observed"] = to_numpy(std::move(cv.observed));
    out["pred"] = to_numpy(std::move(cv.pred));
    out["error"] = to_numpy(std::move(cv.error));
    out["se"] = to_numpy(std::move(cv.se));
    out["zscore"] = to_numpy(std::move(cv.zscore));
    out["fold"] = to_numpy(std::move(cv.fold));
    out["mean_error"] = cv.mean_error;
    out["rmse"] = cv.rmse;
    out["mean_z"] = cv.mean_z;
    out["var_z"] = cv.var_z;
    out["share_within_2"] = cv.share_within_2;
    out["missing"] = cv.missing;
    return out;
  }

  const Sample &sample() const noexcept { return sample_; }
  // The covariates as kept (rows dropped with z), by name.
  py::list drift() const {
    py::list out;
    // Covariate k sits one place further on in sample_.variables, whose first entry is not a
    // covariate: drift[0] pairs with variables[1], drift[1] with variables[2].
    for (std::size_t k = 0; k < variant_.drift.size(); ++k)
      out.append(py::make_tuple(variant_.drift[k].name, copy_of(sample_.variables[k + 1])));
    return out;
  }
  // As a read-only property pybind11 returns this by reference_internal: the Python Model refers
  // to model_ itself and keeps the Kriging alive.
  const Model &model() const noexcept { return model_; }
  std::size_t trend_terms() const noexcept { return trend_.terms(); }
  // None in Python for a global kriging, otherwise (nmax, nmin, maxdist) as neighbourhood_of
  // settled them.
  std::optional<std::tuple<std::size_t, std::size_t, double>> neighbourhood() const {
    if (!neighbourhood_) return std::nullopt;
    return std::make_tuple(neighbourhood_->nmax, neighbourhood_->nmin,
                           neighbourhood_->maxdist);
  }

 private:
  Kriging(const Kriging &) = delete;  // variant_ views sample_'s covariates
  Kriging &operator=(const Kriging &) = delete;
  // The data's one variable, z, for the API.
  DataView data() const { return {sample_.points, sample_.values()}; }

  // Declared first, so it is built before the members that view it and destroyed after them; keep
  // it ahead of variant_, global_ and local_.
  Sample sample_;
  KrigingVariant variant_;
  Model model_;
  Trend trend_;
  std::optional<Neighbourhood> neighbourhood_;
  TableOptions table_;
  std::optional<KrigingFit> global_;
  std::optional<LocalKriging> local_;
};

}  // namespace

// No argument has a default here, so a Python call must pass every one, with None for an optional
// that is absent.
void init_kriging(py::module_ &m) {
  py::class_<Kriging>(m, "Kriging")
      .def(py::init<py::handle, py::handle, py::handle, Model, std::optional<int>,
                    std::optional<std::size_t>, std::optional<std::size_t>,
                    std::optional<double>, std::optional<BoxTuple>, double,
                    std::optional<double>, const Drift &, std::optional<BlockTuple>,
                    bool, unsigned, py::object>(),
           py::arg("x"), py::arg("y"), py::arg("z"), py::arg("model"),
           py::arg("trend"), py::arg("nmax"), py::arg("nmin"), py::arg("maxdist"),
           py::arg("region"), py::arg("table_error"), py::arg("mean"),
           py::arg("drift"), py::arg("block"), py::arg("lognormal"),
           py::arg("threads"), py::arg("progress"))
      .def("predict", &Kriging::at, py::arg("x"), py::arg("y"), py::arg("drift"),
           py::arg("threads"), py::arg("progress"))
      .def("grid", &Kriging::grid, py::arg("x0"), py::arg("y0"), py::arg("dx"),
           py::arg("dy"), py::arg("nx"), py::arg("ny"), py::arg("drift"),
           py::arg("threads"), py::arg("progress"))
      .def("cross_validate", &Kriging::cross_validate, py::arg("folds"),
           py::arg("seed"), py::arg("threads"), py::arg("progress"))
      .def_property_readonly("x", [](const Kriging &k) { return copy_of(k.sample().points.x); })
      .def_property_readonly("y", [](const Kriging &k) { return copy_of(k.sample().points.y); })
      .def_property_readonly("z", [](const Kriging &k) { return copy_of(k.sample().values()); })
      .def_property_readonly("dropped", [](const Kriging &k) { return k.sample().dropped; })
      .def_property_readonly("drift", &Kriging::drift)
      .def_property_readonly("model", &Kriging::model)
      .def_property_readonly("trend_terms", &Kriging::trend_terms)
      .def_property_readonly("neighbourhood", &Kriging::neighbourhood);
}

}  // namespace tesk::python
