// Cross-validation: leave-one-out of global kriging from one fit (Dubrule's
// identity), k-fold by refitting, leave-one-out in local neighbourhoods.
#include "tesk/crossval.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kriging_rules.hpp"
#include "kriging_system.hpp"
#include "library_call.hpp"
#include "parallel.hpp"
#include "shared_parts.hpp"
#include "splitmix64.hpp"
#include "tesk/errors.hpp"
#include "variant_system.hpp"

extern "C" {
void dtrtri_(const char *uplo, const char *diag, const int *n, double *a,
             const int *lda, int *info, std::size_t uplo_len,
             std::size_t diag_len);
void dtpsv_(const char *uplo, const char *trans, const char *diag, const int *n,
            const double *ap, double *x, const int *incx, std::size_t uplo_len,
            std::size_t trans_len, std::size_t diag_len);
void dtrsm_(const char *side, const char *uplo, const char *transa,
            const char *diag, const int *m, const int *n, const double *alpha,
            const double *a, const int *lda, double *b, const int *ldb,
            std::size_t side_len, std::size_t uplo_len, std::size_t transa_len,
            std::size_t diag_len);
}

namespace tesk {
namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

CrossValidation with_observed(const std::vector<double> &values) {
  CrossValidation cv;
  const std::size_t n = values.size();
  cv.observed = values;
  cv.pred.assign(n, not_a_number);
  cv.se.assign(n, not_a_number);
  cv.fold.resize(n);
  for (std::size_t i = 0; i < n; ++i) cv.fold[i] = static_cast<int>(i);
  return cv;
}

// Errors, z-scores and the summary from observed, pred and se.
void summarise(CrossValidation &cv) {
  const std::size_t n = cv.observed.size();
  cv.error.assign(n, not_a_number);
  cv.zscore.assign(n, not_a_number);
  double sum_e = 0, sum_e2 = 0, sum_z = 0;
  std::size_t predicted = 0, scored = 0, within = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(cv.pred[i])) continue;
    const double e = cv.pred[i] - cv.observed[i];
    cv.error[i] = e;
    ++predicted;
    sum_e += e;
    sum_e2 += e * e;
    if (cv.se[i] > 0.0) {
      const double z = e / cv.se[i];
      cv.zscore[i] = z;
      ++scored;
      sum_z += z;
      if (std::fabs(z) <= 2.0) ++within;
    }
  }
  cv.missing = n - predicted;
  cv.mean_error = predicted ? sum_e / double(predicted) : not_a_number;
  cv.rmse = predicted ? std::sqrt(sum_e2 / double(predicted)) : not_a_number;
  cv.mean_z = scored ? sum_z / double(scored) : not_a_number;
  cv.share_within_2 = scored ? double(within) / double(scored) : not_a_number;
  double sum_d2 = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isnan(cv.zscore[i]))
      sum_d2 += (cv.zscore[i] - cv.mean_z) * (cv.zscore[i] - cv.mean_z);
  cv.var_z = scored > 1 ? sum_d2 / double(scored - 1) : not_a_number;
}

// Dubrule's identity from a global fit. With B the top-left block of the
// inverse of [[K, F], [F', 0]],
//   B = K^-1 - K^-1 F (F'K^-1F)^-1 F'K^-1,   B z = K^-1 r (kinvres),
// datum i left out has error z_i - zhat_i = (Bz)_i / B_ii and kriging
// variance 1 / B_ii. The diagonal of K^-1 = L^-T L^-1 holds the squared column
// lengths of L^-1 (dtrtri on a full copy of the packed factor: blocked, about
// 6 times faster than dtptri on a packed copy, for n^2/2 more reals); with
// G = K^-1 F = L^-T W and R'R = F'K^-1F, the correction's diagonal is the
// squared row length of H = G R^-1.
// A variant's system (a known mean, external drift) has the same arrays
// on its general design, and the identity holds for any design.
template <class System>
void leave_one_out_global(const System &system, CrossValidation &cv) {
  const int n = static_cast<int>(system.size());
  const int m = static_cast<int>(system.terms());
  const std::size_t rows = static_cast<std::size_t>(n);
  // L's lower triangle, column-major with leading dimension n (the upper
  // triangle is not read).
  std::vector<double> linv(rows * rows);
  const double *chol = system.chol().data();
  for (std::size_t j = 0, k = 0; j < rows; ++j)
    for (std::size_t i = j; i < rows; ++i) linv[j * rows + i] = chol[k++];
  std::vector<double> h(system.linvf().begin(), system.linvf().end());
  const double *qr = system.qr().data();
  int info = 0;
  // Threaded OpenBLAS is slow on packed matrices and rounds by its thread
  // count.
  const detail::SerialBlas serial_blas;
  auto invert = [&] {
    const int one = 1;
    const double unit = 1.0;
    dtrtri_("L", "N", &n, linv.data(), &n, &info, 1, 1);
    for (int k = 0; k < m; ++k)
      dtpsv_("L", "T", "N", &n, chol, h.data() + std::size_t(k) * n, &one, 1, 1,
             1);
    if (m > 0)
      dtrsm_("R", "U", "N", "N", &n, &m, &unit, qr, &n, h.data(), &n, 1, 1, 1,
             1);
  };
  detail::call_library("dtrtri_", invert);
  if (info != 0)
    throw NumericalError(
        "leave-one-out: the covariance factor is singular "
        "(dtrtri info " +
        std::to_string(info) + ")");
  const std::span<const double> kinvres = system.kinvres();
  for (int i = 0; i < n; ++i) {
    // Column i of L^-1: rows i .. n-1.
    const double *column = linv.data() + std::size_t(i) * (rows + 1);
    double kinv_ii = 0.0;
    for (int k = 0; k < n - i; ++k) kinv_ii += column[k] * column[k];
    double correction = 0.0;
    for (int k = 0; k < m; ++k) {
      const double hik = h[i + std::size_t(k) * n];
      correction += hik * hik;
    }
    const double b_ii = kinv_ii - correction;
    // Without datum i the trend is not determined (B_ii vanishes).
    if (!(b_ii > 1e-10 * kinv_ii)) continue;
    cv.pred[i] = cv.observed[i] - kinvres[i] / b_ii;
    cv.se[i] = std::sqrt(1.0 / b_ii);
  }
}

