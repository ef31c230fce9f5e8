// What the binding files share: the init function of each family, and the
// conversions between NumPy arrays and the API's inputs and results.
#ifndef TESK_PYTHON_BINDINGS_HPP
#define TESK_PYTHON_BINDINGS_HPP

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tesk/tesk.hpp"

namespace tesk::python {

namespace py = pybind11;

void init_errors(py::module_ &m);
void init_data(py::module_ &m);
void init_model(py::module_ &m);
void init_variogram(py::module_ &m);
void init_fitting(py::module_ &m);
void init_kriging(py::module_ &m);
void init_simulation(py::module_ &m);
void init_automap(py::module_ &m);

// tesk.Interrupted, made by init_errors.
PyObject *interrupted_type();

// A float64 C-contiguous array: NumPy arrays of that kind come through as
// they are, anything else array-like is converted once.
using Vector = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A 1-D array of numbers from any array-like; `name` is the argument's
// name in messages. Throws InvalidArgument for something that is not
// numbers or not one-dimensional.
Vector vector_of(py::handle values, const char *name);
std::span<const double> span_of(const Vector &v);

// The coordinates of points from two 1-D arrays, not copied.
PointsView points_of(const Vector &x, const Vector &y);

// Data for the API: coordinates and values checked and the rows with a
// missing value (NaN) dropped by the API, with a Python warning that says
// how many. With covariates (external drift), they follow z as further
// variables, and a row with NaN in any of them is dropped.
// Runs f(); an error naming data points by their place in `sample` (two
// data points that coincide, not two points simulated at; with
// `held_out`, cross-validation's, a negative variance at a datum) comes out
// naming them by their place in the arrays the caller passed, from which
// the sample left out rows with NaN.
template <class F>
auto naming_data(const Sample &sample, F &&f, bool held_out = false) {
  const std::vector<std::size_t> &row = sample.rows;
  try {
    return f();
  } catch (const CoincidentPoints &e) {
    if (row.empty() || e.among() != CoincidentPoints::Among::data) throw;
    throw e.at(row.at(e.first()), row.at(e.second()));
  } catch (const NegativeVariance &e) {
    if (row.empty() || !held_out) throw;
    throw e.at(row.at(e.location()));
  }
}

Sample sample_of(py::handle x, py::handle y, py::handle z,
                 const std::vector<py::handle> &covariates = {});

// The polynomial trend of a degree; none for None.
Trend trend_of(std::optional<int> degree);

// The local neighbourhood of nmax, nmin and maxdist, each optional: at
// most nmax (default all `data`) nearest data, at least nmin (default 1),
// within maxdist (default any distance).
Neighbourhood neighbourhood_of(std::optional<std::size_t> nmax,
                               std::optional<std::size_t> nmin,
                               std::optional<double> maxdist, std::size_t data);

// External drift: the covariates as (name, values) pairs, and a block as
// (width, height, points per side).
using Drift = std::vector<std::pair<std::string, py::handle>>;
using BlockTuple = std::tuple<double, double, std::size_t>;

// The covariates' arrays, checked against the length of x and for
// infinite values, where their names are known; for sample_of.
std::vector<py::handle> columns_of(const Drift &drift, py::handle x);

// The API's variant of a sample made with columns_of(drift): the
// covariates are its variables after z (rows dropped with z), viewed, not
// copied, so the sample must outlive the variant.
KrigingVariant variant_of(const Sample &sample, std::optional<double> mean,
                          const Drift &drift, std::optional<BlockTuple> block,
                          bool lognormal);

// The columns of covariates at new locations, and their views for
// PredictOptions::drift and SimulationOptions::drift.
std::vector<Vector> drift_vectors(const std::vector<py::handle> &drift);
std::vector<std::span<const double>> spans_of(const std::vector<Vector> &columns);

// A result vector handed to NumPy without a copy: the array owns it.
py::array_t<double> to_numpy(std::vector<double> &&values);
py::array_t<int> to_numpy(std::vector<int> &&values);
// A block of values as an array of the given shape (C order).
py::array_t<double> to_numpy(std::vector<double> &&values,
                             std::vector<py::ssize_t> shape);

// How a call runs: `threads` (0: all cores), a Python callable `progress`
// (done, total) or None, and stopping between chunks when Python has a
// signal to handle (Ctrl-C) or the progress callable raised.
class Interruptible {
 public:
  explicit Interruptible(unsigned threads, py::object progress = py::none());
  RunOptions options() const;
  // An options struct of the API with this call's run options in it.
  template <class Options>
  Options options_of() const {
    Options o;
    static_cast<RunOptions &>(o) = options();
    return o;
  }
  // Runs f with the GIL released. When the run was stopped by an
  // exception of a signal handler or of the progress callable, raises it
  // (KeyboardInterrupt as tesk.Interrupted); other errors go through as
  // they are. A progress callable that raised where the call polled no
  // stop after it (its last report) raises once the call is done.
  template <class F>
  auto run(F &&f) {
    if constexpr (std::is_void_v<decltype(f())>) {
      released(f);
      raise_pending();
    } else {
      auto result = released(f);
      raise_pending();
      return result;
    }
  }

 private:
  template <class F>
  auto released(F &f) {
    try {
      py::gil_scoped_release released;
      return f();
    } catch (const Interrupted &) {
      raise_pending();
      throw;
    }
  }

 public:

 private:
  struct State {
    py::object progress;
    std::optional<py::error_already_set> pending;
  };
  unsigned threads_;
  std::shared_ptr<State> state_;
  void raise_pending();
};

}  // namespace tesk::python

#endif  // TESK_PYTHON_BINDINGS_HPP
