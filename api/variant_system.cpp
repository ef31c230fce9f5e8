// Kriging with a known mean, external drift, blocks and the lognormal
// back-transform (variant_system.hpp).
#include "variant_system.hpp"

#include <gsl/gsl_integration.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "kriging_rules.hpp"
#include "library_call.hpp"
#include "number_text.hpp"
#include "parallel.hpp"
#include "tesk.h"
#include "tesk/errors.hpp"
#include "tesk_linalg.h"

namespace tesk::detail {
namespace {

std::string quoted(const std::string &name) { return "'" + name + "'"; }

// The term count is tested first, so powers[0] is not read for an empty trend. A single term with
// other exponents, such as (1, 0), does not count as constant.
bool constant_trend_only(const Trend &trend) {
  return trend.terms() == 1 && trend.powers[0] == std::pair<int, int>{0, 0};
}

// The tests are written as negated conditions with isfinite, so NaN sizes are refused along with
// zero, negative and infinite ones.
void check_block(const Block &block) {
  if (!(std::isfinite(block.width) && block.width > 0.0 &&
        std::isfinite(block.height) && block.height > 0.0))
    throw InvalidArgument(
        "block: width and height must be finite and > 0, got " +
        number_text(block.width) + " x " + number_text(block.height));
  // The limit is per side, and cost grows quickly with it: 100 points per side make 10,000
  // discretisation points, and block_to_block() then visits 100 million pairs.
  if (block.points < 1 || block.points > 100)
    throw InvalidArgument(
        "block: the discretisation needs 1 to 100 points per side, got " +
        std::to_string(block.points));
}

// Besides checking, this replaces the values by their logarithms in place, so it must run once per
// data set and the fit must be given the changed values.
void check_lognormal(const KrigingVariant &variant, const Trend &trend,
                     std::vector<double> &values) {
  if (!variant.drift.empty() || variant.block)
    throw InvalidArgument(
        "lognormal: the back-transform is defined for simple and ordinary "
        "kriging of points; it takes no drift and no block");
  if (!(trend.terms() == 0 || constant_trend_only(trend)))
    throw InvalidArgument(
        "lognormal: the back-transform is defined for simple and ordinary "
        "kriging; the trend must be the constant alone (Trend::degree(0)) or "
        "none with a known mean, got " +
        std::to_string(trend.terms()) + " terms");
  // The whole vector is checked before the loop below changes anything, so a refused value leaves
  // the data as they were. The negated comparison also refuses NaN, and the message counts points
  // from 1.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!(values[i] > 0.0))
      throw InvalidArgument("lognormal: value " + std::to_string(i + 1) +
                            " is " + number_text(values[i]) +
                            "; the logarithm needs values > 0");
  for (double &v : values) v = std::log(v);
}

// The weighted mean over the block's discretisation of C(p, q) without
// the nugget: white noise averages out of block means.
double block_to_block(const VariantSetup &s) {
  // Reads the block points, their weights and the tables in s.base, so make_variant_setup() calls
  // it after all of these are in place.
  const std::size_t nb = s.block_dx.size();
  const double angle = library_angle(s.base.anisotropy.azimuth);
  const double ratio = s.base.anisotropy.ratio;
  // Without a separate continuous table the full one serves.
  const CovarianceTable &continuous =
      s.base.continuous ? *s.base.continuous : *s.base.table;
  const int ntab = continuous.size(), one = 1;
  double sum = 0.0;
  for (std::size_t p = 0; p < nb; ++p)
    for (std::size_t q = 0; q < nb; ++q) {
      double d2 = kvanisdist2_(&s.block_dx[p], &s.block_dy[p], &s.block_dx[q],
                               &s.block_dy[q], &angle, &ratio);
      // kvinterpcov_ works in place: d2 goes in as the pair's distance measure and comes back as
      // its covariance, which the next line weights. The weights of one block sum to 1, so the
      // double sum is already a mean.
      kvinterpcov_(&d2, &one, continuous.values.data(), &ntab);
      sum += s.block_w[p] * s.block_w[q] * d2;
    }
  return sum;
}

// Nodes on [-1/2, 1/2] and weights summing to 1 of the block's rule in one
// direction: GSL's Gauss-Legendre table, or the centres of equal parts.
void block_rule(const Block &block, std::vector<double> &node,
                std::vector<double> &weight) {
  // Both vectors get their size before the GSL table is allocated, so no resize can throw between
  // its allocation and its release.
  const std::size_t k = block.points;
  node.resize(k);
  weight.resize(k);
  if (block.rule == Block::Rule::regular) {
    for (std::size_t i = 0; i < k; ++i) {
      // Centres of k equal parts, shifted to be symmetric about 0: k = 4 gives -0.375, -0.125,
      // 0.125 and 0.375, each with weight 0.25, and k = 1 gives the block's centre alone.
      node[i] = (double(i) + 0.5) / double(k) - 0.5;
      weight[i] = 1.0 / double(k);
    }
    return;
  }
  gsl_integration_glfixed_table *table = gsl_integration_glfixed_table_alloc(k);
  if (table == nullptr)
    throw ResourceError("block: no Gauss-Legendre table of " +
                        std::to_string(k) + " points");
  // The interval has length 1, which is what makes the weights sum to 1 without scaling. Two
  // points give nodes near -0.289 and 0.289 with weights of 0.5.
  for (std::size_t i = 0; i < k; ++i)
    gsl_integration_glfixed_point(-0.5, 0.5, i, &node[i], &weight[i], table);
  gsl_integration_glfixed_table_free(table);
}

}  // namespace

// The values are copied, so the columns stay valid whatever becomes of the variant. Their order is
// that of variant.drift, the order in which make_variant_setup() stores names and ranges.
std::vector<std::vector<double>> drift_columns(const KrigingVariant &variant) {
  std::vector<std::vector<double>> columns;
  for (const Covariate &c : variant.drift)
    columns.emplace_back(c.values.begin(), c.values.end());
  return columns;
}

// The checks come first, then the base is moved in, and the block's points and c00 are worked out
// last because they need the base's tables and anisotropy.
VariantSetup make_variant_setup(const KrigingVariant &variant,
                                const Trend &trend, SystemSetup base,
                                std::vector<double> &values) {
  VariantSetup s;
  const std::size_t n = values.size();
  // A known mean excludes both trend terms and covariates, so a setup with a mean has terms() ==
  // 0. The mean is stored as given: with lognormal it is a mean of the logarithms, since fit()
  // subtracts it from values already transformed.
  if (variant.mean) {
    if (!std::isfinite(*variant.mean))
      throw InvalidArgument("mean: the known mean must be finite, got " +
                            number_text(*variant.mean));
    if (trend.terms() > 0)
      throw InvalidArgument(
          "mean: simple kriging with a known mean takes no trend, got " +
          std::to_string(trend.terms()) +
          " trend terms; use Trend::none() or leave the mean unset");
    if (!variant.drift.empty())
      throw InvalidArgument(
          "mean: simple kriging with a known mean takes no drift");
    s.mean = variant.mean;
  }
  for (const Covariate &c : variant.drift) {
    const std::string name = quoted(c.name);
    if (c.values.size() != n)
      throw InvalidArgument("drift: covariate " + name + " has " +
                            std::to_string(c.values.size()) + " values for " +
                            std::to_string(n) + " data points");
    // Starting from an inverted range lets the first finite value set both ends. With no data the
    // range stays inverted and fails the test after the loop.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(c.values[i]))
        throw InvalidArgument("drift: covariate " + name + " at data point " +
                              std::to_string(i + 1) +
                              " is not finite: " + number_text(c.values[i]) +
                              "; drop the point or give a value");
      lo = std::min(lo, c.values[i]);
      hi = std::max(hi, c.values[i]);
    }
    // Besides removing a copy of the constant column, this guarantees a range of non-zero width
    // for the mapping onto [-1, 1]. Values 2, 5 and 8 store the range {2, 8}, and 5 maps to 0.
    if (!(lo < hi))
      throw InvalidArgument("drift: covariate " + name +
                            " is the same at every data point (" +
                            number_text(lo) +
                            "), so it cannot be told apart from the constant "
                            "term; remove it");
    // Names and ranges are appended together, so index k means the same covariate in both, in the
    // design columns after the polynomial terms and in the cov arrays of predict().
    s.names.push_back(c.name);
    s.ranges.push_back({lo, hi});
  }
  if (variant.block) check_block(*variant.block);
  if (variant.lognormal) check_lognormal(variant, trend, values);
  s.lognormal = variant.lognormal;
  s.base = std::move(base);
  // Must follow the move of base: terms() adds the polynomial terms held there to the covariates.
  // Three polynomial terms and two covariates are checked as 5 columns against n points.
  check_trend_terms(s.terms(), n);

