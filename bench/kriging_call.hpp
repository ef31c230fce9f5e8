// One universal kriging system as the benchmarks drive it: the API's
// internal KrigingSystem (the one place kvukrige_ and kvpredkrige_ are
// called) on the benchmarks' exponential table, a linear or quadratic
// trend scaled by the square's sides, and no anisotropy.
#ifndef TESK_BENCH_KRIGING_CALL_HPP
#define TESK_BENCH_KRIGING_CALL_HPP

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "bench_inputs.hpp"
#include "kriging_system.hpp"
#include "tesk/errors.hpp"

namespace tesk_bench {

// Exponent pairs of the first nterms trend terms: 1, x, y, x^2, xy, y^2.
inline std::vector<int> trend_powers(int nterms) {
  const int all[] = {0, 0, 1, 0, 0, 1, 2, 0, 1, 1, 0, 2};
  return std::vector<int>(all, all + 2 * nterms);
}

class KrigingArrays {
 public:
  KrigingArrays(int n, int nterms)
      : table_{exponential_table()}, system_(setup(nterms), n) {}
  KrigingArrays(const KrigingArrays &) = delete;  // the system points at table_
  KrigingArrays &operator=(const KrigingArrays &) = delete;

  // Each returns the error's message, or an empty string.
  std::string fit(const Survey &s) {
    return guarded([&] { system_.fit(s.x, s.y, s.z); });
  }
  std::string predict(const Survey &at, std::vector<double> &pred,
                      std::vector<double> &se) const {
    pred.assign(at.x.size(), 0.0);
    se.assign(at.x.size(), 0.0);
    return guarded([&] {
      tesk::detail::PredictScratch scratch(system_.size(), system_.terms());
      system_.predict(at.x.data(), at.y.data(), at.x.size(), pred.data(),
                      se.data(), scratch, "benchmark: the variance at", 0);
    });
  }
  std::span<const double> chol() const { return system_.chol(); }

 private:
  tesk::CovarianceTable table_;
  tesk::detail::KrigingSystem system_;

  tesk::detail::SystemSetup setup(int nterms) const {
    tesk::detail::SystemSetup s;
    s.powers = trend_powers(nterms);
    s.xrange = {0.0, kSide};
    s.yrange = {0.0, kSide};
    s.table = &table_;
    return s;
  }
  template <class F>
  static std::string guarded(F &&call) {
    try {
      call();
      return {};
    } catch (const tesk::Error &e) {
      return e.what();
    }
  }
};

}  // namespace tesk_bench

#endif  // TESK_BENCH_KRIGING_CALL_HPP
