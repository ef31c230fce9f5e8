// Arrays in and out, and the run options of a call from Python.
#include <algorithm>
#include <cmath>
#include <string>

#include "bindings.hpp"

namespace tesk::python {

Vector vector_of(py::handle values, const char *name) {
  // ensure returns an empty handle instead of throwing when the conversion fails, hence the test
  // below. The result may share the caller's memory.
  Vector v = Vector::ensure(values);
  if (!v) {
    PyErr_Clear();
    throw InvalidArgument(std::string(name) + ": expected an array of numbers");
  }
  // A plain number converts to a 0-d array and is refused with shape (); a 2 x 3 matrix is refused
  // with shape (2, 3).
  if (v.ndim() != 1) {
    std::string shape;
    for (py::ssize_t k = 0; k < v.ndim(); ++k)
      shape += (k ? ", " : "") + std::to_string(v.shape(k));
    throw InvalidArgument(std::string(name) +
                          ": expected a 1-D array, got shape (" + shape + ")");
  }
  return v;
}

// The span borrows the array's memory and keeps no reference to it, so it is valid only while
// something holds the array. Vector is C-contiguous, so a 1-D one can be read as consecutive
// doubles.
std::span<const double> span_of(const Vector &v) {
  return {v.data(), static_cast<std::size_t>(v.size())};
}

PointsView points_of(const Vector &x, const Vector &y) {
  return {span_of(x), span_of(y)};
}

Sample sample_of(py::handle x, py::handle y, py::handle z,
                 const std::vector<py::handle> &covariates) {
  const Vector xs = vector_of(x, "x"), ys = vector_of(y, "y"),
               zs = vector_of(z, "z");
  const std::span<const double> values = span_of(zs);
  // z goes first and the covariates follow in order: variant_of relies on covariate k being at
  // variables[k + 1].
  std::vector<std::vector<double>> variables{
      std::vector<double>(values.begin(), values.end())};
  for (const py::handle c : covariates) {
    const Vector column = vector_of(c, "drift");
    const std::span<const double> v = span_of(column);
    variables.emplace_back(v.begin(), v.end());
  }
  // The coordinates are copied out of the views, so the sample does not depend on xs and ys, which
  // end with this function.
  Sample sample = covariates.empty()
                      ? make_sample(points_of(xs, ys).copy(), std::move(variables[0]))
                      : make_sample(points_of(xs, ys).copy(), std::move(variables));
  // With 2 of 10 rows dropped and no covariates the text reads "2 of 10 values of z are NaN: those
  // data are left out".
  if (sample.dropped > 0) {
    const std::string message =
        std::to_string(sample.dropped) + " of " + std::to_string(values.size()) +
        (covariates.empty() ? " values of z are NaN"
                            : " data have a NaN value of z or of a covariate") +
        ": those data are left out";
    // Stack level 2 places the warning at the caller of the Python code that called the binding. A
    // nonzero return means a warning filter turned it into an exception, which is already set and
    // has to be thrown on.
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 2) != 0)
      throw py::error_already_set();
  }
  return sample;
}

// Tests whether a degree was given, not its value: 0 goes to Trend::degree, and only None gives no
// trend.
Trend trend_of(std::optional<int> degree) {
  return degree ? Trend::degree(*degree) : Trend::none();
}

Neighbourhood neighbourhood_of(std::optional<std::size_t> nmax,
                               std::optional<std::size_t> nmin,
                               std::optional<double> maxdist, std::size_t data) {
  Neighbourhood n;
  // With no nmax and no data this gives 1, not 0.
  n.nmax = nmax.value_or(std::max<std::size_t>(data, 1));
  n.nmin = nmin.value_or(1);
  if (maxdist) n.maxdist = *maxdist;
  return n;
}

// Lengths are compared with x as passed, before sample_of drops any row. NaN is let through here
// because sample_of drops those rows; only infinities are refused, counted from 1, so s[0] is data
// point 1.
std::vector<py::handle> columns_of(const Drift &drift, py::handle x) {
  const std::size_t n = static_cast<std::size_t>(vector_of(x, "x").size());
  std::vector<py::handle> columns;
  for (const auto &[name, values] : drift) {
    const Vector v = vector_of(values, "drift");
    const auto s = span_of(v);
    if (s.size() != n)
      throw InvalidArgument("drift: covariate '" + name + "' has " +
                            std::to_string(s.size()) + " values for " +
                            std::to_string(n) + " data points");
    for (std::size_t i = 0; i < s.size(); ++i)
      if (std::isinf(s[i]))
        throw InvalidArgument("drift: covariate '" + name +
                              "' is infinite at data point " + std::to_string(i + 1));
    // The original handle is returned, not the converted v, which ends with this iteration.
    // Handles own nothing, so the objects in drift must outlive the result.
    columns.push_back(values);
  }
  return columns;
}

KrigingVariant variant_of(const Sample &sample, std::optional<double> mean,
                          const Drift &drift, std::optional<BlockTuple> block,
                          bool lognormal) {
  KrigingVariant variant;
  variant.mean = mean;
  // Index k + 1 skips z at variables[0]. The sample must have been made with the same drift in the
  // same order.
  for (std::size_t k = 0; k < drift.size(); ++k)
    variant.drift.push_back({drift[k].first, sample.variables[k + 1]});
  if (block) {
    const auto [width, height, points] = *block;
    variant.block = Block{width, height, points};
  }
  variant.lognormal = lognormal;
  return variant;
}

