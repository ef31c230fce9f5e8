// Covariance models: evaluation against closed forms, checks, the text
// form, and the anisotropy conversion against the library's distance.
#include "tesk/model.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "bad_input.h"
#include "deviates.h"
#include "kriging_system.hpp"
#include "tesk.h"
#include "tesk/text.hpp"

namespace {

using tesk::Model;
using tesk::Structure;
using tesk::StructureType;
using tesk_test::BadInput;
using tesk_test::Kind;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Type, range, nu and anisotropy stay at the defaults of Structure; the text tests below print the
// result as Nug, so the default type is the nugget.
Structure nugget(double psill) {
  Structure s;
  s.psill = psill;
  return s;
}

// The default nu of 0.5 is also what the parser fills in when the text gives none, so a model
// built here can be compared for equality with a parsed one even for types that print no nu.
Model one(StructureType type, double psill, double range, double nu = 0.5) {
  Structure s;
  s.type = type;
  s.psill = psill;
  s.range = range;
  s.nu = nu;
  return Model{{s}};
}

// The tolerance scales with the expected value: 3.5e-6 at 1e-9 allows a difference of 3.5e-15. An
// expected value of 0 would leave no tolerance at all, so zeros are compared with EXPECT_EQ
// instead.
void expect_relative(double actual, double expected, double tolerance) {
  EXPECT_NEAR(actual, expected, tolerance * std::fabs(expected))
      << "expected " << expected;
}

// Correlations in closed form, r = h / a. The tolerance, 1e-12 of the
// sill, allows for the Bessel function, which near 0 is good to about
// 1e-13.
TEST(Model, CovarianceMatchesClosedForms) {
  struct Case {
    StructureType type;
    double nu;
    // A plain function pointer is enough because the lambdas in the table capture nothing. Each
    // takes the reduced distance r and returns the correlation for a sill of 1; the loop
    // multiplies by the sill.
    double (*correlation)(double r);
  } cases[] = {
      {StructureType::spherical, 0.5,
       [](double r) { return r < 1 ? 1 - 1.5 * r + 0.5 * r * r * r : 0.0; }},
      {StructureType::exponential, 0.5, [](double r) { return std::exp(-r); }},
      {StructureType::gaussian, 0.5, [](double r) { return std::exp(-r * r); }},
      {StructureType::matern, 0.5, [](double r) { return std::exp(-r); }},
      {StructureType::matern, 1.5,
       [](double r) { return (1 + r) * std::exp(-r); }},
      {StructureType::matern, 2.5,
       [](double r) { return (1 + r + r * r / 3) * std::exp(-r); }},
  };
  // A sill other than 1 makes a lost sill factor visible, and a range that is also one of the
  // distances puts the spherical model exactly on its edge, where r is 1 and the closed form
  // switches to 0.
  const double a = 7.5, psill = 2.5;
  for (const Case &c : cases) {
    const Model m = one(c.type, psill, a, c.nu);
    // The distances run from almost nothing to eight ranges. At 1e-250 the square of r underflows
    // to 0, so the closed forms give exactly 1; 7.4 and 7.5 lie just inside and on the spherical
    // range; at 60 the exponential is down to exp(-8), about 3.4e-4.
    for (double h : {1e-250, 1e-9, 0.3, 3.0, 7.4, 7.5, 12.0, 60.0}) {
      SCOPED_TRACE(testing::Message()
                   << int(c.type) << " nu " << c.nu << " h " << h);
      EXPECT_NEAR(m.covariance(h), psill * c.correlation(h / a), 1e-12 * psill);
      // With no nugget in the model the semivariance is the sill minus the covariance at each of
      // these distances, so one closed form serves for both functions.
      EXPECT_NEAR(m.semivariance(h), psill - psill * c.correlation(h / a),
                  1e-12 * psill);
    }
  }
}

// Where K_nu overflows the correlation still tends to 1:
// 1 - r^2 / (4 (nu - 1)) for nu > 1 and small r.
TEST(Model, MaternNearZeroForLargeSmoothness) {
  // With nu = 100 the divisor 4 (nu - 1) is 396. At r = 0.05 the quadratic term is 0.0025 / 396,
  // about 6.3e-6, and at 1e-3 about 2.5e-9, both above the tolerance of 1e-9, so a plain 1 would
  // fail there. The next term of the series is near 2e-11 at r = 0.05 and may be ignored. The two
  // smallest r ask for the limit itself.
  for (double r : {1e-300, 1e-20, 1e-3, 0.05}) {
    const double c = one(StructureType::matern, 1, 1, 100).covariance(r);
    // The bound from above has no tolerance: rounding may take the correlation below 1 but not
    // over it.
    EXPECT_LE(c, 1.0);
    EXPECT_NEAR(c, 1 - r * r / 396, 1e-9) << r;
  }
}

TEST(Model, NuggetSillAndEffectiveRange) {
  Model m = one(StructureType::exponential, 3, 10);
  // The nugget comes second here, after the structure with a range, so sill() and nugget() have to
  // go by the type of a structure and not by its place.
  m.structures.push_back(nugget(0.5));
  EXPECT_EQ(m.sill(), 3.5);
  EXPECT_EQ(m.nugget(), 0.5);
  // At distance 0 the nugget counts in full, 3 + 0.5. At 1e-12, two lines on, it has dropped out
  // and 3 exp(-1e-13) is left, which is 3 within the relative tolerance.
  EXPECT_EQ(m.covariance(0), 3.5);
  EXPECT_EQ(m.semivariance(0), 0);
  expect_relative(m.covariance(1e-12), 3.0, 1e-12);
  // The argument is a fraction of the total sill, nugget included. The covariance has to fall to
  // 3.5 * 1e-6, so 3 exp(-h / 10) = 3.5e-6 and h is about 136.6.
  const double reach = m.effective_range(1e-6);
  expect_relative(m.covariance(reach), 3.5e-6, 1e-9);
  // The sill is 1 here, so the fraction 1e-6 is also the covariance expected at the distance
  // returned.
  const Model mat = one(StructureType::matern, 1, 4, 1.5);
  expect_relative(mat.covariance(mat.effective_range(1e-6)), 1e-6, 1e-6);
}

TEST(Model, CheckModelNamesStructureAndValue) {
  // Wraps a model in a call without arguments that expect_failures can make later. The inner
  // lambda keeps its own copy, since most models in the table are temporaries.
  auto check = [](Model m) { return [m] { tesk::check_model(m); }; };
  Model two = one(StructureType::spherical, 1, 10);
  // The first structure gets (30, 0.5) while the one appended next keeps the default (0, 1). The
  // conflict is reported against the later structure, and the messages count structures from 1,
  // hence "structure 2 (Exp)".
  two.structures[0].anisotropy = {30, 0.5};
  two.structures.push_back(one(StructureType::exponential, 1, 5).structures[0]);
  // A sill of 0 is allowed for one structure, as the rule is >= 0, but not for the total, so this
  // message names no structure. The range of 0 draws no complaint because the structure is a
  // nugget.
  Model nugget = one(StructureType::nugget, 0, 0);
  tesk_test::expect_failures({
      {"empty", check(Model{}), Kind::invalid,
       "model: at least one structure is needed"},
      {"sill", check(one(StructureType::gaussian, -1, 1)), Kind::invalid,
       "model structure 1 (Gau): partial sill must be >= 0, got -1"},
      {"range", check(one(StructureType::spherical, 1, -3)), Kind::invalid,
       "model structure 1 (Sph): range must be > 0, got -3"},
      {"infinite sill",
       check(one(StructureType::gaussian,
                 std::numeric_limits<double>::infinity(), 1)),
       Kind::invalid, "model structure 1 (Gau): partial sill must be finite, got inf"},
      {"infinite range",
       check(one(StructureType::spherical, 1,
                 std::numeric_limits<double>::infinity())),
       Kind::invalid, "model structure 1 (Sph): range must be finite, got inf"},
      {"nu", check(one(StructureType::matern, 1, 1, 0)), Kind::invalid,
       "model structure 1 (Mat): nu must be in (0, 100], got 0"},
      {"anisotropies", check(two), Kind::invalid,
       "model structure 2 (Exp): anisotropy (0, 1) differs from (30, 0.5) of "
       "an earlier structure; one anisotropy serves the whole model"},
      {"no sill", check(nugget), Kind::invalid,
       "model: the total sill must be > 0, got 0"},
  });
}

TEST(ModelText, FormatsTheTextForm) {
  EXPECT_EQ(tesk::format_model(tesk::parse_model("0.05 Nug + 0.59 Sph(897)")),
            "0.05 Nug + 0.59 Sph(897)");
  Model m = one(StructureType::exponential, 8, 150);
  // The anisotropy has to be set before the nugget is inserted at the front, because the insertion
  // moves the exponential structure from index 0 to 1. Structures are printed in the order of the
  // vector.
  m.structures[0].anisotropy = {30, 0.5};
  m.structures.insert(m.structures.begin(), nugget(1));
  EXPECT_EQ(tesk::format_model(m), "1 Nug + 8 Exp(150, anis = (30, 0.5))");
  // Reading the text back gives the nugget its default anisotropy (0, 1) beside the (30, 0.5) of
  // the exponential, so the rule of one anisotropy for the whole model does not bind a nugget.
  EXPECT_EQ(tesk::parse_model("1 Nug + 8 Exp(150, anis = (30, 0.5))"), m);
  EXPECT_EQ(tesk::format_model(one(StructureType::matern, 2, 40, 1.5)),
            "2 Mat(40, nu = 1.5)");
  // A gaussian structure prints no nu, and the default anisotropy (0, 1) is left out as well,
  // which keeps the common case down to sill, type and range.
  EXPECT_EQ(tesk::format_model(one(StructureType::gaussian, 1, 2)), "1 Gau(2)");
}

// One number text for every door: shortest round trip, or rounded for
// legends; non-finite values as R writes them.
TEST(NumberText, ShortestOrRounded) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    int digits;  // 0: shortest
    const char *text;
  } cases[] = {
      {0.1, 0, "0.1"},
      {871.2426235183747, 0, "871.2426235183747"},
      {-3, 0, "-3"},
      {1e300, 0, "1e+300"},
      {std::nan(""), 0, "NaN"},
      {inf, 0, "Inf"},
      {-inf, 0, "-Inf"},
      {871.2426235183747, 4, "871.2"},
      {0.02782789617, 4, "0.02783"},
      {123456789, 4, "1.235e+08"},
      {2, 4, "2"},
      {-inf, 4, "-Inf"},
  };
  // A digits value of 0 selects the overload without a digit count. With 4 significant digits
  // 871.2426235183747 becomes 871.2 and 123456789 turns to 1.235e+08, while 2 stays 2 because no
  // zeros are padded on.
  for (const Case &c : cases)
    EXPECT_EQ(c.digits ? tesk::format_number(c.value, c.digits)
                       : tesk::format_number(c.value),
              c.text);
  // The digit count passed to format_model applies to each number of the text alike: sills, range,
  // azimuth and ratio. So 0.333333 shortens to 0.3333 and 45 is left as it is.
  EXPECT_EQ(tesk::format_model(tesk::parse_model("0.02782789617 Nug + "
                                                 "0.6112385747 Sph(871.2426, "
                                                 "anis = (45, 0.333333))"),
                               4),
            "0.02783 Nug + 0.6112 Sph(871.2, anis = (45, 0.3333))");
}

