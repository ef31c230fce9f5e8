// Local universal kriging: a k-d tree over the data in the model's
// isotropic coordinates, and per location a fit and prediction of the
// library on its nearest data.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nanoflann.hpp>

#include "library_call.hpp"
#include "number_text.hpp"
#include "parallel.hpp"
#include "tesk.h"
#include "tesk/errors.hpp"
#include "tesk/local.hpp"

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

// Largest anisotropic distance between two points of a box: a linear map
// of a rectangle attains it between two corners.
double box_diameter(const Box &box, const Anisotropy &anisotropy) {
  const double cx[4] = {box.xmin, box.xmax, box.xmin, box.xmax};
  const double cy[4] = {box.ymin, box.ymin, box.ymax, box.ymax};
  double u[4], v[4];
  for (int c = 0; c < 4; ++c) to_isotropic(anisotropy, cx[c], cy[c], u[c], v[c]);
  double widest = 0.0;
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b)
      widest = std::max(widest, std::hypot(u[a] - u[b], v[a] - v[b]));
  return widest;
}

// Whether the whitened design W = QR has full column rank: every diagonal
// entry of R must keep more than a rounding-level share of its column of W
// (the part of that column that the earlier columns do not explain).
bool full_column_rank(const double *linvf, const double *qr, int n, int m) {
  for (int k = 0; k < m; ++k) {
    double column2 = 0.0;
    for (int i = 0; i < n; ++i)
      column2 += linvf[i + std::size_t(k) * n] * linvf[i + std::size_t(k) * n];
    const double rkk = std::fabs(qr[k + std::size_t(k) * n]);
    if (!(rkk > 1e-10 * std::sqrt(column2))) return false;
  }
  return true;
}

// The standard error from what kvpredkrige_ left: its own value when the
// variance was not negative, else 0 when rounding took the variance
// C(0) - o'o + t't (o in linvc, t in fnew) slightly below zero.
double standard_error(double se, double c0, const double *linvc, int n,
                      const double *fnew, int m) {
  if (!std::isnan(se)) return se;
  double oo = 0.0, tt = 0.0;
  for (int i = 0; i < n; ++i) oo += linvc[i] * linvc[i];
  for (int k = 0; k < m; ++k) tt += fnew[k] * fnew[k];
  const double variance = c0 - oo + tt;
  if (variance >= -1e-8 * c0) return 0.0;
  throw NumericalError("kriging variance " + number_text(variance) +
                       " is clearly negative (C(0) = " + number_text(c0) +
                       ")");
}

Box enclosing(const Box &a, const Box &b) {
  return {std::min(a.xmin, b.xmin), std::max(a.xmax, b.xmax),
          std::min(a.ymin, b.ymin), std::max(a.ymax, b.ymax)};
}

}  // namespace

struct LocalKriging::Impl {
  Points points;
  std::vector<double> values;
  Model model;
  Trend trend;
  Neighbourhood neighbourhood;
  Box region;
  LibraryAnisotropy anis;
  CovarianceTable table;
  std::vector<int> powers;  // exponent pairs as the library reads them
  double xrange[2] = {0, 0}, yrange[2] = {0, 0};
  std::size_t nmax = 0;  // neighbourhood size limit, at most n
  std::size_t need = 0;  // fewest neighbours a prediction needs
  double maxdist2 = 0;   // squared maxdist in isotropic coordinates
  IsotropicCloud cloud;
  std::unique_ptr<Tree> tree;

  void build(const KrigingOptions &options);
  double smallest_separation() const;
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
  std::vector<double> x, y, z, beta, resid, kinvres, linvres, chol, linvf,
      fmat, qr, work, cnew, linvc, fnew;

  Workspace(std::size_t nmax, std::size_t nterms)
      : found(nmax + 1), found_d2(nmax + 1), x(nmax), y(nmax), z(nmax),
        beta(std::max<std::size_t>(nterms, 1)), resid(nmax), kinvres(nmax),
        linvres(nmax), chol(nmax * (nmax + 1) / 2),
        linvf(std::max<std::size_t>(nmax * nterms, 1)),
        fmat(std::max<std::size_t>(nmax * nterms, 1)),
        qr(std::max<std::size_t>(nmax * nterms, 1)),
        work(std::max<std::size_t>(2 * nterms, 1)), cnew(nmax), linvc(nmax),
        fnew(std::max<std::size_t>(nterms, 1)) {
    set.reserve(nmax);
    fitted.reserve(nmax);
  }
};

}  // namespace

