// Large run of local kriging: 10^5 data, a grid of 10^6 cells. Checks that
// every cell gets a prediction, that sampled cells equal global kriging of
// their neighbour sets, and that the peak resident memory stays bounded;
// prints times and the peak. Then 10^4 data onto 500 x 500 cells: every
// cell within half a table step of a datum (not at it) against dense
// kriging, since the nugget belongs to distance 0 only. Not part of the everyday test run (see
// tests/api/large/CMakeLists.txt).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <nanoflann.hpp>
#include <numeric>
#include <vector>

#include "api_fixtures.h"
#include "dense.h"
#include "tesk/tesk.hpp"

namespace {

// The data in the model's isotropic coordinates, for nanoflann.
struct Cloud {
  std::vector<double> u, v;
  std::size_t kdtree_get_point_count() const { return u.size(); }
  double kdtree_get_pt(std::size_t i, std::size_t dim) const {
    return dim == 0 ? u[i] : v[i];
  }
  template <class B>
  bool kdtree_get_bbox(B &) const {
    return false;
  }
};

// splitmix64 for reproducible data.
struct Random {
  std::uint64_t state;
  double uniform() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return (static_cast<double>((z ^ (z >> 31)) >> 11) + 0.5) * 0x1.0p-53;
  }
};

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

int failures = 0;
void check(bool ok, const char *what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what);
    ++failures;
  }
}

// 10^4 data uniform in a 100 x 100 square, 0.1 Nug + 1 Exp(10), ordinary
// kriging from the 30 nearest onto 500 x 500 cells: the cells closer to a
// datum than half the table's step against dense ordinary kriging of the
// same 30 data (the bordered system solved by LU), within 1e-4.
void check_nugget_near_data() {
  constexpr std::size_t n = 10000, side = 500;
  Random random{7};
  tesk::Points data;
  std::vector<double> values;
  for (std::size_t i = 0; i < n; ++i) {
    data.x.push_back(100.0 * random.uniform());
    data.y.push_back(100.0 * random.uniform());
    values.push_back(random.uniform() - 0.5);
  }
  const tesk::Model model = tesk::parse_model("0.1 Nug + 1 Exp(10)");
  tesk::Neighbourhood nb;
  nb.nmax = 30;
  const tesk::LocalKriging local({data, values}, model, tesk::Trend::degree(0),
                                 nb);
  const double cell = 100.0 / side, half = 0.5 * local.table().step();
  const tesk::Grid grid{0.5 * cell, 0.5 * cell, cell, cell, side, side};
  const tesk::Prediction p = local.predict(grid);
  std::size_t near = 0;
  double worst = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The cell centre nearest to datum i.
    const auto index = [&](double c) {
      return std::min(side - 1, static_cast<std::size_t>(c / cell));
    };
    const std::size_t ci = index(data.x[i]), cj = index(data.y[i]);
    const double x0 = (0.5 + double(ci)) * cell, y0 = (0.5 + double(cj)) * cell;
    const double d = std::hypot(data.x[i] - x0, data.y[i] - y0);
    if (!(d > 0.0 && d < half)) continue;
    ++near;
    std::vector<std::size_t> idx(n);
    std::iota(idx.begin(), idx.end(), 0);
    auto d2 = [&](std::size_t k) {
      return (data.x[k] - x0) * (data.x[k] - x0) +
             (data.y[k] - y0) * (data.y[k] - y0);
    };
    std::partial_sort(
        idx.begin(), idx.begin() + 30, idx.end(),
        [&](std::size_t a, std::size_t b) { return d2(a) < d2(b); });
    tesk_test::Dense a(31, 31), b(31, 1), w;
    for (int r = 0; r < 30; ++r) {
      for (int c = 0; c < 30; ++c)
        a(r, c) = model.covariance(std::hypot(data.x[idx[r]] - data.x[idx[c]],
                                              data.y[idx[r]] - data.y[idx[c]]));
      a(r, 30) = a(30, r) = 1.0;
      b(r, 0) = model.covariance(std::sqrt(d2(idx[r])));
    }
    b(30, 0) = 1.0;
    if (!tesk_test::solve(a, b, w)) {
      check(false, "dense system solved");
      return;
    }
    double pred = 0, variance = model.sill() - w(30, 0);
    for (int r = 0; r < 30; ++r) {
      pred += w(r, 0) * values[idx[r]];
      variance -= w(r, 0) * b(r, 0);
    }
    const std::size_t k = cj * side + ci;
    worst = std::max({worst, std::fabs(p.pred[k] - pred),
                      std::fabs(p.se[k] - std::sqrt(variance))});
  }
  std::printf(
      "10^4 data onto 500 x 500 cells: %zu cells within half a table step "
      "(%.3g) of a datum, largest difference from dense kriging %.3g\n",
      near, 2 * half, worst);
  check(near > 0 && worst < 1e-4,
        "cells next to a datum agree with dense kriging (no nugget)");
}

}  // namespace

