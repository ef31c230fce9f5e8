// Calls shared among parts (tesk::Share), each part on its own thread with
// an all-gather over shared memory: every part returns the unshared
// call's bits, for any number of parts (more parts than blocks included),
// and a part that fails makes every part throw instead of waiting.
#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api_fixtures.h"
#include "tesk/tesk.hpp"

namespace {

// `parts` processes in one: all_gather puts each part's range into one
// buffer, waits for every part, and hands the whole back, then waits
// again so that the next call finds the buffer free. A part that failed
// before an all_gather meets the others there through fail(), as an MPI
// door's agreement on failure does.
class World {
 public:
  // The barrier opens when as many arrivals as parts have come in, so a part that dropped out
  // without arriving would leave the others waiting.
  explicit World(unsigned parts)
      : parts_(parts), barrier_(parts), arrived_(parts, false) {}
  void fail(unsigned part) {
    {
      // The lock is held for the flags alone and released before the wait. Kept any longer, it
      // would stop the other parts from entering all_gather, and they could not reach the barrier.
      std::lock_guard<std::mutex> lock(mutex_);
      // A part whose error came out of all_gather has already met the others at the barrier.
      // Arriving a second time would have no partners and block, so it returns at once.
      if (arrived_[part]) return;
      any_failed_ = true;
    }
    // One arrival is enough: it stands in for the first wait of all_gather, after which the others
    // see the flag and throw before their second wait. With part 1 of 3 stopped, parts 0 and 2
    // arrive from all_gather and part 1 from here.
    barrier_.arrive_and_wait();
  }
  tesk::Share share(unsigned part) {
    tesk::Share s;
    s.part = part;
    s.parts = parts_;
    // The callback holds a pointer to this World, which therefore has to outlive each share it
    // hands out; on_parts joins its threads before the World goes out of scope.
    s.all_gather = [this, part](std::span<double> values,
                                std::span<const std::size_t> begin,
                                bool failed) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first part to come in sizes the buffer for this call, and the rest find it right. No
        // part can still be reading an earlier result, because the second wait below has let all
        // of them finish copying.
        if (all_.size() != values.size()) all_.resize(values.size());
        // The entries of begin are offsets with one more than there are parts: part p owns
        // begin[p] up to but not including begin[p + 1], and an empty range writes nothing.
        for (std::size_t k = begin[part]; k < begin[part + 1]; ++k)
          all_[k] = values[k];
        // The flag is sticky. Once a part has failed, later calls on the same World throw as well,
        // so each run of on_parts makes a new one.
        any_failed_ = any_failed_ || failed;
        arrived_[part] = true;
      }
      barrier_.arrive_and_wait();
      // Reading the flag without the lock is sound here: each part sets it, if at all, before
      // arriving at the barrier, and no part can go on to a later call until all have passed the
      // second wait. The throw leaves arrived_ set, which is what fail() looks for.
      if (any_failed_) throw std::runtime_error("another part failed");
      for (std::size_t k = 0; k < values.size(); ++k) values[k] = all_[k];
      // Without this second wait a quick part could begin the next call and overwrite or resize
      // the buffer while a slow one is still copying from it.
      barrier_.arrive_and_wait();
      std::lock_guard<std::mutex> lock(mutex_);
      // Clearing the mark makes fail() arrive at the barrier again if this part fails later,
      // outside all_gather. The lock is needed because a vector<bool> packs the marks of several
      // parts into the same word.
      arrived_[part] = false;
    };
    return s;
  }

 private:
  unsigned parts_;
  // The same barrier serves both waits of a call in turn, since it resets itself whenever all
  // parts have arrived.
  std::barrier<> barrier_;
  std::mutex mutex_;
  std::vector<double> all_;
  // True from the moment a part has put in its range until it leaves all_gather normally; it stays
  // true when all_gather throws.
  std::vector<bool> arrived_;
  bool any_failed_ = false;
};

// Runs call(part, share) on every part's thread; their results, or the
// error each threw.
template <class Result>
struct Outcome {
  // Indexed by part. The entry of a part that threw stays default-constructed, so callers look at
  // its error first.
  std::vector<Result> results;
  // A null entry means that the part returned normally.
  std::vector<std::exception_ptr> errors;
};