std::vector<Vector> drift_vectors(const std::vector<py::handle> &drift) {
  std::vector<Vector> columns;
  for (const py::handle c : drift) columns.push_back(vector_of(c, "drift"));
  return columns;
}

// The spans point into the arrays' data, so the columns must be kept as long as the spans are
// used.
std::vector<std::span<const double>> spans_of(const std::vector<Vector> &columns) {
  std::vector<std::span<const double>> spans;
  for (const Vector &c : columns) spans.push_back(span_of(c));
  return spans;
}

namespace {
// Moves the vector to the heap and ties its lifetime to a capsule that the array holds as its
// base; the vector is deleted when the last reference to the capsule goes.
template <class T>
py::array_t<T> owned(std::vector<T> &&values, std::vector<py::ssize_t> shape) {
  auto heap = std::make_unique<std::vector<T>>(std::move(values));
  T *data = heap->data();
  // The unique_ptr still owns the vector while the capsule is made, so a throw here does not leak
  // it. The release that follows leaves the capsule as sole owner and prevents a second delete.
  py::capsule owner(heap.get(), [](void *p) {
    delete static_cast<std::vector<T> *>(p);
  });
  heap.release();
  // Passing a base object makes the array refer to data; without one pybind11 would copy the
  // values.
  return py::array_t<T>(std::move(shape), data, owner);
}
}  // namespace

py::array_t<double> to_numpy(std::vector<double> &&values) {
  const auto size = static_cast<py::ssize_t>(values.size());
  return owned(std::move(values), {size});
}
py::array_t<int> to_numpy(std::vector<int> &&values) {
  const auto size = static_cast<py::ssize_t>(values.size());
  return owned(std::move(values), {size});
}
// The extents must multiply to the number of values: shape (2, 3) needs 6, with the last index
// running fastest.
py::array_t<double> to_numpy(std::vector<double> &&values,
                             std::vector<py::ssize_t> shape) {
  return owned(std::move(values), std::move(shape));
}

// The state is shared so that the callbacks made by options() can hold it too. For None, progress
// stays an empty object, and options() then sets no progress callback.
Interruptible::Interruptible(unsigned threads, py::object progress)
    : threads_(threads), state_(std::make_shared<State>()) {
  if (!progress.is_none()) state_->progress = std::move(progress);
}

RunOptions Interruptible::options() const {
  RunOptions options;
  options.threads = threads_;
  // Both are called on the thread that made the call, without the GIL.
  // Signals are handled on the main thread; elsewhere PyErr_CheckSignals
  // returns 0 at once.
  options.stop = [state = state_] {
    py::gil_scoped_acquire gil;
    // An exception already held, from the progress callable or an earlier poll, ends the run
    // without asking for signals again.
    if (state->pending) return true;
    if (PyErr_CheckSignals() == 0) return false;
    state->pending.emplace();  // takes the handler's exception out of the way
    return true;
  };
  if (state_->progress)
    options.progress = [state = state_](std::size_t done, std::size_t total) {
      py::gil_scoped_acquire gil;
      // Once an exception is held the callable is not called again, so the first one is not
      // overwritten.
      if (state->pending) return;
      try {
        state->progress(done, total);
      } catch (py::error_already_set &e) {
        state->pending.emplace(std::move(e));  // the next stop ends the call
      }
    };
  return options;
}

// Needs the GIL. In released() the handler runs after unwinding has destroyed the release guard,
// so the GIL is held there as well as in run().
void Interruptible::raise_pending() {
  if (!state_->pending) return;
  // Moved out and cleared before throwing, so the shared state no longer holds an exception that
  // has been raised.
  py::error_already_set error = std::move(*state_->pending);
  state_->pending.reset();
  if (error.matches(PyExc_KeyboardInterrupt)) {
    PyErr_SetString(interrupted_type(), "interrupted");
    throw py::error_already_set();
  }
  // Puts the stored exception back as Python's current error; the new error_already_set then picks
  // it up.
  error.restore();
  throw py::error_already_set();
}

void init_data(py::module_ &m) {
  // Python's integers may be negative: such a count is refused with the
  // API's message before it is made a count.
  m.def(
      "grid_from_counts",
      [](double xmin, double xmax, long long nx, double ymin, double ymax,
         long long ny) {
        const Box extent{xmin, xmax, ymin, ymax};
        // Converted to std::size_t, -1 would become a huge count. Zero passes this test and goes
        // on to Grid::from_counts.
        if (nx < 0 || ny < 0)
          throw InvalidArgument("grid: nx and ny must be >= 1, got " +
                                std::to_string(nx) + " and " + std::to_string(ny));
        const Grid g = Grid::from_counts(extent, std::size_t(nx), std::size_t(ny));
        return py::make_tuple(g.x0, g.y0, g.dx, g.dy, g.nx, g.ny);
      },
      py::arg("xmin"), py::arg("xmax"), py::arg("nx"), py::arg("ymin"),
      py::arg("ymax"), py::arg("ny"));
}

}  // namespace tesk::python
