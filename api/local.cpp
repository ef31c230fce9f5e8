// Local universal kriging: buckets and a k-d tree over the data in the
// model's isotropic coordinates, and per location a fit and prediction of
// the library on its nearest data. Locations are visited along a Hilbert curve
// in chunks, and each thread's run keeps its last few fits from chunk to
// chunk, so that neighbouring locations with the same neighbour set share
// one factorisation.
#include "tesk/local.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <nanoflann.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kriging_rules.hpp"
#include "kriging_system.hpp"
#include "local_tuning.hpp"
#include "number_text.hpp"
#include "parallel.hpp"
#include "tesk/errors.hpp"
#include "variant_system.hpp"

namespace tesk {
namespace {

using detail::number_text;

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Position of a point of the square [0, 2^16)^2 along the Hilbert curve
// through it.
std::uint32_t hilbert_index(std::uint32_t x, std::uint32_t y) {
  std::uint32_t d = 0;
  for (std::uint32_t s = 1u << 15; s > 0; s >>= 1) {
    const std::uint32_t rx = (x & s) != 0, ry = (y & s) != 0;
    d += s * s * ((3 * rx) ^ ry);
    if (ry == 0) {  // rotate the quadrant
      if (rx == 1) {
        x = s - 1 - (x & (s - 1));
        y = s - 1 - (y & (s - 1));
      }
      std::swap(x, y);
    }
  }
  return d;
}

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

// A datum and its squared distance from a location, as the tree measures
// it.
struct Candidate {
  double d2;
  std::uint32_t index;
};

// The data in square buckets of about three, sorted by bucket, in the
// isotropic coordinates. For tens of neighbours, measuring the data of a
// few rings of buckets around a location is faster than the tree's
// descent with its sorted insertions, and nanoflann has no such search.
// It answers only where the answer is the tree's: distances measured as
// the tree measures them (location minus datum, the squares added in that
// order), and no answer where the nearest `want` are not one set (a tie in
// distance at the cut) or the buckets there hold too many data.
class Buckets {
 public:
  explicit Buckets(const IsotropicCloud &cloud);
  // The data among the `want` nearest to (u, v) whose squared distance is
  // at most reach2, in no order, into `out` (`measured` is scratch).
  // False where the tree has to decide.
  bool nearest(double u, double v, std::size_t want, double reach2,
               std::vector<Candidate> &measured,
               std::vector<Candidate> &out) const;
  // Every datum nearer to (u, v) than `bound` (more than `want` of them,
  // or all data, bound then infinite), in no order, into `out`; false
  // where the buckets there hold too many data.
  bool within(double u, double v, std::size_t want,
              std::vector<Candidate> &measured, std::vector<Candidate> &out,
              double &bound) const;
  // What rounding may take from a bound or a distance in the search.
  double margin() const noexcept { return margin_; }
  // The data's indices, bucket by bucket.
  const std::vector<std::uint32_t> &by_bucket() const { return index_; }

 private:
  double u0_ = 0, v0_ = 0, width_ = 1, margin_ = 0;
  int nu_ = 1, nv_ = 1;
  std::vector<std::uint32_t> start_;  // bucket b's data: [start_[b], start_[b + 1])
  std::vector<double> u_, v_;
  std::vector<std::uint32_t> index_;
  int bucket_of(double c, double c0, int count) const {
    const double b = std::floor((c - c0) / width_);
    return b < 0.0 ? 0 : b >= count - 1 ? count - 1 : static_cast<int>(b);
  }
  // Appends the data [from, to) with their distances to measured[count..];
  // false, measuring nothing, where that would take count beyond most.
  bool measure(double u, double v, std::size_t from, std::size_t to,
               std::size_t most, std::vector<Candidate> &measured,
               std::size_t &count) const;
  // Measures ring by ring around (u, v) into measured[0, count) until
  // every datum nearer than `bound` is measured and more than `want` of
  // them are, or every datum within reach2 is measured (bound infinite
  // once all data are); false after `most` data or 64 rings.
  bool rings(double u, double v, std::size_t want, double reach2,
             std::size_t most, std::vector<Candidate> &measured,
             std::size_t &count, double &bound) const;
};

Buckets::Buckets(const IsotropicCloud &cloud) {
  const std::size_t n = cloud.u.size();
  if (n == 0) return;
  const auto [ulo, uhi] = std::minmax_element(cloud.u.begin(), cloud.u.end());
  const auto [vlo, vhi] = std::minmax_element(cloud.v.begin(), cloud.v.end());
  u0_ = *ulo;
  v0_ = *vlo;
  const double eu = *uhi - u0_, ev = *vhi - v0_;
  const double buckets = std::max(1.0, static_cast<double>(n) / 3.0);
  width_ = eu > 0.0 && ev > 0.0 ? std::sqrt(eu * ev / buckets)
                                : std::max(eu, ev) / buckets;
  if (!(width_ > 0.0) || !std::isfinite(width_)) width_ = 1.0;
  const auto count = [&](double extent) {
    return static_cast<int>(std::min(extent / width_, 65535.0)) + 1;
  };
  for (;;) {  // at most 4n + 16 buckets, whatever the shape
    nu_ = count(eu);
    nv_ = count(ev);
    if (static_cast<double>(nu_) * nv_ <= 4.0 * static_cast<double>(n) + 16.0)
      break;
    width_ *= 2.0;
  }
  // Rounding may put a datum within a few units in the last place of a
  // bucket's edge into the next bucket: the search's bounds leave a margin.
  margin_ = 1e-9 * (std::fabs(u0_) + std::fabs(*uhi) + std::fabs(v0_) +
                    std::fabs(*vhi) + width_);
  const std::size_t cells = static_cast<std::size_t>(nu_) * nv_;
  std::vector<std::uint32_t> bucket(n);
  start_.assign(cells + 1, 0);
  for (std::size_t k = 0; k < n; ++k) {
    bucket[k] = static_cast<std::uint32_t>(
        bucket_of(cloud.v[k], v0_, nv_) * nu_ + bucket_of(cloud.u[k], u0_, nu_));
    ++start_[bucket[k] + 1];
  }
  for (std::size_t b = 0; b < cells; ++b) start_[b + 1] += start_[b];
  std::vector<std::uint32_t> next(start_.begin(), start_.end() - 1);
  u_.resize(n);
  v_.resize(n);
  index_.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t at = next[bucket[k]]++;
    u_[at] = cloud.u[k];
    v_[at] = cloud.v[k];
    index_[at] = static_cast<std::uint32_t>(k);
  }
}

bool Buckets::measure(double u, double v, std::size_t from, std::size_t to,
                      std::size_t most, std::vector<Candidate> &measured,
                      std::size_t &count) const {
  if (count + (to - from) > most) return false;
  if (count + (to - from) > measured.size())
    measured.resize(std::max(2 * measured.size(), count + (to - from)));
  Candidate *out = measured.data() + count;
  for (std::size_t k = from; k < to; ++k) {
    const double du = u - u_[k], dv = v - v_[k];
    out[k - from] = {du * du + dv * dv, index_[k]};
  }
  count += to - from;
  return true;
}

bool Buckets::rings(double u, double v, std::size_t want, double reach2,
                    std::size_t most, std::vector<Candidate> &measured,
                    std::size_t &count, double &bound) const {
  const int ci = bucket_of(u, u0_, nu_), cj = bucket_of(v, v0_, nv_);
  count = 0;
  bound = std::numeric_limits<double>::infinity();
  for (int r = 0;; ++r) {
    if (r > 64) return false;
    const int i0 = ci - r, i1 = ci + r, j0 = cj - r, j1 = cj + r;
    const int ilo = std::max(i0, 0), ihi = std::min(i1, nu_ - 1);
    const auto span = [&](std::size_t row, int from, int to) {
      return measure(u, v, start_[row + from], start_[row + to + 1], most,
                     measured, count);
    };
    for (int j = std::max(j0, 0); j <= std::min(j1, nv_ - 1); ++j) {
      const std::size_t row = static_cast<std::size_t>(j) * nu_;
      if (j == j0 || j == j1) {
        if (ilo <= ihi && !span(row, ilo, ihi)) return false;
        continue;
      }
      if (i0 >= 0 && !span(row, i0, i0)) return false;
      if (i1 < nu_ && !span(row, i1, i1)) return false;
    }
    if (i0 <= 0 && j0 <= 0 && i1 >= nu_ - 1 && j1 >= nv_ - 1) {  // all
      bound = std::numeric_limits<double>::infinity();
      return true;
    }
    // Every datum outside the square of rings measured is at least this far.
    bound = std::numeric_limits<double>::infinity();
    if (i0 > 0) bound = std::min(bound, u - (u0_ + i0 * width_));
    if (i1 < nu_ - 1) bound = std::min(bound, (u0_ + (i1 + 1) * width_) - u);
    if (j0 > 0) bound = std::min(bound, v - (v0_ + j0 * width_));
    if (j1 < nv_ - 1) bound = std::min(bound, (v0_ + (j1 + 1) * width_) - v);
    bound -= margin_;
    if (!(bound > 0.0) || count <= want) continue;
    const double bound2 = bound * bound;
    if (bound2 > reach2) return true;  // all data within reach are measured
    std::size_t inside = 0;
    for (std::size_t k = 0; k < count; ++k) inside += measured[k].d2 < bound2;
    if (inside > want) return true;  // the want + 1 nearest are measured
  }
}

bool Buckets::within(double u, double v, std::size_t want,
                     std::vector<Candidate> &measured,
                     std::vector<Candidate> &out, double &bound) const {
  out.clear();
  bound = std::numeric_limits<double>::infinity();
  if (u_.empty()) return true;
  std::size_t count = 0;
  if (!rings(u, v, want, std::numeric_limits<double>::infinity(),
             8 * want + 64, measured, count, bound))
    return false;
  const double bound2 = bound * bound;
  for (std::size_t k = 0; k < count; ++k)
    if (measured[k].d2 < bound2) out.push_back(measured[k]);
  return true;
}

bool Buckets::nearest(double u, double v, std::size_t want, double reach2,
                      std::vector<Candidate> &measured,
                      std::vector<Candidate> &out) const {
  out.clear();
  if (u_.empty() || want == 0) return true;
  // The most data measured before the tree decides: it bounds the scratch.
  std::size_t count = 0;  // data measured, in measured[0, count)
  double bound = 0.0;
  if (!rings(u, v, want, reach2, 8 * want + 64, measured, count, bound))
    return false;
  // The data to choose from: d2 <= keep.
  const double keep = std::min(reach2, std::nextafter(bound * bound, 0.0));
  for (std::size_t k = 0; k < count; ++k)
    if (measured[k].d2 <= keep) out.push_back(measured[k]);
  if (out.size() > want) {
    std::nth_element(out.begin(), out.begin() + want, out.end(),
                     [](const Candidate &a, const Candidate &b) {
                       return a.d2 < b.d2;
                     });
    const double cut = out[want].d2;
    for (std::size_t k = 0; k < want; ++k)
      if (out[k].d2 == cut) return false;  // a tie: the tree's order decides
    out.resize(want);
  }
  return true;
}

// The tree's k nearest data by squared distance, then index: of data
// equally distant at the k-th distance those of lowest index, whatever the
// tree's shape (a tree over a part of the data finds the same). nanoflann's
// own set keeps the first found, and the tree only offers data nearer than
// worstDist(), so that is one unit in the last place above the k-th.
class NearestByIndex {
 public:
  NearestByIndex(std::size_t capacity, std::uint32_t *indices, double *d2)
      : capacity_(capacity), indices_(indices), d2_(d2) {}
  std::size_t size() const { return count_; }
  bool full() const { return count_ == capacity_; }
  double worstDist() const {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    return full() && capacity_ > 0 ? std::nextafter(d2_[capacity_ - 1], infinity)
                                   : infinity;
  }
  bool addPoint(double d2, std::uint32_t index) {
    if (capacity_ == 0) return false;
    const auto before = [&](std::size_t k) {
      return d2 < d2_[k] || (d2 == d2_[k] && index < indices_[k]);
    };
    if (full() && !before(capacity_ - 1)) return true;
    std::size_t i = full() ? capacity_ - 1 : count_++;
    for (; i > 0 && before(i - 1); --i) {
      d2_[i] = d2_[i - 1];
      indices_[i] = indices_[i - 1];
    }
    d2_[i] = d2;
    indices_[i] = index;
    return true;
  }

