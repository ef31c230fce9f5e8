// Kriging in local neighbourhoods.
#ifndef TESK_LOCAL_HPP
#define TESK_LOCAL_HPP

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "tesk/kriging.hpp"

namespace tesk {

// Which data a location uses: its nmax nearest data points in the model's
// anisotropic distance, of those only the ones within maxdist (inclusive,
// up to rounding). A location with fewer than max(nmin, trend terms) such
// points gets no prediction.
struct Neighbourhood {
  std::size_t nmax = 30;  // at most this many nearest data points
  std::size_t nmin = 1;   // fewer (or fewer than the trend needs): NaN
  double maxdist = std::numeric_limits<double>::infinity();  // anisotropic
};

// Local universal kriging: each location uses its own neighbourhood,
// searched in the model's anisotropic distance with a k-d tree built once,
// and the trend is re-estimated in it (scaled by the x and y ranges of the
// whole data set, so that every neighbourhood sees the same trend terms).
// The neighbours enter the fit in the order of the data, so the same
// neighbour set always gives the same fit, bit for bit. One covariance
// table serves every neighbourhood, chosen as KrigingFit chooses its own
// for the whole data set (without KrigingOptions::region it runs on to
// where the model has died out, so every location can be predicted).
// Locations are visited along a Hilbert curve over their bounding box, in
// chunks of consecutive locations on the curve; each chunk keeps its last
// fits (up to 8, within 4 MB) keyed by the sorted neighbour indices, so
// nearby locations with the same neighbour set share one factorisation and
// only their right-hand sides are solved. Since a fit depends on its set
// alone, this changes no bit of any result. Work memory is O(n) for the
// data and the tree, up to 24 bytes per location for the visiting order,
// and O(nmax^2) per thread.
//
// Of equally distant data at the nmax-th distance, those of lowest index
// are taken, so the neighbour sets do not depend on the search tree.
//
// With nmax >= n and no maxdist the results equal global kriging: bit for
// bit those of a KrigingFit with the same table (table()), since the data
// enter in the same order with the same trend ranges and workspace. The
// nugget belongs to distance 0, as in KrigingFit.
class LocalKriging {
 public:
  // Throws as KrigingFit's constructor does (bad points or values, no
  // data, the check_model errors, coincident data points with or without
  // a nugget, more trend terms than points, negative exponents, a region
  // that is not a finite box, table limits), and InvalidArgument for
  // nmax < 1, nmin > nmax, maxdist not > 0, or more trend terms than
  // nmax; ResourceError for nmax (or n, if smaller) with nmax(nmax+1)/2
  // beyond 4-byte counts; Interrupted when options.stop asks (polled
  // after the search tree, the check for coincident points and the
  // covariance table are made).
  // The data's one variable, copied. With options.variant every
  // neighbourhood is fitted with the variant (blocks: searched from the
  // block's centre), which throws as KrigingFit's does, and more trend
  // terms and covariates than nmax are refused.
  LocalKriging(DataView data, Model model, Trend trend,
               Neighbourhood neighbourhood,
               const KrigingOptions &options = {});

  // What a part of the data needs of the whole data set to predict as the
  // whole does: its size, bounding box (the trend's ranges, the table's
  // reach) and smallest separation in the model's metric (the table);
  // and, when two data coincide, the first such pair (first_twin: the
  // lowest index of a datum with a twin, second_twin: the next datum at
  // its place, both 0-based), which the part's constructor refuses as the
  // whole's does.
  struct Whole {
    static constexpr std::size_t none = std::size_t(-1);
    std::size_t count = 0;
    Box box;
    double separation = 0;
    std::size_t first_twin = none, second_twin = none;
    double twin_x = 0, twin_y = 0;
  };
  Whole whole() const noexcept;
  // Local kriging from a part of a data set (the part's data in the whole
  // set's order; may be empty) and that set's whole(): at every location
  // whose neighbourhood lies in the part (data_within_reach, or
  // DataDensity::within_reach), predictions are the whole set's bit for
  // bit. Throws as the other constructor does (coincident points: those
  // of whole.first_twin), and InvalidArgument for a variant
  // (options.variant), which this does not take.
  LocalKriging(DataView part, Model model, Trend trend,
               Neighbourhood neighbourhood, const Whole &whole,
               const KrigingOptions &options = {});

  // The smallest separation and the coincident points of a data set held
  // in parts (each process one), as the constructor finds them for the
  // whole set. The parts are strips: every datum is in the strip of its
  // isotropic u (isotropic()), so coincident data share one.
  //
  // The smallest positive squared distance, in the model's isotropic
  // coordinates as the neighbour search measures it, from each of the
  // first `own` points to its nearest other of `points`; infinite when
  // there is none. With the strip's own data first and, after them, every
  // datum of other strips within sqrt(bound) (in u) of the strip, where
  // bound is at least the least of these over strips searched alone, the
  // least over all strips is the whole set's (separation = its root).
  static double nearest_other_d2(PointsView points, std::size_t own,
                                 const Model &model);
  // Of data at `points` with the (ascending-free) indices `index` of the
  // whole set: the lowest index of a datum with another at its very place,
  // and the next index at that place; {none, none} for none.
  static std::pair<std::size_t, std::size_t> first_twins(
      PointsView points, std::span<const std::size_t> index);
  // The model's isotropic coordinates of (x, y), as the search uses them.
  static void isotropic(const Model &model, double x, double y, double &u,
                        double &v);
  // The data, indices ascending, that can be in the neighbourhood of a
  // location in any of `boxes` (not of leave-one-out): around each piece
  // of a box (boxes are cut into some 256 near-square pieces), the disc
  // that holds every neighbourhood of the piece: the piece's half-diagonal
  // plus the smaller of maxdist and the distance from its centre to its
  // nmax-th nearest datum plus that half-diagonal, in the model's metric.
  std::vector<std::size_t> data_within_reach(std::span<const Box> boxes) const;
  // A measure of the work of predicting `locations` locations in each of
  // `boxes`: locations times (1 where a piece of the box has the fewest
  // neighbours a prediction needs within maxdist of its disc, 1/20 where
  // not: those are only searched), for dealing work out evenly.
  std::vector<double> work_in(std::span<const Box> boxes,
                              std::span<const std::size_t> locations) const;
  ~LocalKriging();
  LocalKriging(LocalKriging &&) noexcept;
  LocalKriging &operator=(LocalKriging &&) noexcept;