double LocalKriging::Impl::smallest_separation() const {
  // The nearest other point of each point; coincident points (allowed with
  // a nugget) are skipped by searching one further for each copy.
  const std::size_t n = points.size();
  double smallest = std::numeric_limits<double>::infinity();
  std::vector<std::uint32_t> index;
  std::vector<double> d2;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t want = 2;
    for (;;) {
      want = std::min(want, n);
      index.resize(want);
      d2.resize(want);
      const double query[2] = {cloud.u[i], cloud.v[i]};
      const std::size_t got =
          tree->knnSearch(query, want, index.data(), d2.data());
      std::size_t k = 0;
      while (k < got && d2[k] == 0.0) ++k;
      if (k < got) {
        smallest = std::min(smallest, std::sqrt(d2[k]));
        break;
      }
      if (want == n) break;  // every point coincides with this one
      want *= 2;
    }
  }
  return smallest;
}

void LocalKriging::Impl::build(const KrigingOptions &options) {
  const std::size_t n = points.size();
  check_points(points, "data");
  if (n == 0) throw InvalidArgument("data: at least one point is needed");
  if (values.size() != n)
    throw InvalidArgument("values: " + std::to_string(values.size()) +
                          " values for " + std::to_string(n) + " points");
  for (std::size_t k = 0; k < n; ++k)
    if (!std::isfinite(values[k]))
      throw InvalidArgument("values: the value at point " + std::to_string(k) +
                            " is not finite: " + number_text(values[k]));
  check_model(model);
  const Neighbourhood &nb = neighbourhood;
  if (nb.nmax < 1) throw InvalidArgument("neighbourhood: nmax must be >= 1, got 0");
  if (nb.nmin > nb.nmax)
    throw InvalidArgument("neighbourhood: nmin (" + std::to_string(nb.nmin) +
                          ") exceeds nmax (" + std::to_string(nb.nmax) + ")");
  if (!(nb.maxdist > 0.0))
    throw InvalidArgument("neighbourhood: maxdist must be > 0, got " +
                          number_text(nb.maxdist));
  const std::size_t nterms = trend.terms();
  if (nterms > n)
    throw InvalidArgument("trend: " + std::to_string(nterms) +
                          " terms for " + std::to_string(n) + " data points");
  if (nterms > nb.nmax)
    throw InvalidArgument("trend: " + std::to_string(nterms) +
                          " terms need more than nmax = " +
                          std::to_string(nb.nmax) + " neighbours");
  for (const auto &[p, q] : trend.powers)
    if (p < 0 || q < 0)
      throw InvalidArgument("trend: exponents must be >= 0, got (" +
                            std::to_string(p) + ", " + std::to_string(q) + ")");
  nmax = std::min(nb.nmax, n);
  if (nmax > 46340)  // nmax(nmax+1)/2 must fit a 4-byte count
    throw ResourceError("neighbourhood: nmax = " + std::to_string(nmax) +
                        " makes a packed matrix beyond 4-byte counts; at "
                        "most 46340");
  need = std::max(nb.nmin, nterms);

  // The search space: Euclidean distance there is the model's anisotropic
  // distance.
  const Anisotropy anisotropy = model.anisotropy();
  anis = library_anisotropy(anisotropy);
  cloud.u.resize(n);
  cloud.v.resize(n);
  for (std::size_t k = 0; k < n; ++k)
    to_isotropic(anisotropy, points.x[k], points.y[k], cloud.u[k], cloud.v[k]);
  tree = std::make_unique<Tree>(2, cloud);
  maxdist2 = std::isinf(nb.maxdist) ? nb.maxdist : nb.maxdist * nb.maxdist;

  // Coincident points need a nugget to keep a neighbourhood's matrix
  // positive definite.
  if (model.nugget() <= 0.0) {
    std::uint32_t index[2];
    double d2[2];
    for (std::size_t i = 0; i < n && n > 1; ++i) {
      const double query[2] = {cloud.u[i], cloud.v[i]};
      tree->knnSearch(query, 2, index, d2);
      const std::uint32_t other = index[0] == i ? index[1] : index[0];
      if (points.x[other] == points.x[i] && points.y[other] == points.y[i])
        throw InvalidArgument("data points " +
                              std::to_string(std::min<std::size_t>(i, other)) +
                              " and " +
                              std::to_string(std::max<std::size_t>(i, other)) +
                              " coincide: add a nugget or remove one");
    }
  }

  // Trend scaled by the whole data set's ranges.
  const Box box = bounding_box(points);
  xrange[0] = box.xmin;
  xrange[1] = box.xmax;
  yrange[0] = box.ymin;
  yrange[1] = box.ymax;
  if (xrange[0] == xrange[1]) xrange[1] = xrange[0] + 1.0;
  if (yrange[0] == yrange[1]) yrange[1] = yrange[0] + 1.0;
  powers.clear();
  for (const auto &[p, q] : trend.powers) {
    powers.push_back(p);
    powers.push_back(q);
  }

  // One table for every neighbourhood: it reaches every distance between a
  // location and its neighbours and between two neighbours.
  region = options.region ? *options.region : box;
  if (!(region.xmin <= region.xmax && region.ymin <= region.ymax) ||
      !std::isfinite(region.xmin) || !std::isfinite(region.xmax) ||
      !std::isfinite(region.ymin) || !std::isfinite(region.ymax))
    throw InvalidArgument("region: [" + number_text(region.xmin) + ", " +
                          number_text(region.xmax) + "] x [" +
                          number_text(region.ymin) + ", " +
                          number_text(region.ymax) +
                          "] is not a finite box");
  double reach = box_diameter(enclosing(box, region), anisotropy);
  if (std::isfinite(nb.maxdist)) reach = std::min(reach, 2.0 * nb.maxdist);
  table = make_covariance_table(model, reach, smallest_separation(),
                                options.table);
}

