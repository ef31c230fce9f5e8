// Kriging in local neighbourhoods.
#ifndef TESK_LOCAL_HPP
#define TESK_LOCAL_HPP

#include <cstddef>
#include <limits>
#include <memory>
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

struct LocalPrediction {
  std::vector<double> pred;
  std::vector<double> se;
  // Locations with too few neighbours, or whose neighbours leave the trend
  // without full column rank: pred and se are NaN there.
  std::size_t missing = 0;
};

// Local universal kriging: each location uses its own neighbourhood,
// searched in the model's anisotropic distance with a k-d tree built once,
// and the trend is re-estimated in it (scaled by the x and y ranges of the
// whole data set, so that every neighbourhood sees the same trend terms).
// The neighbours enter the fit in the order of the data, so the same
// neighbour set always gives the same fit, bit for bit. One covariance
// table serves every neighbourhood, chosen as KrigingFit chooses its own
// for the whole data set (without KrigingOptions::region it runs on to
// where the model has died out, so every location can be predicted). A
// fit is kept while consecutive locations have the same neighbours, and
// they are predicted in one library call. Work memory is O(n) for the
// data and the tree plus O(nmax^2) per thread.
//
// With nmax >= n and no maxdist the results equal global kriging: bit for
// bit those of a KrigingFit with the same table (table()), since the data
// enter in the same order with the same trend ranges and workspace.
class LocalKriging {
 public:
  // Throws as KrigingFit's constructor does (bad points or values, no
  // data, the check_model errors, coincident data points with or without
  // a nugget, more trend terms than points, negative exponents, a region
  // that is not a finite box, table limits), and InvalidArgument for
  // nmax < 1, nmin > nmax, maxdist not > 0, or more trend terms than
  // nmax; ResourceError for nmax (or n, if smaller) with nmax(nmax+1)/2
  // beyond 4-byte counts.
  LocalKriging(Points points, std::vector<double> values, Model model,
               Trend trend, Neighbourhood neighbourhood,
               const KrigingOptions &options = {});
  ~LocalKriging();
  LocalKriging(LocalKriging &&) noexcept;
  LocalKriging &operator=(LocalKriging &&) noexcept;

  // Predictions and standard errors on `threads` threads (0: all cores,
  // 1: serial), identical bit for bit for any thread count and split of
  // the locations, and to predictions one location at a time. Throws
  // InvalidArgument for bad points or, with a region, points farther from
  // the data than the table reaches; NumericalError for a clearly negative
  // kriging variance (within negative_variance_tolerance * C(0) below zero
  // se is 0), NotPositiveDefinite from the library. The object is
  // unchanged after an error.
  LocalPrediction predict(const Points &locations, unsigned threads = 0,
                          const Progress &progress = {}) const;
  LocalPrediction predict(const Grid &grid, unsigned threads = 0,
                          const Progress &progress = {}) const;

  // Leave-one-out: the prediction at each data point from its neighbourhood
  // without the datum itself, in the order of the data. Throws as predict
  // does.
  LocalPrediction leave_one_out(unsigned threads = 0,
                                const Progress &progress = {}) const;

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