// Both vectors are sized before the threads start, so each thread writes just its own elements and
// needs no lock. Result must be default-constructible for that.
template <class Result>
Outcome<Result> on_parts(
    unsigned parts, const std::function<Result(unsigned, tesk::Share)> &call) {
  World world(parts);
  Outcome<Result> out{std::vector<Result>(parts),
                      std::vector<std::exception_ptr>(parts)};
  std::vector<std::thread> threads;
  for (unsigned p = 0; p < parts; ++p)
    threads.emplace_back([&, p] {
      // An exception that left the thread's function would end the program. It is kept for the
      // caller instead, and fail() then frees the parts that may be waiting for this one.
      try {
        out.results[p] = call(p, world.share(p));
      } catch (...) {
        out.errors[p] = std::current_exception();
        world.fail(p);
      }
    });
  // Returning at all is part of what these tests show: if some part were left at the barrier, its
  // join would not come back.
  for (std::thread &t : threads) t.join();
  return out;
}

tesk_test::Data field(std::size_t n) {
  return tesk_test::scattered_data(
      n, 0, 0, 100, 7, [](double x, double y, tesk_test::Deviates &r) {
        // A wave along x with a period of about 94, a gentle rise along y, and noise of up to 0.3
        // on top.
        return std::sin(x / 15) + y / 50 + r.uniform(0, 0.3);
      });
}

// Puts each per-bin series into one vector in a fixed order, so that a single comparison covers
// them all, and a difference in length shows up too.
std::vector<double> variogram_numbers(const tesk::ExperimentalVariogram &v) {
  std::vector<double> all;
  for (const auto *a : {&v.npairs, &v.dist, &v.gamma, &v.tail_mean,
                        &v.head_mean, &v.tail_var, &v.head_var})
    all.insert(all.end(), a->begin(), a->end());
  return all;
}

// 3000 points: some 4.5 million pairs in several blocks of tail points.
TEST(Share, VariogramIsTheSameOnEveryPartForAnyNumberOfParts) {
  const tesk_test::Data d = field(3000);
  const tesk::Sample sample{d.points, {d.values}};
  tesk::VariogramOptions options;
  // Two directions, so that the shared results hold more than one set of distance bins.
  const std::vector<double> azimuths{0, 90};
  options.directions = tesk::directions_at(azimuths);
  const std::vector<tesk::VariogramSpec> specs{
      {0, 0, tesk::Estimator::semivariogram}};
  // The reference is computed without a share and with the thread count left at its default, while
  // the parts below use one thread each.
  const std::vector<double> whole =
      variogram_numbers(tesk::experimental_variogram(sample, specs, options));
  // A single part still goes through all_gather, with itself as its only partner. At the other end
  // 40 parts are more than there are blocks, so some have nothing to contribute.
  for (unsigned parts : {1u, 2u, 3u, 40u}) {
    const auto out =
        on_parts<std::vector<double>>(parts, [&](unsigned, tesk::Share share) {
          // Each part takes its own copy of the options, because the share differs from part to
          // part and the original is read by all threads at the same time.
          tesk::VariogramOptions o = options;
          o.share = std::move(share);
          o.threads = 1;
          return variogram_numbers(
              tesk::experimental_variogram(sample, specs, o));
        });
    for (unsigned p = 0; p < parts; ++p) {
      // Checked first, and fatally, since the result of a failed part is an empty vector and
      // comparing it would tell nothing.
      ASSERT_FALSE(out.errors[p]) << parts << " parts, part " << p;
      EXPECT_TRUE(tesk_test::same_bits(out.results[p], whole))
          << parts << " parts, part " << p;
    }
  }
}

// Joins the three per-datum series with the summary numbers, so that the summaries, which depend
// on all the data, are held to the same bits as the single predictions.
std::vector<double> cv_numbers(const tesk::CrossValidation &cv) {
  std::vector<double> all(cv.pred);
  all.insert(all.end(), cv.se.begin(), cv.se.end());
  all.insert(all.end(), cv.zscore.begin(), cv.zscore.end());
  for (double s : {cv.mean_error, cv.rmse, cv.mean_z, cv.var_z,
                   cv.share_within_2, double(cv.missing)})
    all.push_back(s);
  return all;
}

