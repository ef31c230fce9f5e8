// Predictions of many locations at once: blocks of up to 32 locations
// solved side by side, as many as the routine's stack buffer holds (the
// host is asked for no storage), on a factor made by blocks; each
// location's results are those of a call for it alone, whatever else
// shares its block or its call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kriging_fixture.h"
#include "reports.h"

namespace {

using tesk_test::Data;
using tesk_test::FitArrays;
using tesk_test::Prediction;

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(PredictionBlocks, LargeFitManyLocations) {
  const int n = 2100;  // the stack buffer holds blocks of 16, not 32
  const Data d = tesk_test::random_data(61, n);
  const tesk_test::Model model = tesk_test::anisotropic_model(35.0, 1.6);
  const tesk_test::Trend trend = tesk_test::polynomial_trend(1, d.x, d.y);
  const int m = trend.nterms();
  FitArrays fit(n, trend);
  tesk_test::expect_clean(tesk_test::run_fit(d, fit, model));

  tesk_test::Deviates rng(62);
  std::vector<double> xnew, ynew;
  for (int i = 0; i < 45; ++i) {  // two full blocks of 16 and one of 13
    xnew.push_back(rng.uniform(-1, 11));
    ynew.push_back(rng.uniform(-1, 11));
  }
  const int nnew = static_cast<int>(xnew.size());
  Prediction all(nnew, n, m);
  const tesk_host::Report r =
      tesk_test::run_prediction(d, fit, model, xnew, ynew, nnew, all);
  tesk_test::expect_clean(r);
  EXPECT_EQ(r.alloc_calls, 0);

  // (Each lane does what a call of one location does, whose results the
  // dense comparisons of the fit's tests check; here the two must match.)
  for (int i = 0; i < nnew; ++i)
    ASSERT_TRUE(std::isfinite(all.pred[i]) && all.se[i] > 0) << i;

  // One location per call (one lane, in the caller's arrays), and a split
  // of 7 and 38: the same bits, and the last location's scratch.
  Prediction last(1, n, m);
  for (int i = 0; i < nnew; ++i) {
    std::vector<double> x1{xnew[i]}, y1{ynew[i]};
    Prediction one(1, n, m);
    const tesk_host::Report r1 =
        tesk_test::run_prediction(d, fit, model, x1, y1, 1, one);
    tesk_test::expect_clean(r1);
    EXPECT_EQ(r1.alloc_calls, 0);
    ASSERT_TRUE(same_bits(one.pred, {all.pred[i]}) &&
                same_bits(one.se, {all.se[i]}))
        << "location " << i;
    if (i == nnew - 1) last = one;
  }
  EXPECT_TRUE(same_bits(all.cnew, last.cnew));
  EXPECT_TRUE(same_bits(all.linvc, last.linvc));
  EXPECT_TRUE(same_bits(all.fnew, last.fnew));
  for (int start : {0, 7}) {
    const int size = start == 0 ? 7 : nnew - 7;
    std::vector<double> xs(xnew.begin() + start, xnew.begin() + start + size),
        ys(ynew.begin() + start, ynew.begin() + start + size);
    Prediction part(size, n, m);
    tesk_test::expect_clean(
        tesk_test::run_prediction(d, fit, model, xs, ys, size, part));
    EXPECT_TRUE(same_bits(
        part.pred, std::vector<double>(all.pred.begin() + start,
                                       all.pred.begin() + start + size)));
    EXPECT_TRUE(
        same_bits(part.se, std::vector<double>(all.se.begin() + start,
                                               all.se.begin() + start + size)));
  }
}

}  // namespace