 private:
  std::size_t capacity_, count_ = 0;
  std::uint32_t *indices_;
  double *d2_;
};

// Marks the data within a squared distance (inclusive) of a point.
class WithinDistance {
 public:
  WithinDistance(double d2, std::vector<char> &marks) : d2_(d2), marks_(marks) {}
  std::size_t size() const { return 0; }
  bool full() const { return true; }
  double worstDist() const {
    return std::nextafter(d2_, std::numeric_limits<double>::infinity());
  }
  bool addPoint(double d2, std::uint32_t index) {
    if (d2 <= d2_) marks_[index] = 1;
    return true;
  }

 private:
  double d2_;
  std::vector<char> &marks_;
};

// A box cut into some 256 near-square pieces (one for a point).
std::vector<Box> pieces_of(const Box &b) {
  const double w = b.xmax - b.xmin, h = b.ymax - b.ymin;
  const double side = std::max(std::sqrt(w * h / 256), std::max(w, h) / 256);
  const std::size_t nx =
      side > 0 ? std::clamp<std::size_t>(std::ceil(w / side), 1, 256) : 1;
  const std::size_t ny =
      side > 0 ? std::clamp<std::size_t>(std::ceil(h / side), 1, 256) : 1;
  std::vector<Box> pieces;
  for (std::size_t j = 0; j < ny; ++j)
    for (std::size_t i = 0; i < nx; ++i)
      pieces.push_back({b.xmin + w * i / nx, b.xmin + w * (i + 1) / nx,
                        b.ymin + h * j / ny, b.ymin + h * (j + 1) / ny});
  return pieces;
}

// Largest distance in the model's metric from a point to a box: at a
// corner, since the distance is a norm.
double farthest_corner(const Anisotropy &anisotropy, double x, double y,
                       const Box &b) {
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

// Throws InvalidArgument for a neighbourhood no kriging can use.
void check_neighbourhood(const Neighbourhood &nb) {
  if (nb.nmax < 1)
    throw InvalidArgument("neighbourhood: nmax must be >= 1, got 0");
  if (nb.nmin > nb.nmax)
    throw InvalidArgument("neighbourhood: nmin (" + std::to_string(nb.nmin) +
                          ") exceeds nmax (" + std::to_string(nb.nmax) + ")");
  if (!(nb.maxdist > 0.0))
    throw InvalidArgument("neighbourhood: maxdist must be > 0, got " +
                          number_text(nb.maxdist));
}

// The indices of the marked data, ascending.
std::vector<std::size_t> marked(const std::vector<char> &marks) {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < marks.size(); ++i)
    if (marks[i]) indices.push_back(i);
  return indices;
}

// The work of `locations[b]` locations in each of `boxes`: a location
// counts 1 in a piece of its box where `fitted(piece, x, y)` (x, y the
// piece's centre) says a neighbourhood can be fitted, 1/20 where it is
// only searched.
template <class Fitted>
std::vector<double> work_by_pieces(std::span<const Box> boxes,
                                   std::span<const std::size_t> locations,
                                   const Fitted &fitted_piece) {
  if (boxes.size() != locations.size())
    throw InvalidArgument("work: " + std::to_string(boxes.size()) +
                          " boxes but " + std::to_string(locations.size()) +
                          " counts of locations");
  std::vector<double> work(boxes.size());
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    const std::vector<Box> pieces = pieces_of(boxes[b]);
    std::size_t fitted = 0;
    for (const Box &piece : pieces)
      if (fitted_piece(piece, 0.5 * (piece.xmin + piece.xmax),
                       0.5 * (piece.ymin + piece.ymax)))
        ++fitted;
    const double share = double(fitted) / double(pieces.size());
    work[b] = double(locations[b]) * (share + (1 - share) / 20);
  }
  return work;
}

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
  std::optional<Buckets> buckets;
  // The variants (KrigingVariant): their setup, the covariates at the data
  // and the values they fit (logarithms for lognormal kriging).
  KrigingVariant variant;
  std::vector<std::vector<double>> drift;
  std::vector<double> fit_values;
  std::optional<detail::VariantSetup> variant_setup;

  double separation = 0;  // smallest, in the model's metric
  // With `whole`, the data are a part of that set.
  void build(const KrigingOptions &options, const Whole *whole = nullptr);
  // The squared distance from (u, v) to its k-th nearest datum (infinite
  // with fewer data).
  double kth_distance2(double u, double v, std::size_t k) const;
  // Refuses coincident points; returns the smallest separation.
  double check_separation() const;
  // Largest distance in the model's metric from a point, or from any point
  // of a box, to a box: at corners, since the distance is a norm. Measured
  // in the tree's isotropic coordinates, as maxdist is, so it rounds
  // otherwise than KrigingFit's kvanisdist2_.
  double farthest(double x, double y, const Box &b) const;
  double farthest(const Box &a, const Box &b) const;
  // A box's corners in the isotropic coordinates, for many points at once.
  struct Corners {
    double u[4], v[4];
  };
  Corners corners_of(const Box &b) const;
  double farthest(double x, double y, const Corners &corners) const;
  void check_reach(const Points &locations) const;
  // Locations [first, last) of `locations` (last 0: all of them); the
  // others are NaN and not counted in missing.
  Prediction run(const Points &locations, bool leave_one_out,
                 const PredictOptions &options, std::size_t first = 0,
                 std::size_t last = 0) const;
  void build_variant();
  // The order to visit locations [first, last) in: along a Hilbert curve
  // over their bounding box (square cells), ties by index, or by index;
  // empty for all locations by index. A location's result does not depend
  // on the order, so a range gives the whole run's bits.
  // The curve's keys are computed on `threads` threads.
  static std::vector<std::size_t> visiting_order(const Points &locations,
                                                 std::size_t first,
                                                 std::size_t last,
                                                 bool along_curve,
                                                 unsigned threads);
  class ChunkRun;
};