TEST(ModelText, SpacesAndCaseAreFree) {
  const Model m = tesk::parse_model("1 Nug + 8 Exp(150, anis = (30, 0.5))");
  // The tightest spelling: no blanks, mixed case, and a ratio without its leading zero.
  EXPECT_EQ(tesk::parse_model("1NUG+8exp(150,ANIS=(30,.5))"), m);
  // The loosest spelling: tabs, newlines and blanks between all tokens, and numbers with
  // exponents, where 1.5e2 is 150 and 5e-1 is 0.5.
  EXPECT_EQ(tesk::parse_model("\t 1 nug +\n 8 eXp ( 1.5e2 , anis = ( 30 , "
                              "5e-1 ) ) "),
            m);
  // Options in any order; Matern's nu defaults to 0.5 as in gstat.
  EXPECT_EQ(tesk::parse_model("1 mat(2, anis = (10, 0.2), nu = 3)"),
            tesk::parse_model("1 Mat(2, nu = 3, anis = (10, 0.2))"));
  EXPECT_EQ(tesk::parse_model("1 Mat(2)").structures[0].nu, 0.5);
  // One leading plus is part of the number. A second sign after it is refused, see the case "two
  // signs" further down.
  EXPECT_EQ(tesk::parse_model("+1 Sph(2)"), tesk::parse_model("1 Sph(2)"));
}

