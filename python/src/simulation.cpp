// Gaussian simulation, unconditional or conditioned on data.
#include <pybind11/stl.h>

#include <optional>
#include <tuple>

#include "bindings.hpp"

namespace tesk::python {
namespace {

using Condition = std::tuple<py::handle, py::handle, py::handle, std::optional<int>>;

// Realisations at the targets (points, or a grid for the unconditional
// case), one row each.
template <class Targets>
py::array_t<double> simulate_at(const Targets &targets, const Model &model, std::size_t n,
                                std::uint64_t seed, unsigned threads,
                                const std::optional<Condition> &condition,
                                py::object progress) {
  std::optional<Sample> sample;
  Trend trend;
  if (condition) {
    const auto &[x, y, z, degree] = *condition;
    sample = sample_of(x, y, z);
    trend = degree ? Trend::degree(*degree) : Trend::none();
  }
  Interruptible call(threads, std::move(progress));
  Realisations fields = call.run([&] {
    SimulationOptions options;
    static_cast<RunOptions &>(options) = call.options();
    options.seed = seed;
    options.realisations = n;
    if (!sample) return simulate(targets, model, options);
    if constexpr (std::is_same_v<Targets, Grid>)
      return simulate_conditional(*sample, model, trend, targets.points(), options);
    else
      return simulate_conditional(*sample, model, trend, targets, options);
  });
  return to_numpy(std::move(fields.values), {static_cast<py::ssize_t>(fields.count),
                                             static_cast<py::ssize_t>(fields.points)});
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
         std::optional<Condition> condition, py::object progress) {
        const Grid grid{x0, y0, dx, dy, nx, ny};
        return simulate_at(grid, model, n, seed, threads, condition, std::move(progress));
      },
      py::arg("x0"), py::arg("y0"), py::arg("dx"), py::arg("dy"), py::arg("nx"),
      py::arg("ny"), py::arg("model"), py::arg("n"), py::arg("seed"),
      py::arg("threads"), py::arg("condition"), py::arg("progress"));
}

}  // namespace tesk::python