LocalPrediction LocalKriging::Impl::run(const Points &locations,
                                        bool leave_one_out, unsigned threads,
                                        const Progress &progress) const {
  const std::size_t count = locations.size();
  LocalPrediction result;
  result.pred.assign(count, not_a_number);
  result.se.assign(count, not_a_number);
  const std::size_t nterms = trend.terms();

  auto chunk = [&](std::size_t begin, std::size_t end) {
    Workspace ws(nmax, nterms);
    const std::size_t want = leave_one_out ? nmax + 1 : nmax;
    for (std::size_t i = begin; i < end; ++i) {
      // Neighbours in the order of the data.
      double query[2];
      to_isotropic(model.anisotropy(), locations.x[i], locations.y[i],
                   query[0], query[1]);
      const std::size_t got = tree->knnSearch(query, std::min(want, points.size()),
                                              ws.found.data(), ws.found_d2.data());
      ws.set.clear();
      for (std::size_t k = 0; k < got && ws.set.size() < nmax; ++k) {
        if (ws.found_d2[k] > maxdist2) break;
        if (leave_one_out && ws.found[k] == i) continue;
        ws.set.push_back(ws.found[k]);
      }
      if (ws.set.size() < need) continue;
      std::sort(ws.set.begin(), ws.set.end());

      const int n = static_cast<int>(ws.set.size());
      const int m = static_cast<int>(nterms);
      const int ntab = table.size();
      if (ws.set != ws.fitted) {
        // A refit of the same set gives the same arrays bit for bit, so
        // keeping the last fit does not make results depend on chunks.
        ws.fitted = ws.set;
        for (int k = 0; k < n; ++k) {
          ws.x[k] = points.x[ws.set[k]];
          ws.y[k] = points.y[ws.set[k]];
          ws.z[k] = values[ws.set[k]];
        }
        const int nwork = static_cast<int>(ws.work.size());
        auto fit = [&] {
          kvukrige_(ws.x.data(), ws.y.data(), ws.z.data(), &n, powers.data(),
                    &m, xrange, yrange, &anis.azimuth, &anis.ratio,
                    table.values.data(), &ntab, ws.beta.data(),
                    ws.resid.data(), ws.kinvres.data(), ws.linvres.data(),
                    ws.chol.data(), ws.linvf.data(), ws.fmat.data(),
                    ws.qr.data(), ws.work.data(), &nwork);
        };
        detail::call_library("kvukrige_", fit);
        ws.fit_usable =
            full_column_rank(ws.linvf.data(), ws.qr.data(), n, m);
      }
      if (!ws.fit_usable) continue;

      const int one = 1;
      double pred = 0, se = 0;
      auto predict = [&] {
        kvpredkrige_(ws.x.data(), ws.y.data(), &n, powers.data(), &m, xrange,
                     yrange, &anis.azimuth, &anis.ratio, table.values.data(),
                     &ntab, ws.chol.data(), ws.linvf.data(), ws.kinvres.data(),
                     ws.qr.data(), ws.beta.data(), &locations.x[i],
                     &locations.y[i], &one, &pred, &se, ws.cnew.data(),
                     ws.linvc.data(), ws.fnew.data());
      };
      detail::call_library("kvpredkrige_", predict);
      result.pred[i] = pred;
      result.se[i] = standard_error(se, table.values[1],
                                            ws.linvc.data(), n,
                                            ws.fnew.data(), m);
    }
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

LocalPrediction LocalKriging::predict(const Points &locations,
                                      unsigned threads,
                                      const Progress &progress) const {
  check_points(locations, "new locations");
  const Box &r = impl_->region;
  for (std::size_t k = 0; k < locations.size(); ++k)
    if (locations.x[k] < r.xmin || locations.x[k] > r.xmax ||
        locations.y[k] < r.ymin || locations.y[k] > r.ymax)
      throw InvalidArgument(
          "new locations: point " + std::to_string(k) + " (" +
          number_text(locations.x[k]) + ", " + number_text(locations.y[k]) +
          ") lies outside the region [" + number_text(r.xmin) + ", " +
          number_text(r.xmax) + "] x [" + number_text(r.ymin) + ", " +
          number_text(r.ymax) + "]");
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