  if (variant.block) {
    const Block &b = *variant.block;
    std::vector<double> node, weight;
    block_rule(b, node, weight);
    // The product of the one-dimensional rule with itself, as offsets from the block's centre. A
    // 10 x 4 block with two regular points per side gets dx = -2.5 or 2.5, dy = -1 or 1 and four
    // weights of 0.25.
    for (std::size_t j = 0; j < b.points; ++j)
      for (std::size_t i = 0; i < b.points; ++i) {
        s.block_dx.push_back(b.width * node[i]);
        s.block_dy.push_back(b.height * node[j]);
        s.block_w.push_back(weight[i] * weight[j]);
      }
    s.c00 = block_to_block(s);
  } else {
    // The full table's entry for distance zero, the same one covariances() takes for coincident
    // points. The block average above leaves the nugget out, so c00 differs in kind between points
    // and blocks.
    s.c00 = s.base.table->values[1];
  }
  return s;
}

void check_location_drift(const VariantSetup &setup,
                          const std::vector<std::span<const double>> &drift,
                          std::size_t count) {
  // The number of columns is settled first, because the loop below pairs drift[k] with names[k] by
  // position. Covariates given in another order cannot be noticed here, as the new columns carry
  // no names.
  if (drift.size() != setup.names.size()) {
    std::string names;
    for (const std::string &name : setup.names)
      names += (names.empty() ? "" : ", ") + quoted(name);
    const auto covariates = [](std::size_t k) {
      return std::to_string(k) + (k == 1 ? " covariate" : " covariates");
    };
    throw InvalidArgument(
        "drift: the data have " + covariates(setup.names.size()) +
        (names.empty() ? "" : " (" + names + ")") +
        ", the new locations " + covariates(drift.size()) +
        "; give the new locations the same covariates as the data");
  }
  for (std::size_t k = 0; k < drift.size(); ++k) {
    const std::string name = quoted(setup.names[k]);
    if (drift[k].size() != count)
      throw InvalidArgument("drift: covariate " + name + " has " +
                            std::to_string(drift[k].size()) + " values for " +
                            std::to_string(count) + " new locations");
    for (std::size_t i = 0; i < count; ++i)
      if (std::isinf(drift[k][i]))  // NaN (missing) is the callers' to skip
        throw InvalidArgument("drift: covariate " + name + " at new location " +
                              std::to_string(i + 1) +
                              " is not finite: " + number_text(drift[k][i]));
  }
}

