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
#include "kriging_system.hpp"
#include "number_text.hpp"
#include "parallel.hpp"
#include "tesk/errors.hpp"
#include "variant_system.hpp"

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
  CovarianceTable table, continuous;  // continuous: without the nugget at 0
  detail::SystemSetup setup;  // trend, ranges, anisotropy and tables
  std::size_t nmax = 0;  // neighbourhood size limit, at most n
  std::size_t need = 0;  // fewest neighbours a prediction needs
  double maxdist2 = 0;   // squared maxdist in isotropic coordinates
  IsotropicCloud cloud;
  std::unique_ptr<Tree> tree;
  // The variants (KrigingVariant): their setup, the covariates at the data
  // and the values they fit (logarithms for lognormal kriging).
  KrigingVariant variant;
  std::vector<std::vector<double>> drift;
  std::vector<double> fit_values;
  std::optional<detail::VariantSetup> variant_setup;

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
  Prediction run(const Points &locations, bool leave_one_out,
                 const PredictOptions &options) const;
  void build_variant();
  class ChunkRun;
};

// One chunk of locations: for each its neighbours, a fit of them unless
// the last location had the same, and predictions from the kept fit in one
// library call for consecutive locations that share it. Lives in the
// chunk's frame; the guarded calls only see its storage.
class LocalKriging::Impl::ChunkRun {
 public:
  ChunkRun(const Impl &impl, const Points &locations, bool leave_one_out,
           Prediction &result,
           const std::vector<std::span<const double>> &location_drift);
  void run(std::size_t begin, std::size_t end);

 private:
  const Impl &impl_;
  const Points &locations_;
  const bool leave_one_out_;
  Prediction &result_;
  std::size_t want_;  // neighbours asked of the tree
  std::vector<std::uint32_t> found_;
  std::vector<double> found_d2_;
  std::vector<std::uint32_t> set_, fitted_;  // neighbour indices, ascending
  bool fit_usable_ = false;
  std::vector<double> x_, y_, z_;  // the neighbours' data
  detail::KrigingSystem system_;
  detail::PredictScratch scratch_;
  // The variants' system, its scratch and the neighbours' covariates.
  const std::vector<std::span<const double>> &location_drift_;
  std::optional<detail::VariantSystem> variant_;
  std::optional<detail::VariantScratch> variant_scratch_;
  std::vector<std::vector<double>> cov_;
  std::vector<double> location_cov_;
  std::size_t first_ = 0, last_ = 0;  // locations waiting for the kept fit

