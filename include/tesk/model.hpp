// Covariance models in gstat's parameter conventions, their text form, and
// the conversion of their anisotropy to the library's angle and ratio.
#ifndef TESK_MODEL_HPP
#define TESK_MODEL_HPP

#include <string>
#include <string_view>
#include <vector>

namespace tesk {

enum class StructureType { nugget, spherical, exponential, gaussian, matern };

// Geometric anisotropy as gstat states it: azimuth of the major axis in
// degrees clockwise from north, and the ratio of the minor to the major
// range in (0, 1]. The structure's range is the major range.
struct Anisotropy {
  double azimuth = 0;
  double ratio = 1;
  bool operator==(const Anisotropy &) const = default;
};

// One structure with partial sill `psill`. Correlation functions of the
// distance h (along the major axis; across it h counts 1/ratio times):
//   nugget:      1 at h = 0, else 0 (range unused)
//   spherical:   1 - 1.5 h/a + 0.5 (h/a)^3 for h < a, else 0
//   exponential: exp(-h/a)
//   gaussian:    exp(-(h/a)^2)
//   matern:      2^(1-nu)/Gamma(nu) (h/a)^nu K_nu(h/a)   (gstat's "Mat",
//                kappa = nu)
//
// `fixed` marks the parameters a fit must leave as they are (written with a
// leading '=' in the text form, e.g. "=0.05 Nug + 1 Sph(=900)"). A fixed
// azimuth or ratio on any structure fixes it for the whole model.
struct FixedParameters {
  bool psill = false, range = false, nu = false, azimuth = false,
       ratio = false;
  bool any() const noexcept { return psill || range || nu || azimuth || ratio; }
  bool operator==(const FixedParameters &) const = default;
};

struct Structure {
  StructureType type = StructureType::nugget;
  double psill = 0;
  double range = 0;
  double nu = 0.5;  // matern only
  Anisotropy anisotropy;
  FixedParameters fixed;
  bool operator==(const Structure &) const = default;
};

// A sum of structures. The library takes one anisotropy for the whole
// covariance, so every structure but the nugget must have the same one.
struct Model {
  std::vector<Structure> structures;

  double sill() const;    // sum of every partial sill
  double nugget() const;  // sum of the nugget partial sills
  // Covariance at the (anisotropy-corrected) distance h >= 0; at h = 0 the
  // total sill, nugget included; for h > 0 without the nugget.
  double covariance(double h) const;
  // Semivariance: 0 at h = 0, sill - covariance(h) for h > 0.
  double semivariance(double h) const;
  // The anisotropy common to the non-nugget structures (isotropic when
  // there are none).
  Anisotropy anisotropy() const;
  // Smallest distance beyond which the covariance stays below
  // `fraction` * sill (the range for spherical structures).
  double effective_range(double fraction = 1e-6) const;
  bool operator==(const Model &) const = default;
};

// Checks sills >= 0 with a positive total, ranges > 0 (but for the
// nugget), nu > 0, azimuth finite, ratio in (0, 1], one common anisotropy,
// at least one structure. Throws InvalidArgument naming the structure and
// the value, e.g. "model structure 2 (Sph): range must be > 0, got -3"
// (structures counted from 1, as they are read in the text).
void check_model(const Model &model);

// The model as text: structures joined by " + ", each "PSILL TYPE(RANGE)"
// with ", nu = NU" for Matern and ", anis = (AZIMUTH, RATIO)" when not
// isotropic (azimuth +0 and ratio 1), the nugget as "PSILL Nug"; numbers
// in the shortest form that reads back to the same double (std::to_chars).
// parse_model(format_model(m)) == m bit for bit for every model that
// check_model accepts and whose unused fields hold their defaults (a
// nugget's range, nu and anisotropy, nu of the other non-Matern types):
// those are not written. A fixed parameter is written with a leading '='
// (its mark on an unused field is not written). An empty model gives "".
// Throws nothing but std::bad_alloc.
std::string format_model(const Model &model);
// The same with every number rounded to `significant_digits` (see
// format_number), for legends and reports; it need not read back exactly.
std::string format_model(const Model &model, int significant_digits);

// Parses the text form, e.g. "0.05 Nug + 0.59 Sph(897)",
// "1 Nug + 8 Exp(150, anis = (30, 0.5))" or "2 Mat(40, nu = 1.5)":
//   model     := structure ('+' structure)*
//   structure := VALUE 'Nug' | VALUE TYPE '(' VALUE option* ')'
//   option    := ',' 'nu' '=' VALUE          (Mat only; default 0.5)
//              | ',' 'anis' '=' '(' VALUE ',' VALUE ')'
//   VALUE     := '='? NUMBER
// A VALUE written with a leading '=' is fixed: fits leave it as it is
// (Structure::fixed), e.g. "=0.05 Nug + 1 Sph(=900)", "1 Mat(50, nu = =1.5)",
// "1 Exp(100, anis = (=45, 0.5))"; the '=' is the same in every front end.
// Spaces are free, type names and option words are case-insensitive (Nug,
// Sph, Exp, Gau, Mat), numbers are C decimal numbers (an optional sign,
// ".5", "1e-3"), read exactly as strtod would in the C locale.
// Throws ParseError with the 0-based position and what was expected, e.g.
// "model text, position 9: expected '(' after Sph", and InvalidArgument
// from check_model (e.g. structures with different anisotropies).
Model parse_model(std::string_view text);

// The text form of a starting model for fit_variogram: as parse_model, but
// a partial sill or range written as 0 is accepted and means "take it from
// the data", e.g. "0 Nug + 0 Sph(0)". Throws as parse_model does.
Model parse_start_model(std::string_view text);

// Display name of a structure type: "Nug", "Sph", "Exp", "Gau", "Mat".
std::string_view structure_name(StructureType type);

// Coordinates rotated and scaled so that Euclidean distance between
// transformed points equals the model's anisotropic distance: u along the
// major axis, v across it divided by the ratio.
void to_isotropic(const Anisotropy &anisotropy, double x, double y, double &u,
                  double &v);

}  // namespace tesk

#endif  // TESK_MODEL_HPP