  // Predictions and standard errors, identical bit for bit for any
  // thread count and split of the locations, and to predictions one
  // location at a time; locations without prediction are NaN and counted
  // in missing. options.progress is called with (locations done,
  // locations) on the calling thread. Throws InvalidArgument for bad
  // points or, with a region, points farther from the data than the table
  // reaches; NegativeVariance for a clearly negative kriging variance
  // (within negative_variance_tolerance * C(0) below zero se is 0; named
  // and hinted as KrigingFit::predict's),
  // NotPositiveDefinite from the library; Interrupted when options.stop
  // asks. The object is unchanged after an error.
  Prediction predict(PointsView locations,
                     const PredictOptions &options = {}) const;
  // The grid's cells by blocks of rows, as KrigingFit::predict(Grid).
  Prediction predict(const Grid &grid, const PredictOptions &options = {}) const;

  // Leave-one-out: the prediction at each data point from its neighbourhood
  // without the datum itself, in the order of the data. Throws as predict
  // does.
  Prediction leave_one_out(const PredictOptions &options = {}) const;
  // The same for the data [first, last) only (the same bits as the whole
  // run's); the others are NaN and not counted in missing. Throws
  // InvalidArgument for first > last or last past the data.
  Prediction leave_one_out(std::size_t first, std::size_t last,
                           const PredictOptions &options = {}) const;

  const Points &points() const noexcept;
  const std::vector<double> &values() const noexcept;
  const Neighbourhood &neighbourhood() const noexcept;
  // The table every neighbourhood uses.
  const CovarianceTable &table() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};


// Counts of data in the cells of a coarse grid over a data set, in the
// model's isotropic coordinates: what processes that each hold a part of
// the data can share (the sums of their counts are the whole set's) to
// plan local kriging without any holding all data. Every process makes
// the same grid from the whole set's facts (LocalKriging::Whole: count
// and box), about two data a cell, at most 2^22 cells.
class DataDensity {
 public:
  // Throws as LocalKriging's constructor does for its neighbourhood and
  // trend (nmax < 1, nmin > nmax, maxdist not > 0).
  DataDensity(const Model &model, const Trend &trend,
              const Neighbourhood &neighbourhood,
              const LocalKriging::Whole &whole);
  // Adds the data at `points` (of the whole set's box) to counts().
  void add(PointsView points);
  // The counts, cell by cell: sum them over the processes before the
  // questions below.
  std::vector<std::uint32_t> &counts() noexcept { return counts_; }
  // The indices (ascending) of `points` that can be in the neighbourhood
  // of a location in any of `boxes`: as LocalKriging::data_within_reach,
  // with the distance to the nmax-th nearest datum bounded from above by
  // the counts (the cells around a piece that hold nmax data). A superset
  // of that: at most a few cells' width farther.
  std::vector<std::size_t> within_reach(PointsView points,
                                        std::span<const Box> boxes) const;
  // A measure of the work of predicting `locations` locations in each of
  // `boxes`, as LocalKriging::work_in, from the counts. Throws
  // InvalidArgument for counts that do not match the boxes.
  std::vector<double> work_in(std::span<const Box> boxes,
                              std::span<const std::size_t> locations) const;

 private:
  Anisotropy anisotropy_;
  std::size_t nmax_ = 0, need_ = 0;
  double maxdist_ = 0;
  double u0_ = 0, v0_ = 0, width_ = 1, margin_ = 0;
  std::size_t nu_ = 1, nv_ = 1;
  std::vector<std::uint32_t> counts_;
  std::size_t cell_u(double u) const;
  std::size_t cell_v(double v) const;
  // Data in cells [i0, i1] x [j0, j1] (a table of sums, made on demand).
  mutable std::vector<std::uint64_t> sums_;
  std::uint64_t count_in(std::size_t i0, std::size_t i1, std::size_t j0,
                         std::size_t j1) const;
  // The squared distance to the farthest point of cells [i0, i1] x
  // [j0, j1] from (u, v), a margin for rounding added.
  double farthest2_in(double u, double v, std::size_t i0, std::size_t i1,
                     std::size_t j0, std::size_t j1) const;
  // An upper bound of the distance from (u, v) to its k-th nearest datum,
  // infinite where that is beyond `cap`.
  double kth_bound(double u, double v, std::size_t k, double cap) const;
};

}  // namespace tesk

#endif  // TESK_LOCAL_HPP