// Comparing doubles with == takes -0.0 and 0.0 for equal, which would hide a lost sign. The 64-bit
// patterns differ, so the round trip is judged on those.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

TEST(ModelText, RoundTripIsBitExact) {
  Model m;
  m.structures.push_back(nugget(0.1));
  // Negative zero passes the rule that a partial sill is >= 0, and its sign must survive in the
  // text, which then reads "+ -0 Nug".
  m.structures.push_back(nugget(-0.0));
  m.structures.push_back(
      {StructureType::spherical, 1e-300, 123456789.123, 0.5, {-0.0, 1}, {}});
  // The range is the largest finite double, and nu is a neighbour of 0.3 that needs 17 digits to
  // be told from it. The azimuth of -0.0 is equal to the default by ==, yet it has to be printed,
  // or its sign would be lost.
  m.structures.push_back({StructureType::matern,
                          123456789.123,
                          1.7976931348623157e308,
                          0.30000000000000004,
                          {-0.0, 1},
                          {}});
  // The sill is the smallest subnormal double and the range the smallest normal one. The
  // anisotropy repeats that of the other two structures, since the parser refuses a model that
  // mixes them.
  m.structures.push_back({StructureType::exponential,
                          5e-324,
                          2.2250738585072014e-308,
                          0.5,
                          {-0.0, 1},
                          {}});
  const std::string text = tesk::format_model(m);
  EXPECT_EQ(text,
            "0.1 Nug + -0 Nug + 1e-300 Sph(123456789.123, anis = (-0, 1)) + "
            "123456789.123 Mat(1.7976931348623157e+308, nu = "
            "0.30000000000000004, anis = (-0, 1)) + 5e-324 "
            "Exp(2.2250738585072014e-308, anis = (-0, 1))");
  const Model back = tesk::parse_model(text);
  // An ASSERT, because the loop below indexes both vectors by the size of the first.
  ASSERT_EQ(back.structures.size(), m.structures.size());
  for (std::size_t k = 0; k < m.structures.size(); ++k) {
    const Structure &a = m.structures[k], &b = back.structures[k];
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(bits(a.psill), bits(b.psill)) << k;
    EXPECT_EQ(bits(a.range), bits(b.range)) << k;
    EXPECT_EQ(bits(a.nu), bits(b.nu)) << k;
    EXPECT_EQ(bits(a.anisotropy.azimuth), bits(b.anisotropy.azimuth)) << k;
    EXPECT_EQ(bits(a.anisotropy.ratio), bits(b.anisotropy.ratio)) << k;
  }
  Model skew = one(StructureType::gaussian, 0.7, 1.1);
  // The azimuth is the last double below 360, so any shortening of the digits would turn it into a
  // full 360.
  skew.structures[0].anisotropy = {359.99999999999994, 2.2250738585072014e-308};
  EXPECT_EQ(tesk::parse_model(tesk::format_model(skew)), skew);
}