// k counts design columns from 0 and must be below setup.terms(); the messages count from 1. With
// 3 polynomial terms, k = 1 names the second trend term, while k = 4 names the covariate names[1]
// and reports design column 5.
[[noreturn]] void throw_dependent_column(const VariantSetup &setup,
                                         const Trend &trend, std::size_t k,
                                         std::size_t points, double value,
                                         double largest) {
  const std::string where =
      "over the " + std::to_string(points) + " data points: |R(" +
      std::to_string(k + 1) + "," + std::to_string(k + 1) +
      ")| = " + number_text(value) + " against a largest |R(k,k)| of " +
      number_text(largest);
  if (k < setup.polynomial_terms()) {
    const auto [p, q] = trend.powers[k];
    throw InvalidArgument("trend: the design has no full column rank " + where +
                          " (term " + std::to_string(k + 1) + ", exponents (" +
                          std::to_string(p) + ", " + std::to_string(q) +
                          ")); remove the term or use a lower degree");
  }
  throw InvalidArgument(
      "drift: covariate " + quoted(setup.names[k - setup.polynomial_terms()]) +
      " (design column " + std::to_string(k + 1) + " of " +
      std::to_string(setup.terms()) +
      ") is a linear combination of the trend terms and covariates before "
      "it " +
      where + "; remove it");
}

