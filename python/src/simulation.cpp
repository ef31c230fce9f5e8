// Gaussian simulation, unconditional or conditioned on data.
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <tuple>

#include "bindings.hpp"

namespace tesk::python {
namespace {

// The data of a conditional simulation: x, y, z and the trend degree.
using Condition = std::tuple<py::handle, py::handle, py::handle, std::optional<int>>;

// What a simulation is conditioned on, read once: the data (none for an
// unconditional simulation), the trend and, at points, the kriging variant
// with the covariates at the targets.
struct Conditioning {
  // Empty for an unconditional simulation; the simulate functions test it to choose between the
  // two API calls.
  std::optional<Sample> sample;
  Trend trend;
  KrigingVariant variant;  // views sample's covariates
  // Owns the covariate values that the drift spans in the options view, so this object must
  // outlive the run.
  std::vector<Vector> at_targets;

  // The covariates at the targets are read even without a condition; the constructor then returns
  // early, and the trend and variant keep their defaults.
  Conditioning(const std::optional<Condition> &condition, std::optional<double> mean = {},
               const Drift &drift = {}, const std::vector<py::handle> &drift_at = {},
               bool lognormal = false)
      : at_targets(drift_vectors(drift_at)) {
    if (!condition) return;  // tesk.simulate refuses a variant without data
    const auto &[x, y, z, degree] = *condition;
    // Stored in the member before variant_of is called, so that the variant views the sample kept
    // here and not a temporary.
    sample = sample_of(x, y, z, columns_of(drift, x));
    trend = trend_of(degree);
    // The nullopt stands where Kriging passes its block: a simulation is given none.
    variant = variant_of(*sample, mean, drift, std::nullopt, lognormal);
  }
  Conditioning(const Conditioning &) = delete;  // variant views sample
  Conditioning &operator=(const Conditioning &) = delete;