TEST(ModelText, FixedValuesAreMarkedWithAnEqualsSign) {
  const struct {
    const char *text, *printed;
    // The flags stand in the order partial sill, range, nu, azimuth, ratio, as the cases show: the
    // third is set for a marked nu, the fifth for a marked ratio. Flags left out of the braces are
    // false.
    tesk::FixedParameters nugget, other;
  } cases[] = {
      {"=0.05 Nug + 1 Sph(900)", "=0.05 Nug + 1 Sph(900)", {true}, {}},
      {"0.1 nug + = 2 Exp( =30 )", "0.1 Nug + =2 Exp(=30)", {}, {true, true}},
      {"1 Nug + 1 Mat(50, nu = =1.5)", "1 Nug + 1 Mat(50, nu = =1.5)", {},
       {false, false, true}},
      {"1 Nug + 1 Exp(100, anis = (=45, 0.5))",
       "1 Nug + 1 Exp(100, anis = (=45, 0.5))", {},
       {false, false, false, true, false}},
      // A fixed isotropy is written out, so that it stays fixed.
      {"1 Nug + 1 Gau(10, anis = (0, =1))", "1 Nug + 1 Gau(10, anis = (0, =1))",
       {}, {false, false, false, false, true}},
  };
  // Each text goes through parse, format and parse again. The printed form puts the mark directly
  // before its number, so "= 2 Exp( =30 )" becomes "=2 Exp(=30)".
  for (const auto &c : cases) {
    const Model m = tesk::parse_model(c.text);
    EXPECT_EQ(m.structures[0].fixed, c.nugget) << c.text;
    EXPECT_EQ(m.structures[1].fixed, c.other) << c.text;
    EXPECT_EQ(tesk::format_model(m), c.printed);
    EXPECT_EQ(tesk::parse_model(tesk::format_model(m)), m);
  }
  // The unmarked model is the same model with nothing fixed.
  Model unmarked = tesk::parse_model("=0.05 Nug + 1 Sph(=900)");
  // Clearing the flags leaves the numbers alone, so equality with the unmarked text proves that a
  // mark does not change the value it stands before.
  for (Structure &s : unmarked.structures) s.fixed = {};
  EXPECT_EQ(unmarked, tesk::parse_model("0.05 Nug + 1 Sph(900)"));
  // One mark only, and only before a number.
  for (const char *bad : {"==0.05 Nug", "0.05 = Nug", "1 Sph(900=)"})
    EXPECT_THROW(tesk::parse_model(bad), tesk::ParseError) << bad;
}

