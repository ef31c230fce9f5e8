// Local kriging's kept fits and visiting order change no bit: every
// location's prediction and standard error equal those of the path that
// fits each location afresh, in the given order, one location per chunk.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_fixtures.h"
#include "deviates.h"
#include "local_tuning.hpp"
#include "tesk/local.hpp"
#include "tesk/model.hpp"

namespace {

using tesk::detail::LocalTuning;
using tesk_test::Data;
using tesk_test::same_bits;

// Sets the tuning for one scope.
class Tuned {
 public:
  explicit Tuned(const LocalTuning &t) : saved_(tesk::detail::local_tuning()) {
    tesk::detail::local_tuning() = t;
  }
  ~Tuned() { tesk::detail::local_tuning() = saved_; }

 private:
  LocalTuning saved_;
};

LocalTuning uncached() {
  LocalTuning t;
  t.kept_systems = 0;
  t.locations_per_chunk = 1;
  t.hilbert_order = false;
  t.bucket_search = false;
  return t;
}

// The tunings and thread counts every case runs with.
struct Variant {
  const char *name;
  LocalTuning tuning;
  unsigned threads;
};
std::vector<Variant> variants() {
  std::vector<Variant> v;
  LocalTuning t;
  v.push_back({"default, 1 thread", t, 1});
  v.push_back({"default, 5 threads", t, 5});
  t.kept_systems = 1;
  t.locations_per_chunk = 7;
  t.chunks_per_thread = 0;
  v.push_back({"one kept, chunks of 7, 2 threads", t, 2});
  t.kept_systems = 3;
  t.locations_per_chunk = 64;
  t.hilbert_order = false;
  v.push_back({"three kept, given order, 3 threads", t, 3});
  t.bucket_search = false;
  v.push_back({"three kept, the tree alone, 2 threads", t, 2});
  t.bucket_search = true;
  t.kept_systems = 500;
  t.kept_bytes = std::size_t{1} << 30;
  t.locations_per_chunk = 100000;
  t.hilbert_order = true;
  v.push_back({"all kept, one chunk", t, 4});
  return v;
}

Data lattice_data() {
  // A 12 x 12 lattice of step 5 (ties in distance everywhere), values from
  // a smooth surface with noise.
  Data d;
  tesk_test::Deviates random(11);
  for (int j = 0; j < 12; ++j)
    for (int i = 0; i < 12; ++i) {
      const double x = 5.0 * i, y = 5.0 * j;
      d.points.x.push_back(x);
      d.points.y.push_back(y);
      d.values.push_back(std::sin(x / 9.0) + 0.02 * y + 0.2 * random.normal());
    }
  return d;
}

Data scattered_data(std::size_t n, std::uint64_t seed) {
  return tesk_test::scattered_data(
      n, 0, 0, 60, seed, [](double x, double y, tesk_test::Deviates &random) {
        return 1.0 + 0.03 * x + std::cos(y / 8.0) + 0.3 * random.normal();
      });
}

struct Case {
  std::string name;
  Data data;
  std::string model;
  int degree;  // -1: no trend
  tesk::Neighbourhood nb;
  tesk::Points at;
  bool leave_one_out = false;
  tesk::KrigingOptions options = {};
};

tesk::Points grid_cells(double step) {
  return tesk::Grid{-2.0, -2.0, step, step, 33, 31}.points();
}

std::vector<Case> cases() {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Case> c;
  // Targets on the lattice's half steps: ties in distance.
  c.push_back({"lattice, grid targets",
               lattice_data(),
               "0.1 Nug + 1 Exp(15)",
               1,
               {12, 1, inf},
               grid_cells(2.5)});
  // maxdist cuts most sets below nmax, and cells off the data get none.
  c.push_back({"maxdist cuts, nmin not reached",
               scattered_data(150, 2),
               "1 Sph(25)",
               0,
               {20, 4, 7.0},
               grid_cells(2.0)});
  // Many cells per datum: neighbours chosen again and again from the same
  // candidates while maxdist takes some in and out.
  c.push_back({"fine grid, maxdist changes the sets",
               scattered_data(300, 12),
               "1 Exp(10)",
               1,
               {16, 1, 5.0},
               tesk::Grid{-2.0, -2.0, 0.4, 0.4, 160, 160}.points()});
  // Scattered targets, each twice and some on or next to data (within half
  // a table step: the nugget rule), in random order.
  Case s{"scattered targets, repeats, next to data",
         scattered_data(200, 3),
         "0.2 Nug + 0.8 Exp(10)",
         1,
         {16, 1, inf},
         {}};
  const tesk::Points targets = scattered_data(300, 4).points;
  for (int twice = 0; twice < 2; ++twice)
    for (std::size_t i = 0; i < targets.size(); ++i) {
      s.at.x.push_back(targets.x[i]);
      s.at.y.push_back(targets.y[i]);
    }
  for (std::size_t i = 0; i < 20; ++i) {
    s.at.x.push_back(s.data.points.x[i] + (i % 2 == 0 ? 0.0 : 1e-4));
    s.at.y.push_back(s.data.points.y[i]);
  }
  c.push_back(s);
  Case loo{"leave-one-out",       scattered_data(250, 5),
           "0.1 Nug + 1 Exp(12)", 1,
           {10, 1, inf},          {}};
  loo.leave_one_out = true;
  c.push_back(loo);
  // Most data in one tight cluster (its buckets too full to search) and
  // targets off the data on every side, anisotropic.
  Case clustered{"clustered data, targets off the data",
                 scattered_data(120, 8),
                 "0.1 Nug + 1 Exp(15, anis = (30, 0.5))",
                 1,
                 {15, 1, inf},
                 tesk::Grid{-30.0, -30.0, 6.0, 6.0, 21, 21}.points()};
  const Data cluster = tesk_test::scattered_data(
      200, 20, 30, 0.5, 9, [](double x, double, tesk_test::Deviates &random) {
        return 0.1 * x + random.normal();
      });
  for (std::size_t i = 0; i < cluster.points.size(); ++i) {
    clustered.data.points.x.push_back(cluster.points.x[i]);
    clustered.data.points.y.push_back(cluster.points.y[i]);
    clustered.data.values.push_back(cluster.values[i]);
  }
  for (double x = 19.5; x < 21.0; x += 0.1) {
    clustered.at.x.push_back(x);
    clustered.at.y.push_back(30.25);
  }
  c.push_back(clustered);
  // The variants' systems are kept the same way: simple kriging.
  Case simple{"simple kriging",      scattered_data(200, 6),
              "0.1 Nug + 1 Exp(12)", -1,
              {14, 1, inf},          grid_cells(2.0)};
  simple.options.variant.mean = 1.5;
  c.push_back(simple);
  return c;
}

TEST(LocalKrigingCache, SameBitsAsFittingEveryLocationAfresh) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    const tesk::LocalKriging local(
        {c.data.points, c.data.values}, tesk::parse_model(c.model),
        c.degree < 0 ? tesk::Trend::none() : tesk::Trend::degree(c.degree),
        c.nb, c.options);
    auto run = [&](unsigned threads) {
      return c.leave_one_out
                 ? local.leave_one_out(tesk_test::on_threads(threads))
                 : local.predict(c.at, tesk_test::on_threads(threads));
    };
    tesk::Prediction reference;
    {
      const Tuned tuned(uncached());
      reference = run(1);
    }
    // The cases reach what they are for.
    EXPECT_LT(reference.missing, reference.pred.size());
    if (c.name.find("nmin") != std::string::npos) {
      EXPECT_GT(reference.missing, 0u);
    }
    for (const Variant &v : variants()) {
      SCOPED_TRACE(v.name);
      const Tuned tuned(v.tuning);
      const tesk::Prediction p = run(v.threads);
      EXPECT_TRUE(same_bits(p.pred, reference.pred));
      EXPECT_TRUE(same_bits(p.se, reference.se));
      EXPECT_EQ(p.missing, reference.missing);
    }
  }
}

// A grid through predict(Grid) (blocks of rows, each visited along the
// curve) gives the bits of its cells predicted one at a time.
TEST(LocalKrigingCache, GridEqualsCellsOneAtATime) {
  const Data d = scattered_data(300, 7);
  tesk::Neighbourhood nb;
  nb.nmax = 20;
  const tesk::LocalKriging local({d.points, d.values},
                                 tesk::parse_model("0.1 Nug + 1 Exp(10)"),
                                 tesk::Trend::degree(1), nb);
  const tesk::Grid grid{0.25, 0.25, 0.5, 0.5, 120, 118};
  const tesk::Prediction p = local.predict(grid, tesk_test::on_threads(3));
  const tesk::Points cells = grid.points();
  const Tuned tuned(uncached());
  const tesk::Prediction one = local.predict(cells, tesk_test::on_threads(2));
  EXPECT_TRUE(same_bits(p.pred, one.pred));
  EXPECT_TRUE(same_bits(p.se, one.se));
}

}  // namespace
