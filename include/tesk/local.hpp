// Kriging in local neighbourhoods.
#ifndef TESK_LOCAL_HPP
#define TESK_LOCAL_HPP

#include <cstddef>
#include <limits>
#include <memory>
#include <span>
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
  // reach) and smallest separation in the model's metric (the table).
  struct Whole {
    std::size_t count = 0;
    Box box;
    double separation = 0;
  };
  Whole whole() const noexcept;
  // Local kriging from a part of a data set (the part's data in the whole
  // set's order; may be empty) and that set's whole(): at every location
  // whose neighbourhood lies in the part (data_within_reach), predictions
  // are the whole set's bit for bit. Throws as the other constructor does,
  // except that the part is not searched for coincident points (the whole
  // was), and InvalidArgument for a variant (options.variant), which this
  // does not take.
  LocalKriging(DataView part, Model model, Trend trend,
               Neighbourhood neighbourhood, const Whole &whole,
               const KrigingOptions &options = {});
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

}  // namespace tesk

#endif  // TESK_LOCAL_HPP