// Holds what a prediction writes, so the system itself stays unchanged and concurrent predictions
// each need a scratch of their own. The capacity must be at least the number of points fitted.
// Sizes are at least 1 where there may be no block or no terms. ys, wx and wy take their size from
// xs, which works because xs is declared before them.
VariantScratch::VariantScratch(std::size_t capacity, const VariantSetup &s)
    : c(capacity),
      o(capacity),
      f0(std::max<std::size_t>(s.terms(), 1)),
      t(std::max<std::size_t>(s.terms(), 1)),
      rows(std::max<std::size_t>(s.block_dx.size(), 1) *
           std::max<std::size_t>(s.polynomial_terms(), 1)),
      xs(std::max<std::size_t>(s.block_dx.size(), 1)),
      ys(xs.size()),
      wx(xs.size()),
      wy(xs.size()),
      d2(capacity),
      points(capacity, s.polynomial_terms()) {}

namespace {
// The setup of the system that factors K: without the trend where the
// variant solves its own design.
SystemSetup factor_setup(const VariantSetup &setup) {
  // Works on a copy, because design() still needs the exponents in the original setup. With the
  // powers cleared, the factor's linvres() and kinvres() belong to z - mean with no trend removed,
  // which is what the general steps of fit() start from.
  SystemSetup base = setup.base;
  if (!setup.polynomial_points()) base.powers.clear();
  return base;
}
}  // namespace

// The setup is kept by reference and must outlive the system. The arrays are sized once for
// `capacity` points, so fit() can be called repeatedly with any number of points up to that;
// columns are then packed with stride n_, not capacity.
VariantSystem::VariantSystem(const VariantSetup &setup, std::size_t capacity)
    : setup_(setup), factor_(factor_setup(setup), capacity) {
  const std::size_t c = std::max<std::size_t>(capacity, 1);
  const std::size_t m = setup.terms();
  const std::size_t cm = std::max<std::size_t>(c * m, 1);
  x_.assign(c, 0.0);
  y_.assign(c, 0.0);
  fmat_.assign(cm, 0.0);
  linvf_.assign(cm, 0.0);
  qr_.assign(cm, 0.0);
  beta_.assign(std::max<std::size_t>(m, 1), 0.0);
  kinvres_.assign(c, 0.0);
  rhs_.assign(c, 0.0);
  // The least workspace dgels_ accepts for one right-hand side and m columns with n >= m is m +
  // max(m, 1), so 3 terms need 6 entries.
  work_.assign(std::max<std::size_t>(2 * m, 1), 0.0);
  xs_.assign(c, 0.0);
  ys_.assign(c, 0.0);
}

// The scaled design of `count` points into f (leading dimension ld): the
// polynomial terms by kvfmat_, then each covariate mapped onto [-1, 1] by
// kvscale11_ with its range over the data, as the coordinates are.
void VariantSystem::design(const double *x, const double *y, std::size_t count,
                           const std::vector<std::span<const double>> &cov,
                           std::size_t ld, double *f) {
  const int n = static_cast<int>(count);
  const int mp = static_cast<int>(setup_.polynomial_terms());
  // kvfmat_ is given the count but not ld, so the two have to agree when there are polynomial
  // terms; fit() passes n_ for both.
  if (mp > 0)
    kvfmat_(x, y, &n, setup_.base.powers.data(), &mp, setup_.base.xrange.data(),
            setup_.base.yrange.data(), f, xs_.data(), ys_.data());
  for (std::size_t k = 0; k < setup_.names.size(); ++k) {
    const double *range = setup_.ranges[k].data();
    double *column = f + (setup_.polynomial_terms() + k) * ld;
    for (std::size_t i = 0; i < count; ++i) {
      double unused = 0.0;
      // kvscale11_ scales a pair of coordinates. The covariate is passed as both, and the second
      // result is dropped.
      kvscale11_(&cov[k][i], &cov[k][i], range, range, &column[i], &unused);
    }
  }
}