TEST(Share, CrossValidationIsTheSameOnEveryPart) {
  const tesk_test::Data d = field(150);
  const tesk::Sample sample{d.points, {d.values}};
  const tesk::Model model = tesk::parse_model("0.05 Nug + 1 Sph(40)");
  struct Case {
    const char *name;
    std::size_t folds;
    bool local;
  };
  // The cases cross folds or leave-one-out, the latter chosen by 0 folds, with a local or a global
  // neighbourhood.
  for (const Case c : {Case{"k-fold", 6, false}, Case{"local k-fold", 4, true},
                       Case{"local leave-one-out", 0, true},
                       Case{"global leave-one-out", 0, false}}) {
    tesk::CrossValidationOptions options;
    options.folds = c.folds;
    // The seed reaches the whole run and all parts through the copied options, so none of them can
    // differ by its random numbers.
    options.seed = 5;
    if (c.local) options.neighbourhood = tesk::Neighbourhood{12, 1};
    const std::vector<double> whole = cv_numbers(
        tesk::cross_validate(sample, model, tesk::Trend::degree(1), options));
    // Seven parts outnumber the folds of both k-fold cases, 6 and 4, so at least one part has no
    // fold to work on there.
    for (unsigned parts : {2u, 3u, 7u}) {
      const auto out = on_parts<std::vector<double>>(
          parts, [&](unsigned, tesk::Share share) {
            tesk::CrossValidationOptions o = options;
            o.share = std::move(share);
            return cv_numbers(
                tesk::cross_validate(sample, model, tesk::Trend::degree(1), o));
          });
      for (unsigned p = 0; p < parts; ++p) {
        ASSERT_FALSE(out.errors[p]) << c.name << ", part " << p;
        EXPECT_TRUE(tesk_test::same_bits(out.results[p], whole))
            << c.name << ", " << parts << " parts, part " << p;
      }
    }
  }
}

// Part 1 is stopped: it throws Interrupted, the others the hook's error.
TEST(Share, AFailedPartMakesEveryPartThrow) {
  const tesk_test::Data d = field(3000);
  const tesk::Sample sample{d.points, {d.values}};
  const tesk::Model model = tesk::parse_model("0.05 Nug + 1 Sph(40)");
  // Serves the three runs below, each with 3 parts. The ASSERT comes first because rethrowing a
  // null exception pointer is undefined; it leaves just this lambda, so the later runs still take
  // place.
  auto check = [](const auto &out) {
    for (unsigned p = 0; p < 3; ++p) {
      ASSERT_TRUE(out.errors[p]) << "part " << p;
      if (p == 1)
        EXPECT_THROW(std::rethrow_exception(out.errors[p]), tesk::Interrupted);
      else
        EXPECT_THROW(std::rethrow_exception(out.errors[p]), std::runtime_error);
    }
  };
  check(on_parts<int>(3, [&](unsigned part, tesk::Share share) {
    tesk::VariogramOptions o;
    o.share = std::move(share);
    // The hook asks for a stop in part 1 alone. The other two learn of it through all_gather,
    // whose runtime_error is what they are expected to throw.
    o.stop = [part] { return part == 1; };
    tesk::experimental_variogram(sample,
                                 {{0, 0, tesk::Estimator::semivariogram}}, o);
    // The value satisfies the return type and is not looked at, since the parts are expected to
    // throw before they get here.
    return 0;
  }));
  // Takes the first 200 of the 3000 points for the cross-validation and the map, which do far more
  // work per point than the variogram.
  const tesk::Sample few{{{d.points.x.begin(), d.points.x.begin() + 200},
                          {d.points.y.begin(), d.points.y.begin() + 200}},
                         {{d.values.begin(), d.values.begin() + 200}}};
  check(on_parts<int>(3, [&](unsigned part, tesk::Share share) {
    tesk::CrossValidationOptions o;
    o.folds = 5;
    o.share = std::move(share);
    o.stop = [part] { return part == 1; };
    tesk::cross_validate(few, model, tesk::Trend::degree(0), o);
    return 0;
  }));
  check(on_parts<int>(3, [&](unsigned part, tesk::Share share) {
    tesk::AutoMapOptions o;
    // One structure type and a single target keep the map small, as the stop is meant to end it
    // early.
    o.types = {tesk::StructureType::exponential};
    o.share = std::move(share);
    o.stop = [part] { return part == 1; };
    tesk::auto_map(few, tesk::Points{{1}, {1}}, o);
    return 0;
  }));
}

