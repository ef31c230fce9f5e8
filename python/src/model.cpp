// tesk.Model: the API's covariance model, read from and written to the
// model text of every door.
#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include <string>

#include "bindings.hpp"

namespace tesk::python {
namespace {

// Without anis the structure keeps its default anisotropy; given, the pair is read as azimuth
// first, then ratio.
Structure structure(StructureType type, double psill, double range, double nu,
                    std::optional<std::pair<double, double>> anis) {
  Structure s;
  s.type = type;
  s.psill = psill;
  s.range = range;
  s.nu = nu;
  if (anis) s.anisotropy = {anis->first, anis->second};
  return s;
}

// Builds a model of a single structure and checks it at once, so that a bad number given to one of
// the static constructors is refused there and not at the model's first use.
Model one(StructureType type, double psill, double range, double nu,
          std::optional<std::pair<double, double>> anis) {
  Model m{{structure(type, psill, range, nu, anis)}};
  check_model(m);
  return m;
}

// h as an array of any shape; the result has the same shape.
template <class F>
py::array_t<double> on_array(py::handle h, F &&f) {
  // forcecast turns lists, integers and other number types into doubles, and c_style makes the
  // data contiguous in row order, which the single index in the loop below needs. ensure gives an
  // empty object, not an exception, when h cannot be converted.
  auto in = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(h);
  if (!in) {
    // No Python error may stay pending while a C++ exception takes its place.
    PyErr_Clear();
    throw InvalidArgument("h: expected numbers");
  }
  // A plain number arrives with no dimensions, so the shape is empty and out holds exactly one
  // value.
  py::array_t<double> out(std::vector<py::ssize_t>(in.shape(), in.shape() + in.ndim()));
  const double *x = in.data();
  double *y = out.mutable_data();
  // Both arrays have the same row order, so y[k] belongs to x[k] whatever the shape: a 2 by 3
  // array is walked as k = 0 to 5. An empty array skips the loop and comes back empty.
  for (py::ssize_t k = 0; k < in.size(); ++k) y[k] = f(x[k]);
  return out;
}

// Decides by the type of the original h, not by the shape of the result: a Python float or int
// gets a float back, while a numpy array without dimensions stays an array. at() without an index
// reads the one value of an array that has no dimensions, which is what on_array makes of a plain
// number.
py::object scalar_or_array(py::handle h, py::array_t<double> values) {
  if (py::isinstance<py::float_>(h) || py::isinstance<py::int_>(h))
    return py::float_(values.at());
  return values;
}

constexpr const char *model_doc = R"doc(A covariance model: a sum of structures, in gstat's conventions.

Parameters
----------
text : str
    The model text of every tesk door: structures joined by ``+``, each
    ``PSILL TYPE(RANGE)`` with ``, nu = NU`` for ``Mat`` and
    ``, anis = (AZIMUTH, RATIO)``; the nugget as ``PSILL Nug``. Types are
    ``Nug``, ``Sph``, ``Exp``, ``Gau``, ``Mat``.

Raises
------
tesk.ParseError
    The text does not parse (``position`` says where).
tesk.InvalidArgument
    A sill < 0, a range <= 0, different anisotropies, ...

Examples
--------
>>> m = tesk.Model("0.05 Nug + 0.59 Sph(897)")
>>> str(m)
'0.05 Nug + 0.59 Sph(897)'
>>> tesk.Model.nug(0.05) + tesk.Model.sph(0.59, 897) == m
True
>>> m.variogram([0, 100, 1000])
array([0.        , 0.14825347, 0.64      ])
)doc";

}  // namespace

