// Covariance models: evaluation, checks and the anisotropy conversion.
#include "tesk/model.hpp"

#include <gsl/gsl_sf_bessel.h>

#include <cmath>
#include <string>

#include "kriging_rules.hpp"
#include "number_text.hpp"
#include "tesk/errors.hpp"

namespace tesk {

using detail::number_text;

namespace {

// Correlation of one structure at distance h > 0 (along the major axis).
double correlation(const Structure &s, double h) {
  // r counts ranges, and the range is a scale rather than a cut-off except for spherical: at h =
  // range the exponential still gives exp(-1), about 0.37.
  const double r = h / s.range;
  switch (s.type) {
    case StructureType::nugget:
      // The value 1 at distance 0 is not produced here; covariance() handles h == 0 before it
      // calls this.
      return 0.0;
    case StructureType::spherical:
      // Meets 0 without a jump at r = 1. At r = 0.5 it gives 1 - 0.5 * (1.5 - 0.125) = 0.3125.
      return r < 1.0 ? 1.0 - r * (1.5 - 0.5 * r * r) : 0.0;
    case StructureType::exponential:
      return std::exp(-r);
    case StructureType::gaussian:
      return std::exp(-r * r);
    case StructureType::matern: {
      if (r > 700.0) return 0.0;  // K_nu underflows long before this
      // Half-integer nu in closed form: the likelihood fit evaluates these
      // many times, and the Bessel function is slow.
      if (s.nu == 0.5) return std::exp(-r);
      if (s.nu == 1.5) return (1.0 + r) * std::exp(-r);
      if (s.nu == 2.5) return (1.0 + r + r * r / 3.0) * std::exp(-r);
      // Kept as a logarithm so that the fallback below can add log K_nu before taking the
      // exponential; there neither factor need be representable by itself.
      const double scale =
          (1.0 - s.nu) * std::log(2.0) - std::lgamma(s.nu) + s.nu * std::log(r);
      double c = std::exp(scale) * std::cyl_bessel_k(s.nu, r);
      if (!std::isfinite(c) && r > 0.0 && std::isfinite(r) &&
          std::isfinite(s.nu) && s.nu > 0.0) {
        // Near 0, K_nu overflows (from nu = 1.5 on below h/a = 1e-205, for
        // nu = 100 below 0.06) while the product tends to 1: use log K_nu.
        gsl_sf_result log_k;
        // GSL's default error handler aborts the program on a domain error, so the condition above
        // lets only positive, finite r and nu through.
        gsl_sf_bessel_lnKnu_e(s.nu, r, &log_k);
        c = std::exp(scale + log_k.val);
      }
      // fmin ignores a NaN argument, so a NaN product also leaves here as 1.
      return std::fmin(c, 1.0);  // rounding takes it just above 1 near 0
    }
  }
  return 0.0;
}

// Distance beyond which one structure's correlation stays below f.
double structure_reach(const Structure &s, double f) {
  // Expects 0 < f < 1; effective_range() handles f >= 1 itself. The exponential and Gaussian cases
  // invert their formula: f = 0.05 gives about 3.0 and 1.73 ranges.
  switch (s.type) {
    case StructureType::nugget:
      return 0.0;
    case StructureType::spherical:
      // An upper bound that serves every f, not the exact crossing: for f = 0.05 the correlation
      // is already that low near 0.81 ranges.
      return s.range;
    case StructureType::exponential:
      return -std::log(f) * s.range;
    case StructureType::gaussian:
      return std::sqrt(-std::log(f)) * s.range;
    case StructureType::matern: {
      // The Matern correlation decreases monotonically: bisect.
      double lo = 0.0, hi = s.range;
      while (correlation(s, hi) > f) hi *= 2.0;
      // The correlation is above f at lo and not above f at hi throughout. The width test is
      // relative to hi, so it works for any unit of distance.
      for (int i = 0; i < 100 && hi - lo > 1e-12 * hi; ++i) {
        const double mid = 0.5 * (lo + hi);
        (correlation(s, mid) > f ? lo : hi) = mid;
      }
      // The upper end of the bracket is the one known to have reached f.
      return hi;
    }
  }
  return 0.0;
}

}  // namespace

// The reader and the writer of the model text both use these names, so changing one changes what
// is accepted as well as what is printed.
std::string_view structure_name(StructureType type) {
  switch (type) {
    case StructureType::nugget:
      return "Nug";
    case StructureType::spherical:
      return "Sph";
    case StructureType::exponential:
      return "Exp";
    case StructureType::gaussian:
      return "Gau";
    case StructureType::matern:
      return "Mat";
  }
  return "?";
}

double Model::sill() const {
  double total = 0.0;
  for (const Structure &s : structures) total += s.psill;
  return total;
}

double Model::nugget() const {
  double total = 0.0;
  for (const Structure &s : structures)
    if (s.type == StructureType::nugget) total += s.psill;
  return total;
}

// The nugget makes a jump at 0: for "0.05 Nug + 0.59 Sph(897)" this gives 0.64 at h = 0 and just
// under 0.59 right after it. The comparison is exact, so even a tiny distance loses the nugget.
double Model::covariance(double h) const {
  if (h == 0.0) return sill();
  double total = 0.0;
  for (const Structure &s : structures) total += s.psill * correlation(s, h);
  return total;
}

double Model::semivariance(double h) const {
  return h == 0.0 ? 0.0 : sill() - covariance(h);
}

// The first structure other than a nugget speaks for the model, which is sound because
// check_model() demands that the others agree. A model of nuggets alone gets the default.
Anisotropy Model::anisotropy() const {
  for (const Structure &s : structures)
    if (s.type != StructureType::nugget) return s.anisotropy;
  return {};
}

// For "1 Nug + 8 Exp(150)" and fraction 0.05, f = 0.05 * 9 / 8 = 0.05625 and the reach is 2.878 *
// 150, about 432. Structures are judged singly, so the sum of several may still exceed the
// fraction there.
double Model::effective_range(double fraction) const {
  const double total = sill();
  double reach = 0.0;
  for (const Structure &s : structures) {
    // Also keeps the division by psill below away from zero.
    if (s.psill <= 0.0) continue;
    // The structure must fall below fraction * total on its own.
    const double f = std::fmin(1.0, fraction * total / s.psill);
    reach = std::fmax(reach, f >= 1.0 ? 0.0 : structure_reach(s, f));
  }
  return reach;
}

void check_model(const Model &model) {
  if (model.structures.empty())
    throw InvalidArgument("model: at least one structure is needed");
  const Anisotropy common = model.anisotropy();
  for (std::size_t k = 0; k < model.structures.size(); ++k) {
    const Structure &s = model.structures[k];
    const std::string where = "model structure " + std::to_string(k + 1) +
                              " (" + std::string(structure_name(s.type)) + ")";
    // The conditions are written as negated requirements so that NaN, which fails every
    // comparison, is refused. NaN and +infinity are reported as not finite, -infinity as below 0.
    if (!(std::isfinite(s.psill) && s.psill >= 0.0))
      throw InvalidArgument(where + ": partial sill must be " +
                            (std::isnan(s.psill) || s.psill >= 0.0
                                 ? "finite"
                                 : ">= 0") +
                            ", got " + number_text(s.psill));
    // Only the partial sill of a nugget is used, so its other fields may hold anything.
    if (s.type == StructureType::nugget) continue;
    if (!(std::isfinite(s.range) && s.range > 0.0))
      throw InvalidArgument(where + ": range must be " +
                            (std::isnan(s.range) || s.range > 0.0 ? "finite"
                                                                  : "> 0") +
                            ", got " + number_text(s.range));
    if (s.type == StructureType::matern &&
        !(std::isfinite(s.nu) && s.nu > 0.0 && s.nu <= 100.0))
      throw InvalidArgument(where + ": nu must be in (0, 100], got " +
                            number_text(s.nu));
    if (!std::isfinite(s.anisotropy.azimuth))
      throw InvalidArgument(where +
                            ": anisotropy azimuth must be finite, got " +
                            number_text(s.anisotropy.azimuth));
    if (!(s.anisotropy.ratio > 0.0 && s.anisotropy.ratio <= 1.0))
      throw InvalidArgument(where +
                            ": anisotropy ratio must be in (0, 1], got " +
                            number_text(s.anisotropy.ratio));
    if (!(s.anisotropy == common))
      throw InvalidArgument(
          where + ": anisotropy (" + number_text(s.anisotropy.azimuth) + ", " +
          number_text(s.anisotropy.ratio) + ") differs from (" +
          number_text(common.azimuth) + ", " + number_text(common.ratio) +
          ") of an earlier structure; one anisotropy serves the whole model");
  }
  // A single partial sill may be 0, but not all of them.
  if (!(model.sill() > 0.0))
    throw InvalidArgument("model: the total sill must be > 0, got " +
                          number_text(model.sill()));
}

// Afterwards plain distance in (u, v) can be passed to covariance(). With ratio 0.5, a separation
// of 10 across the major axis becomes 20, while one along it stays 10. The ratio must not be 0.
void to_isotropic(const Anisotropy &anisotropy, double x, double y, double &u,
                  double &v) {
  // The same rotation as the library's anisotropic distance.
  const double angle = detail::library_angle(anisotropy.azimuth);
  const double ca = std::cos(angle), sa = std::sin(angle);
  u = x * ca + y * sa;
  v = (x * (-sa) + y * ca) * (1.0 / anisotropy.ratio);
}

}  // namespace tesk
