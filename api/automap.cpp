// Model choice among fitted candidates, and the map kriged with the choice.
#include "tesk/automap.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "number_text.hpp"
#include "parallel.hpp"
#include "shared_parts.hpp"
#include "subsample.hpp"
#include "tesk/errors.hpp"
#include "tesk/fitting.hpp"
#include "tesk/variogram.hpp"

namespace tesk {
namespace {

using detail::number_text;

// Runs before any data is looked at, so a bad option costs no fitting. The type list is screened
// for nuggets even when a given model makes it unused.
void check_options(const ModelChoiceOptions &o) {
  if (o.max_trend_degree < 0 || o.max_trend_degree > 2)
    throw InvalidArgument(
        "model choice: max_trend_degree must be 0, 1 or 2, got " +
        std::to_string(o.max_trend_degree));
  if (!o.model && o.types.empty())
    throw InvalidArgument("model choice: no candidate type");
  for (const StructureType t : o.types)
    if (t == StructureType::nugget)
      throw InvalidArgument(
          "model choice: Nug is not a candidate type (every candidate has a "
          "nugget)");
  // The comparisons are negated so that NaN fails them too: NaN >= 1.0 is false, so its negation
  // throws, where a plain honest_z2 < 1.0 would let NaN through.
  if (!(o.honest_z2 >= 1.0) || !(o.rmse_tie >= 0.0) ||
      !(o.anisotropy_test >= 0.0))
    throw InvalidArgument(
        "model choice: honest_z2 must be >= 1, rmse_tie and anisotropy_test "
        ">= 0");
}

// One candidate to fit: its start model and how.
struct Plan {
  // Name, trend degree and anisotropy flag are set when the plan is built; run_plan adds the
  // results or a failure text.
  Candidate candidate;
  // A sill or range <= 0 that is not fixed marks a value to be taken from the data;
  // variogram_starts looks for these.
  Model start;
  // Replaces likelihood.fit_nu for this plan, so a Matern candidate with a listed nu keeps it
  // while another has it estimated.
  bool fit_nu = false;
};

std::string type_label(const Structure &s, bool fitted_nu) {
  std::string label(structure_name(s.type));
  // A held nu is part of what tells candidates apart, so it goes into the name; a fitted one is
  // not known yet when the name is made.
  if (s.type == StructureType::matern && !fitted_nu)
    label += " nu=" + number_text(s.nu);
  return label;
}

// Builds every start at trend degree 0, then all of them again at degree 1, and so on.
// variogram_starts relies on this order: with 3 starts, plan 7 is start 1 at degree 2.
std::vector<Plan> isotropic_plans(const ModelChoiceOptions &o) {
  std::vector<Plan> plans;
  std::vector<std::pair<Model, bool>> starts;  // model, nu fitted
  if (o.model) {
    // A given model is the only start, and the type list is not consulted.
    starts.emplace_back(*o.model, o.likelihood.fit_nu);
  } else {
    for (const StructureType t : o.types) {
      Structure nugget, s;
      s.type = t;
      // Each listed nu becomes a candidate of its own with nu held. Without a list there is one
      // Matern candidate, which starts at nu = 1 and has nu fitted.
      if (t == StructureType::matern && !o.matern_nu.empty()) {
        for (const double nu : o.matern_nu) {
          s.nu = nu;
          starts.push_back({Model{{nugget, s}}, false});
        }
      } else {
        if (t == StructureType::matern) s.nu = 1.0;
        starts.push_back({Model{{nugget, s}}, t == StructureType::matern});
      }
    }
  }
  for (int degree = 0; degree <= o.max_trend_degree; ++degree)
    for (const auto &[model, fit_nu] : starts) {
      Plan p;
      p.start = model;
      p.fit_nu = fit_nu;
      p.candidate.trend_degree = degree;
      std::string label = o.model ? std::string("given model") : std::string();
      if (!o.model)
        for (const Structure &s : model.structures)
          if (s.type != StructureType::nugget) label = type_label(s, fit_nu);
      // choose_shared searches for ", trend" in this name to insert the anisotropic mark, so the
      // two texts must change together.
      p.candidate.name = label + ", trend " + std::to_string(degree);
      // Stands in until run_plan stores the fitted model; if the fit throws, the candidate still
      // shows this one.
      p.candidate.model = model;
      plans.push_back(std::move(p));
    }
  return plans;
}

// A weighted least-squares fit to the omnidirectional semivariogram as the
// likelihood's starting point for each candidate type whose start takes
// values from the data, where that fit has nothing to report (the
// diagnostics of fit_variogram: not converged, a range beyond the data's
// extent, a sill dwarfing the variance); otherwise its warnings are kept
// and the likelihood starts from its own set.
void variogram_starts(std::vector<Plan> &plans, const DataView &data) {
  // Computed once, as it depends on the data alone and serves every candidate type.
  std::optional<ExperimentalVariogram> variogram;
  try {
    variogram = experimental_variogram(data);
  } catch (const Error &) {
    return;  // too few pairs: the likelihood's own starts
  }
  for (Plan &p : plans) {
    if (p.candidate.trend_degree > 0) continue;  // reuse the trend-0 start
    bool from_data = false;
    // One open value in any structure is enough. A nugget's range is ignored, and a value <= 0
    // that is marked fixed counts as given, not as open.
    for (const Structure &s : p.start.structures)
      from_data =
          from_data || (s.psill <= 0 && !s.fixed.psill) ||
          (s.type != StructureType::nugget && s.range <= 0 && !s.fixed.range);
    if (!from_data) continue;
    try {
      const FittedModel fitted = fit_variogram(*variogram, p.start);
      for (const FitDiagnostic &d : fitted.diagnostics)
        p.candidate.start_warnings.push_back(d.message);
      // The start is replaced only by a fit without diagnostics; with even one, the messages are
      // kept and the start stays as it was.
      if (fitted.diagnostics.empty()) p.start = fitted.model;
    } catch (const Error &e) {
      p.candidate.start_warnings.push_back(e.what());
    }
  }
  // Higher trend degrees start where degree 0 does.
  const std::size_t per_degree =
      plans.empty() ? 0
                    : static_cast<std::size_t>(std::count_if(
                          plans.begin(), plans.end(), [](const Plan &p) {
                            return p.candidate.trend_degree == 0;
                          }));
  // Maps a plan to its degree-0 counterpart by position: with 3 plans per degree, plan 7 copies
  // from plan 1. Degree 0 is always among the plans, so per_degree is 0 only when there are none,
  // and then the loop body never runs.
  for (std::size_t k = per_degree; k < plans.size(); ++k) {
    plans[k].start = plans[k % per_degree].start;
    plans[k].candidate.start_warnings =
        plans[k % per_degree].candidate.start_warnings;
  }
}

// Non-finite scores are left out of both sum and count: 1, NaN, 2 gives (1 + 4) / 2 = 2.5. With no
// finite score the result is NaN, which apply_rule's range test turns into "not honest".
double mean_square(const std::vector<double> &z) {
  double sum = 0;
  std::size_t count = 0;
  for (const double v : z)
    if (std::isfinite(v)) {
      sum += v * v;
      ++count;
    }
  return count ? sum / double(count) : std::numeric_limits<double>::quiet_NaN();
}

// Fits and cross-validates one candidate; failures are recorded in it.
void run_plan(Plan &plan, const Points &points,
              const std::vector<double> &values, const ModelChoiceOptions &o,
              const StopRequested &stop) {
  Candidate &c = plan.candidate;
  const Trend trend = Trend::degree(c.trend_degree);
  LikelihoodFitOptions fit_options = o.likelihood;
  // The plans themselves are spread over the threads by run_plans, so each one works on a single
  // thread.
  fit_options.threads = 1;
  fit_options.stop = stop;
  // Progress is counted in whole candidates by run_plans; the caller's callback must not also
  // receive the counts of single fits.
  fit_options.progress = {};
  fit_options.fit_anisotropy = c.anisotropic;
  fit_options.fit_nu = plan.fit_nu;
  fit_options.table = o.table;
  const DataView data(points, values);
  try {
    c.fit = fit_likelihood(data, plan.start, trend, fit_options);
    c.model = c.fit.model;
    // Evaluated by maximum likelihood at the fitted model, whatever method the fit used:
    // restricted likelihoods are not comparable between trend degrees, and both the AIC ranking
    // and the anisotropy test compare these numbers.
    c.ml_minus2 =
        log_likelihood(data, c.model, trend, LikelihoodMethod::ml, o.table)
            .minus2_log_likelihood;
    // Each parameter costs 2: a minus2 of 210 with 4 parameters gives 218, so a fifth must lower
    // minus2 by more than 2 to pay for itself.
    c.ml_aic = c.ml_minus2 + 2.0 * double(c.fit.parameters);
    CrossValidationOptions cv_options;
    cv_options.threads = 1;
    cv_options.table = o.table;
    const CrossValidation cv = cross_validate(data, c.model, trend, cv_options);
    c.rmse = cv.rmse;
    c.mean_z2 = mean_square(cv.zscore);
    // Without a finite RMSE the candidate cannot be ranked, so it counts as failed although its
    // fit went through.
    if (!std::isfinite(c.rmse)) c.failure = "no leave-one-out prediction";
  } catch (const Interrupted &) {
    // Handled ahead of Error so that a stop request ends the whole run instead of being noted as
    // this candidate's failure.
    throw;
  } catch (const Error &e) {
    c.failure = e.what();
  }
}

// What run_plan finds out about a candidate, as numbers, for the exchange
// among processes: written in this order and read back in it.
class Record {
 public:
  Record() = default;
  explicit Record(std::vector<double> numbers) : numbers_(std::move(numbers)) {}
  std::vector<double> &numbers() { return numbers_; }

