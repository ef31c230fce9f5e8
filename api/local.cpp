// Local universal kriging: a k-d tree over the data in the model's
// isotropic coordinates, and per location a fit and prediction of the
// library on its nearest data.
#include "tesk/local.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nanoflann.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kriging_rules.hpp"
#include "library_call.hpp"
#include "number_text.hpp"
#include "parallel.hpp"
#include "tesk.h"
#include "tesk/errors.hpp"

namespace tesk {
namespace {

using detail::number_text;

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Locations per chunk of parallel work; each chunk keeps the last fit.
constexpr std::size_t locations_per_chunk = 512;

// The data in the model's isotropic coordinates, as nanoflann reads them.
struct IsotropicCloud {
  std::vector<double> u, v;
  std::size_t kdtree_get_point_count() const { return u.size(); }
  double kdtree_get_pt(std::size_t i, std::size_t dim) const {
    return dim == 0 ? u[i] : v[i];
  }
  template <class BoundingBox>
  bool kdtree_get_bbox(BoundingBox &) const {
    return false;
  }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<
    nanoflann::L2_Simple_Adaptor<double, IsotropicCloud>, IsotropicCloud, 2,
    std::uint32_t>;

}  // namespace

struct LocalKriging::Impl {
  Points points;
  std::vector<double> values;
  Model model;
  Trend trend;
  Neighbourhood neighbourhood;
  Box region;    // what the table was built for
  Box data_box;  // bounding box of the data
  Anisotropy anisotropy;
  LibraryAnisotropy anis;
  CovarianceTable table;
  std::vector<int> powers;  // exponent pairs as the library reads them
  std::array<double, 2> xrange{}, yrange{};
  std::size_t nmax = 0;  // neighbourhood size limit, at most n
  std::size_t need = 0;  // fewest neighbours a prediction needs
  double maxdist2 = 0;   // squared maxdist in isotropic coordinates
  IsotropicCloud cloud;
  std::unique_ptr<Tree> tree;

  void build(const KrigingOptions &options);
  void refuse_coincident_points() const;
  double smallest_separation() const;
  // Largest distance in the model's metric from a point, or from any point
  // of a box, to a box: at corners, since the distance is a norm. Measured
  // in the tree's isotropic coordinates, as maxdist is, so it rounds
  // otherwise than KrigingFit's kvanisdist2_.
  double farthest(double x, double y, const Box &b) const;
  double farthest(const Box &a, const Box &b) const;
  void check_reach(const Points &locations) const;
  LocalPrediction run(const Points &locations, bool leave_one_out,
                      unsigned threads, const Progress &progress) const;
};

namespace {

// Scratch of one chunk of work: the neighbour search and every array of one
// neighbourhood's fit and prediction, sized for nmax neighbours. Lives in
// the chunk's frame; the guarded calls only see its storage.
struct Workspace {
  std::vector<std::uint32_t> found;
  std::vector<double> found_d2;
  std::vector<std::uint32_t> set, fitted;  // neighbour indices, ascending
  bool fit_usable = false;
  std::vector<double> x, y, z, beta, resid, kinvres, linvres, chol, linvf, fmat,
      qr, work, cnew, linvc, fnew;