// Chunks of locations, in the visiting order: for each its neighbours,
// the kept fit of that neighbour set or else a new one (replacing the
// least recently used), and predictions from it (in one library call for
// locations that follow each other both in the visiting order and in the
// input and share the fit). A fit depends on the set only (the data enter
// by index), so keeping fits does not change a bit. Made once for each
// thread of a run and handed from chunk to chunk; the guarded calls only
// see its storage.
class LocalKriging::Impl::ChunkRun {
 public:
  ChunkRun(const Impl &impl, const Points &locations,
           const std::vector<std::size_t> &order, bool leave_one_out,
           Prediction &result,
           const std::vector<std::span<const double>> &location_drift);
  void run(std::size_t begin, std::size_t end);

 private:
  // A fit of one neighbour set: the plain system, or the variants'.
  struct Kept {
    std::vector<std::uint32_t> set;  // neighbour indices, ascending
    std::optional<detail::KrigingSystem> system;
    std::optional<detail::VariantSystem> variant;
    bool usable = false;     // the trend design has full column rank
  };
  const Impl &impl_;
  const Points &locations_;
  const std::vector<std::size_t> &order_;
  const bool leave_one_out_;
  Prediction &result_;
  std::size_t want_;  // neighbours asked of the tree
  std::size_t most_kept_;
  std::vector<std::uint32_t> found_;
  std::vector<double> found_d2_;
  const bool bucket_search_;
  std::vector<Candidate> measured_, nearest_;  // the buckets' search
  std::vector<std::uint32_t> set_;  // neighbour indices, ascending
  std::uint64_t hash_ = 0;          // of set_
  std::vector<double> x_, y_, z_;   // the neighbours' data
  std::vector<std::unique_ptr<Kept>> kept_;
  // kept_[k]'s hash, side by side, and whether it was asked for since the
  // replacement's hand last passed it (a clock's approximation of the least
  // recently used: constant time per replacement).
  std::vector<std::uint64_t> kept_hash_;
  std::vector<char> kept_asked_;
  std::size_t hand_ = 0;
  // The kept fits by hash: slot + 1 (0: none) at the hash's place or the
  // first free one after it (linear probing), a quarter full at most.
  std::vector<std::uint32_t> kept_at_;
  std::size_t place_of(std::uint64_t hash) const {
    return static_cast<std::size_t>(((hash ^ (hash >> 32)) *
                                     0x9e3779b97f4a7c15u) >> 32) &
           (kept_at_.size() - 1);
  }
  std::size_t find_kept() const;  // the slot with set_, or kept_.size()
  void unplace(std::size_t slot);
  // kept_[last_kept_]: the fit last asked for (none: beyond kept_).
  std::size_t last_kept_ = std::numeric_limits<std::size_t>::max();
  std::unique_ptr<Kept> fresh_;  // when none are kept
  detail::PredictScratch scratch_;
  // The variants' scratch and the neighbours' covariates.
  const std::vector<std::span<const double>> &location_drift_;
  std::optional<detail::VariantScratch> variant_scratch_;
  std::vector<std::vector<double>> cov_;
  std::vector<double> location_cov_;
  const Kept *pending_fit_ = nullptr;  // the fit of the pending locations
  std::size_t first_ = 0, last_ = 0;   // input indices waiting for it
  // Every datum within `bound` of the point (u, v) the buckets were last
  // searched around, with its squared distance to the last location, the
  // last location's want_ nearest first: locations that follow choose
  // their neighbours among them while the nearest stay inside the bound.
  struct Pool {
    bool valid = false;
    double u = 0, v = 0, bound = 0;
    std::vector<double> u_of, v_of, d2;
    std::vector<std::uint32_t> index;
  };
  const bool pool_search_;
  Pool pool_;
  bool set_from_pool_ = false;  // set_ is the pool's nearest, in its order
  bool same_set_ = false;       // set_ is the previous location's

  void find_neighbours(std::size_t i);
  bool neighbours_from_pool(double u, double v);
  bool refill_pool(double u, double v);
  bool choose_from_pool(double u, double v, double limit2);
  void key_of_set();
  void hash_of_set();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> trades_;
  const Kept &fit_for_set();
  std::unique_ptr<Kept> new_slot() const;
  void fit(Kept &slot);
  void predict_pending();
};

namespace {

// The smallest positive squared distance from each datum of `searched` to
// its nearest other of the cloud (by bucket and by the buckets where they
// decide: a few measured data against a descent of the tree), and the
// lowest of them with a twin at its very place (n: none). The two nearest
// found hold the same distances however ties fall, so the smallest
// positive one is the tree's.
struct NearestOthers {
  double smallest = std::numeric_limits<double>::infinity();
  std::size_t first_twin;
};
template <class Searched>
NearestOthers nearest_others(const Points &points, const IsotropicCloud &cloud,
                             const Buckets &buckets, const Tree &tree,
                             const Searched &searched) {
  const std::size_t n = points.size();
  NearestOthers found{std::numeric_limits<double>::infinity(), n};
  if (n < 2) return found;
  std::vector<Candidate> measured, nearest;
  std::uint32_t index[2];
  double d2[2];
  for (std::size_t i : buckets.by_bucket()) {
    if (!searched(i)) continue;
    std::size_t got = 0;
    if (buckets.nearest(cloud.u[i], cloud.v[i], 2,
                        std::numeric_limits<double>::infinity(), measured,
                        nearest)) {
      for (const Candidate &c : nearest) {
        index[got] = c.index;
        d2[got++] = c.d2;
      }
    } else {
      const double query[2] = {cloud.u[i], cloud.v[i]};
      got = tree.knnSearch(query, 2, index, d2);
    }
    for (std::size_t k = 0; k < got; ++k) {
      if (index[k] == i) continue;
      if (points.x[index[k]] == points.x[i] &&
          points.y[index[k]] == points.y[i])
        found.first_twin = std::min(found.first_twin, i);
      if (d2[k] > 0.0) found.smallest = std::min(found.smallest, d2[k]);
    }
  }
  return found;
}

}  // namespace

