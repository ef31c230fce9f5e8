// Distance range, variogram cloud and experimental variograms.
#include <pybind11/stl.h>

#include <string>
#include <tuple>

#include "bindings.hpp"

namespace tesk::python {
namespace {

using DirectionTuple = std::tuple<double, double, double>;  // azimuth, tol, bandwidth

// The lags of variogram 0, one row per direction: columns of shape
// (directions, lags), empty lags included.
py::dict lag_table(const ExperimentalVariogram &v) {
  // Signed sizes, because numpy shapes and mutable_at() are indexed with py::ssize_t. Two
  // directions with 15 lags give ten arrays of shape (2, 15).
  const auto rows = static_cast<py::ssize_t>(v.directions.size());
  const auto lags = static_cast<py::ssize_t>(v.lag_count());
  // Paired by position with values[] below: names[c] labels values[c]. A new column must be
  // inserted at the same place in both lists.
  static constexpr const char *names[] = {"lag",      "low",       "high",
                                          "npairs",   "dist",      "gamma",
                                          "tail_mean", "head_mean", "tail_var",
                                          "head_var"};
  std::vector<py::array_t<double>> columns;
  // The arrays start uninitialised; the loops below write the cells for each direction, lag and
  // column.
  for (std::size_t c = 0; c < std::size(names); ++c)
    columns.emplace_back(std::vector<py::ssize_t>{rows, lags});
  for (py::ssize_t d = 0; d < rows; ++d) {
    // Fetched once per direction and then indexed without a bounds check, so lags(d) has to give a
    // row for each of the lag_count() classes, empty ones too.
    const std::vector<LagRow> series = v.lags(static_cast<std::size_t>(d));
    for (py::ssize_t l = 0; l < lags; ++l) {
      const LagRow &r = series[static_cast<std::size_t>(l)];
      // The "lag" column holds the centre of the class, looked up from r.lag, not the class index
      // itself.
      const double values[] = {v.centre(r.lag), r.low,       r.high,
                               r.npairs,        r.dist,      r.gamma,
                               r.tail_mean,     r.head_mean, r.tail_var,
                               r.head_var};
      for (std::size_t c = 0; c < std::size(names); ++c)
        columns[c].mutable_at(d, l) = values[c];
    }
  }
  py::dict out;
  // This stores references to the arrays; their data is not copied again.
  for (std::size_t c = 0; c < std::size(names); ++c) out[names[c]] = columns[c];
  return out;
}

}  // namespace

void init_variogram(py::module_ &m) {
  m.def(
      "distance_range",
      [](py::handle x, py::handle y) {
        // Named locals, because `points` is only a view of them and is read until distance_range()
        // returns. The conversion handles Python objects, so it has to come before the GIL is
        // released.
        const Vector xs = vector_of(x, "x"), ys = vector_of(y, "y");
        const PointsView points = points_of(xs, ys);
        // Nothing below may touch a Python object. The GIL is taken back when this goes out of
        // scope, also on an exception, and before pybind11 turns the returned pair into a tuple.
        py::gil_scoped_release released;
        const DistanceRange r = distance_range(points);
        return std::make_pair(r.min, r.max);
      },
      py::arg("x"), py::arg("y"));

  m.def(
      "cloud",
      [](py::handle x, py::handle y, py::handle z, std::optional<double> max_dist,
         DirectionTuple direction) {
        const Vector xs = vector_of(x, "x"), ys = vector_of(y, "y");
        // Declared outside the `if`, so that the span put into data.variables still points at live
        // values when the cloud is computed.
        std::optional<Vector> zs;
        DataView data(points_of(xs, ys), std::vector<std::span<const double>>{});
        // With z None, data.variables stays empty and the cloud is computed from the locations
        // alone.
        if (!z.is_none()) {
          zs = vector_of(z, "z");
          data.variables.push_back(span_of(*zs));
        }
        Interruptible call(0);
        auto options = call.options_of<CloudOptions>();
        // None: the default cutoff, a third of the bounding box's diagonal.
        options.max_dist = max_dist ? *max_dist : default_cutoff(data.points);
        // Filled by position: the tuple's order (azimuth, tolerance, bandwidth) has to match that
        // of the members.
        options.direction = {std::get<0>(direction), std::get<1>(direction),
                             std::get<2>(direction)};
        Cloud c = call.run([&] {
          return variogram_cloud(data, options);
        });
        // The columns are moved out of c, which must not be read afterwards.
        return py::make_tuple(to_numpy(std::move(c.i)), to_numpy(std::move(c.j)),
                              to_numpy(std::move(c.dist)),
                              to_numpy(std::move(c.gamma)));
      },
      py::arg("x"), py::arg("y"), py::arg("z"), py::arg("max_dist"),
      py::arg("direction"));

  // No constructor is bound, so Python gets instances only from bound functions such as
  // variogram(), and the attributes cannot be assigned.
  py::class_<ExperimentalVariogram>(m, "VariogramTable")
      .def_readonly("lag_size", &ExperimentalVariogram::lag_size)
      .def_readonly("lag_tol", &ExperimentalVariogram::lag_tol)
      .def_readonly("n_lags", &ExperimentalVariogram::n_lags)
      .def_readonly("robust", &ExperimentalVariogram::robust)
      .def_readonly("boundaries", &ExperimentalVariogram::boundaries)
      .def_property_readonly("lag_classes",
                             [](const ExperimentalVariogram &v) {
                               // The same two words that variogram() accepts for lag_classes, so
                               // the value can be passed back in.
                               return v.lag_classes == LagClasses::bounded ? "bounded"
                                                                           : "centred";
                             })
      .def_property_readonly("estimator",
                             [](const ExperimentalVariogram &v) {
                               // Taken from variogram 0, the one table() reports; at() throws if
                               // there is none.
                               return std::string(estimator_name(v.variograms.at(0).estimator));
                             })
      .def_property_readonly("directions",
                             [](const ExperimentalVariogram &v) {
                               // A new list is built on each access, so changing it in Python
                               // leaves the variogram as it was.
                               std::vector<DirectionTuple> out;
                               for (const Direction &d : v.directions)
                                 out.emplace_back(d.azimuth, d.angle_tol, d.bandwidth);
                               return out;
                             })
      .def("table", &lag_table);

  // Arguments that are None arrive as empty optionals and are handed on empty. Both string
  // arguments are checked before the computation starts.
  m.def(
      "variogram",
      [](py::handle x, py::handle y, py::handle z, const std::vector<double> &azimuths,
         std::optional<double> angle_tol, double bandwidth, std::string_view lag_classes,
         std::optional<double> lag_size, std::optional<int> n_lags,
         std::optional<double> lag_tol, std::optional<double> cutoff,
         std::optional<double> width, const std::vector<double> &boundaries,
         std::string_view estimator, bool robust, double trim_low, double trim_high,
         unsigned threads) {
        const Sample sample = sample_of(x, y, z);
        Interruptible call(threads);
        auto options = call.options_of<VariogramOptions>();
        // "centred" assigns nothing and relies on that being the default of VariogramOptions. The
        // comparison is exact: "Bounded" throws.
        if (lag_classes == "bounded")
          options.lag_classes = LagClasses::bounded;
        else if (lag_classes != "centred")
          throw InvalidArgument("lag_classes: \"centred\" or \"bounded\", got \"" +
                                std::string(lag_classes) + "\"");
        options.lag_size = lag_size;
        options.n_lags = n_lags;
        options.lag_tol = lag_tol;
        options.cutoff = cutoff;
        options.width = width;
        options.boundaries = boundaries;
        // One tolerance and one bandwidth are shared by all azimuths.
        options.directions = directions_at(azimuths, angle_tol, bandwidth);
        options.robust = robust;
        options.trim_low = trim_low;
        options.trim_high = trim_high;
        // Parsed before call.run(), so an unknown estimator name is reported before work begins.
        const Estimator type = parse_estimator(estimator);
        return call.run([&] {
          return experimental_variogram(sample, type, options);
        });
      },
      py::arg("x"), py::arg("y"), py::arg("z"), py::arg("azimuths"),
      py::arg("angle_tol"), py::arg("bandwidth"), py::arg("lag_classes"),
      py::arg("lag_size"), py::arg("n_lags"), py::arg("lag_tol"), py::arg("cutoff"),
      py::arg("width"), py::arg("boundaries"), py::arg("estimator"), py::arg("robust"),
      py::arg("trim_low"), py::arg("trim_high"), py::arg("threads"));
}

}  // namespace tesk::python