  Workspace(std::size_t nmax, std::size_t nterms)
      : found(nmax + 1),
        found_d2(nmax + 1),
        x(nmax),
        y(nmax),
        z(nmax),
        beta(std::max<std::size_t>(nterms, 1)),
        resid(nmax),
        kinvres(nmax),
        linvres(nmax),
        chol(nmax * (nmax + 1) / 2),
        linvf(std::max<std::size_t>(nmax * nterms, 1)),
        fmat(std::max<std::size_t>(nmax * nterms, 1)),
        qr(std::max<std::size_t>(nmax * nterms, 1)),
        work(std::max<std::size_t>(2 * nterms, 1)),
        cnew(nmax),
        linvc(nmax),
        fnew(std::max<std::size_t>(nterms, 1)) {
    set.reserve(nmax);
    fitted.reserve(nmax);
  }
};

}  // namespace

double LocalKriging::Impl::smallest_separation() const {
  // The nearest other point of each point (coincident points are refused
  // before this).
  const std::size_t n = points.size();
  double smallest = std::numeric_limits<double>::infinity();
  std::uint32_t index[2];
  double d2[2];
  for (std::size_t i = 0; i < n && n > 1; ++i) {
    const double query[2] = {cloud.u[i], cloud.v[i]};
    tree->knnSearch(query, 2, index, d2);
    for (int k = 0; k < 2; ++k)
      if (index[k] != i && d2[k] > 0.0) smallest = std::min(smallest, d2[k]);
  }
  return std::sqrt(smallest);
}

void LocalKriging::Impl::refuse_coincident_points() const {
  // The nearest other point of each point; the first point with a twin is
  // reported with its first twin, as KrigingFit reports them (its search of
  // all pairs would be too slow for the data local kriging is for).
  const std::size_t n = points.size();
  std::uint32_t index[2];
  double d2[2];
  for (std::size_t i = 0; i < n && n > 1; ++i) {
    const double query[2] = {cloud.u[i], cloud.v[i]};
    const std::size_t got = tree->knnSearch(query, 2, index, d2);
    bool twin = false;
    for (std::size_t k = 0; k < got; ++k)
      twin = twin || (index[k] != i && points.x[index[k]] == points.x[i] &&
                      points.y[index[k]] == points.y[i]);
    if (!twin) continue;
    std::size_t j = i + 1;
    while (!(points.x[j] == points.x[i] && points.y[j] == points.y[i])) ++j;
    detail::throw_coincident_data(i + 1, j + 1, points.x[i], points.y[i],
                                  model.nugget() > 0.0);
  }
}

void LocalKriging::Impl::build(const KrigingOptions &options) {
  const std::size_t n = points.size();
  detail::check_fit_data(points, values, model);
  const Neighbourhood &nb = neighbourhood;
  if (nb.nmax < 1)
    throw InvalidArgument("neighbourhood: nmax must be >= 1, got 0");
  if (nb.nmin > nb.nmax)
    throw InvalidArgument("neighbourhood: nmin (" + std::to_string(nb.nmin) +
                          ") exceeds nmax (" + std::to_string(nb.nmax) + ")");
  if (!(nb.maxdist > 0.0))
    throw InvalidArgument("neighbourhood: maxdist must be > 0, got " +
                          number_text(nb.maxdist));
  const std::size_t nterms = trend.terms();
  detail::check_trend_terms(nterms, n);
  if (nterms > nb.nmax)
    throw InvalidArgument("trend: " + std::to_string(nterms) +
                          " terms need more than nmax = " +
                          std::to_string(nb.nmax) + " neighbours");
  powers = detail::trend_powers(trend);
  if (powers.empty()) powers.push_back(0);  // never read: no term
  nmax = std::min(nb.nmax, n);
  if (nmax > 46340)  // nmax(nmax+1)/2 must fit a 4-byte count
    throw ResourceError("neighbourhood: nmax = " + std::to_string(nmax) +
                        " makes a packed matrix beyond 4-byte counts; at "
                        "most 46340");
  need = std::max(nb.nmin, nterms);

  // The search space: Euclidean distance there is the model's anisotropic
  // distance.
  anisotropy = model.anisotropy();
  anis = library_anisotropy(anisotropy);
  cloud.u.resize(n);
  cloud.v.resize(n);
  for (std::size_t k = 0; k < n; ++k)
    to_isotropic(anisotropy, points.x[k], points.y[k], cloud.u[k], cloud.v[k]);
  tree = std::make_unique<Tree>(2, cloud);
  maxdist2 = std::isinf(nb.maxdist) ? nb.maxdist : nb.maxdist * nb.maxdist;
  refuse_coincident_points();

  // The trend is scaled by the whole data set's ranges.
  data_box = bounding_box(points);
  xrange = detail::range_of(data_box.xmin, data_box.xmax,
                            data_box.ymax - data_box.ymin);
  yrange = detail::range_of(data_box.ymin, data_box.ymax,
                            data_box.xmax - data_box.xmin);

  // One table for every neighbourhood, chosen as KrigingFit chooses its
  // own. With maxdist no neighbour is farther than maxdist from its
  // location and 2 maxdist from another neighbour.
  const double separation = smallest_separation();
  const double diameter = farthest(data_box, data_box);
  const double neighbour_reach = std::isfinite(nb.maxdist)
                                     ? 2.0 * nb.maxdist
                                     : std::numeric_limits<double>::max();
  table = detail::table_for(
      model, data_box, diameter, separation, options, neighbour_reach,
      [&](const Box &r) { return farthest(data_box, r); }, region);
}

double LocalKriging::Impl::farthest(double x, double y, const Box &b) const {
  double u, v;
  to_isotropic(anisotropy, x, y, u, v);
  const double cx[4] = {b.xmin, b.xmax, b.xmin, b.xmax};
  const double cy[4] = {b.ymin, b.ymin, b.ymax, b.ymax};
  double widest = 0.0;
  for (int c = 0; c < 4; ++c) {
    double cu, cv;
    to_isotropic(anisotropy, cx[c], cy[c], cu, cv);
    widest = std::max(widest, std::hypot(cu - u, cv - v));
  }
  return widest;
}

double LocalKriging::Impl::farthest(const Box &a, const Box &b) const {
  return detail::farthest_between(
      a, b,
      [this](double x, double y, const Box &c) { return farthest(x, y, c); });
}

void LocalKriging::Impl::check_reach(const Points &locations) const {
  detail::check_reach(
      locations, table, region, "from its neighbours", [&](double x, double y) {
        return std::min(neighbourhood.maxdist, farthest(x, y, data_box));
      });
}

LocalPrediction LocalKriging::Impl::run(const Points &locations,
                                        bool leave_one_out, unsigned threads,
                                        const Progress &progress) const {
  const std::size_t count = locations.size();
  LocalPrediction result;
  result.pred.assign(count, not_a_number);
  result.se.assign(count, not_a_number);
  const std::size_t nterms = trend.terms();

  const int m = static_cast<int>(nterms);
  const int ntab = table.size();
  const int one = 1;
  auto chunk = [&](std::size_t begin, std::size_t end) {
    Workspace ws(nmax, nterms);
    const std::size_t want =
        std::min(leave_one_out ? nmax + 1 : nmax, points.size());
    // Predictions at locations [first, last) from the kept fit, in one call:
    // the library computes each location on its own, so the results are
    // those of one call per location.
    std::size_t first = begin, last = begin;
    auto predict_pending = [&] {
      if (first == last) return;
      const int n = static_cast<int>(ws.fitted.size());
      const int nnew = static_cast<int>(last - first);
      auto predict = [&] {
        kvpredkrige_(ws.x.data(), ws.y.data(), &n, powers.data(), &m,
                     xrange.data(), yrange.data(), &anis.azimuth, &anis.ratio,
                     table.values.data(), &ntab, ws.chol.data(),
                     ws.linvf.data(), ws.kinvres.data(), ws.qr.data(),
                     ws.beta.data(), &locations.x[first], &locations.y[first],
                     &nnew, &result.pred[first], &result.se[first],
                     ws.cnew.data(), ws.linvc.data(), ws.fnew.data());
      };
      detail::call_library("kvpredkrige_", predict);
      // A variance that rounding took below zero: the location alone again,
      // for what kvpredkrige_ leaves of it.
      for (std::size_t i = first; i < last; ++i) {
        if (!std::isnan(result.se[i])) continue;
        double pred = 0, se = 0;
        auto again = [&] {
          kvpredkrige_(ws.x.data(), ws.y.data(), &n, powers.data(), &m,
                       xrange.data(), yrange.data(), &anis.azimuth, &anis.ratio,
                       table.values.data(), &ntab, ws.chol.data(),
                       ws.linvf.data(), ws.kinvres.data(), ws.qr.data(),
                       ws.beta.data(), &locations.x[i], &locations.y[i], &one,
                       &pred, &se, ws.cnew.data(), ws.linvc.data(),
                       ws.fnew.data());
        };
        detail::call_library("kvpredkrige_", again);
        result.se[i] = std::isnan(se) ? detail::recovered_se(
                                            table.values[1], ws.linvc.data(), n,
                                            ws.fnew.data(), m,
                                            "local kriging: the variance")
                                      : se;
      }
      first = last;
    };

    for (std::size_t i = begin; i < end; ++i) {
      // Neighbours in the order of the data.
      double query[2];
      to_isotropic(anisotropy, locations.x[i], locations.y[i], query[0],
                   query[1]);
      const std::size_t got =
          tree->knnSearch(query, want, ws.found.data(), ws.found_d2.data());
      ws.set.clear();
      for (std::size_t k = 0; k < got && ws.set.size() < nmax; ++k) {
        if (ws.found_d2[k] > maxdist2) break;
        if (leave_one_out && ws.found[k] == i) continue;
        ws.set.push_back(ws.found[k]);
      }
      if (ws.set.size() < need) {
        predict_pending();
        continue;
      }
      std::sort(ws.set.begin(), ws.set.end());
      if (ws.set != ws.fitted) {
        predict_pending();
        // A refit of the same set gives the same arrays bit for bit, so
        // keeping the last fit does not make results depend on chunks.
        ws.fitted = ws.set;
        const int n = static_cast<int>(ws.set.size());
        for (int k = 0; k < n; ++k) {
          ws.x[k] = points.x[ws.set[k]];
          ws.y[k] = points.y[ws.set[k]];
          ws.z[k] = values[ws.set[k]];
        }
        const int nwork = static_cast<int>(ws.work.size());
        auto fit = [&] {
          kvukrige_(ws.x.data(), ws.y.data(), ws.z.data(), &n, powers.data(),
                    &m, xrange.data(), yrange.data(), &anis.azimuth,
                    &anis.ratio, table.values.data(), &ntab, ws.beta.data(),
                    ws.resid.data(), ws.kinvres.data(), ws.linvres.data(),
                    ws.chol.data(), ws.linvf.data(), ws.fmat.data(),
                    ws.qr.data(), ws.work.data(), &nwork);
        };
        ws.fit_usable = false;
        detail::call_library("kvukrige_", fit);
        double largest = 0.0;
        ws.fit_usable = detail::first_dependent_column(ws.qr.data(), n, m,
                                                       largest) == nterms;
      }
      if (!ws.fit_usable) continue;
      if (last != i) {
        predict_pending();
        first = i;
      }
      last = i + 1;
    }
    predict_pending();
  };
  detail::parallel_chunks(count, locations_per_chunk, threads, chunk, progress);
  result.missing = static_cast<std::size_t>(
      std::count_if(result.pred.begin(), result.pred.end(),
                    [](double p) { return std::isnan(p); }));
  return result;
}

LocalKriging::LocalKriging(Points points, std::vector<double> values,
                           Model model, Trend trend,
                           Neighbourhood neighbourhood,
                           const KrigingOptions &options)
    : impl_(std::make_unique<Impl>()) {
  impl_->points = std::move(points);
  impl_->values = std::move(values);
  impl_->model = std::move(model);
  impl_->trend = std::move(trend);
  impl_->neighbourhood = neighbourhood;
  impl_->build(options);
}

LocalKriging::~LocalKriging() = default;
LocalKriging::LocalKriging(LocalKriging &&) noexcept = default;
LocalKriging &LocalKriging::operator=(LocalKriging &&) noexcept = default;

LocalPrediction LocalKriging::predict(const Points &locations, unsigned threads,
                                      const Progress &progress) const {
  check_points(locations, "new locations");
  impl_->check_reach(locations);
  return impl_->run(locations, false, threads, progress);
}

LocalPrediction LocalKriging::predict(const Grid &grid, unsigned threads,
                                      const Progress &progress) const {
  return predict(grid.points(), threads, progress);
}

LocalPrediction LocalKriging::leave_one_out(unsigned threads,
                                            const Progress &progress) const {
  return impl_->run(impl_->points, true, threads, progress);
}

const Points &LocalKriging::points() const noexcept { return impl_->points; }
const std::vector<double> &LocalKriging::values() const noexcept {
  return impl_->values;
}
const Neighbourhood &LocalKriging::neighbourhood() const noexcept {
  return impl_->neighbourhood;
}
const CovarianceTable &LocalKriging::table() const noexcept {
  return impl_->table;
}

}  // namespace tesk