double LocalKriging::Impl::check_separation() const {
  // The first point with a twin is reported with its first twin, as
  // KrigingFit reports them (its search of all pairs would be too slow
  // for the data local kriging is for).
  const std::size_t n = points.size();
  const NearestOthers found = nearest_others(points, cloud, *buckets, *tree,
                                             [](std::size_t) { return true; });
  if (found.first_twin < n) {
    const std::size_t i = found.first_twin;
    std::size_t j = i + 1;
    while (!(points.x[j] == points.x[i] && points.y[j] == points.y[i])) ++j;
    detail::throw_coincident_data(i + 1, j + 1, points.x[i], points.y[i],
                                  model.nugget() > 0.0);
  }
  return std::sqrt(found.smallest);
}

double LocalKriging::nearest_other_d2(PointsView view, std::size_t own,
                                      const Model &model) {
  const Points points = view.copy();
  check_points(points, "data");
  if (own > points.size())
    throw InvalidArgument("separation: " + std::to_string(own) +
                          " own points of " + std::to_string(points.size()));
  const Anisotropy anisotropy = model.anisotropy();
  IsotropicCloud cloud;
  cloud.u.resize(points.size());
  cloud.v.resize(points.size());
  for (std::size_t k = 0; k < points.size(); ++k)
    to_isotropic(anisotropy, points.x[k], points.y[k], cloud.u[k], cloud.v[k]);
  const Tree tree(2, cloud);
  const Buckets buckets(cloud);
  return nearest_others(points, cloud, buckets, tree,
                        [own](std::size_t i) { return i < own; })
      .smallest;
}

std::pair<std::size_t, std::size_t> LocalKriging::first_twins(
    PointsView points, std::span<const std::size_t> index) {
  const std::size_t n = points.x.size();
  if (points.y.size() != n || index.size() != n)
    throw InvalidArgument("twins: " + std::to_string(n) + " x, " +
                          std::to_string(points.y.size()) + " y and " +
                          std::to_string(index.size()) + " indices");
  // By place, then index: twins side by side, the lowest first.
  std::vector<std::size_t> order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (points.x[a] != points.x[b]) return points.x[a] < points.x[b];
    if (points.y[a] != points.y[b]) return points.y[a] < points.y[b];
    return index[a] < index[b];
  });
  std::pair<std::size_t, std::size_t> first{Whole::none, Whole::none};
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const std::size_t a = order[k], b = order[k + 1];
    if (points.x[a] != points.x[b] || points.y[a] != points.y[b]) continue;
    if (index[a] < first.first) first = {index[a], index[b]};
    // Skip the rest of this place: its lowest index came first.
    while (k + 1 < n && points.x[order[k + 1]] == points.x[a] &&
           points.y[order[k + 1]] == points.y[a])
      ++k;
  }
  return first;
}

void LocalKriging::isotropic(const Model &model, double x, double y, double &u,
                             double &v) {
  to_isotropic(model.anisotropy(), x, y, u, v);
}