// Binds Model with its text, arithmetic and evaluation methods. Hashing and pickling go through
// format_model, so both depend on the text it writes. Unpickling reads with parse_start_model, so
// a starting model whose range is still 0 can make the trip too.
void init_model(py::module_ &m) {
  using Anis = std::optional<std::pair<double, double>>;
  // dynamic_attr lets Python code set attributes of its own on a Model; pickling saves only the
  // model text, so these do not travel with it.
  py::class_<Model> model(m, "Model", py::dynamic_attr(), model_doc);
  model
      .def(py::init([](std::string_view text) { return parse_model(text); }),
           py::arg("text"))
      .def_static(
          "start", [](std::string_view text) { return parse_start_model(text); },
          py::arg("text"),
          R"doc(A starting model for `tesk.fit`: a sill or range written as 0 is taken from the data.

Parameters
----------
text : str
    Model text, e.g. ``"0 Nug + 0 Sph(0)"``.

Returns
-------
Model
    A model that `tesk.fit` accepts; it may not krige before it is fitted.
)doc")
      .def_static(
          "nug", [](double psill) { return one(StructureType::nugget, psill, 0, 0.5, {}); },
          py::arg("psill"), "A nugget of partial sill `psill`.")
      .def_static(
          "sph",
          [](double psill, double range, Anis anis) {
            // The 0.5 merely fills nu, which the structures property reports for a matern only.
            return one(StructureType::spherical, psill, range, 0.5, anis);
          },
          py::arg("psill"), py::arg("range"), py::kw_only(), py::arg("anis") = py::none(),
          R"doc(A spherical structure: reaches its sill at `range`.

Parameters
----------
psill : float
    Partial sill.
range : float
    Range along the major axis.
anis : (float, float), optional
    Azimuth of the major axis in degrees clockwise from north, and the
    minor/major range ratio in (0, 1].
)doc")
      .def_static(
          "exp",
          [](double psill, double range, Anis anis) {
            return one(StructureType::exponential, psill, range, 0.5, anis);
          },
          py::arg("psill"), py::arg("range"), py::kw_only(), py::arg("anis") = py::none(),
          "An exponential structure, correlation exp(-h/range); `anis` as for `sph`.")
      .def_static(
          "gau",
          [](double psill, double range, Anis anis) {
            return one(StructureType::gaussian, psill, range, 0.5, anis);
          },
          py::arg("psill"), py::arg("range"), py::kw_only(), py::arg("anis") = py::none(),
          "A Gaussian structure, correlation exp(-(h/range)^2); `anis` as for `sph`.")
      .def_static(
          "mat",
          [](double psill, double range, double nu, Anis anis) {
            // By the Matern formula the default nu of 0.5 gives the exponential correlation, but
            // the structure keeps the type matern.
            return one(StructureType::matern, psill, range, nu, anis);
          },
          py::arg("psill"), py::arg("range"), py::kw_only(), py::arg("nu") = 0.5,
          py::arg("anis") = py::none(),
          "A Matern structure with smoothness `nu` (gstat's kappa); `anis` as for `sph`.")
      .def("__add__",
           [](const Model &a, const Model &b) {
             // Works on a copy, so neither operand changes. The structures of b follow those of a
             // and none are merged: adding two nuggets leaves two nugget structures.
             Model sum = a;
             sum.structures.insert(sum.structures.end(), b.structures.begin(),
                                   b.structures.end());
             // Two models that are valid alone can fail together, for instance when their
             // anisotropies differ, so the sum is checked again.
             check_model(sum);
             return sum;
           })
      .def("__str__", [](const Model &self) { return format_model(self); })
      .def(
          "text",
          [](const Model &self, std::optional<int> digits) {
            // Without digits this is the same text as str() gives.
            return digits ? format_model(self, *digits) : format_model(self);
          },
          py::arg("digits") = py::none(),
          "The model text; with `digits`, numbers rounded to that many significant "
          "digits (for legends: it need not read back exactly).")
      .def("__repr__",
           [](const Model &self) { return "tesk.Model(\"" + format_model(self) + "\")"; })
      .def(py::self == py::self)
      .def("__hash__", [](const Model &self) { return py::hash(py::str(format_model(self))); })
      .def(py::pickle([](const Model &self) { return format_model(self); },
                      [](const std::string &text) { return parse_start_model(text); }))
      .def_property_readonly("sill", &Model::sill, "Total sill, nugget included.")
      .def_property_readonly("nugget", &Model::nugget, "Sum of the nugget partial sills.")
      .def_property_readonly(
          "anis",
          [](const Model &self) {
            // One pair can answer for the whole model because structures with different
            // anisotropies are refused when it is made.
            const Anisotropy a = self.anisotropy();
            return std::make_pair(a.azimuth, a.ratio);
          },
          "(azimuth, ratio) shared by the structures other than the nugget.")
      .def_property_readonly(
          "structures",
          [](const Model &self) {
            // The list and its dicts are built anew on each access, so changing them leaves the
            // model as it was.
            py::list out;
            for (const Structure &s : self.structures) {
              py::dict d;
              d["type"] = std::string(structure_name(s.type));
              d["psill"] = s.psill;
              // Keys are present only where they apply, so look at type before reading the others.
              // For 0.05 Nug + 0.59 Sph(897) the first dict has type and psill alone; the second
              // adds range 897 and anis, and neither has nu.
              if (s.type != StructureType::nugget) {
                d["range"] = s.range;
                if (s.type == StructureType::matern) d["nu"] = s.nu;
                d["anis"] = std::make_pair(s.anisotropy.azimuth, s.anisotropy.ratio);
              }
              out.append(std::move(d));
            }
            return out;
          },
          "The structures as dicts: type, psill, range, nu (Mat), anis.")
      .def("effective_range", &Model::effective_range, py::arg("fraction") = 1e-6,
           "Smallest distance beyond which the covariance stays below "
           "`fraction` times the sill.")
      .def(
          "variogram",
          [](const Model &self, py::handle h, std::optional<double> azimuth) {
            // Tests whether an azimuth was given, not its value: azimuth = 0, north, still takes
            // the directional path below.
            if (!azimuth)
              return scalar_or_array(
                  h, on_array(h, [&](double d) { return self.semivariance(d); }));
            // Made once, outside the lambda, so that all distances in h are evaluated along the
            // same direction.
            const Direction direction{*azimuth, 0, unlimited};
            return scalar_or_array(h, on_array(h, [&](double d) {
                                     return semivariance_along(self, direction, d);
                                   }));
          },
          py::arg("h"), py::kw_only(), py::arg("azimuth") = py::none(),
          R"doc(Semivariance at distances `h`.

Parameters
----------
h : float or array_like
    Distances >= 0.
azimuth : float, optional
    Separations along this azimuth (degrees clockwise from north), as a
    directional variogram sees the model; by default along the major axis.

Returns
-------
float or numpy.ndarray
    0 at h = 0, sill - covariance(h) beyond; the shape of `h`.
)doc")
      .def(
          "covariance",
          [](const Model &self, py::handle h) {
            // h is used twice: on_array reads its values, scalar_or_array its type. For 0.05 Nug +
            // 0.59 Sph(897), covariance(0) is the float 0.64, while covariance([0]) is an array of
            // one value.
            return scalar_or_array(
                h, on_array(h, [&](double d) { return self.covariance(d); }));
          },
          py::arg("h"),
          R"doc(Covariance at distances `h` along the major axis.

Parameters
----------
h : float or array_like
    Distances >= 0.

Returns
-------
float or numpy.ndarray
    The total sill at h = 0, the structures without the nugget beyond.
)doc");
}

}  // namespace tesk::python
