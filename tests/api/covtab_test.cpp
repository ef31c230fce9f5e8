// Covariance tables: the interpolation error bound against the model,
// measured through the library's own lookup, the nugget rule, the reach,
// and the size limit.
#include "kriging_system.hpp"
#include "tesk/covtab.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bad_input.h"
#include "deviates.h"
#include "tesk.h"
#include "tesk/kriging.hpp"

namespace {

using tesk::Model;
using tesk::StructureType;
using tesk_test::Kind;

Model model_of(std::vector<tesk::Structure> structures) {
  return Model{std::move(structures)};
}

tesk::Structure structure(StructureType type, double psill, double range,
                          double nu = 0.5) {
  tesk::Structure s;
  s.type = type;
  s.psill = psill;
  s.range = range;
  s.nu = nu;
  return s;
}

// The library's covariance for distance r from the table.
double lookup(const tesk::CovarianceTable &table, double r) {
  double d2 = r * r;
  const int one = 1, ntab = table.size();
  kvinterpcov_(&d2, &one, table.values.data(), &ntab);
  return d2;
}

struct BoundCase {
  const char *name;
  Model model;
  double reach;
  double relative_error;
};

std::vector<BoundCase> bound_cases() {
  using enum StructureType;
  return {
      {"exponential", model_of({structure(exponential, 2.0, 3.0)}), 20.0, 1e-6},
      {"spherical (second derivative jumps at the range)",
       model_of({structure(spherical, 1.0, 5.0)}), 20.0, 1e-6},
      {"gaussian", model_of({structure(gaussian, 1.0, 4.0)}), 30.0, 1e-6},
      {"matern nu 1.5", model_of({structure(matern, 1.0, 2.0, 1.5)}), 40.0,
       1e-6},
      {"matern nu 0.7 (curvature unbounded at 0)",
       model_of({structure(matern, 1.0, 2.0, 0.7)}), 10.0, 1e-5},
      {"sum with a nugget",
       model_of({structure(nugget, 0.3, 0.0), structure(spherical, 0.5, 2.0),
                 structure(exponential, 1.2, 6.0)}),
       50.0, 1e-6},
      {"tighter bound", model_of({structure(exponential, 1.0, 1.0)}), 5.0,
       1e-9},
      {"reach beyond the effective range",
       model_of({structure(gaussian, 1.0, 1.0)}), 1e4, 1e-6},
  };
}

// At many distances between the table points, the lookup is within the
// bound of the model (of the model without its nugget for r > 0; within
// half a step the nugget fades along the first line, so those distances
// are checked against that).
TEST(CovarianceTable, LookupWithinTheErrorBoundOfTheModel) {
  tesk_test::Deviates random(11);
  for (const BoundCase &c : bound_cases()) {
    SCOPED_TRACE(c.name);
    tesk::TableOptions options;
    options.relative_error = c.relative_error;
    const tesk::CovarianceTable table =
        tesk::make_covariance_table(c.model, c.reach, 0.0, options);
    const double bound = c.relative_error * c.model.sill();
    const double h = table.step();
    EXPECT_EQ(table.values[1], c.model.sill());  // C(0) holds the nugget
    EXPECT_TRUE(table.reach() >= c.reach || table.valid_to == INFINITY);
    double worst = 0.0;
    const double top = std::min(c.reach, table.reach());
    for (int i = 0; i < 20000; ++i) {
      // Uniform over the distances, and dense just around the table
      // points' half steps where the extrapolation is farthest.
      const double r = i % 2
                           ? random.uniform(0.0, top)
                           : (std::floor(random.uniform(0.0, top / h)) + 0.5) *
                                 h * (1.0 - 1e-12);
      if (r <= 0.0 || r > top) continue;
      double expected = c.model.covariance(r);
      if (r < 0.5 * h) expected += (1.0 - r / h) * c.model.nugget();
      worst = std::max(worst, std::fabs(lookup(table, r) - expected));
    }
    EXPECT_LE(worst, bound)
        << "step " << h << ", " << table.size() << " entries";
    // Past the table the lookup gives 0; the model is within the bound of
    // it when the table stops at the effective range.
    if (table.valid_to == INFINITY) {
      const double beyond = table.reach() * 1.01;
      EXPECT_EQ(lookup(table, beyond), 0.0);
      EXPECT_LE(c.model.covariance(beyond), bound);
    } else {
      EXPECT_EQ(table.valid_to, c.reach);
    }
  }
}

// Two data points at distance d: with a nugget, the covariance the
// library looks up at d is the model's without the nugget, however small
// d is against the step the error bound alone would allow.
TEST(CovarianceTable, NuggetNeverBlendsIntoDistinctPairs) {
  const Model model =
      model_of({structure(StructureType::nugget, 0.5, 0.0),
                structure(StructureType::exponential, 1.0, 10.0)});
  const double bound = 1e-6 * model.sill();
  for (double d : {1e-4, 3e-3, 0.1, 0.7, 4.0}) {
    SCOPED_TRACE(d);
    const tesk::CovarianceTable table =
        tesk::make_covariance_table(model, 30.0, d);
    EXPECT_LE(table.step(), 2.0 * d);
    EXPECT_NEAR(lookup(table, d), model.covariance(d), bound);
    EXPECT_NEAR(lookup(table, d * (1 + 1e-15)), model.covariance(d), bound);
  }
  // The same through a fit: K(2,1) = L(2,1) L(1,1) from the packed factor.
  for (double d : {2e-3, 0.5}) {
    SCOPED_TRACE(d);
    const tesk::KrigingFit fit({tesk::Points{{0.0, d}, {0.0, 0.0}}, std::vector<double>{1.0, 2.0}}, model,
                               tesk::Trend::none());
    const auto l = tesk::detail::system_of(fit).chol();
    EXPECT_NEAR(l[1] * l[0], model.covariance(d), bound);
    EXPECT_DOUBLE_EQ(l[0] * l[0], model.sill());
  }
}

TEST(CovarianceTable, SizeLimitAndBadArguments) {
  const Model exponential =
      model_of({structure(StructureType::exponential, 1.0, 1.0)});
  const Model with_nugget =
      model_of({structure(StructureType::nugget, 0.1, 0.0),
                structure(StructureType::exponential, 1.0, 1.0)});
  tesk::TableOptions small;
  small.max_entries = 1000;
  tesk::TableOptions bad_error;
  bad_error.relative_error = 0.0;
  tesk::TableOptions bad_size;
  bad_size.max_entries = 3;
  tesk_test::expect_failures({
      {"nugget rule",
       [&] { tesk::make_covariance_table(with_nugget, 10.0, 1e-7); },
       Kind::resource,
       "covariance table: the closest distinct points are 1e-07 apart, so with "
       "a "
       "nugget the step can be at most 1.999999998e-07; to reach distance 10 "
       "that takes about 50000004 entries, more than max_entries 16777216"},
      {"reach negative",
       [&] { tesk::make_covariance_table(exponential, -1.0, 0.0); },
       Kind::invalid,
       "covariance table: reach must be finite and >= 0, got -1"},
      {"reach infinite",
       [&] { tesk::make_covariance_table(exponential, INFINITY, 0.0); },
       Kind::invalid,
       "covariance table: reach must be finite and >= 0, got inf"},
      {"separation NaN",
       [&] { tesk::make_covariance_table(exponential, 1.0, NAN); },
       Kind::invalid, "covariance table: min_separation is not a number"},
      {"relative error 0",
       [&] { tesk::make_covariance_table(exponential, 1.0, 0.0, bad_error); },
       Kind::invalid,
       "covariance table: relative_error must be in (0, 1), got 0"},
      {"max entries 3",
       [&] { tesk::make_covariance_table(exponential, 1.0, 0.0, bad_size); },
       Kind::invalid,
       "covariance table: max_entries must be in [4, 2147483647], got 3"},
  });
  // Accuracy that needs more entries than allowed names the step and the
  // error it left.
  try {
    tesk::make_covariance_table(exponential, 10.0, 0.0, small);
    ADD_FAILURE() << "no exception";
  } catch (const tesk::ResourceError &e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("leaves an interpolation error of"), std::string::npos)
        << m;
    EXPECT_NE(m.find("to reach distance 10 "), std::string::npos) << m;
    EXPECT_NE(m.find("more than max_entries 1000"), std::string::npos) << m;
  }
  // A Matern with small nu is not smooth enough at 0 for the default bound.
  EXPECT_THROW(tesk::make_covariance_table(
                   model_of({structure(StructureType::matern, 1.0, 1.0, 0.2)}),
                   5.0, 0.0),
               tesk::ResourceError);
}