  void put(double v) { numbers_.push_back(v); }
  void put(const std::string &text) {
    // The length goes first because the reader has no other way to tell where the text ends; an
    // empty text is the single number 0.
    put(double(text.size()));
    // Going through unsigned char keeps bytes above 127 positive; the reader converts each number
    // to an unsigned integer, which is undefined for a negative one.
    for (const char ch : text) put(double(static_cast<unsigned char>(ch)));
  }
  void put(const Model &model) {
    put(double(model.structures.size()));
    for (const Structure &s : model.structures) {
      const FixedParameters &f = s.fixed;
      // Eleven numbers per structure, in the order in which get(Model) reads them. A field added
      // to one side only would shift everything read after it.
      for (const double v :
           {double(s.type), s.psill, s.range, s.nu, s.anisotropy.azimuth,
            s.anisotropy.ratio, double(f.psill), double(f.range),
            double(f.nu), double(f.azimuth), double(f.ratio)})
        put(v);
    }
  }
  // Only what run_plan computes is sent. Name, trend degree and start warnings are not, since
  // every process builds the same plans, and the verdicts of apply_rule are worked out by each
  // process from the exchanged numbers.
  void put(const Candidate &c) {
    put(c.model);
    put(c.fit.model);
    const LikelihoodValue &v = c.fit.value;
    for (const double x :
         {v.minus2_log_likelihood, v.log_det_covariance, v.log_det_trend,
          v.quadratic_form, double(v.data), double(v.terms), c.fit.aic,
          double(c.fit.parameters), double(c.fit.evaluations),
          double(c.fit.points_used), double(c.fit.on_bound), c.ml_minus2,
          c.ml_aic, c.rmse, c.mean_z2})
      put(x);
    put(c.failure);
  }

