// Internal: kriging with the variants of KrigingVariant (known mean,
// external drift, blocks, lognormal back-transform). The library's routines
// take polynomial exponents only, so the general design is built here: the
// covariance factor L comes from the library (a KrigingSystem without trend
// terms, kvukrige_), the design F from the library's kvfmat_ for the
// polynomial terms and its kvscale11_ for the covariates, and the GLS steps
// are those kvukrige_ takes (W = L^-1 F by dtpsv_, dgels_ on W, K^-1 r by
// dpptrs_). A variant without covariates and blocks (a known mean, the
// lognormal back-transform) is the kriging system of its polynomial trend
// on z - mean: it fits and predicts through KrigingSystem, so its
// predictions are that system's bit for bit. With covariates or a block,
// predictions form their covariances with the library's kvanisdist2_ and
// kvinterpcov_ and follow kvpredkrige_'s formulas:
//   pred = f0'beta + c0'K^-1 r,  se^2 = C00 - o'o + t't,
//   o = L^-1 c0,  t = R^-T (f0 - W'o),
// with c0 and C00 point-to-block and block-to-block averages for blocks.
#ifndef TESK_API_VARIANT_SYSTEM_HPP
#define TESK_API_VARIANT_SYSTEM_HPP

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kriging_system.hpp"
#include "tesk/data.hpp"
#include "tesk/kriging.hpp"

namespace tesk::detail {

// What every fit of a variant shares; the tables in `base` are not owned.
struct VariantSetup {
  SystemSetup base;  // polynomial powers, ranges, anisotropy, tables
  std::vector<std::string> names;                   // covariates
  std::vector<std::array<double, 2>> ranges;        // mapped onto [-1, 1]
  std::optional<double> mean;                       // simple kriging
  std::vector<double> block_dx, block_dy, block_w;  // empty: points
  double c00 = 0;  // C(0), or the block-to-block average
  bool lognormal = false;
  std::size_t polynomial_terms() const noexcept { return base.terms(); }
  std::size_t terms() const noexcept { return base.terms() + names.size(); }
  // No covariates and no block: the polynomial trend's kriging system.
  bool polynomial_points() const noexcept {
    return names.empty() && block_dx.empty();
  }
};

// Checks the variant against the trend and the data (values may be changed
// to their logarithms) and returns the setup, given the base setup of the
// polynomial trend. Throws InvalidArgument with the variant's messages.
VariantSetup make_variant_setup(const KrigingVariant &variant,
                                const Trend &trend, SystemSetup base,
                                std::vector<double> &values);

// The covariates of the variant at the data, column by column (n each).
std::vector<std::vector<double>> drift_columns(const KrigingVariant &variant);

// The covariates at `count` locations from PredictOptions::drift, checked:
// as many columns as covariates, `count` values each, none infinite (NaN
// is a missing value, which the callers leave out).
void check_location_drift(const VariantSetup &setup,
                          const std::vector<std::span<const double>> &drift,
                          std::size_t count);

struct VariantScratch {
  std::vector<double> c, o, f0, t, rows, xs, ys, wx, wy, d2;
  PredictScratch points;  // polynomial_points(): the kriging system's
  VariantScratch(std::size_t capacity, const VariantSetup &setup);
};

class VariantSystem {
 public:
  VariantSystem(const VariantSetup &setup, std::size_t capacity);

  // Fits points and values with their covariates (covariates[k][i], the
  // raw values). Returns the first dependent design column (0-based) or
  // terms() when the scaled design has full column rank; `largest` gets
  // the largest |R(k,k)|, `dependent` the dependent one.
  std::size_t fit(std::span<const double> x, std::span<const double> y,
                  std::span<const double> z,
                  const std::vector<std::span<const double>> &covariates,
                  double &largest, double &dependent);

  // Prediction and se at (x, y) with the location's raw covariates
  // (covariate k at cov[k]), back-transformed when lognormal. Throws
  // NumericalError for a clearly negative variance, naming
  // "<subject> <index + 1>".
  void predict(double x, double y, const double *cov, double &pred, double &se,
               VariantScratch &scratch, const char *subject,
               std::size_t index) const;

  std::size_t size() const noexcept { return n_; }
  std::size_t terms() const noexcept { return setup_.terms(); }
  const VariantSetup &setup() const noexcept { return setup_; }
  std::span<const double> beta() const noexcept {
    return {beta_.data(), terms()};
  }
  // The arrays of the fit, as KrigingSystem's: L (packed), W = L^-1 F, the
  // QR factors of W (R in the upper triangle) and K^-1 r.
  std::span<const double> chol() const noexcept { return factor_.chol(); }
  std::span<const double> linvf() const noexcept {
    return {linvf_.data(), n_ * terms()};
  }
  std::span<const double> qr() const noexcept {
    return {qr_.data(), n_ * terms()};
  }
  std::span<const double> kinvres() const noexcept {
    return {kinvres_.data(), n_};
  }

 private:
  const VariantSetup &setup_;
  // L from kvukrige_ without trend terms; for polynomial_points() the
  // whole fit, with the trend.
  KrigingSystem factor_;
  std::size_t n_ = 0;
  std::vector<double> x_, y_, fmat_, linvf_, qr_, beta_, kinvres_, rhs_, work_,
      xs_, ys_;
  void design(const double *x, const double *y, std::size_t count,
              const std::vector<std::span<const double>> &covariates,
              std::size_t ld, double *f);
  void covariances(double x, double y, VariantScratch &scratch) const;
  // A prediction before the back-transform: its variance, se and, for
  // ordinary kriging, the Lagrange multiplier mu.
  struct Kriged {
    double value = 0, variance = 0, se = 0, mu = 0;
  };
  Kriged predict_polynomial(double x, double y, VariantScratch &scratch,
                            const char *subject, std::size_t index) const;
  Kriged predict_general(double x, double y, const double *cov,
                         VariantScratch &scratch, const char *subject,
                         std::size_t index) const;
};

// The variant's system of a fit made with a variant, else null.
const VariantSystem *variant_system_of(const KrigingFit &fit);

// The error of a design column that is a combination of those before it.
[[noreturn]] void throw_dependent_column(const VariantSetup &setup,
                                         const Trend &trend, std::size_t k,
                                         std::size_t points, double value,
                                         double largest);

}  // namespace tesk::detail

#endif  // TESK_API_VARIANT_SYSTEM_HPP