// A nugget alone, and a reach of 0: the smallest table that holds C(0).
TEST(CovarianceTable, DegenerateReaches) {
  const Model nugget = model_of({structure(StructureType::nugget, 2.0, 0.0)});
  const tesk::CovarianceTable t = tesk::make_covariance_table(nugget, 5.0, 0.5);
  EXPECT_EQ(t.values, (std::vector<double>{1.0 * (1 - 1e-9), 2.0, 0.0, 0.0}));
  const tesk::CovarianceTable lone =
      tesk::make_covariance_table(nugget, 5.0, INFINITY);
  EXPECT_EQ(lookup(lone, 0.0), 2.0);
  EXPECT_EQ(lookup(lone, 1e-100), 0.0);
  EXPECT_EQ(lookup(t, 0.0), 2.0);
  EXPECT_EQ(lookup(t, 0.5), 0.0);
  EXPECT_EQ(t.valid_to, INFINITY);
  const Model exponential =
      model_of({structure(StructureType::exponential, 1.0, 1.0)});
  const tesk::CovarianceTable zero =
      tesk::make_covariance_table(exponential, 0.0, 0.0);
  EXPECT_EQ(zero.values[1], 1.0);
  EXPECT_EQ(zero.valid_to, 0.0);
}

}  // namespace