// Takes one of three routes: copying the library's whole fit, stopping after the factor when there
// are no terms, or solving the general design by least squares. The caller must compare the result
// with terms() before predicting, since a smaller value means that R, which predictions solve
// with, is numerically singular.
std::size_t VariantSystem::fit(
    std::span<const double> x, std::span<const double> y,
    std::span<const double> z,
    const std::vector<std::span<const double>> &covariates, double &largest,
    double &dependent) {
  n_ = x.size();
  std::copy(x.begin(), x.end(), x_.begin());
  std::copy(y.begin(), y.end(), y_.begin());
  // z - mean for simple kriging, in rhs_ until the factor has it.
  for (std::size_t i = 0; i < n_; ++i)
    rhs_[i] = setup_.mean ? z[i] - *setup_.mean : z[i];
  factor_.fit(x, y, {rhs_.data(), n_});
  const std::size_t m = terms();
  largest = dependent = 0.0;
  const std::span<const double> chol = factor_.chol();
  // The copies keep the accessors alike for both kinds of system, and predict_polynomial() also
  // reads R(1,1) from qr_.
  if (setup_.polynomial_points()) {
    // kvukrige_ solved the trend; its arrays serve the accessors.
    std::ranges::copy(factor_.kinvres(), kinvres_.begin());
    std::ranges::copy(factor_.beta(), beta_.begin());
    std::ranges::copy(factor_.linvf(), linvf_.begin());
    std::ranges::copy(factor_.qr(), qr_.begin());
    const std::size_t k = factor_.first_dependent_column(largest);
    if (k < m) dependent = std::fabs(qr_[k + k * n_]);
    return k;
  }
  // Reached by a block without trend or covariates. Nothing has to be estimated, so the factor's
  // K^-1 (z - mean) is already final, and the 0 returned equals terms(), which reads as full rank.
  if (m == 0) {
    std::copy_n(factor_.kinvres().begin(), n_, kinvres_.begin());
    return 0;
  }
  design(x_.data(), y_.data(), n_, covariates, n_, fmat_.data());
  const int n = static_cast<int>(n_), mi = static_cast<int>(m);
  const int nwork = static_cast<int>(work_.size());
  const int one = 1;
  const double plus_one = 1.0, minus_one = -1.0;
  int info = 0;
  const SerialBlas serial_blas;
  // The steps of kvukrige_ after its factorisation, on the general design.
  call_library("variant fit", [&] {
    // Each column of W comes from a forward substitution with the packed L. It is stored twice
    // because dgels_ overwrites its matrix with the QR factors, while predictions still need W
    // itself.
    for (int k = 0; k < mi; ++k) {
      double *w = &linvf_[std::size_t(k) * n_];
      dcopy_(&n, &fmat_[std::size_t(k) * n_], &one, w, &one);
      dtpsv_("L", "N", "N", &n, chol.data(), w, &one, 1, 1, 1);
      dcopy_(&n, w, &one, &qr_[std::size_t(k) * n_], &one);
    }
    // Multiplying by L^-1 turns generalised least squares into an ordinary one: beta minimises
    // |L^-1 (z - mean) - W beta|. kinvres_ is borrowed as the right-hand side, and dgels_ leaves
    // beta in its first m entries.
    dcopy_(&n, factor_.linvres().data(), &one, kinvres_.data(), &one);
    dgels_("N", &n, &mi, &one, qr_.data(), &n, kinvres_.data(), &n,
           work_.data(), &nwork, &info, 1);
    // beta has to be saved here, because the next copy overwrites kinvres_ with the data to form
    // the residuals.
    for (int k = 0; k < mi; ++k) beta_[k] = kinvres_[k];
    // r = (z - mean) - F beta, then K^-1 r.
    dcopy_(&n, rhs_.data(), &one, kinvres_.data(), &one);
    dgemv_("N", &n, &mi, &minus_one, fmat_.data(), &n, beta_.data(), &one,
           &plus_one, kinvres_.data(), &one, 1);
    dpptrs_("L", &n, &one, chol.data(), kinvres_.data(), &n, &info, 1);
  });
  // The rank is judged from the diagonal of R. A dependent column k has its entry at k + k * n_,
  // since the columns of qr_ are n_ apart.
  const std::size_t k = first_dependent_column(qr_.data(), n_, m, largest);
  if (k < m) dependent = std::fabs(qr_[k + k * n_]);
  return k;
}