// The parts' first entries of `blocks` blocks of the given sizes, in data.
std::vector<std::size_t> part_starts(const Share &share,
                                     const std::vector<std::size_t> &sizes) {
  std::vector<std::size_t> first(share.parts + 1, 0);
  for (unsigned p = 0; p <= share.parts; ++p) {
    const std::size_t blocks = share.first_block(sizes.size(), p);
    for (std::size_t b = 0; b < blocks; ++b) first[p] += sizes[b];
  }
  return first;
}

Points subset(const Points &points, const std::vector<int> &fold, int f,
              bool inside) {
  Points out;
  for (std::size_t i = 0; i < points.size(); ++i)
    if ((fold[i] == f) == inside) {
      out.x.push_back(points.x[i]);
      out.y.push_back(points.y[i]);
    }
  return out;
}

}  // namespace

std::vector<int> kfold_split(std::size_t n, std::size_t folds,
                             std::uint64_t seed) {
  if (folds < 2 || folds > n)
    throw InvalidArgument(
        "cross-validation: folds must be 0 (leave-one-out) "
        "or from 2 to the number of data (" +
        std::to_string(n) + "), got " + std::to_string(folds));
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  detail::SplitMix64 generator(seed);
  for (std::size_t i = n - 1; i > 0; --i)
    std::swap(order[i], order[generator.below(i + 1)]);
  std::vector<int> fold(n);
  for (std::size_t p = 0; p < n; ++p)
    fold[order[p]] = static_cast<int>(p % folds);
  return fold;
}

