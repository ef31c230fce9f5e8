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
struct Structure {
  StructureType type = StructureType::nugget;
  double psill = 0;
  double range = 0;
  double nu = 0.5;  // matern only
  Anisotropy anisotropy;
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
// the value, e.g. "structure 2 (Sph): range must be > 0, got -3".
void check_model(const Model &model);

// The model as text: structures joined by " + ", each "PSILL TYPE(RANGE)"
// with ", nu = NU" for Matern and ", anis = (AZIMUTH, RATIO)" when not
// isotropic, the nugget as "PSILL Nug"; numbers written so that they read
// back to the same double. parse_model(format_model(m)) == m.
std::string format_model(const Model &model);

// Parses the text form, e.g. "0.05 Nug + 0.59 Sph(897)" or
// "1 Nug + 8 Exp(150, anis = (30, 0.5))". Spaces are free, type names are
// case-insensitive (Nug, Sph, Exp, Gau, Mat), numbers are C numbers.
// Throws ParseError with the position and what was expected, and
// InvalidArgument from check_model.
Model parse_model(std::string_view text);

// Display name of a structure type: "Nug", "Sph", "Exp", "Gau", "Mat".
std::string_view structure_name(StructureType type);

// The library's anisotropy for a model: the kriging routines take the
// azimuth of the along-axis and a ratio that multiplies the distance
// component across it. For gstat's (azimuth p, ratio s) that is azimuth p
// and ratio 1/s: a separation across the major axis counts 1/s times its
// length, so the model's range is the major range.
struct LibraryAnisotropy {
  double azimuth = 0;
  double ratio = 1;
};
LibraryAnisotropy library_anisotropy(const Anisotropy &anisotropy);

// Coordinates rotated and scaled so that Euclidean distance between
// transformed points equals the model's anisotropic distance: u along the
// major axis, v across it divided by the ratio.
void to_isotropic(const Anisotropy &anisotropy, double x, double y, double &u,
                  double &v);

}  // namespace tesk

#endif  // TESK_MODEL_HPP