// Every candidate's numbers, the choice and the map.
std::vector<double> map_numbers(const tesk::AutoMap &map) {
  std::vector<double> all{double(map.choice.chosen), map.cv.rmse};
  for (const tesk::Candidate &c : map.choice.candidates) {
    // Both models of a candidate are included, its own and the one held by its fit, each with the
    // parameters of all its structures.
    for (const tesk::Model *m : {&c.model, &c.fit.model})
      for (const tesk::Structure &s : m->structures)
        all.insert(all.end(), {s.psill, s.range, s.nu, s.anisotropy.azimuth,
                               s.anisotropy.ratio});
    // Counts and flags are turned into doubles to fit the same vector. The reason for a failure
    // enters by its length alone; the test compares the texts themselves.
    all.insert(all.end(),
               {c.fit.value.minus2_log_likelihood, c.fit.aic,
                double(c.fit.evaluations), double(c.fit.on_bound), c.ml_minus2,
                c.ml_aic, c.rmse, c.mean_z2, double(c.significant),
                double(c.honest), double(c.in_tie), double(c.failure.size())});
  }
  all.insert(all.end(), map.prediction.pred.begin(), map.prediction.pred.end());
  all.insert(all.end(), map.prediction.se.begin(), map.prediction.se.end());
  return all;
}

// The candidates dealt to the parts (more parts than candidates too), then
// the leave-one-out and the targets: every part's map is the one process's,
// failed candidates' reasons included (data on a line: no linear trend).
TEST(Share, AutoMapIsTheSameOnEveryPart) {
  const tesk_test::Data d = field(60);
  tesk::Points line;
  std::vector<double> z;
  for (int k = 0; k < 30; ++k) {
    // All points satisfy y = 2x / 3, so the x and y terms of a linear trend cannot be told apart
    // and the candidates that need one must fail.
    line.x.push_back(3.0 * k);
    line.y.push_back(2.0 * k);
    z.push_back(std::sin(k / 3.0) + 0.1 * std::cos(7.0 * k));
  }
  const tesk::Points targets{{5, 40, 70, 95}, {10, 45, 60, 90}};
  struct Case {
    const char *name;
    tesk::DataView data;
    bool anisotropic;
  };
  const Case cases[] = {{"scattered", {d.points, d.values}, true},
                        {"on a line", {line, z}, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tesk::AutoMapOptions options;
    // Two types, and directions in one of the two cases, give several candidates to deal out among
    // the parts.
    options.types = {tesk::StructureType::spherical,
                     tesk::StructureType::exponential};
    options.anisotropic = c.anisotropic;
    options.threads = 1;
    const tesk::AutoMap whole = tesk::auto_map(c.data, targets, options);
    for (unsigned parts : {3u, 11u}) {
      const auto out = on_parts<tesk::AutoMap>(
          parts, [&](unsigned, tesk::Share share) {
            tesk::AutoMapOptions o = options;
            o.share = std::move(share);
            return tesk::auto_map(c.data, targets, o);
          });
      for (unsigned p = 0; p < parts; ++p) {
        ASSERT_FALSE(out.errors[p]) << parts << " parts, part " << p;
        EXPECT_TRUE(tesk_test::same_bits(map_numbers(out.results[p]),
                                         map_numbers(whole)))
            << parts << " parts, part " << p;
        // The wording of each failure has to reach the parts that did not try the candidate
        // themselves, so it is compared as text and not just by length.
        for (std::size_t k = 0; k < whole.choice.candidates.size(); ++k)
          EXPECT_EQ(out.results[p].choice.candidates[k].failure,
                    whole.choice.candidates[k].failure);
      }
    }
  }
}

// The realisations' conditioning dealt to the parts (7 parts for 5
// realisations: some condition none), plainly and with a known mean: every
// part returns the one process's realisations bit for bit.
TEST(Share, ConditionalSimulationAtPointsIsTheSameOnEveryPart) {
  const tesk_test::Data d = field(80);
  const tesk::Model model = tesk::parse_model("0.05 Nug + 1 Sph(40)");
  const tesk::Points targets{{5, 40, 70, 95, 50, 20}, {10, 45, 60, 90, 5, 80}};
  for (const bool with_mean : {false, true}) {
    SCOPED_TRACE(with_mean ? "known mean" : "trend");
    tesk::SimulationOptions options;
    options.seed = 3;
    options.realisations = 5;
    // Unlike in the tests above, the parts keep these two threads, so sharing among parts and
    // threading within a part are tried together.
    options.threads = 2;
    if (with_mean) options.variant.mean = 0.5;
    // A known mean replaces the estimated trend, so the trend is none in that case and linear in
    // the other.
    const tesk::Trend trend =
        with_mean ? tesk::Trend::none() : tesk::Trend::degree(1);
    const tesk::Realisations whole = tesk::simulate_conditional(
        {d.points, d.values}, model, trend, targets, options);
    for (unsigned parts : {2u, 7u}) {
      const auto out = on_parts<tesk::Realisations>(
          parts, [&](unsigned, tesk::Share share) {
            // The share is an argument of its own here and not a field of the options, so all
            // parts can read the same options without copying them.
            return tesk::simulate_conditional({d.points, d.values}, model,
                                              trend, targets, options, share);
          });
      for (unsigned p = 0; p < parts; ++p) {
        ASSERT_FALSE(out.errors[p]) << parts << " parts, part " << p;
        EXPECT_TRUE(tesk_test::same_bits(out.results[p].values, whole.values))
            << parts << " parts, part " << p;
      }
    }
  }
}

TEST(Share, AShareThatCannotBeIsRefused) {
  tesk::Share share;
  // Each step breaks one rule and mends the one before, so the three refusals are tried
  // separately.
  share.parts = 0;
  EXPECT_THROW(tesk::check_share(share), tesk::InvalidArgument);
  share.parts = 2;
  // Parts are numbered from 0, so with 2 parts the valid numbers are 0 and 1, and 2 is the first
  // one outside.
  share.part = 2;
  EXPECT_THROW(tesk::check_share(share), tesk::InvalidArgument);
  share.part = 1;  // no all_gather
  EXPECT_THROW(tesk::check_share(share), tesk::InvalidArgument);
}

// The range is visited along its own Hilbert curve, in another order than
// the whole run's: the same bits.
TEST(Share, LeaveOneOutOfSomeDataIsThatOfAll) {
  const tesk_test::Data d = field(300);
  const tesk::LocalKriging local(
      {d.points, d.values}, tesk::parse_model("0.05 Nug + 1 Sph(40)"),
      tesk::Trend::degree(0), tesk::Neighbourhood{10, 1});
  const tesk::Prediction all = local.leave_one_out();
  // The range is half open: datum 100 is predicted and datum 250 is not. The result keeps the full
  // length of 300 and the numbering of the data, with NaN outside the range.
  const tesk::Prediction some = local.leave_one_out(100, 250);
  for (std::size_t i = 0; i < 300; ++i) {
    if (i >= 100 && i < 250) {
      // A span of length 1 lets same_bits compare a single value, which is stricter than == on
      // doubles.
      EXPECT_TRUE(tesk_test::same_bits(std::span(&some.pred[i], 1),
                                       std::vector<double>{all.pred[i]}));
      EXPECT_TRUE(tesk_test::same_bits(std::span(&some.se[i], 1),
                                       std::vector<double>{all.se[i]}));
    } else {
      EXPECT_TRUE(std::isnan(some.pred[i]) && std::isnan(some.se[i]));
    }
  }
  // One past the 300 data. An end of 300 would be the last one allowed.
  EXPECT_THROW(local.leave_one_out(10, 301), tesk::InvalidArgument);
}

}  // namespace