  // Reading advances a cursor, so calls must follow the order of writing; at() throws when a
  // record is shorter than expected.
  double number() { return numbers_.at(next_++); }
  // Integers travel as doubles, which is exact up to 2^53.
  std::size_t count() { return std::size_t(number()); }
  bool flag() { return number() != 0; }
  void get(std::string &text) {
    text.resize(count());
    for (char &ch : text) ch = static_cast<char>(count());
  }
  void get(Model &model) {
    model.structures.resize(count());
    for (Structure &s : model.structures) {
      s.type = static_cast<StructureType>(count());
      s.psill = number();
      s.range = number();
      s.nu = number();
      s.anisotropy.azimuth = number();
      s.anisotropy.ratio = number();
      FixedParameters &f = s.fixed;
      f.psill = flag();
      f.range = flag();
      f.nu = flag();
      f.azimuth = flag();
      f.ratio = flag();
    }
  }
  // Overwrites just the fields that put(Candidate) wrote; the others keep what the local plan gave
  // them.
  void get(Candidate &c) {
    get(c.model);
    get(c.fit.model);
    LikelihoodValue &v = c.fit.value;
    v.minus2_log_likelihood = number();
    v.log_det_covariance = number();
    v.log_det_trend = number();
    v.quadratic_form = number();
    v.data = count();
    v.terms = count();
    c.fit.aic = number();
    c.fit.parameters = count();
    c.fit.evaluations = count();
    c.fit.points_used = count();
    c.fit.on_bound = flag();
    c.ml_minus2 = number();
    c.ml_aic = number();
    c.rmse = number();
    c.mean_z2 = number();
    get(c.failure);
  }

