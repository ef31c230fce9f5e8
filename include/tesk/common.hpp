// What every call of the API shares: data passed as views, and the options
// that say how a call runs (threads, progress, stopping).
#ifndef TESK_COMMON_HPP
#define TESK_COMMON_HPP

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tesk/data.hpp"

namespace tesk {

// Coordinates of n points, not owned: point k is (x[k], y[k]). The caller
// keeps the arrays alive for the call; objects that keep data (a kriging
// fit) copy them. Converts implicitly from an owning Points.
struct PointsView {
  std::span<const double> x, y;
  PointsView() = default;
  PointsView(std::span<const double> x_, std::span<const double> y_)
      : x(x_), y(y_) {}
  PointsView(const Points &points) : x(points.x), y(points.y) {}  // NOLINT
  std::size_t size() const noexcept { return x.size(); }
  // An owning copy.
  Points copy() const { return {{x.begin(), x.end()}, {y.begin(), y.end()}}; }
};

// Points with one or more variables measured at them, not owned: the one
// input type of every call that takes data. variables[v][k] is variable v
// at point k. Converts implicitly from an owning Sample.
struct DataView {
  PointsView points;
  std::vector<std::span<const double>> variables;
  DataView() = default;
  DataView(PointsView points_, std::vector<std::span<const double>> vars)
      : points(points_), variables(std::move(vars)) {}
  // One variable.
  DataView(PointsView points_, std::span<const double> values)
      : points(points_), variables{values} {}
  // Points only, no variable.
  DataView(const Points &points_) : points(points_) {}  // NOLINT
  DataView(const Sample &sample)  // NOLINT
      : points(sample.points) {
    for (const auto &v : sample.variables) variables.emplace_back(v);
  }
  std::size_t size() const noexcept { return points.size(); }
  // The first (or only) variable; empty without variables.
  std::span<const double> values() const noexcept {
    return variables.empty() ? std::span<const double>{} : variables[0];
  }
};

// check_points and bounding_box (data.hpp) of a view.
void check_points(PointsView points, const std::string &what = "data");
Box bounding_box(PointsView points);

// Called between chunks of work with (done, total); may be empty. It is
// called on the thread that made the API call.
using Progress = std::function<void(std::size_t done, std::size_t total)>;

// Polled between chunks of work on the thread that made the call; when it
// returns true the call stops, frees what it made, and throws Interrupted.
// May be empty. Doors connect it to their interrupt (a signal flag,
// R_CheckUserInterrupt, PyErr_CheckSignals).
using StopRequested = std::function<bool()>;

// How a call runs. Every options struct of the API derives from it, so the
// names are the same in every call. Results never depend on `threads`.
struct RunOptions {
  unsigned threads = 0;  // 0: all cores; 1: serial
  Progress progress;
  StopRequested stop;
};

}  // namespace tesk

#endif  // TESK_COMMON_HPP
