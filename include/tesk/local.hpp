// Kriging in local neighbourhoods.
#ifndef TESK_LOCAL_HPP
#define TESK_LOCAL_HPP

#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "tesk/kriging.hpp"

namespace tesk {

struct Neighbourhood {
  std::size_t nmax = 30;  // at most this many nearest data points
  std::size_t nmin = 1;   // fewer (or fewer than the trend needs): NaN
  double maxdist = std::numeric_limits<double>::infinity();  // anisotropic
};

struct LocalPrediction {
  std::vector<double> pred;
  std::vector<double> se;
  std::size_t missing = 0;  // locations with too few neighbours (NaN)
};

// Local universal kriging: each location uses its own neighbourhood,
// searched in the model's anisotropic distance, with the trend re-estimated
// in it. Built once per data set; predict is const and thread-safe.
class LocalKriging {
 public:
  // Throws as KrigingFit's constructor does, and InvalidArgument for
  // nmax < 1 or nmin > nmax or maxdist <= 0.
  LocalKriging(Points points, std::vector<double> values, Model model,
               Trend trend, Neighbourhood neighbourhood,
               const KrigingOptions &options = {});
  ~LocalKriging();
  LocalKriging(LocalKriging &&) noexcept;
  LocalKriging &operator=(LocalKriging &&) noexcept;

  // Identical bit for bit for any thread count and split of locations.
  LocalPrediction predict(const Points &locations, unsigned threads = 0,
                          const Progress &progress = {}) const;
  LocalPrediction predict(const Grid &grid, unsigned threads = 0,
                          const Progress &progress = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tesk

#endif  // TESK_LOCAL_HPP