 private:
  std::vector<double> numbers_;
  std::size_t next_ = 0;
};

// Runs the plans on the threads, with the caller's stop request polled on
// the calling thread and seen by every thread. Shared among processes,
// plan k is run by part k mod parts and the candidates are exchanged.
void run_plans(std::vector<Plan> &plans, const Points &points,
               const std::vector<double> &values, const ModelChoiceOptions &o,
               const Share &share, std::size_t &done, std::size_t total) {
  std::atomic<bool> stopped{false};
  const std::thread::id caller = std::this_thread::get_id();
  const StopRequested stop = [&]() -> bool {
    // The caller's function is called on its own thread only, and the atomic flag carries the
    // answer to the workers. Once set it stays set.
    if (o.stop && std::this_thread::get_id() == caller && o.stop())
      stopped.store(true);
    return stopped.load();
  };
  const unsigned parts = share.parts;
  // The plans of part p: p, p + parts, ...
  const auto plans_of = [&](unsigned p) {
    std::vector<std::size_t> mine;
    // With 10 plans and 4 parts, part 1 gets plans 1, 5 and 9. Dealing them out in turn spreads
    // the trend degrees over the parts.
    for (std::size_t k = p; k < plans.size(); k += parts) mine.push_back(k);
    return mine;
  };
  const std::vector<std::size_t> mine = plans_of(share.part);
  // The count carries on from an earlier batch: after 6 isotropic plans, the first anisotropic one
  // is reported as 7 of 12.
  const std::size_t before = done;
  const auto run_mine = [&] {
    detail::parallel_chunks(
        mine.size(), 1, o.threads,
        [&](std::size_t begin, std::size_t end) {
          for (std::size_t k = begin; k < end; ++k)
            run_plan(plans[mine[k]], points, values, o, stop);
        },
        [&](std::size_t finished, std::size_t) {
          done = before + finished;
          if (o.progress) o.progress(done, total);
        });
    // Catches a stop that was noted without any fit throwing for it, so that a stopped batch is
    // never passed on to the ranking.
    if (stopped.load()) throw Interrupted();
  };
  if (parts == 1) return run_mine();
  const std::vector<std::vector<double>> records =
      detail::exchange_records(share, [&] {
        run_mine();
        Record record;
        // Written in the order of this part's plan list. The reader rebuilds the same list with
        // plans_of, so no plan numbers need to be sent.
        for (const std::size_t k : mine) record.put(plans[k].candidate);
        return std::move(record.numbers());
      });
  for (unsigned p = 0; p < parts; ++p) {
    // This part's candidates are already in place.
    if (p == share.part) continue;
    Record record(records[p]);
    for (const std::size_t k : plans_of(p)) record.get(plans[k].candidate);
  }
  // run_mine counted this part's plans only, perhaps 3 of 10; after the exchange the whole batch
  // is done.
  done = before + plans.size();
  if (o.progress) o.progress(done, total);
}

// Returns the index of the lowest AIC among the candidates whose RMSE ties with the best, and
// marks the verdicts in the candidates on the way. Prediction error thus decides first, and AIC
// only among near-equals.
std::size_t apply_rule(std::vector<Candidate> &candidates,
                       const ModelChoiceOptions &o) {
  bool any_honest = false, any_fitted = false;
  for (Candidate &c : candidates) {
    if (!c.failure.empty()) continue;
    any_fitted = true;
    // The mean squared z-score is 1 when the kriging variances match the actual errors. The band
    // is symmetric in ratio: honest_z2 = 1.25 accepts 0.8 to 1.25.
    c.honest = c.mean_z2 >= 1.0 / o.honest_z2 && c.mean_z2 <= o.honest_z2;
    any_honest = any_honest || c.honest;
  }
  if (!any_fitted) {
    std::string reasons;
    for (const Candidate &c : candidates)
      reasons += "; " + c.name + ": " + c.failure;
    // Every candidate has a failure text at this point, so the message can give a reason for each.
    throw NumericalError("model choice: no candidate could be fitted" +
                         reasons);
  }
  const auto eligible = [&](const Candidate &c) {
    return c.failure.empty() && c.significant && (c.honest || !any_honest);
  };
  double best_rmse = std::numeric_limits<double>::infinity();
  for (const Candidate &c : candidates)
    if (eligible(c)) best_rmse = std::min(best_rmse, c.rmse);
  std::size_t chosen = candidates.size();
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    Candidate &c = candidates[k];
    // The tie is relative to the best RMSE: with rmse_tie = 0.02 and a best of 2.0, everything up
    // to 2.04 is in it. At 0 only candidates equal to the best remain.
    c.in_tie = eligible(c) && c.rmse <= best_rmse * (1.0 + o.rmse_tie);
    // An index of candidates.size() means that none has been picked yet. The strict comparison
    // leaves equal AICs to the earlier candidate, and isotropic ones and lower trend degrees come
    // earlier.
    if (c.in_tie &&
        (chosen == candidates.size() || c.ml_aic < candidates[chosen].ml_aic))
      chosen = k;
  }
  return chosen;
}

// choose_model, its candidates shared among processes.
ModelChoice choose_shared(const DataView &data,
                          const ModelChoiceOptions &options,
                          const Share &share) {
  check_options(options);
  check_share(share);
  if (data.variables.size() != 1)
    throw InvalidArgument("model choice: needs one variable, got " +
                          std::to_string(data.variables.size()));
  // Owned copies, because a subsample may replace them below while the caller's data must stay
  // untouched.
  Points points = data.points.copy();
  std::vector<double> values(data.values().begin(), data.values().end());
  // Above the likelihood's limit, every candidate is fitted and scored on
  // the same seeded subsample.
  const std::size_t limit = options.likelihood.max_points;
  // A limit of 0 turns the subsampling off.
  if (limit > 0 && points.size() > limit) {
    Points kept;
    std::vector<double> kept_values;
    for (const std::size_t i :
         detail::subsample(points.size(), limit, options.likelihood.seed)) {
      // Coordinates and value are taken with the same index, which keeps the three arrays aligned.
      kept.x.push_back(points.x[i]);
      kept.y.push_back(points.y[i]);
      kept_values.push_back(values[i]);
    }
    points = std::move(kept);
    values = std::move(kept_values);
  }

  std::vector<Plan> plans = isotropic_plans(options);
  variogram_starts(plans, DataView(points, values));
  // The data checks of the likelihood fit, once, before any work.
  {
    // One evaluation from one start is enough to trigger the checks. An error here leaves the
    // function, whereas inside run_plan the same error would be recorded once per candidate.
    LikelihoodFitOptions probe = options.likelihood;
    probe.max_evaluations = 1;
    probe.starts = 1;
    Model start = plans.front().start;
    fit_likelihood(data, start, Trend::degree(0), probe);
  }
  // Each isotropic plan gets one anisotropic counterpart, so the total is known before the first
  // batch and progress never jumps back.
  const std::size_t total = plans.size() * (options.anisotropic ? 2 : 1);
  std::size_t done = 0;
  run_plans(plans, points, values, options, share, done, total);
  std::vector<Plan> anisotropic;
  if (options.anisotropic)
    for (const Plan &p : plans) {
      // The copy takes over the start and fit_nu. The candidate is then reset, so that no
      // isotropic result, failure or warning shows up under the anisotropic name.
      Plan a = p;
      a.candidate = Candidate{};
      a.candidate.name = p.candidate.name;
      // "given model, trend 1" becomes "given model, anisotropic, trend 1".
      a.candidate.name.insert(a.candidate.name.find(", trend"),
                              ", anisotropic");
      a.candidate.trend_degree = p.candidate.trend_degree;
      a.candidate.anisotropic = true;
      // From the isotropic estimate, when there is one.
      if (p.candidate.failure.empty()) a.start = p.candidate.model;
      a.candidate.model = a.start;
      anisotropic.push_back(std::move(a));
    }
  // Must follow the first batch, whose estimates are the starts here. With the option off the list
  // is empty and nothing is fitted.
  run_plans(anisotropic, points, values, options, share, done, total);

  ModelChoice choice;
  // Isotropic candidates come first, in plan order; the loop after this relies on anisotropic k
  // being the counterpart of plan k.
  for (const Plan &p : plans) choice.candidates.push_back(p.candidate);
  for (std::size_t k = 0; k < anisotropic.size(); ++k) {
    Candidate &c = anisotropic[k].candidate;
    const Candidate &isotropic = plans[k].candidate;
    // A likelihood-ratio test: if minus2 falls from 250 to 243, the gain of 7 passes a threshold
    // of 6 but not one of 8. If either fit failed there is nothing to compare, and the anisotropic
    // candidate is out.
    c.significant =
        c.failure.empty() && isotropic.failure.empty() &&
        isotropic.ml_minus2 - c.ml_minus2 >= options.anisotropy_test;
    choice.candidates.push_back(std::move(c));
  }
  choice.chosen = apply_rule(choice.candidates, options);
  // Taken at the points the candidates were scored on, which may be the subsample, and before
  // those points are moved into the result.
  choice.residuals =
      trend_residuals(DataView(points, values), choice.best().model,
                      choice.trend(), options.table);
  choice.points = std::move(points);
  return choice;
}

}  // namespace