TEST(ModelText, ErrorsNamePositionAndExpectation) {
  // The inner lambda keeps just the pointer, which is enough because each text passed in is a
  // string literal and lives as long as the program.
  auto parse = [](const char *text) {
    return [text] { tesk::parse_model(text); };
  };
  // Positions are offsets counted from 0, after any blanks have been skipped. In "0.59 Sph 897"
  // the parenthesis is missed at the 8 of 897, offset 9; in "1 Sph(2" the offset is 7, the length
  // of the text.
  const std::string at = "model text, position ";
  // Two kinds of failure appear. Text that cannot be read gives a parse error with a position;
  // text that reads well but describes an impossible model gives the invalid-argument message of
  // check_model, without one. An option already given is no longer offered, so a second nu in Mat
  // is met with "expected anis".
  tesk_test::expect_failures({
      {"empty", parse(""), Kind::parse,
       at + "0: expected a number (partial sill)"},
      {"no parenthesis", parse("0.59 Sph 897"), Kind::parse,
       at + "9: expected '(' after Sph"},
      {"unknown type", parse("1 Foo(2)"), Kind::parse,
       at + "2: expected a structure type (Nug, Sph, Exp, Gau, Mat) after the "
            "partial sill"},
      {"unclosed", parse("1 Sph(2"), Kind::parse,
       at + "7: expected ')' to close Sph"},
      {"trailing", parse("1 Sph(2) 3"), Kind::parse,
       at + "9: expected '+' or the end of the text"},
      {"dangling plus", parse("1 Nug +"), Kind::parse,
       at + "7: expected a number (partial sill)"},
      {"nu of Exp", parse("1 Exp(2, nu = 1)"), Kind::parse,
       at + "9: expected anis after ',' in Exp"},
      {"nu twice", parse("1 Mat(2, nu = 1, nu = 2)"), Kind::parse,
       at + "17: expected anis after ',' in Mat"},
      {"anisotropy pair", parse("1 Exp(2, anis = (30 0.5))"), Kind::parse,
       at + "20: expected ',' after the anisotropy azimuth"},
      {"equals", parse("1 Gau(2, anis (1, 1))"), Kind::parse,
       at + "14: expected '=' after anis"},
      {"huge", parse("1 Sph(1e999)"), Kind::parse,
       at + "6: expected a number (range of Sph) within the range of a double"},
      {"two signs", parse("+-1 Nug"), Kind::parse,
       at + "0: expected a number (partial sill)"},
      {"mixed anisotropies", parse("1 Sph(10, anis = (30, 0.5)) + 1 Exp(5)"),
       Kind::invalid,
       "model structure 2 (Exp): anisotropy (0, 1) differs from (30, 0.5) of "
       "an earlier structure; one anisotropy serves the whole model"},
      {"negative range", parse("1 Sph(-3)"), Kind::invalid,
       "model structure 1 (Sph): range must be > 0, got -3"},
  });
  try {
    tesk::parse_model("0.59 Sph 897");
  } catch (const tesk::ParseError &e) {
    // The position is also available as a number, so a caller need not take it out of the message.
    // That this text does throw is required by the table above.
    EXPECT_EQ(e.position(), 9u);
  }
}