CrossValidation cross_validate(DataView data, const Model &model,
                               const Trend &trend,
                               const CrossValidationOptions &options) {
  Points points;
  std::vector<double> values;
  detail::take_one_variable(data, points, values);
  check_points(points, "data");
  detail::check_value_count(values, points.size());
  if (options.folds == 1)
    throw InvalidArgument(
        "cross-validation: folds must be 0 (leave-one-out) "
        "or from 2 to the number of data (" +
        std::to_string(points.size()) + "), got 1");
  check_share(options.share);
  const std::size_t n = points.size();
  if (options.variant.block)
    throw InvalidArgument(
        "cross-validation: block kriging predicts block means, which the "
        "data points cannot check; cross-validate the point model");
  for (const Covariate &c : options.variant.drift)
    if (c.values.size() != points.size())
      throw InvalidArgument("drift: covariate '" + c.name + "' has " +
                            std::to_string(c.values.size()) + " values for " +
                            std::to_string(points.size()) + " data points");
  if (options.variant.lognormal)
    for (std::size_t i = 0; i < values.size(); ++i)
      if (!(values[i] > 0.0))
        throw InvalidArgument("lognormal: value " + std::to_string(i + 1) +
                              " is " + detail::number_text(values[i]) +
                              "; the logarithm needs values > 0");
  CrossValidation cv = with_observed(values);
  KrigingOptions fit_options;
  fit_options.region = bounding_box(points);
  fit_options.table = options.table;
  fit_options.stop = options.stop;
  fit_options.variant = options.variant;
  // Global leave-one-out of lognormal kriging refits once per datum (one
  // fold each): its back-transform needs each refit's own variance and
  // multiplier.
  const bool refit_each =
      options.folds == 0 && !options.neighbourhood && options.variant.lognormal;

  if (options.folds == 0 && !refit_each) {
    if (options.neighbourhood) {
      const LocalKriging local({points, values}, model, trend,
                               *options.neighbourhood, fit_options);
      PredictOptions predict_options;
      static_cast<RunOptions &>(predict_options) = options;
      auto run = [&](std::size_t first, std::size_t last) {
        Prediction p = local.leave_one_out(first, last, predict_options);
        cv.pred = std::move(p.pred);
        cv.se = std::move(p.se);
      };
      if (options.share.parts == 1) {
        run(0, n);
      } else {
        const Share &share = options.share;
        std::vector<std::size_t> order(n), first(share.parts + 1);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        for (unsigned p = 0; p <= share.parts; ++p)
          first[p] = share.first_block(n, p);
        detail::exchange_parts(
            share, order, first,
            [&] { run(first[share.part], first[share.part + 1]); }, cv.pred,
            cv.se);
      }
    } else {
      const KrigingFit fit({points, values}, model, trend, fit_options);
      if (const detail::VariantSystem *v = detail::variant_system_of(fit))
        leave_one_out_global(*v, cv);
      else
        leave_one_out_global(detail::system_of(fit), cv);
      if (options.progress) options.progress(n, n);
    }
    summarise(cv);
    return cv;
  }

  const std::size_t folds = refit_each ? n : options.folds;
  if (!refit_each) cv.fold = kfold_split(n, options.folds, options.seed);
  std::size_t done = 0;
  const std::vector<Covariate> &drift = options.variant.drift;
  PredictOptions fold_options;
  fold_options.threads = options.threads;
  fold_options.stop = options.stop;
  auto run_folds = [&](int first_fold, int last_fold) {
  for (int f = first_fold; f < last_fold; ++f) {
    if (options.stop && options.stop()) throw Interrupted();
    const Points train = subset(points, cv.fold, f, false);
    const Points held = subset(points, cv.fold, f, true);
    std::vector<double> train_values;
    for (std::size_t i = 0; i < n; ++i)
      if (cv.fold[i] != f) train_values.push_back(values[i]);
    // The covariates of the training data and of the held-out data.
    std::vector<std::vector<double>> train_drift(drift.size()),
        held_drift(drift.size());
    for (std::size_t k = 0; k < drift.size(); ++k)
      for (std::size_t i = 0; i < n && i < drift[k].values.size(); ++i)
        (cv.fold[i] == f ? held_drift : train_drift)[k].push_back(
            drift[k].values[i]);
    for (std::size_t k = 0; k < drift.size(); ++k) {
      fit_options.variant.drift[k].values = train_drift[k];
      fold_options.drift.assign(held_drift.begin(), held_drift.end());
    }
    std::vector<double> pred, se;
    try {
      if (options.neighbourhood) {
        const LocalKriging local({train, train_values}, model, trend,
                                 *options.neighbourhood, fit_options);
        Prediction p = local.predict(held, fold_options);
        pred = std::move(p.pred);
        se = std::move(p.se);
      } else {
        const KrigingFit fit({train, train_values}, model, trend, fit_options);
        Prediction p = fit.predict(held, fold_options);
        pred = std::move(p.pred);
        se = std::move(p.se);
      }
    } catch (const NegativeVariance &e) {
      // Held out are data: the datum by its place in the data.
      std::size_t datum = 0;
      for (std::size_t i = 0, k = 0; i < n; ++i)
        if (cv.fold[i] == f && k++ == e.location()) datum = i;
      throw e.at(datum, (refit_each ? std::string("cross-validation")
                                    : "cross-validation, fold " +
                                          std::to_string(f + 1) + " of " +
                                          std::to_string(folds)) +
                            ": the variance at datum");
    } catch (const ParseError &) {
      throw;
    } catch (const InvalidArgument &e) {
      throw InvalidArgument((refit_each
                                 ? "without datum " + std::to_string(f + 1)
                                 : "fold " + std::to_string(f + 1) + " of " +
                                       std::to_string(folds)) +
                            ": " + e.what());
    }
    for (std::size_t i = 0, k = 0; i < n; ++i)
      if (cv.fold[i] == f) {
        cv.pred[i] = pred[k];
        cv.se[i] = se[k];
        ++k;
      }
    done += held.size();
    if (options.progress) options.progress(done, n);
  }
  };
  const Share &share = options.share;
  if (share.parts == 1) {
    run_folds(0, static_cast<int>(folds));
  } else {
    // The data fold by fold, each fold's in the order of the data.
    std::vector<std::size_t> order, sizes(folds, 0);
    for (std::size_t f = 0; f < folds; ++f)
      for (std::size_t i = 0; i < n; ++i)
        if (cv.fold[i] == static_cast<int>(f)) {
          order.push_back(i);
          ++sizes[f];
        }
    detail::exchange_parts(share, order, part_starts(share, sizes), [&] {
      run_folds(static_cast<int>(share.first_block(folds, share.part)),
                static_cast<int>(
                    share.first_block(folds, share.part + 1)));
    }, cv.pred, cv.se);
  }
  summarise(cv);
  return cv;
}

}  // namespace tesk
