// Gaussian simulation, unconditional or conditioned on data.
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <tuple>

#include "bindings.hpp"

namespace tesk::python {
namespace {

using Condition = std::tuple<py::handle, py::handle, py::handle, std::optional<int>>;

// The data and trend of a conditional simulation (none without one).
void read_condition(const std::optional<Condition> &condition, std::optional<Sample> &sample,
                    Trend &trend) {
  if (!condition) return;
  const auto &[x, y, z, degree] = *condition;
  sample = sample_of(x, y, z);
  trend = degree ? Trend::degree(*degree) : Trend::none();
}

// The realisations one row each.
py::array_t<double> rows_of(Realisations &fields) {
  return to_numpy(std::move(fields.values), {static_cast<py::ssize_t>(fields.count),
                                             static_cast<py::ssize_t>(fields.points)});
}

// Realisations at points.
py::array_t<double> simulate_at(PointsView targets, const Model &model, std::size_t n,
                                std::uint64_t seed, unsigned threads,
                                const std::optional<Condition> &condition,
                                py::object progress) {
  std::optional<Sample> sample;
  Trend trend;
  read_condition(condition, sample, trend);
  Interruptible call(threads, std::move(progress));
  Realisations fields = call.run([&] {
    SimulationOptions options;
    static_cast<RunOptions &>(options) = call.options();
    options.seed = seed;
    options.realisations = n;
    if (!sample) return simulate(targets, model, options);
    return simulate_conditional(*sample, model, trend, targets, options);
  });
  return rows_of(fields);
}

// Realisations on a grid by the API's grid simulation (method automatic,
// fft or cholesky).
py::array_t<double> simulate_on(const Grid &grid, const Model &model, std::size_t n,
                                std::uint64_t seed, unsigned threads,
                                const std::optional<Condition> &condition,
                                const std::string &method, py::object progress) {
  std::optional<Sample> sample;
  Trend trend;
  read_condition(condition, sample, trend);
  const GridMethod how = parse_grid_method(method);
  Interruptible call(threads, std::move(progress));
  GridRealisations fields = call.run([&] {
    GridSimulationOptions options;
    static_cast<RunOptions &>(options) = call.options();
    options.seed = seed;
    options.realisations = n;
    options.method = how;
    if (!sample) return simulate_grid(grid, model, options);
    return simulate_grid_conditional(grid, *sample, model, trend, options);
  });
  return rows_of(fields);
}

}  // namespace

void init_simulation(py::module_ &m) {
  m.def(
      "simulate",
      [](py::handle xs, py::handle ys, const Model &model, std::size_t n,
         std::uint64_t seed, unsigned threads, std::optional<Condition> condition,
         py::object progress) {
        const Vector x = vector_of(xs, "x"), y = vector_of(ys, "y");
        return simulate_at(points_of(x, y), model, n, seed, threads, condition,
                           std::move(progress));
      },
      py::arg("x"), py::arg("y"), py::arg("model"), py::arg("n"), py::arg("seed"),
      py::arg("threads"), py::arg("condition"), py::arg("progress"));
  m.def(
      "simulate_grid",
      [](double x0, double y0, double dx, double dy, std::size_t nx, std::size_t ny,
         const Model &model, std::size_t n, std::uint64_t seed, unsigned threads,
         std::optional<Condition> condition, const std::string &method,
         py::object progress) {
        const Grid grid{x0, y0, dx, dy, nx, ny};
        return simulate_on(grid, model, n, seed, threads, condition, method,
                           std::move(progress));
      },
      py::arg("x0"), py::arg("y0"), py::arg("dx"), py::arg("dy"), py::arg("nx"),
      py::arg("ny"), py::arg("model"), py::arg("n"), py::arg("seed"),
      py::arg("threads"), py::arg("condition"), py::arg("method"), py::arg("progress"));
}

}  // namespace tesk::python