int main() {
  constexpr std::size_t n = 100000, side = 1000;  // side x side grid cells
  constexpr double extent = 10000.0;
  constexpr double peak_limit_mib = 1024.0;
  Random random{2024};
  tesk::Points data;
  std::vector<double> values;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = extent * random.uniform(), y = extent * random.uniform();
    data.x.push_back(x);
    data.y.push_back(y);
    values.push_back(10.0 + 0.0003 * x +
                     std::sin(x / 700.0) * std::cos(y / 900.0) +
                     0.3 * (random.uniform() - 0.5));
  }
  const tesk::Model model =
      tesk::parse_model("0.02 Nug + 1 Exp(800, anis = (30, 0.6))");
  const tesk::Trend trend = tesk::Trend::degree(1);
  tesk::Neighbourhood nb;
  nb.nmax = 30;

  auto start = std::chrono::steady_clock::now();
  const tesk::LocalKriging local({data, values}, model, trend, nb);
  std::printf("set-up (tree, table of %d entries): %.2f s\n",
              local.table().size(), seconds_since(start));

  const double step = extent / side;
  const tesk::Grid grid{0.5 * step, 0.5 * step, step, step, side, side};
  start = std::chrono::steady_clock::now();
  const tesk::Prediction p = local.predict(grid);
  const double all_threads = seconds_since(start);
  std::printf("%zu cells on every core: %.2f s (%.2f us per cell)\n",
              grid.size(), all_threads,
              1e6 * all_threads / double(grid.size()));
  check(p.missing == 0, "every cell has a prediction");
  check(std::all_of(p.se.begin(), p.se.end(),
                    [](double s) { return std::isfinite(s); }),
        "every standard error is finite");

  // The cost of a fit per location, against neighbours kept from the cell
  // before: the first 10^5 cells in grid order and in a shuffled order.
  const tesk::Points cells = grid.points();
  tesk::Points ordered, shuffled;
  std::vector<std::size_t> order(100000);
  std::iota(order.begin(), order.end(), 0);
  for (std::size_t i = order.size() - 1; i > 0; --i)
    std::swap(
        order[i],
        order[static_cast<std::size_t>(random.uniform() * double(i + 1))]);
  for (std::size_t k = 0; k < order.size(); ++k) {
    ordered.x.push_back(cells.x[k]);
    ordered.y.push_back(cells.y[k]);
    shuffled.x.push_back(cells.x[order[k]]);
    shuffled.y.push_back(cells.y[order[k]]);
  }
  // Processor time, which other load on the machine disturbs less.
  std::clock_t clock = std::clock();
  const tesk::Prediction in_order = local.predict(ordered, tesk_test::on_threads(1));
  const double t_ordered = double(std::clock() - clock) / CLOCKS_PER_SEC;
  clock = std::clock();
  const tesk::Prediction out_of_order = local.predict(shuffled, tesk_test::on_threads(1));
  const double t_shuffled = double(std::clock() - clock) / CLOCKS_PER_SEC;
  std::printf(
      "10^5 cells on one thread: %.2f s of processor time in grid order, "
      "%.2f s shuffled\n",
      t_ordered, t_shuffled);
  const tesk::Anisotropy anis = model.anisotropy();
  std::vector<double> u(n), v(n);
  for (std::size_t i = 0; i < n; ++i)
    tesk::to_isotropic(anis, data.x[i], data.y[i], u[i], v[i]);
  // How many cells need a fit of their own in grid order (their 30 nearest
  // data differ from the cell before's), on the grid and on a finer grid
  // of 10^5 cells with a tenth of its cell size; and the time of the latter.
  Cloud cloud{u, v};
  const nanoflann::KDTreeSingleIndexAdaptor<
      nanoflann::L2_Simple_Adaptor<double, Cloud>, Cloud, 2, std::uint32_t>
      tree(2, cloud);
  auto fits_needed = [&](const tesk::Points &at) {
    std::vector<std::uint32_t> index(30), previous;
    std::vector<double> d2(30);
    std::size_t fits = 0;
    for (std::size_t k = 0; k < at.size(); ++k) {
      double q[2];
      tesk::to_isotropic(anis, at.x[k], at.y[k], q[0], q[1]);
      tree.knnSearch(q, 30, index.data(), d2.data());
      std::sort(index.begin(), index.end());
      if (index != previous) ++fits;
      previous = index;
    }
    return fits;
  };
  const tesk::Points fine =
      tesk::Grid{5000, 5000, 0.1 * step, 0.1 * step, 316, 316}.points();
  clock = std::clock();
  local.predict(fine, tesk_test::on_threads(1));
  const double t_fine = double(std::clock() - clock) / CLOCKS_PER_SEC;
  std::printf(
      "fits needed in grid order: %zu for %zu cells; on the finer grid %zu "
      "for %zu cells, %.2f s of processor time\n",
      fits_needed(ordered), ordered.size(), fits_needed(fine), fine.size(),
      t_fine);
  bool same = true;
  for (std::size_t k = 0; k < order.size(); ++k)
    same = same && out_of_order.pred[k] == in_order.pred[order[k]] &&
           out_of_order.pred[k] == p.pred[order[k]];
  check(same, "order and thread count leave every bit unchanged");

  // Sampled cells against global kriging of their 30 nearest data, found
  // by brute force in the model's distance.
  double worst = 0;
  for (int s = 0; s < 20; ++s) {
    const std::size_t cell =
        static_cast<std::size_t>(random.uniform() * double(grid.size()));
    double cu, cv;
    tesk::to_isotropic(anis, cells.x[cell], cells.y[cell], cu, cv);
    std::vector<std::size_t> idx(n);
    std::iota(idx.begin(), idx.end(), 0);
    auto d2 = [&](std::size_t i) {
      return (u[i] - cu) * (u[i] - cu) + (v[i] - cv) * (v[i] - cv);
    };
    std::partial_sort(
        idx.begin(), idx.begin() + 30, idx.end(),
        [&](std::size_t a, std::size_t b) { return d2(a) < d2(b); });
    std::sort(idx.begin(), idx.begin() + 30);
    tesk::Points near;
    std::vector<double> near_values;
    for (int k = 0; k < 30; ++k) {
      near.x.push_back(data.x[idx[k]]);
      near.y.push_back(data.y[idx[k]]);
      near_values.push_back(values[idx[k]]);
    }
    const tesk::Prediction g =
        tesk::KrigingFit({near, near_values}, model, trend, local.table())
            .predict(tesk::Points{{cells.x[cell]}, {cells.y[cell]}}, tesk_test::on_threads(1));
    worst = std::max({worst, std::fabs(g.pred[0] - p.pred[cell]),
                      std::fabs(g.se[0] - p.se[cell])});
  }
  std::printf(
      "20 sampled cells against global kriging of their neighbours: "
      "largest difference %.3g\n",
      worst);
  check(worst < 1e-9, "sampled cells equal global kriging of their neighbours");

  const double peak = peak_mib();
  std::printf("peak resident memory: %.0f MiB (limit %.0f)\n", peak,
              peak_limit_mib);
  check(peak < peak_limit_mib, "peak resident memory within the limit");

  check_nugget_near_data();
  return failures == 0 ? 0 : 1;
}