namespace {

// A lattice of data (many equal distances: the neighbour sets are cut
// among ties) and scattered data, in the whole set and in parts that hold
// the data within reach of some boxes: at the boxes' locations the parts
// predict the whole set's bits.
TEST(Share, LocalKrigingOnAPartWithinReachIsTheWholes) {
  tesk_test::Data lattice;
  // A grid of 30 by 30 data with spacing 4, covering 0 to 116 both ways. At a lattice point the
  // nearest datum is the point itself, then come four at distance 4 and four more at about 5.66,
  // so nmax 6 must choose one of those last four.
  for (int j = 0; j < 30; ++j)
    for (int i = 0; i < 30; ++i) {
      lattice.points.x.push_back(4.0 * i);
      lattice.points.y.push_back(4.0 * j);
      lattice.values.push_back(std::sin(i / 3.0) + j / 10.0);
    }
  struct Case {
    const char *name;
    tesk_test::Data data;
    const char *model;
    tesk::Neighbourhood neighbourhood;
  };
  // With maxdist 9 a lattice point has 21 data in reach, of which nmax keeps 13. The list
  // therefore has cases cut by number, by distance and by both, as well as one with anisotropic
  // distances.
  const Case cases[] = {
      {"lattice, nmax 6", lattice, "0.05 Nug + 1 Sph(40)", {6, 1}},
      {"lattice, nmax 13, maxdist 9", lattice, "1 Exp(30)", {13, 1, 9.0}},
      {"scattered, anisotropic", field(800),
       "0.05 Nug + 1 Sph(40, anis = (30, 0.4))", {20, 1}},
      {"scattered, maxdist 6", field(800), "1 Sph(40)", {25, 3, 6.0}}};
  // Given as xmin, xmax, ymin, ymax: a flat box of 20 by 2, a tall one of 8 by 40 at the edge of
  // the data, and a small one of 1 by 1.
  const std::vector<tesk::Box> boxes{{10, 30, 10, 12}, {0, 8, 50, 90},
                                     {60, 61, 60, 61}};
  for (const Case &c : cases) {
    const tesk::Model model = tesk::parse_model(c.model);
    const tesk::LocalKriging whole({c.data.points, c.data.values}, model,
                                   tesk::Trend::degree(1), c.neighbourhood);
    const std::vector<std::size_t> within = whole.data_within_reach(boxes);
    // If the part held all the data, the comparison below would prove nothing, so the test stops
    // there.
    ASSERT_LT(within.size(), c.data.points.size()) << c.name;
    tesk_test::Data part;
    // The part takes over the data in the order of the indices returned and numbers them anew from
    // 0.
    for (std::size_t i : within) {
      part.points.x.push_back(c.data.points.x[i]);
      part.points.y.push_back(c.data.points.y[i]);
      part.values.push_back(c.data.values[i]);
    }
    // The last argument hands the part the facts about the full set, among them count, bounding
    // box and separation, which it could not work out from its own data.
    const tesk::LocalKriging partial({part.points, part.values}, model,
                                     tesk::Trend::degree(1), c.neighbourhood,
                                     whole.whole());
    for (const tesk::Box &b : boxes) {
      // Ten nodes a side with a ninth of the width as the step run from one edge of the box to the
      // other, so the corners, which reach furthest outside, are predicted too.
      const tesk::Grid grid{b.xmin, b.ymin, (b.xmax - b.xmin) / 9,
                            (b.ymax - b.ymin) / 9, 10, 10};
      const tesk::Prediction expected = whole.predict(grid);
      const tesk::Prediction got = partial.predict(grid);
      EXPECT_TRUE(tesk_test::same_bits(got.pred, expected.pred)) << c.name;
      EXPECT_TRUE(tesk_test::same_bits(got.se, expected.se)) << c.name;
    }
  }
  // A part with no data at all predicts nothing, and a variant is refused.
  const tesk::Model model = tesk::parse_model("1 Sph(40)");
  const tesk::LocalKriging whole({lattice.points, lattice.values}, model,
                                 tesk::Trend::degree(0), {6, 1, 5.0});
  const tesk::Points none;
  const std::vector<double> no_values;
  // Without data there is no variogram distance or trend to work from, but the facts about the
  // whole set let the object be built. The lattice itself has four data within 2.9 of (50, 50), so
  // the NaN below comes from the part being empty.
  const tesk::LocalKriging empty({none, no_values}, model,
                                 tesk::Trend::degree(0), {6, 1, 5.0},
                                 whole.whole());
  EXPECT_TRUE(std::isnan(empty.predict(tesk::Points{{50}, {50}}).pred[0]));
  tesk::KrigingOptions lognormal;
  // A lognormal variant is refused as soon as the facts of a whole set are passed, even though the
  // data here are in fact complete.
  lognormal.variant.lognormal = true;
  EXPECT_THROW(tesk::LocalKriging({lattice.points, lattice.values}, model,
                                  tesk::Trend::degree(0), {6, 1},
                                  whole.whole(), lognormal),
               tesk::InvalidArgument);
}

}  // namespace