ModelChoice choose_model(const DataView &data,
                         const ModelChoiceOptions &options) {
  return choose_shared(data, options, Share{});
}

// Chooses the model, possibly on a subsample, then cross-validates and krigs with all the data.
// The choice sets trend and covariance; the data's size decides between one global system and
// local neighbourhoods.
AutoMap auto_map(const DataView &data, PointsView targets,
                 const AutoMapOptions &options) {
  check_share(options.share);
  AutoMap result;
  result.choice = choose_shared(data, options, options.share);
  const Points points = data.points.copy();
  const std::vector<double> values(data.values().begin(), data.values().end());
  const Candidate &best = result.choice.best();
  const Trend trend = result.choice.trend();
  const DataView all(points, values);
  KrigingOptions kriging;
  // Has to span data and targets: data over x 0 to 10 with targets over 5 to 20 gives 0 to 20.
  // With no targets the data's box is used alone.
  Box region = bounding_box(points);
  if (targets.size() > 0) {
    const Box t = bounding_box(targets.copy());
    region = {std::min(region.xmin, t.xmin), std::max(region.xmax, t.xmax),
              std::min(region.ymin, t.ymin), std::max(region.ymax, t.ymax)};
  }
  kriging.region = region;
  kriging.table = options.table;
  CrossValidationOptions cv_options;
  cv_options.threads = options.threads;
  cv_options.stop = options.stop;
  cv_options.table = options.table;
  cv_options.share = options.share;
  PredictOptions predict;
  predict.threads = options.threads;
  predict.progress = options.progress;
  predict.stop = options.stop;
  // This part's run of the targets, the others' exchanged.
  const auto predict_at_targets = [&](const auto &kriging_system) {
    const Share &share = options.share;
    // Alone, the prediction is taken as it is, with no blocks to cut or exchange.
    if (share.parts == 1) {
      result.prediction = kriging_system.predict(targets, predict);
      return;
    }
    const std::size_t n = targets.size();
    // Block boundaries, one more than there are parts, so that part p covers first[p] up to but
    // not including first[p + 1].
    std::vector<std::size_t> first(share.parts + 1);
    for (unsigned p = 0; p <= share.parts; ++p)
      first[p] = share.first_block(n, p);
    Prediction &out = result.prediction;
    // Full length on every process: each part fills its own block, and the exchange brings in the
    // rest.
    out.pred.assign(n, 0.0);
    out.se.assign(n, 0.0);
    detail::exchange_parts(
        share, {}, first,
        [&] {
          const std::size_t begin = first[share.part];
          const std::size_t count = first[share.part + 1] - begin;
          // With fewer targets than parts, some blocks are empty.
          if (count == 0) return;
          const Prediction mine = kriging_system.predict(
              PointsView(targets.x.subspan(begin, count),
                         targets.y.subspan(begin, count)),
              predict);
          // The block's results count from 0, so they are shifted to its place: with boundaries 0,
          // 4, 7, 10, part 1 predicts targets 4 to 6 and writes from index 4.
          std::copy(mine.pred.begin(), mine.pred.end(), out.pred.begin() + begin);
          std::copy(mine.se.begin(), mine.se.end(), out.se.begin() + begin);
        },
        out.pred, out.se);
    // Counted after the exchange over all targets, since a part's own prediction knows only its
    // block.
    out.missing = std::size_t(std::count_if(
        out.pred.begin(), out.pred.end(), [](double v) { return std::isnan(v); }));
  };
  // An empty list of neighbourhood sizes asks for the global system whatever the number of points,
  // so the loop further down has at least one size to try.
  if (points.size() <= options.global_limit || options.local_nmax.empty()) {
    result.cv = cross_validate(all, best.model, trend, cv_options);
    const KrigingFit fit(all, best.model, trend, kriging);
    predict_at_targets(fit);
    return result;
  }
  // Local: the neighbourhood size with the smallest leave-one-out RMSE.
  for (const std::size_t nmax : options.local_nmax) {
    Neighbourhood n;
    // A neighbourhood needs more points than the trend has terms: with 3 terms, a requested size
    // of 2 is raised to 4.
    n.nmax = std::max<std::size_t>(nmax, trend.terms() + 1);
    cv_options.neighbourhood = n;
    CrossValidation cv = cross_validate(all, best.model, trend, cv_options);
    // The first size is taken unconditionally, as there is nothing to compare with yet. Later ones
    // must be strictly better, so equal scores keep the size listed first. Score and neighbourhood
    // are replaced together and always belong to each other.
    if (!result.neighbourhood || cv.rmse < result.cv.rmse) {
      result.cv = std::move(cv);
      result.neighbourhood = n;
    }
  }
  const LocalKriging local(all, best.model, trend, *result.neighbourhood,
                           kriging);
  predict_at_targets(local);
  return result;
}

}  // namespace tesk