void LocalKriging::Impl::build(const KrigingOptions &options,
                               const Whole *whole) {
  const std::size_t n = points.size();
  const std::size_t count = whole ? whole->count : n;
  if (whole && n == 0)
    check_model(model);
  else
    detail::check_fit_data(points, values, model);
  const Neighbourhood &nb = neighbourhood;
  check_neighbourhood(nb);
  const std::size_t nterms = trend.terms();
  detail::check_trend_terms(nterms, count);
  if (nterms > nb.nmax)
    throw InvalidArgument("trend: " + std::to_string(nterms) +
                          " terms need more than nmax = " +
                          std::to_string(nb.nmax) + " neighbours");
  setup.powers = detail::trend_powers(trend);
  nmax = std::min(nb.nmax, count);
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
  buckets.emplace(cloud);
  maxdist2 = std::isinf(nb.maxdist) ? nb.maxdist : nb.maxdist * nb.maxdist;
  if (whole && whole->first_twin != Whole::none)
    detail::throw_coincident_data(whole->first_twin + 1, whole->second_twin + 1,
                                  whole->twin_x, whole->twin_y,
                                  model.nugget() > 0.0);
  separation = whole ? whole->separation : check_separation();
  detail::stop_if_asked(options);

  // The trend is scaled by the whole data set's ranges.
  data_box = whole ? whole->box : bounding_box(points);
  setup.xrange = detail::range_of(data_box.xmin, data_box.xmax,
                                  data_box.ymax - data_box.ymin);
  setup.yrange = detail::range_of(data_box.ymin, data_box.ymax,
                                  data_box.xmax - data_box.xmin);

  // One table for every neighbourhood, chosen as KrigingFit chooses its
  // own. With maxdist no neighbour is farther than maxdist from its
  // location and 2 maxdist from another neighbour.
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

LocalKriging::Impl::Corners LocalKriging::Impl::corners_of(const Box &b) const {
  const double cx[4] = {b.xmin, b.xmax, b.xmin, b.xmax};
  const double cy[4] = {b.ymin, b.ymin, b.ymax, b.ymax};
  Corners corners;
  for (int c = 0; c < 4; ++c)
    to_isotropic(anisotropy, cx[c], cy[c], corners.u[c], corners.v[c]);
  return corners;
}

double LocalKriging::Impl::farthest(double x, double y,
                                    const Corners &corners) const {
  double u, v;
  to_isotropic(anisotropy, x, y, u, v);
  double widest = 0.0;
  for (int c = 0; c < 4; ++c)
    widest = std::max(widest,
                      std::hypot(corners.u[c] - u, corners.v[c] - v));
  return widest;
}

double LocalKriging::Impl::farthest(double x, double y, const Box &b) const {
  return farthest(x, y, corners_of(b));
}

double LocalKriging::Impl::farthest(const Box &a, const Box &b) const {
  return detail::farthest_between(
      a, b,
      [this](double x, double y, const Box &c) { return farthest(x, y, c); });
}

void LocalKriging::Impl::check_reach(const Points &locations) const {
  const Corners corners = corners_of(data_box);
  detail::check_reach(
      locations, table, region, "from its neighbours", [&](double x, double y) {
        return std::min(neighbourhood.maxdist, farthest(x, y, corners));
      });
}

// Kept fits per chunk: as many as tuning allows within its byte budget
// for nmax points, at least 1 when any are kept.
static std::size_t kept_fits(std::size_t nmax, std::size_t terms) {
  const detail::LocalTuning &tuning = detail::local_tuning();
  if (tuning.kept_systems == 0) return 0;
  const std::size_t doubles = nmax * (nmax + 1) / 2 + (6 + 3 * terms) * nmax;
  const std::size_t fit =
      tuning.kept_bytes / (8 * std::max<std::size_t>(doubles, 1));
  return std::clamp<std::size_t>(fit, 1, tuning.kept_systems);
}

LocalKriging::Impl::ChunkRun::ChunkRun(
    const LocalKriging::Impl &impl, const Points &locations,
    const std::vector<std::size_t> &order, bool leave_one_out,
    Prediction &result,
    const std::vector<std::span<const double>> &location_drift)
    : impl_(impl),
      locations_(locations),
      order_(order),
      leave_one_out_(leave_one_out),
      result_(result),
      want_(std::min(leave_one_out ? impl.nmax + 1 : impl.nmax,
                     impl.points.size())),
      most_kept_(kept_fits(impl.nmax, impl.variant_setup
                                          ? impl.variant_setup->terms()
                                          : impl.trend.terms())),
      found_(impl.nmax + 1),
      found_d2_(impl.nmax + 1),
      bucket_search_(detail::local_tuning().bucket_search),
      x_(impl.nmax),
      y_(impl.nmax),
      z_(impl.nmax),
      scratch_(impl.nmax, impl.trend.terms()),
      location_drift_(location_drift),
      pool_search_(bucket_search_ && !leave_one_out && want_ > 0 &&
                   want_ < impl.points.size()) {
  set_.reserve(impl.nmax);
  if (bucket_search_) {
    measured_.resize(8 * want_ + 256);
    nearest_.reserve(8 * want_ + 256);
  }
  kept_.reserve(most_kept_);
  kept_hash_.reserve(most_kept_);
  kept_asked_.reserve(most_kept_);
  if (most_kept_ > 0)
    kept_at_.assign(std::bit_ceil(4 * most_kept_), 0);
  if (impl.variant_setup) {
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
  same_set_ = false;
  if (pool_search_ && neighbours_from_pool(query[0], query[1])) return;
  set_from_pool_ = false;
  set_.clear();
  // The buckets give the tree's set: the want_ nearest within maxdist, less
  // the location itself in leave-one-out. Should the location not be among
  // them there, the tree's order (distance, then index) decides which nmax
  // remain.
  bool found = bucket_search_ &&
               impl_.buckets->nearest(query[0], query[1], want_,
                                      impl_.maxdist2, measured_, nearest_);
  if (found) {
    for (const Candidate &c : nearest_)
      if (!(leave_one_out_ && c.index == i)) set_.push_back(c.index);
    found = set_.size() <= impl_.nmax;
  }
  if (!found) {
    set_.clear();
    NearestByIndex nearest(want_, found_.data(), found_d2_.data());
    impl_.tree->findNeighbors(nearest, query, nanoflann::SearchParams());
    const std::size_t got = nearest.size();
    for (std::size_t k = 0; k < got && set_.size() < impl_.nmax; ++k) {
      if (found_d2_[k] > impl_.maxdist2) break;
      if (leave_one_out_ && found_[k] == i) continue;
      set_.push_back(found_[k]);
    }
  }
  key_of_set();
}

// Sorts set_ by index and hashes it.
void LocalKriging::Impl::ChunkRun::key_of_set() {
  std::sort(set_.begin(), set_.end());
  hash_of_set();
}

void LocalKriging::Impl::ChunkRun::hash_of_set() {
  hash_ = set_.size();
  for (std::uint32_t index : set_)
    hash_ = (hash_ ^ index) * 0x100000001b3u;  // FNV-1a's step
}

// set_ from the pool, refilled around (u, v) where the location has moved
// too far from its centre; false where the buckets or a tie leave it to
// the search of one location. A datum outside the pool is farther than
// bound - |(u, v) - centre| from the location (less a margin for
// rounding), so the pool's want_ nearest are the location's where the
// want_-th (or maxdist) is nearer than that.
bool LocalKriging::Impl::ChunkRun::neighbours_from_pool(double u, double v) {
  const double margin = impl_.buckets->margin();
  if (pool_.valid) {
    const double du = u - pool_.u, dv = v - pool_.v;
    const double limit = pool_.bound - std::sqrt(du * du + dv * dv) - margin;
    if (limit > 0.0 && choose_from_pool(u, v, limit * limit)) return true;
  }
  if (!refill_pool(u, v)) return false;
  const double limit = pool_.bound - margin;
  return limit > 0.0 && choose_from_pool(u, v, limit * limit);
}

bool LocalKriging::Impl::ChunkRun::refill_pool(double u, double v) {
  set_from_pool_ = false;
  pool_.valid = impl_.buckets->within(u, v, 2 * want_, measured_, nearest_,
                                      pool_.bound);
  if (!pool_.valid) return false;
  // The want_ nearest first (more than want_ data are within the bound).
  std::nth_element(nearest_.begin(), nearest_.begin() + (want_ - 1),
                   nearest_.end(), [](const Candidate &a, const Candidate &b) {
                     return a.d2 < b.d2;
                   });
  const std::size_t count = nearest_.size();
  pool_.u = u;
  pool_.v = v;
  pool_.u_of.resize(count);
  pool_.v_of.resize(count);
  pool_.d2.resize(count);
  pool_.index.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t index = nearest_[k].index;
    pool_.index[k] = index;
    pool_.u_of[k] = impl_.cloud.u[index];
    pool_.v_of[k] = impl_.cloud.v[index];
  }
  return true;
}

// The pool's distances to (u, v), measured as the tree measures them; its
// first want_ are then the want_ nearest: the farthest of them and the
// nearest of the others trade places until the first is nearer. set_ from
// them unless the pool may miss a nearer datum (limit2) or the want_-th
// and the next tie.
bool LocalKriging::Impl::ChunkRun::choose_from_pool(double u, double v,
                                                   double limit2) {
  const std::size_t count = pool_.index.size(), want = want_;
  double *d2 = pool_.d2.data();
  for (std::size_t k = 0; k < count; ++k) {
    const double du = u - pool_.u_of[k], dv = v - pool_.v_of[k];
    d2[k] = du * du + dv * dv;
  }
  const bool was_set = set_from_pool_;
  set_from_pool_ = false;
  if (count <= want) return false;
  trades_.clear();  // (datum out, datum in) of the nearest want
  double cut, next;
  for (;;) {
    std::size_t far = 0, near = want;
    for (std::size_t k = 1; k < want; ++k) far = d2[k] > d2[far] ? k : far;
    for (std::size_t k = want + 1; k < count; ++k)
      near = d2[k] < d2[near] ? k : near;
    cut = d2[far];
    next = d2[near];
    if (!(next < cut)) break;
    std::swap(d2[far], d2[near]);
    std::swap(pool_.u_of[far], pool_.u_of[near]);
    std::swap(pool_.v_of[far], pool_.v_of[near]);
    std::swap(pool_.index[far], pool_.index[near]);
    trades_.emplace_back(pool_.index[near], pool_.index[far]);
  }
  const double reach2 = impl_.maxdist2;
  if (!(std::min(cut, reach2) < limit2)) return false;
  if (next == cut && cut <= reach2) return false;  // a tie
  set_from_pool_ = true;
  // With maxdist the set may change within the nearest want.
  if (was_set && std::isinf(reach2)) {
    same_set_ = trades_.empty();
    if (same_set_) return true;
    for (const auto &[out, in] : trades_) {  // set_ stays sorted
      set_.erase(std::lower_bound(set_.begin(), set_.end(), out));
      set_.insert(std::lower_bound(set_.begin(), set_.end(), in), in);
    }
    hash_of_set();
    return true;
  }
  set_.clear();
  for (std::size_t k = 0; k < want; ++k)
    if (d2[k] <= reach2) set_.push_back(pool_.index[k]);
  key_of_set();
  return true;
}

std::unique_ptr<LocalKriging::Impl::ChunkRun::Kept>
LocalKriging::Impl::ChunkRun::new_slot() const {
  auto slot = std::make_unique<Kept>();
  if (impl_.variant_setup)
    slot->variant.emplace(*impl_.variant_setup, impl_.nmax);
  else
    slot->system.emplace(impl_.setup, impl_.nmax);
  return slot;
}

// The fit of set_: a kept one, else a new one in a free slot or the one
// the clock's hand stops at (or, keeping none, in the one fresh slot).
const LocalKriging::Impl::ChunkRun::Kept &
LocalKriging::Impl::ChunkRun::fit_for_set() {
  if (most_kept_ == 0) {
    if (!fresh_) fresh_ = new_slot();
    fit(*fresh_);
    return *fresh_;
  }
  const std::size_t count = kept_.size();
  if (same_set_ && last_kept_ < count) {
    kept_asked_[last_kept_] = 1;
    return *kept_[last_kept_];
  }
  if (const std::size_t k = find_kept(); k < count) {
    kept_asked_[k] = 1;
    last_kept_ = k;
    return *kept_[k];
  }
  std::size_t slot = count;
  if (count < most_kept_) {
    kept_.push_back(new_slot());
    kept_hash_.push_back(0);
    kept_asked_.push_back(0);
  } else {
    while (kept_asked_[hand_]) {
      kept_asked_[hand_] = 0;
      hand_ = hand_ + 1 == count ? 0 : hand_ + 1;
    }
    slot = hand_;
    hand_ = hand_ + 1 == count ? 0 : hand_ + 1;
    unplace(slot);
  }
  std::size_t place = place_of(hash_);
  while (kept_at_[place] != 0) place = (place + 1) & (kept_at_.size() - 1);
  kept_at_[place] = static_cast<std::uint32_t>(slot + 1);
  kept_hash_[slot] = hash_;
  kept_asked_[slot] = 1;
  last_kept_ = slot;
  fit(*kept_[slot]);
  return *kept_[slot];
}

std::size_t LocalKriging::Impl::ChunkRun::find_kept() const {
  const std::size_t mask = kept_at_.size() - 1;
  for (std::size_t p = place_of(hash_); kept_at_[p] != 0; p = (p + 1) & mask) {
    const std::size_t k = kept_at_[p] - 1;
    if (kept_hash_[k] == hash_ && kept_[k]->set == set_) return k;
  }
  return kept_.size();
}

// Takes the slot out of kept_at_, moving back the entries after it that
// would otherwise no longer be found from their places.
void LocalKriging::Impl::ChunkRun::unplace(std::size_t slot) {
  const std::size_t mask = kept_at_.size() - 1;
  std::size_t hole = place_of(kept_hash_[slot]);
  while (kept_at_[hole] != slot + 1) hole = (hole + 1) & mask;
  for (std::size_t q = (hole + 1) & mask; kept_at_[q] != 0; q = (q + 1) & mask) {
    const std::size_t home = place_of(kept_hash_[kept_at_[q] - 1]);
    // Whether home lies cyclically in (hole, q]: then the entry stays.
    const bool stays = hole < q ? (home > hole && home <= q)
                                : (home > hole || home <= q);
    if (stays) continue;
    kept_at_[hole] = kept_at_[q];
    hole = q;
  }
  kept_at_[hole] = 0;
}

// Fits set_ into the slot, and keeps whether its trend design has full
// column rank.
void LocalKriging::Impl::ChunkRun::fit(Kept &slot) {
  if (pending_fit_ == &slot) predict_pending();
  slot.set = set_;
  slot.usable = false;
  const std::size_t n = set_.size();
  for (std::size_t k = 0; k < n; ++k) {
    x_[k] = impl_.points.x[set_[k]];
    y_[k] = impl_.points.y[set_[k]];
    z_[k] = impl_.values[set_[k]];
  }
  if (slot.variant) {
    std::vector<std::span<const double>> columns;
    for (std::size_t c = 0; c < cov_.size(); ++c) {
      for (std::size_t k = 0; k < n; ++k) cov_[c][k] = impl_.drift[c][set_[k]];
      columns.emplace_back(cov_[c].data(), n);
    }
    for (std::size_t k = 0; k < n; ++k) z_[k] = impl_.fit_values[set_[k]];
    double largest = 0.0, dependent = 0.0;
    slot.usable = slot.variant->fit({x_.data(), n}, {y_.data(), n},
                                    {z_.data(), n}, columns, largest,
                                    dependent) == slot.variant->terms();
    return;
  }
  slot.system->fit({x_.data(), n}, {y_.data(), n}, {z_.data(), n});
  double largest = 0.0;
  slot.usable =
      slot.system->first_dependent_column(largest) == impl_.trend.terms();
}

// Predicts input locations [first_, last_) from the pending fit (the plain
// system in one call: the library computes each location on its own, so
// the results are those of one call per location).
void LocalKriging::Impl::ChunkRun::predict_pending() {
  const Kept *kept = pending_fit_;
  pending_fit_ = nullptr;
  const std::size_t first = first_, last = last_;
  first_ = last_ = 0;
  if (kept == nullptr || first == last) return;
  if (kept->variant) {
    for (std::size_t i = first; i < last; ++i) {
      for (std::size_t c = 0; c < location_cov_.size(); ++c)
        location_cov_[c] =
            leave_one_out_ ? impl_.drift[c][i] : location_drift_[c][i];
      kept->variant->predict(locations_.x[i], locations_.y[i],
                             location_cov_.data(), result_.pred[i],
                             result_.se[i], *variant_scratch_,
                             "local kriging: the variance at location", i);
    }
    return;
  }
  kept->system->predict(&locations_.x[first], &locations_.y[first],
                        last - first, &result_.pred[first], &result_.se[first],
                        scratch_, "local kriging: the variance at location",
                        first);
}

void LocalKriging::Impl::ChunkRun::run(std::size_t begin, std::size_t end) {
  // The chunk's first location is searched for afresh; kept fits stay.
  pool_.valid = false;
  set_from_pool_ = same_set_ = false;
  for (std::size_t k = begin; k < end; ++k) {
    const std::size_t i = order_.empty() ? k : order_[k];
    find_neighbours(i);
    if (set_.size() < impl_.need) continue;  // stays NaN
    const Kept &kept = fit_for_set();
    if (!kept.usable) continue;
    if (pending_fit_ != &kept || last_ != i) {
      predict_pending();
      pending_fit_ = &kept;
      first_ = i;
    }
    last_ = i + 1;
  }
  predict_pending();
}

std::vector<std::size_t> LocalKriging::Impl::visiting_order(
    const Points &locations, std::size_t first, std::size_t last,
    bool along_curve, unsigned threads) {
  const std::size_t count = last - first;
  std::vector<std::size_t> order;
  if (!along_curve || count < 2) {
    if (first == 0 && last == locations.size()) return order;
    order.resize(count);
    for (std::size_t k = 0; k < count; ++k) order[k] = first + k;
    return order;
  }
  const Box box = bounding_box(
      PointsView(std::span(locations.x).subspan(first, count),
                 std::span(locations.y).subspan(first, count)));
  const double side = std::max(box.xmax - box.xmin, box.ymax - box.ymin);
  const double scale = side > 0.0 ? 65535.0 / side : 0.0;
  std::vector<std::pair<std::uint32_t, std::size_t>> keys(count);
  const auto cell = [&](double v, double lo) {
    return static_cast<std::uint32_t>(
        std::clamp((v - lo) * scale, 0.0, 65535.0));
  };
  detail::parallel_chunks(count, std::size_t{1} << 15, threads,
                          [&](std::size_t begin, std::size_t end) {
                            for (std::size_t k = begin; k < end; ++k) {
                              const std::size_t i = first + k;
                              keys[k] = {
                                  hilbert_index(cell(locations.x[i], box.xmin),
                                                cell(locations.y[i], box.ymin)),
                                  i};
                            }
                          });
  std::sort(keys.begin(), keys.end());
  order.resize(count);
  for (std::size_t k = 0; k < count; ++k) order[k] = keys[k].second;
  return order;
}

Prediction LocalKriging::Impl::run(const Points &locations, bool leave_one_out,
                                   const PredictOptions &options,
                                   std::size_t first, std::size_t last) const {
  const std::size_t count = locations.size();
  if (last == 0) last = count;
  Prediction result;
  result.pred.assign(count, not_a_number);
  result.se.assign(count, not_a_number);
  if (variant_setup && !leave_one_out)
    detail::check_location_drift(*variant_setup, options.drift, count);
  if (!variant_setup && !options.drift.empty())
    throw InvalidArgument(
        "drift: covariates at the new locations, but the fit has no drift");
  const detail::LocalTuning &tuning = detail::local_tuning();
  const std::vector<std::size_t> order =
      visiting_order(locations, first, last, tuning.hilbert_order,
                     options.threads);
  // A run goes from chunk to chunk with its kept fits (a fit depends on its
  // neighbour set alone): as many are made as threads run at once, not one
  // per chunk, each with its storage for the fits.
  std::mutex idle_mutex;
  std::vector<std::unique_ptr<ChunkRun>> idle;
  auto chunk = [&](std::size_t begin, std::size_t end) {
    std::unique_ptr<ChunkRun> chunk_run;
    {
      const std::lock_guard<std::mutex> lock(idle_mutex);
      if (!idle.empty()) {
        chunk_run = std::move(idle.back());
        idle.pop_back();
      }
    }
    if (!chunk_run)
      chunk_run = std::make_unique<ChunkRun>(*this, locations, order,
                                             leave_one_out, result,
                                             options.drift);
    chunk_run->run(begin, end);
    const std::lock_guard<std::mutex> lock(idle_mutex);
    idle.push_back(std::move(chunk_run));
  };
  // Longer chunks keep more neighbour sets' fits together; a few per
  // thread still share the work out.
  const std::size_t count_run = last - first;
  std::size_t per_chunk = tuning.locations_per_chunk;
  if (tuning.chunks_per_thread > 0)
    per_chunk = std::max(
        per_chunk,
        std::min(tuning.longest_chunk,
                 count_run / (tuning.chunks_per_thread *
                              detail::thread_count(options.threads))));
  detail::parallel_chunks(count_run, per_chunk, options.threads, chunk,
                          options.progress, options.stop);
  result.missing = static_cast<std::size_t>(
      std::count_if(result.pred.begin() + first, result.pred.begin() + last,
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

LocalKriging::LocalKriging(DataView part, Model model, Trend trend,
                           Neighbourhood neighbourhood, const Whole &whole,
                           const KrigingOptions &options)
    : impl_(std::make_unique<Impl>()) {
  if (options.variant.active())
    throw InvalidArgument(
        "local kriging: a part of the data takes no kriging variant");
  detail::take_one_variable(part, impl_->points, impl_->values);
  impl_->model = std::move(model);
  impl_->trend = std::move(trend);
  impl_->neighbourhood = neighbourhood;
  impl_->build(options, &whole);
}

LocalKriging::Whole LocalKriging::whole() const noexcept {
  return {impl_->points.size(), impl_->data_box, impl_->separation};
}

double LocalKriging::Impl::kth_distance2(double u, double v,
                                         std::size_t k) const {
  if (k == 0) return 0.0;
  std::vector<std::uint32_t> index(k);
  std::vector<double> d2(k);
  NearestByIndex nearest(k, index.data(), d2.data());
  const double query[2] = {u, v};
  tree->findNeighbors(nearest, query, nanoflann::SearchParams());
  return nearest.full() ? d2[k - 1] : std::numeric_limits<double>::infinity();
}

// A location x of a piece with centre c and half-diagonal h has its
// neighbours within min(maxdist, R(x)) of x, R(x) the distance to its
// nmax-th nearest datum, and R(x) <= R(c) + h; so they lie within
// h + min(maxdist, R(c) + h) of c (widened by 1e-9 for rounding).
std::vector<std::size_t> LocalKriging::data_within_reach(
    std::span<const Box> boxes) const {
  const Impl &m = *impl_;
  std::vector<char> marks(m.points.size(), 0);
  for (const Box &box : boxes)
    for (const Box &piece : pieces_of(box)) {
      const double cx = 0.5 * (piece.xmin + piece.xmax);
      const double cy = 0.5 * (piece.ymin + piece.ymax);
      double u, v;
      to_isotropic(m.anisotropy, cx, cy, u, v);
      const double h = m.farthest(cx, cy, piece);
      const double nearest = std::sqrt(m.kth_distance2(u, v, m.nmax)) + h;
      const double reach =
          (h + std::min(m.neighbourhood.maxdist, nearest)) * (1 + 1e-9);
      WithinDistance within(reach * reach, marks);
      const double query[2] = {u, v};
      m.tree->findNeighbors(within, query, nanoflann::SearchParams());
    }
  return marked(marks);
}

std::vector<double> LocalKriging::work_in(
    std::span<const Box> boxes, std::span<const std::size_t> locations) const {
  const Impl &m = *impl_;
  return work_by_pieces(boxes, locations,
                        [&](const Box &piece, double cx, double cy) {
                          double u, v;
                          to_isotropic(m.anisotropy, cx, cy, u, v);
                          const double reach = m.neighbourhood.maxdist +
                                               m.farthest(cx, cy, piece);
                          return m.kth_distance2(u, v, m.need) <= reach * reach;
                        });
}

LocalKriging::~LocalKriging() = default;
LocalKriging::LocalKriging(LocalKriging &&) noexcept = default;
LocalKriging &LocalKriging::operator=(LocalKriging &&) noexcept = default;

Prediction LocalKriging::predict(PointsView locations_view,
                                 const PredictOptions &options) const {
  const Points locations = locations_view.copy();
  check_points(locations, "new locations");
  impl_->check_reach(locations);
  return detail::with_smoothness_hint(impl_->model, [&] {
    return detail::predict_skipping_missing_drift(
        locations, options, [&](const Points &some, const PredictOptions &o) {
          return impl_->run(some, false, o);
        });
  });
}

Prediction LocalKriging::predict(const Grid &grid,
                                 const PredictOptions &options) const {
  // Larger blocks than global kriging's: each block ends in a wait for its
  // slowest chunk, and local kriging's chunks take longer.
  return detail::predict_by_rows(
      grid, options,
      [this](const Points &cells, const PredictOptions &o) {
        return predict(cells, o);
      },
      std::size_t{1} << 18);
}

Prediction LocalKriging::leave_one_out(const PredictOptions &options) const {
  return detail::with_smoothness_hint(
      impl_->model, [&] { return impl_->run(impl_->points, true, options); });
}

Prediction LocalKriging::leave_one_out(std::size_t first, std::size_t last,
                                       const PredictOptions &options) const {
  if (first > last || last > impl_->points.size())
    throw InvalidArgument("leave-one-out: data " + std::to_string(first) +
                          " to " + std::to_string(last) + " of " +
                          std::to_string(impl_->points.size()) +
                          " do not exist");
  if (first == last) {
    Prediction none;
    none.pred.assign(impl_->points.size(), not_a_number);
    none.se.assign(impl_->points.size(), not_a_number);
    return none;
  }
  return detail::with_smoothness_hint(impl_->model, [&] {
    return impl_->run(impl_->points, true, options, first, last);
  });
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

DataDensity::DataDensity(const Model &model, const Trend &trend,
                         const Neighbourhood &nb,
                         const LocalKriging::Whole &whole)
    : anisotropy_(model.anisotropy()) {
  check_neighbourhood(nb);
  nmax_ = std::min(nb.nmax, whole.count);
  need_ = std::max(nb.nmin, trend.terms());
  maxdist_ = nb.maxdist;
  // The box's image in the isotropic coordinates holds every datum.
  const Box &b = whole.box;
  const double cx[4] = {b.xmin, b.xmax, b.xmin, b.xmax};
  const double cy[4] = {b.ymin, b.ymin, b.ymax, b.ymax};
  double u1 = -std::numeric_limits<double>::infinity(), v1 = u1;
  u0_ = v0_ = std::numeric_limits<double>::infinity();
  for (int c = 0; c < 4; ++c) {
    double u, v;
    to_isotropic(anisotropy_, cx[c], cy[c], u, v);
    u0_ = std::min(u0_, u);
    v0_ = std::min(v0_, v);
    u1 = std::max(u1, u);
    v1 = std::max(v1, v);
  }
  const double eu = u1 - u0_, ev = v1 - v0_;
  const double cells = std::clamp(double(whole.count) / 2.0, 1.0, 4194304.0);
  width_ = eu > 0.0 && ev > 0.0 ? std::sqrt(eu * ev / cells)
                                : std::max(eu, ev) / cells;
  if (!(width_ > 0.0) || !std::isfinite(width_)) width_ = 1.0;
  for (;;) {  // square cells, at most 2^22 (and 2^16 a side)
    nu_ = std::size_t(std::min(eu / width_, 65535.0)) + 1;
    nv_ = std::size_t(std::min(ev / width_, 65535.0)) + 1;
    if (double(nu_) * double(nv_) <= 4194304.0) break;
    width_ *= 1.5;
  }
  // Rounding may put a datum a few units in the last place beyond its
  // cell: distances measured to cells leave this margin.
  margin_ = 1e-9 * (std::fabs(u0_) + std::fabs(u1) + std::fabs(v0_) +
                    std::fabs(v1) + width_);
  counts_.assign(nu_ * nv_, 0);
}

std::size_t DataDensity::cell_u(double u) const {
  const double c = std::floor((u - u0_) / width_);
  return c < 0.0 ? 0 : c >= double(nu_ - 1) ? nu_ - 1 : std::size_t(c);
}

std::size_t DataDensity::cell_v(double v) const {
  const double c = std::floor((v - v0_) / width_);
  return c < 0.0 ? 0 : c >= double(nv_ - 1) ? nv_ - 1 : std::size_t(c);
}

void DataDensity::add(PointsView points) {
  sums_.clear();
  for (std::size_t k = 0; k < points.x.size(); ++k) {
    double u, v;
    to_isotropic(anisotropy_, points.x[k], points.y[k], u, v);
    ++counts_[cell_v(v) * nu_ + cell_u(u)];
  }
}

std::uint64_t DataDensity::count_in(std::size_t i0, std::size_t i1,
                                    std::size_t j0, std::size_t j1) const {
  const std::size_t w = nu_ + 1;
  if (sums_.empty()) {  // sums_[(j) w + i]: the cells below j and left of i
    sums_.assign(w * (nv_ + 1), 0);
    for (std::size_t j = 0; j < nv_; ++j)
      for (std::size_t i = 0; i < nu_; ++i)
        sums_[(j + 1) * w + i + 1] = counts_[j * nu_ + i] + sums_[j * w + i + 1] +
                                     sums_[(j + 1) * w + i] - sums_[j * w + i];
  }
  return sums_[(j1 + 1) * w + i1 + 1] - sums_[j0 * w + i1 + 1] -
         sums_[(j1 + 1) * w + i0] + sums_[j0 * w + i0];
}

double DataDensity::kth_bound(double u, double v, std::size_t k,
                              double cap) const {
  if (k == 0) return 0.0;
  const std::size_t ci = cell_u(u), cj = cell_v(v);
  // The cells that reach within cap of (u, v): beyond them, no answer
  // below cap.
  const std::size_t c0 = cell_u(u - cap), c1 = cell_u(u + cap);
  const std::size_t d0 = cell_v(v - cap), d1 = cell_v(v + cap);
  for (std::size_t r = 0;; ++r) {
    const std::size_t i0 = ci > r ? ci - r : 0, j0 = cj > r ? cj - r : 0;
    const std::size_t i1 = std::min(ci + r, nu_ - 1),
                      j1 = std::min(cj + r, nv_ - 1);
    const bool all = (i0 <= c0 && j0 <= d0 && i1 >= c1 && j1 >= d1) ||
                     (i0 == 0 && j0 == 0 && i1 == nu_ - 1 && j1 == nv_ - 1);
    if (count_in(i0, i1, j0, j1) >= k) {
      // Every datum of these cells is within their farthest corner.
      const double bound = std::sqrt(farthest2_in(u, v, i0, i1, j0, j1));
      // Nearer: cells by their farthest corner, until they hold k data;
      // only cells that reach within the bound can be among them.
      const std::size_t a0 = cell_u(u - bound), a1 = cell_u(u + bound);
      const std::size_t b0 = cell_v(v - bound), b1 = cell_v(v + bound);
      if ((a1 - a0 + 1) * (b1 - b0 + 1) > 256) return bound;
      std::vector<std::pair<double, std::uint32_t>> cells;
      cells.reserve((a1 - a0 + 1) * (b1 - b0 + 1));
      for (std::size_t j = b0; j <= b1; ++j)
        for (std::size_t i = a0; i <= a1; ++i)
          if (counts_[j * nu_ + i] > 0)
            cells.push_back({farthest2_in(u, v, i, i, j, j), counts_[j * nu_ + i]});
      std::sort(cells.begin(), cells.end());
      std::uint64_t held = 0;
      const double cap2 = cap * cap;
      for (const auto &[distance2, count] : cells) {
        if (distance2 > cap2) break;
        if ((held += count) >= k) return std::min(bound, std::sqrt(distance2));
      }
      return bound <= cap ? bound : std::numeric_limits<double>::infinity();
    }
    if (all) return std::numeric_limits<double>::infinity();
  }
}

double DataDensity::farthest2_in(double u, double v, std::size_t i0,
                                 std::size_t i1, std::size_t j0,
                                 std::size_t j1) const {
  const double ua = u0_ + double(i0) * width_ - margin_,
               ub = u0_ + double(i1 + 1) * width_ + margin_;
  const double va = v0_ + double(j0) * width_ - margin_,
               vb = v0_ + double(j1 + 1) * width_ + margin_;
  const double du = std::max(std::fabs(u - ua), std::fabs(u - ub));
  const double dv = std::max(std::fabs(v - va), std::fabs(v - vb));
  return du * du + dv * dv;
}

std::vector<std::size_t> DataDensity::within_reach(
    PointsView points, std::span<const Box> boxes) const {
  const std::size_t n = points.x.size();
  // The points by cell (a counting sort), in the isotropic coordinates.
  std::vector<double> u(n), v(n);
  std::vector<std::size_t> start(nu_ * nv_ + 1, 0), cell(n);
  for (std::size_t k = 0; k < n; ++k) {
    to_isotropic(anisotropy_, points.x[k], points.y[k], u[k], v[k]);
    cell[k] = cell_v(v[k]) * nu_ + cell_u(u[k]);
    ++start[cell[k] + 1];
  }
  for (std::size_t c = 0; c + 1 < start.size(); ++c) start[c + 1] += start[c];
  std::vector<std::size_t> by_cell(n), next(start.begin(), start.end() - 1);
  for (std::size_t k = 0; k < n; ++k) by_cell[next[cell[k]]++] = k;
  std::vector<char> marks(n, 0);
  // As data_within_reach: around a piece with centre c and half-diagonal
  // h, h + min(maxdist, R(c) + h), R(c) bounded by kth_bound.
  for (const Box &box : boxes)
    for (const Box &piece : pieces_of(box)) {
      const double cx = 0.5 * (piece.xmin + piece.xmax);
      const double cy = 0.5 * (piece.ymin + piece.ymax);
      double cu, cv;
      to_isotropic(anisotropy_, cx, cy, cu, cv);
      const double h = farthest_corner(anisotropy_, cx, cy, piece);
      const double nearest = kth_bound(cu, cv, nmax_, maxdist_) + h;
      const double reach = (h + std::min(maxdist_, nearest)) * (1 + 1e-9);
      const double reach2 = reach * reach;
      const std::size_t i0 = cell_u(cu - reach - margin_),
                        i1 = cell_u(cu + reach + margin_);
      const std::size_t j0 = cell_v(cv - reach - margin_),
                        j1 = cell_v(cv + reach + margin_);
      for (std::size_t j = j0; j <= j1; ++j)
        for (std::size_t k = start[j * nu_ + i0]; k < start[j * nu_ + i1 + 1];
             ++k) {
          const std::size_t p = by_cell[k];
          const double du = cu - u[p], dv = cv - v[p];
          if (du * du + dv * dv <= reach2) marks[p] = 1;
        }
    }
  return marked(marks);
}

std::vector<double> DataDensity::work_in(
    std::span<const Box> boxes, std::span<const std::size_t> locations) const {
  return work_by_pieces(boxes, locations, [&](const Box &piece, double cx,
                                               double cy) {
    double cu, cv;
    to_isotropic(anisotropy_, cx, cy, cu, cv);
    // The fewest data a prediction needs within maxdist of the piece:
    // counted in the square of cells around the disc (an estimate).
    const double reach = maxdist_ + farthest_corner(anisotropy_, cx, cy, piece);
    const bool everywhere = !std::isfinite(reach);
    const std::size_t i0 = everywhere ? 0 : cell_u(cu - reach),
                      i1 = everywhere ? nu_ - 1 : cell_u(cu + reach);
    const std::size_t j0 = everywhere ? 0 : cell_v(cv - reach),
                      j1 = everywhere ? nv_ - 1 : cell_v(cv + reach);
    return count_in(i0, i1, j0, j1) >= need_;
  });
}

namespace detail {
LocalTuning &local_tuning() noexcept {
  static LocalTuning tuning;
  return tuning;
}
}  // namespace detail

}  // namespace tesk