namespace {

// The data within reach by the shared counts (DataDensity, the counts of
// three parts added up) give parts that predict the whole set's bits, as
// the exact reach does, holding at most twice as many data as it.
TEST(Share, DataWithinReachOfTheDensityPredictTheWholes) {
  const tesk_test::Data data = field(800);
  struct Case {
    const char *model;
    tesk::Neighbourhood neighbourhood;
  };
  // The neighbourhoods of the first and third cases leave maxdist at its infinite default, so the
  // density has to find a reach from the counts; the second is limited to 6.
  const Case cases[] = {{"0.05 Nug + 1 Sph(40, anis = (30, 0.4))", {20, 1}},
                        {"1 Sph(40)", {25, 3, 6.0}},
                        {"1 Exp(30)", {4, 1}}};
  const std::vector<tesk::Box> boxes{{10, 30, 10, 12}, {0, 8, 50, 90},
                                     {60, 61, 60, 61}};
  for (const Case &c : cases) {
    const tesk::Model model = tesk::parse_model(c.model);
    const tesk::Trend trend = tesk::Trend::degree(1);
    const tesk::LocalKriging whole({data.points, data.values}, model, trend,
                                   c.neighbourhood);
    // The density starts from the model, trend and neighbourhood together with the facts about the
    // whole set, and learns of the data through add() alone.
    tesk::DataDensity density(model, trend, c.neighbourhood, whole.whole());
    for (std::size_t first : {0, 300, 550}) {
      // The pieces are 0 to 300, 300 to 550 and 550 to 800. They are unequal but cover each datum
      // exactly once, as the counts must add up to those of the whole.
      const std::size_t last = first == 0 ? 300 : first == 300 ? 550 : 800;
      const tesk::Points some{
          {data.points.x.begin() + long(first), data.points.x.begin() + long(last)},
          {data.points.y.begin() + long(first), data.points.y.begin() + long(last)}};
      density.add(some);
    }
    // The query comes after all three pieces are added; asked earlier it would rest on the counts
    // of some of the data.
    const std::vector<std::size_t> within =
        density.within_reach(data.points, boxes);
    const std::size_t exact = whole.data_within_reach(boxes).size();
    EXPECT_LT(within.size(), data.points.size()) << c.model;
    // Counts know less than exact distances, so the reach may take in more data than needed. Too
    // many merely cost time, while too few would change the bits compared below.
    EXPECT_LE(within.size(), 2 * exact) << c.model;
    tesk_test::Data part;
    for (std::size_t i : within) {
      part.points.x.push_back(data.points.x[i]);
      part.points.y.push_back(data.points.y[i]);
      part.values.push_back(data.values[i]);
    }
    const tesk::LocalKriging partial({part.points, part.values}, model, trend,
                                     c.neighbourhood, whole.whole());
    for (const tesk::Box &b : boxes) {
      const tesk::Grid grid{b.xmin, b.ymin, (b.xmax - b.xmin) / 9,
                            (b.ymax - b.ymin) / 9, 10, 10};
      const tesk::Prediction expected = whole.predict(grid);
      const tesk::Prediction got = partial.predict(grid);
      EXPECT_TRUE(tesk_test::same_bits(got.pred, expected.pred)) << c.model;
      EXPECT_TRUE(tesk_test::same_bits(got.se, expected.se)) << c.model;
    }
    // The work: every piece fitted without maxdist, as work_in has it.
    const std::vector<std::size_t> locations{100, 100, 100};
    // One entry per box, with 100 locations each, the number of nodes in the 10 by 10 grids above.
    const std::vector<double> work = density.work_in(boxes, locations);
    const std::vector<double> exact_work = whole.work_in(boxes, locations);
    // The density leaves maxdist out of its estimate, so the two agree exactly just where maxdist
    // is infinite; the case limited to 6 is passed over.
    if (std::isinf(c.neighbourhood.maxdist)) {
      for (std::size_t b = 0; b < 3; ++b) EXPECT_EQ(work[b], exact_work[b]);
    }
    // One count of locations for three boxes: the two lists must be of the same length.
    EXPECT_THROW(density.work_in(boxes, std::vector<std::size_t>{1}),
                 tesk::InvalidArgument);
  }
}

// The nearest other datum of each of the first `own` points, against all
// pairs measured as the search measures them (bit for bit); the whole
// set's separation is the root of the least.
TEST(Share, NearestOtherOfSomeDataIsThatOfAllPairs) {
  const tesk_test::Data data = field(500);
  const tesk::Model model = tesk::parse_model("1 Sph(40, anis = (60, 0.3))");
  std::vector<double> u(500), v(500);
  // The search measures distances in coordinates made isotropic for the model, so the reference
  // below has to use the same ones; plain map distances would give another nearest datum.
  for (std::size_t i = 0; i < 500; ++i)
    tesk::LocalKriging::isotropic(model, data.points.x[i], data.points.y[i],
                                  u[i], v[i]);
  // All data, some, one and none. With none the loops do not run and both sides are infinity,
  // which compares equal to itself.
  for (std::size_t own : {500, 120, 1, 0}) {
    double least = std::numeric_limits<double>::infinity();
    // The first point of a pair comes from the first `own` data but the second from all 500, so a
    // neighbour beyond `own` still counts.
    for (std::size_t i = 0; i < own; ++i)
      for (std::size_t j = 0; j < 500; ++j) {
        const double du = u[i] - u[j], dv = v[i] - v[j];
        const double d2 = du * du + dv * dv;
        // Coincident points, at distance 0, are left out, so the result is the least distance
        // above 0.
        if (j != i && d2 > 0) least = std::min(least, d2);
      }
    EXPECT_EQ(tesk::LocalKriging::nearest_other_d2(data.points, own, model),
              least)
        << own;
    // The separation of the whole set is a distance, whereas nearest_other_d2 returns a square,
    // hence the root.
    if (own == 500) {
      const tesk::LocalKriging whole({data.points, data.values}, model,
                                     tesk::Trend::degree(0), {10, 1});
      EXPECT_EQ(whole.whole().separation, std::sqrt(least));
    }
  }
  EXPECT_THROW(tesk::LocalKriging::nearest_other_d2(data.points, 501, model),
               tesk::InvalidArgument);
}

// The first coincident pair: the lowest index with a twin, and the next
// index at its place, whatever order the data come in; a part given a
// whole set with twins refuses it with the whole set's message.
TEST(Share, FirstTwinsAreTheWholeSetsFirst) {
  // Positions 0, 2 and 5 share the place (1, 2), and positions 1 and 4 share (5, 6); the other two
  // stand alone.
  const tesk::Points points{{1, 5, 1, 7, 5, 1, 9}, {2, 6, 2, 8, 6, 2, 0}};
  const std::size_t none = tesk::LocalKriging::Whole::none;
  struct Case {
    // The number each point has in the whole set, in the order in which the points are given.
    std::vector<std::size_t> index;
    std::pair<std::size_t, std::size_t> first;
  };
  // In the first case (1, 2) holds the indices 10, 12 and 11 and (5, 6) holds 4 and 3, so 3 is the
  // lowest with a twin and 4 the next at its place. In the last case (1, 2) holds 9, 7 and 4,
  // which gives 4 and 7, although 9 comes first in the list.
  const Case cases[] = {{{10, 4, 12, 0, 3, 11, 2}, {3, 4}},
                        {{0, 1, 2, 3, 4, 5, 6}, {0, 2}},
                        {{9, 8, 7, 6, 5, 4, 3}, {4, 7}}};
  for (const Case &c : cases)
    EXPECT_EQ(tesk::LocalKriging::first_twins(points, c.index), c.first);
  // The same y but different x: points are twins when both coordinates agree, and without any the
  // pair is none twice.
  const tesk::Points apart{{1, 2, 3}, {1, 1, 1}};
  EXPECT_EQ(tesk::LocalKriging::first_twins(apart, std::vector<std::size_t>{0, 1, 2}),
            std::make_pair(none, none));
  // There must be one index for each point, and here one is given for three.
  EXPECT_THROW(tesk::LocalKriging::first_twins(apart, std::vector<std::size_t>{0}),
               tesk::InvalidArgument);

  const tesk::Model model = tesk::parse_model("0.1 Nug + 1 Sph(40)");
  const std::vector<double> values{1, 2, 3, 4, 5, 6, 7};
  std::string expected;
  // Gets the message of the ordinary refusal, so that the wording is not repeated here. If nothing
  // were thrown, the string would stay empty and the ASSERT below would end the test.
  try {
    tesk::LocalKriging({points, values}, model, tesk::Trend::degree(0), {3, 1});
  } catch (const tesk::Error &e) {
    expected = e.what();
  }
  ASSERT_FALSE(expected.empty());
  // Filled in by hand, because a LocalKriging on these data cannot be built to supply it. The
  // twins are data 0 and 2, both at (1, 2).
  tesk::LocalKriging::Whole whole;
  whole.count = 7;
  whole.box = tesk::bounding_box(points);
  whole.separation = 1;
  whole.first_twin = 0;
  whole.second_twin = 2;
  whole.twin_x = 1;
  whole.twin_y = 2;
  // The only datum of this part has no twin, so a refusal can come from nothing but the twins
  // recorded for the whole set.
  const tesk::Points few{{7}, {8}};
  try {
    tesk::LocalKriging({few, std::vector<double>{4}}, model,
                       tesk::Trend::degree(0), {3, 1}, whole);
    // Reached if the constructor accepts the part, in which case there would be no message to
    // compare.
    ADD_FAILURE() << "a part of data with twins was taken";
  } catch (const tesk::Error &e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
}

}  // namespace