// c0 in scratch.c: the covariances of the data with the point (x, y), or
// their means over the block's discretisation points; a pair takes the
// nugget only where its points coincide.
void VariantSystem::covariances(double x, double y,
                                VariantScratch &scratch) const {
  // Covariances between distinct places come from the continuous table and coincident ones from
  // the full table. For a block, each discretisation point adds its weighted share, so a data
  // point lying on one with weight 0.25 receives the nugget in that quarter alone.
  const double angle = library_angle(setup_.base.anisotropy.azimuth);
  const double ratio = setup_.base.anisotropy.ratio;
  const CovarianceTable &full = *setup_.base.table;
  const CovarianceTable &continuous =
      setup_.base.continuous ? *setup_.base.continuous : full;
  const int ntab = continuous.size(), n = static_cast<int>(n_);
  const bool block = !setup_.block_dx.empty();
  const std::size_t nb = block ? setup_.block_dx.size() : 1;
  std::fill_n(scratch.c.begin(), n_, 0.0);
  for (std::size_t p = 0; p < nb; ++p) {
    const double px = block ? x + setup_.block_dx[p] : x;
    const double py = block ? y + setup_.block_dy[p] : y;
    for (std::size_t j = 0; j < n_; ++j)
      scratch.d2[j] = kvanisdist2_(&px, &py, &x_[j], &y_[j], &angle, &ratio);
    // Coincident pairs are marked in o, which is free until the solve.
    for (std::size_t j = 0; j < n_; ++j)
      scratch.o[j] = scratch.d2[j] == 0.0 ? 1.0 : 0.0;
    // Overwrites the distances in d2 with covariances, so the coincidences had to be marked before
    // this call.
    kvinterpcov_(scratch.d2.data(), &n, continuous.values.data(), &ntab);
    const double w = block ? setup_.block_w[p] : 1.0;
    for (std::size_t j = 0; j < n_; ++j)
      scratch.c[j] +=
          w * (scratch.o[j] != 0.0 ? full.values[1] : scratch.d2[j]);
  }
}

// The kriging system's prediction, moved by the known mean; its variance
// and, for the one constant term, ordinary kriging's Lagrange multiplier
// mu = -(R^-1 t)_1 from the t kvpredkrige_ leaves (R'R = W'W whatever the
// signs of R's diagonal).
VariantSystem::Kriged VariantSystem::predict_polynomial(
    double x, double y, VariantScratch &scratch, const char *subject,
    std::size_t index) const {
  // The factor was fitted to z - mean, so its prediction is a departure from the mean and needs
  // shifting back, while the standard error is unaffected by the shift.
  Kriged k;
  factor_.predict(&x, &y, 1, &k.value, &k.se, scratch.points, subject, index);
  if (setup_.mean) k.value = *setup_.mean + k.value;
  k.variance = k.se * k.se;
  // This tests the number of terms, not that the term is the constant. That suffices because mu
  // matters to the lognormal back-transform alone, for which check_lognormal() admits no other
  // single term.
  k.mu = terms() == 1 ? -scratch.points.fnew[0] / qr_[0] : 0.0;
  return k;
}

void VariantSystem::predict(double x, double y, const double *cov, double &pred,
                            double &se, VariantScratch &scratch,
                            const char *subject, std::size_t index) const {
  // cov is read on the general route only, so a variant without covariates may leave it unset.
  // Lognormal setups have neither covariates nor a block and therefore take the polynomial route.
  const Kriged k = setup_.polynomial_points()
                       ? predict_polynomial(x, y, scratch, subject, index)
                       : predict_general(x, y, cov, scratch, subject, index);
  if (!setup_.lognormal) {
    pred = k.value;
    se = k.se;
    return;
  }
  // The half variance and mu correct the bias of a plain exponential. A value of 2 with variance
  // 0.5 and mu = 0 gives exp(2.25), about 9.49, and an se of 9.49 * sqrt(0.649), about 7.64. expm1
  // keeps the digits when the variance is close to 0.
  pred = std::exp(k.value + 0.5 * k.variance + k.mu);
  se = pred * std::sqrt(std::expm1(k.variance));
}