// The library's distance: azimuth (90 - azimuth) degrees turned into the
// angle as the kriging routines do, ratio as given.
double library_distance2(const tesk::Anisotropy &a, double x1, double y1,
                         double x2, double y2) {
  const tesk::detail::LibraryAnisotropy lib =
      tesk::detail::library_anisotropy(a);
  // Subtracting from 90 changes an angle clockwise from north into one counterclockwise from east:
  // an azimuth of 30 becomes 60 degrees. The factor is pi / 180 to 15 significant digits.
  const double angle = (90.0 - lib.azimuth) * 0.0174532925199433;
  // The routine takes its arguments by address in the Fortran manner, so the angle needs a
  // variable of its own. What it returns is the squared distance.
  return kvanisdist2_(&x1, &y1, &x2, &y2, &angle, &lib.ratio);
}

TEST(Anisotropy, MajorRangeAlongTheAzimuthMinorRangeAcross) {
  const double deg = 3.141592653589793 / 180;
  for (const tesk::Anisotropy a :
       {tesk::Anisotropy{30, 0.5}, tesk::Anisotropy{-75, 0.2},
        tesk::Anisotropy{135, 1}}) {
    // Both points are placed so that the squared anisotropic distance should come out as 49: one 7
    // away along the azimuth, the other 7 times the ratio away across it. For a ratio of 0.5 that
    // is 3.5 on the ground, which counts as 7.
    const double p = a.azimuth * deg, dist = 7;
    // Azimuth p clockwise from north: direction (sin p, cos p).
    const double major = library_distance2(a, 1, 2, 1 + dist * std::sin(p),
                                           2 + dist * std::cos(p));
    // The direction (cos p, -sin p) is at right angles to (sin p, cos p), as their product sums to
    // 0.
    const double minor =
        library_distance2(a, 1, 2, 1 + dist * a.ratio * std::cos(p),
                          2 - dist * a.ratio * std::sin(p));
    expect_relative(major, dist * dist, 1e-12);
    expect_relative(minor, dist * dist, 1e-12);
  }
}

TEST(Anisotropy, RotatedDataSetKeepsItsDistances) {
  tesk_test::Deviates r(7);
  const double deg = 3.141592653589793 / 180, turn = 40;
  // Turning the data clockwise adds the same angle to the azimuth, so 30 becomes 70, while the
  // ratio is unaffected.
  const tesk::Anisotropy a{30, 0.4}, turned{30 + turn, 0.4};
  for (int k = 0; k < 50; ++k) {
    const double x1 = r.uniform(-5, 5), y1 = r.uniform(-5, 5);
    const double x2 = r.uniform(-5, 5), y2 = r.uniform(-5, 5);
    // Turned clockwise about the origin by `turn` degrees.
    const double c = std::cos(turn * deg), s = std::sin(turn * deg);
    const double d2 = library_distance2(a, x1, y1, x2, y2);
    // The point (0, 1), due north, goes to (s, c), which has azimuth 40; so this form of the
    // rotation does turn clockwise. With data and azimuth turned together, each distance must stay
    // as it was.
    expect_relative(library_distance2(turned, x1 * c + y1 * s, -x1 * s + y1 * c,
                                      x2 * c + y2 * s, -x2 * s + y2 * c),
                    d2, 1e-12);
    // to_isotropic gives the same distance as plain Euclidean distance.
    double u1, v1, u2, v2;
    tesk::to_isotropic(a, x1, y1, u1, v1);
    tesk::to_isotropic(a, x2, y2, u2, v2);
    expect_relative((u2 - u1) * (u2 - u1) + (v2 - v1) * (v2 - v1), d2, 1e-12);
  }
}

}  // namespace