  // The run options with the seed, the count and the variant.
  template <class Options>
  Options options(const Interruptible &call, std::uint64_t seed, std::size_t n) const {
    // A template, so that simulations at points and on grids fill the fields they have in common
    // in one place; simulate_on then adds its own.
    auto options = call.options_of<Options>();
    options.seed = seed;
    options.realisations = n;
    options.variant = variant;
    options.drift = spans_of(at_targets);
    return options;
  }
  // Call only when sample holds a value, since it is dereferenced without a test.
  DataView data() const { return {sample->points, sample->values()}; }
};

// The realisations one row each.
py::array_t<double> rows_of(Realisations &fields) {
  // Moves the values out, so fields is spent afterwards. The shape is (count, points): 3
  // realisations at 20 points give a 3 by 20 array. A grid's cells stay in one row per realisation
  // and are not folded into two dimensions here.
  return to_numpy(std::move(fields.values), {static_cast<py::ssize_t>(fields.count),
                                             static_cast<py::ssize_t>(fields.points)});
}

// Realisations at points.
py::array_t<double> simulate_at(PointsView targets, const Model &model, std::size_t n,
                                std::uint64_t seed, unsigned threads,
                                const Conditioning &condition, py::object progress) {
  Interruptible call(threads, std::move(progress));
  Realisations fields = call.run([&] {
    const auto options = condition.options<SimulationOptions>(call, seed, n);
    // Without data there is no sample to hand to naming_data, so the unconditional call returns
    // before it.
    if (!condition.sample) return simulate(targets, model, options);
    return naming_data(*condition.sample, [&] {
      return simulate_conditional(condition.data(), model, condition.trend, targets,
                                  options);
    });
  });
  return rows_of(fields);
}

// Realisations on a grid by the API's grid simulation (method automatic,
// fft or cholesky).
py::array_t<double> simulate_on(const Grid &grid, const Model &model, std::size_t n,
                                std::uint64_t seed, unsigned threads,
                                const Conditioning &condition, const std::string &method,
                                const std::optional<Neighbourhood> &neighbourhood,
                                py::object progress) {
  // Parsed ahead of the run, so the method text is dealt with before any simulation work starts.
  const GridMethod how = parse_grid_method(method);
  Interruptible call(threads, std::move(progress));
  GridRealisations fields = call.run([&] {
    // Not const, unlike in simulate_at, because the method and the neighbourhood are added to the
    // common options.
    auto options = condition.options<GridSimulationOptions>(call, seed, n);
    options.method = how;
    // Can hold a value only when there are data: the binding below refuses the limits without a
    // condition.
    options.neighbourhood = neighbourhood;
    if (!condition.sample) return simulate_grid(grid, model, options);
    return naming_data(*condition.sample, [&] {
      return simulate_grid_conditional(grid, condition.data(), model, condition.trend,
                                       options);
    });
  });
  return rows_of(fields);
}

}  // namespace

// Registers simulate and simulate_grid. In both, condition is None or a tuple (x, y, z, degree),
// and a degree of None is passed on to trend_of as absent.
void init_simulation(py::module_ &m) {
  m.def(
      "simulate",
      [](py::handle xs, py::handle ys, const Model &model, std::size_t n,
         std::uint64_t seed, unsigned threads, std::optional<Condition> condition,
         std::optional<double> mean, const Drift &drift,
         const std::vector<py::handle> &drift_at, bool lognormal, py::object progress) {
        // Named locals, because points_of views them and the targets must stay valid until
        // simulate_at returns.
        const Vector x = vector_of(xs, "x"), y = vector_of(ys, "y");
        const Conditioning conditioning(condition, mean, drift, drift_at, lognormal);
        return simulate_at(points_of(x, y), model, n, seed, threads, conditioning,
                           std::move(progress));
      },
      py::arg("x"), py::arg("y"), py::arg("model"), py::arg("n"), py::arg("seed"),
      py::arg("threads"), py::arg("condition"), py::arg("mean"), py::arg("drift"),
      py::arg("drift_at"), py::arg("lognormal"), py::arg("progress"));
  m.def(
      "simulate_grid",
      [](double x0, double y0, double dx, double dy, std::size_t nx, std::size_t ny,
         const Model &model, std::size_t n, std::uint64_t seed, unsigned threads,
         std::optional<Condition> condition, const std::string &method,
         std::optional<std::size_t> nmax, std::optional<std::size_t> nmin,
         std::optional<double> maxdist, py::object progress) {
        const Grid grid{x0, y0, dx, dy, nx, ny};
        // Only the data and the trend are passed: on a grid the mean, drift, covariates at targets
        // and lognormal flag keep their empty defaults.
        const Conditioning conditioning(condition);
        std::optional<Neighbourhood> neighbourhood;
        // Any one of the limits asks for a neighbourhood. With nmax = 30 and no condition the call
        // raises InvalidArgument, since there are no data to choose neighbours from and the limit
        // would have no meaning.
        if (nmax || nmin || maxdist) {
          if (!conditioning.sample)
            throw InvalidArgument(
                "simulate_grid: nmax, nmin and maxdist are the neighbourhood of a "
                "conditional simulation; give condition=(x, y, z)");
          // Needs the number of data, so it can only follow the reading of the condition.
          neighbourhood = neighbourhood_of(nmax, nmin, maxdist, conditioning.sample->size());
        }
        return simulate_on(grid, model, n, seed, threads, conditioning, method,
                           neighbourhood, std::move(progress));
      },
      py::arg("x0"), py::arg("y0"), py::arg("dx"), py::arg("dy"), py::arg("nx"),
      py::arg("ny"), py::arg("model"), py::arg("n"), py::arg("seed"),
      py::arg("threads"), py::arg("condition"), py::arg("method"), py::arg("nmax"),
      py::arg("nmin"), py::arg("maxdist"), py::arg("progress"));
}

}  // namespace tesk::python