// With covariates or a block: the covariances of c0 here, the steps of
// kvpredkrige_ on the general design.
VariantSystem::Kriged VariantSystem::predict_general(double x, double y,
                                                     const double *cov,
                                                     VariantScratch &scratch,
                                                     const char *subject,
                                                     std::size_t index) const {
  // Comes before everything else because it uses scratch.o for its coincidence marks; o is
  // overwritten with L^-1 c0 further down.
  covariances(x, y, scratch);
  const std::size_t m = terms(), mp = setup_.polynomial_terms();
  // f0: polynomial terms at the point or averaged over the block.
  if (mp > 0) {
    const bool block = !setup_.block_dx.empty();
    const std::size_t nb = block ? setup_.block_dx.size() : 1;
    // A point prediction is treated as a block of one point with weight 1, so both share the code
    // that follows.
    for (std::size_t p = 0; p < nb; ++p) {
      scratch.xs[p] = block ? x + setup_.block_dx[p] : x;
      scratch.ys[p] = block ? y + setup_.block_dy[p] : y;
    }
    const int nbi = static_cast<int>(nb), mpi = static_cast<int>(mp);
    kvfmat_(scratch.xs.data(), scratch.ys.data(), &nbi,
            setup_.base.powers.data(), &mpi, setup_.base.xrange.data(),
            setup_.base.yrange.data(), scratch.rows.data(), scratch.wx.data(),
            scratch.wy.data());
    // rows holds one column of nb entries per term. Averaging the terms, rather than taking them
    // at the centre, matters from degree two on, where the mean of a square differs from the
    // square of the mean.
    for (std::size_t k = 0; k < mp; ++k) {
      double sum = 0.0;
      for (std::size_t p = 0; p < nb; ++p)
        sum += (block ? setup_.block_w[p] : 1.0) * scratch.rows[p + k * nb];
      scratch.f0[k] = sum;
    }
  }
  // The location's single covariate value stands for the whole block, without averaging. It is
  // scaled by the range of the data, as in design(); another range would not match beta.
  for (std::size_t k = 0; k < setup_.names.size(); ++k) {
    const double *range = setup_.ranges[k].data();
    double unused = 0.0;
    kvscale11_(&cov[k], &cov[k], range, range, &scratch.f0[mp + k], &unused);
  }
  // The mean and the trend sum never both contribute, as a setup with a known mean has no terms.
  double value = setup_.mean ? *setup_.mean : 0.0;
  for (std::size_t k = 0; k < m; ++k) value += scratch.f0[k] * beta_[k];
  double ck = 0.0;
  for (std::size_t j = 0; j < n_; ++j) ck += scratch.c[j] * kinvres_[j];
  value += ck;

  // o = L^-1 c0, t = R^-T (f0 - W'o).
  const int n = static_cast<int>(n_), mi = static_cast<int>(m), one = 1;
  std::copy_n(scratch.c.begin(), n_, scratch.o.begin());
  dtpsv_("L", "N", "N", &n, factor_.chol().data(), scratch.o.data(), &one, 1, 1,
         1);
  // wo is entry k of W'o, the part of f0 already accounted for by the data's covariances; the
  // columns of linvf_ are n_ apart.
  for (std::size_t k = 0; k < m; ++k) {
    double wo = 0.0;
    for (std::size_t j = 0; j < n_; ++j)
      wo += linvf_[j + k * n_] * scratch.o[j];
    scratch.t[k] = scratch.f0[k] - wo;
  }
  // Solves R't = f0 - W'o in place. Only the upper triangle of qr_ is read, so the reflector data
  // dgels_ leaves below the diagonal do no harm.
  if (m > 0)
    dtrsv_("U", "T", "N", &mi, qr_.data(), &n, scratch.t.data(), &one, 1, 1, 1);
  double oo = 0.0, tt = 0.0;
  for (std::size_t j = 0; j < n_; ++j) oo += scratch.o[j] * scratch.o[j];
  for (std::size_t k = 0; k < m; ++k) tt += scratch.t[k] * scratch.t[k];
  const double c00 = setup_.c00;
  // c00 - o'o is the variance with a known mean, and t't is the price of estimating the trend.
  // With c00 = 1, o'o = 0.64 and t't = 0.04 the variance is 0.40 and the se about 0.63.
  double variance = (c00 - oo) + tt;
  // Where the terms nearly cancel, rounding can leave a result just below 0, which would make the
  // square root NaN. Within the tolerance, which scales with c00, it is set to 0; anything lower
  // is reported as an error.
  if (variance < 0.0) {
    if (variance < -negative_variance_tolerance * c00)
      throw_negative_variance(variance, c00, subject, index, x, y);
    variance = 0.0;
  }
  // The values are matched to the members of Kriged by position, so this order has to follow the
  // struct's.
  return {value, variance, std::sqrt(variance),
          m == 1 ? -scratch.t[0] / qr_[0] : 0.0};
}

}  // namespace tesk::detail