  void find_neighbours(std::size_t i);
  void fit_neighbours();
  void predict_pending();
};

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
  setup.powers = detail::trend_powers(trend);
  nmax = std::min(nb.nmax, n);
  if (nmax > 46340)  // nmax(nmax+1)/2 must fit a 4-byte count
    throw ResourceError("neighbourhood: nmax = " + std::to_string(nmax) +
                        " makes a packed matrix beyond 4-byte counts; at "
                        "most 46340");
  need = std::max(nb.nmin, nterms);

  // The search space: Euclidean distance there is the model's anisotropic
  // distance.
  anisotropy = model.anisotropy();
  setup.anisotropy = detail::library_anisotropy(anisotropy);
  cloud.u.resize(n);
  cloud.v.resize(n);
  for (std::size_t k = 0; k < n; ++k)
    to_isotropic(anisotropy, points.x[k], points.y[k], cloud.u[k], cloud.v[k]);
  tree = std::make_unique<Tree>(2, cloud);
  maxdist2 = std::isinf(nb.maxdist) ? nb.maxdist : nb.maxdist * nb.maxdist;
  refuse_coincident_points();
  detail::stop_if_asked(options);

  // The trend is scaled by the whole data set's ranges.
  data_box = bounding_box(points);
  setup.xrange = detail::range_of(data_box.xmin, data_box.xmax,
                                  data_box.ymax - data_box.ymin);
  setup.yrange = detail::range_of(data_box.ymin, data_box.ymax,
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
  detail::stop_if_asked(options);
  setup.table = &table;
  if (model.nugget() > 0.0) {
    continuous = detail::without_nugget(table, model.nugget());
    setup.continuous = &continuous;
  }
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

LocalKriging::Impl::ChunkRun::ChunkRun(
    const LocalKriging::Impl &impl, const Points &locations, bool leave_one_out,
    Prediction &result,
    const std::vector<std::span<const double>> &location_drift)
    : impl_(impl),
      locations_(locations),
      leave_one_out_(leave_one_out),
      result_(result),
      want_(std::min(leave_one_out ? impl.nmax + 1 : impl.nmax,
                     impl.points.size())),
      found_(impl.nmax + 1),
      found_d2_(impl.nmax + 1),
      x_(impl.nmax),
      y_(impl.nmax),
      z_(impl.nmax),
      system_(impl.setup, impl.nmax),
      scratch_(impl.nmax, impl.trend.terms()),
      location_drift_(location_drift) {
  set_.reserve(impl.nmax);
  fitted_.reserve(impl.nmax);
  if (impl.variant_setup) {
    variant_.emplace(*impl.variant_setup, impl.nmax);
    variant_scratch_.emplace(impl.nmax, *impl.variant_setup);
    cov_.assign(impl.drift.size(), std::vector<double>(impl.nmax));
    location_cov_.assign(impl.drift.size(), 0.0);
  }
}

// The location's neighbours in set_, in the order of the data: its nmax
// nearest within maxdist, without itself in leave-one-out.
void LocalKriging::Impl::ChunkRun::find_neighbours(std::size_t i) {
  double query[2];
  to_isotropic(impl_.anisotropy, locations_.x[i], locations_.y[i], query[0],
               query[1]);
  const std::size_t got =
      impl_.tree->knnSearch(query, want_, found_.data(), found_d2_.data());
  set_.clear();
  for (std::size_t k = 0; k < got && set_.size() < impl_.nmax; ++k) {
    if (found_d2_[k] > impl_.maxdist2) break;
    if (leave_one_out_ && found_[k] == i) continue;
    set_.push_back(found_[k]);
  }
  std::sort(set_.begin(), set_.end());
}

// Fits set_, and keeps whether its trend design has full column rank. A
// refit of the same set gives the same arrays bit for bit, so keeping the
// last fit does not make results depend on chunks.
void LocalKriging::Impl::ChunkRun::fit_neighbours() {
  fitted_ = set_;
  const std::size_t n = set_.size();
  for (std::size_t k = 0; k < n; ++k) {
    x_[k] = impl_.points.x[set_[k]];
    y_[k] = impl_.points.y[set_[k]];
    z_[k] = impl_.values[set_[k]];
  }
  fit_usable_ = false;
  if (variant_) {
    std::vector<std::span<const double>> columns;
    for (std::size_t c = 0; c < cov_.size(); ++c) {
      for (std::size_t k = 0; k < n; ++k) cov_[c][k] = impl_.drift[c][set_[k]];
      columns.emplace_back(cov_[c].data(), n);
    }
    for (std::size_t k = 0; k < n; ++k) z_[k] = impl_.fit_values[set_[k]];
    double largest = 0.0, dependent = 0.0;
    fit_usable_ =
        variant_->fit({x_.data(), n}, {y_.data(), n}, {z_.data(), n}, columns,
                      largest, dependent) == variant_->terms();
    return;
  }
  system_.fit({x_.data(), n}, {y_.data(), n}, {z_.data(), n});
  double largest = 0.0;
  fit_usable_ =
      system_.first_dependent_column(largest) == impl_.trend.terms();
}

// Predicts locations [first_, last_) from the kept fit in one call: the
// library computes each location on its own, so the results are those of
// one call per location.
void LocalKriging::Impl::ChunkRun::predict_pending() {
  if (first_ == last_) return;
  if (variant_) {
    for (std::size_t i = first_; i < last_; ++i) {
      for (std::size_t c = 0; c < location_cov_.size(); ++c)
        location_cov_[c] =
            leave_one_out_ ? impl_.drift[c][i] : location_drift_[c][i];
      variant_->predict(locations_.x[i], locations_.y[i], location_cov_.data(),
                        result_.pred[i], result_.se[i], *variant_scratch_,
                        "local kriging: the variance at location", i);
    }
    first_ = last_;
    return;
  }
  system_.predict(&locations_.x[first_], &locations_.y[first_],
                  last_ - first_, &result_.pred[first_], &result_.se[first_],
                  scratch_, "local kriging: the variance at location", first_);
  first_ = last_;
}

void LocalKriging::Impl::ChunkRun::run(std::size_t begin, std::size_t end) {
  first_ = last_ = begin;
  for (std::size_t i = begin; i < end; ++i) {
    find_neighbours(i);
    if (set_.size() < impl_.need) {  // stays NaN
      predict_pending();
      continue;
    }
    if (set_ != fitted_) {
      predict_pending();
      fit_neighbours();
    }
    if (!fit_usable_) continue;
    if (last_ != i) {  // a gap: locations without prediction
      predict_pending();
      first_ = i;
    }
    last_ = i + 1;
  }
  predict_pending();
}

Prediction LocalKriging::Impl::run(const Points &locations, bool leave_one_out,
                                   const PredictOptions &options) const {
  const std::size_t count = locations.size();
  Prediction result;
  result.pred.assign(count, not_a_number);
  result.se.assign(count, not_a_number);
  if (variant_setup && !leave_one_out)
    detail::check_location_drift(*variant_setup, options.drift, count);
  if (!variant_setup && !options.drift.empty())
    throw InvalidArgument(
        "drift: covariates at the new locations, but the fit has no drift");
  auto chunk = [&](std::size_t begin, std::size_t end) {
    ChunkRun(*this, locations, leave_one_out, result, options.drift)
        .run(begin, end);
  };
  detail::parallel_chunks(count, locations_per_chunk, options.threads, chunk,
                          options.progress, options.stop);
  result.missing = static_cast<std::size_t>(
      std::count_if(result.pred.begin(), result.pred.end(),
                    [](double p) { return std::isnan(p); }));
  return result;
}

LocalKriging::LocalKriging(DataView data, Model model, Trend trend,
                           Neighbourhood neighbourhood,
                           const KrigingOptions &options)
    : impl_(std::make_unique<Impl>()) {
  detail::take_one_variable(data, impl_->points, impl_->values);
  impl_->model = std::move(model);
  impl_->trend = std::move(trend);
  impl_->neighbourhood = neighbourhood;
  impl_->variant = options.variant;
  impl_->build(options);
  if (impl_->variant.active()) impl_->build_variant();
}

void LocalKriging::Impl::build_variant() {
  fit_values = values;
  drift = detail::drift_columns(variant);
  for (std::size_t k = 0; k < drift.size(); ++k)
    variant.drift[k].values = drift[k];
  variant_setup = detail::make_variant_setup(variant, trend, setup, fit_values);
  const std::size_t terms = variant_setup->terms();
  if (terms > neighbourhood.nmax)
    throw InvalidArgument("drift: " + std::to_string(terms) +
                          " trend terms and covariates need more than nmax = " +
                          std::to_string(neighbourhood.nmax) + " neighbours");
  need = std::max(need, terms);
}

LocalKriging::~LocalKriging() = default;
LocalKriging::LocalKriging(LocalKriging &&) noexcept = default;
LocalKriging &LocalKriging::operator=(LocalKriging &&) noexcept = default;

Prediction LocalKriging::predict(PointsView locations_view,
                                 const PredictOptions &options) const {
  const Points locations = locations_view.copy();
  check_points(locations, "new locations");
  impl_->check_reach(locations);
  return impl_->run(locations, false, options);
}

Prediction LocalKriging::predict(const Grid &grid,
                                 const PredictOptions &options) const {
  return detail::predict_by_rows(
      grid, options, [this](const Points &cells, const PredictOptions &o) {
        return predict(cells, o);
      });
}

Prediction LocalKriging::leave_one_out(const PredictOptions &options) const {
  return impl_->run(impl_->points, true, options);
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
