// Conditional simulation: an unconditional field at the data and the
// targets together, corrected by kriging the differences at the data.
#include "tesk/conditional.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kriging_rules.hpp"
#include "kriging_system.hpp"
#include "parallel.hpp"
#include "tesk/errors.hpp"

namespace tesk {
namespace {

// What every conditional simulation shares: the data, the targets' places
// in the joint point set, and the run.
struct Conditioning {
  const Points &data;
  std::span<const double> values;  // of the logarithm when lognormal
  const Model &model;
  const Points &targets;
  const Points &joint;
  const std::vector<std::size_t> &slot;
  const SimulationOptions &options;
  const Share &share;
  bool lognormal = false;
};

// The unconditional fields at the joint points (progress: the first
// half), each corrected at the targets by the kriged differences at the
// data (the second half), exp of that when lognormal. make_kriger() gives
// a chunk of realisations its kriging: kriger(difference, kriged) puts the
// kriged differences at the targets into kriged. Shared, each part
// conditions its run of the realisations and the parts are exchanged.
template <class MakeKriger>
Realisations simulate_and_condition(const Conditioning &c,
                                    MakeKriger make_kriger) {
  const SimulationOptions &options = c.options;
  const std::size_t nd = c.data.size(), nt = c.targets.size();
  const std::size_t total = 2 * options.realisations;
  SimulationOptions sim_options = options;
  sim_options.variant = {};
  sim_options.drift.clear();
  if (options.progress)
    sim_options.progress = [&](std::size_t done, std::size_t) {
      options.progress(done, total);
    };
  const Realisations fields = simulate(c.joint, c.model, sim_options);

  Realisations out;
  out.count = fields.count;
  out.points = nt;
  out.values.assign(out.count * nt, 0.0);
  const Share &share = c.share;
  const std::size_t first = share.first_block(out.count, share.part);
  const std::size_t mine = share.first_block(out.count, share.part + 1) - first;
  auto condition = [&](std::size_t begin, std::size_t end) {
    auto kriger = make_kriger();
    std::vector<double> difference(nd), kriged(nt);
    for (std::size_t r = first + begin; r < first + end; ++r) {
      const std::span<const double> field = fields.realisation(r);
      for (std::size_t i = 0; i < nd; ++i)
        difference[i] = c.values[i] - field[i];
      kriger(difference, kriged);
      const std::span<double> result = out.realisation(r);
      for (std::size_t t = 0; t < nt; ++t) {
        result[t] = field[c.slot[t]] + kriged[t];
        if (c.lognormal) result[t] = std::exp(result[t]);
      }
    }
  };
  Progress conditioning;
  if (options.progress)
    conditioning = [&](std::size_t done, std::size_t) {
      options.progress(options.realisations + done, total);
    };
  const std::size_t copies = 4 * detail::thread_count(options.threads);
  const auto own_part = [&] {
    detail::parallel_chunks(mine, std::max<std::size_t>(1, mine / copies),
                            options.threads, condition, conditioning,
                            options.stop);
  };
  if (share.parts == 1) {
    own_part();
    return out;
  }
  std::exception_ptr error;
  try {
    own_part();
  } catch (...) {
    error = std::current_exception();
  }
  std::vector<std::size_t> begin(share.parts + 1);
  for (unsigned p = 0; p <= share.parts; ++p)
    begin[p] = share.first_block(out.count, p) * nt;
  try {
    share.all_gather(out.values, begin, error != nullptr);
  } catch (...) {
    if (!error) throw;
  }
  if (error) std::rethrow_exception(error);
  return out;
}

// The data's factor serves every realisation: each chunk refits its own copy of
// the data's system with the differences of its realisations; a refit gives the
// arrays of a fit of its own, so results do not depend on the chunks.
Realisations conditional_plain(const Conditioning &c, const Trend &trend,
                               const KrigingOptions &kriging_options) {
  const KrigingFit data_fit({c.data, c.values}, c.model, trend,
                            kriging_options);
  const detail::KrigingSystem &data_system = detail::system_of(data_fit);
  const std::size_t nd = c.data.size(), nt = c.targets.size();
  return simulate_and_condition(c, [&] {
    return [&, system = data_system,
            scratch = detail::PredictScratch(nd, trend.terms()),
            se = std::vector<double>(nt)](const std::vector<double> &difference,
                                          std::vector<double> &kriged) mutable {
      system.refit(difference);
      system.predict(c.targets.x.data(), c.targets.y.data(), nt, kriged.data(),
                     se.data(), scratch,
                     "conditional simulation: the variance at target", 0);
    };
  });
}

// With a known mean or external drift (lognormal: of the logarithm, then
// exp) each realisation's differences are kriged by a fit of their own
// with the variant, since its system has no refit.
Realisations conditional_variant(Conditioning c, const Trend &trend,
                                 KrigingOptions kriging_options) {
  const SimulationOptions &options = c.options;
  if (options.variant.block)
    throw InvalidArgument(
        "conditional simulation: simulates points; a block takes no part");
  kriging_options.variant = options.variant;
  std::vector<double> values(c.values.begin(), c.values.end());
  if (options.variant.lognormal) {
    // The fit of the values checks them and the variant once.
    const KrigingFit check({c.data, values}, c.model, trend, kriging_options);
    for (double &v : values) v = std::log(v);
    kriging_options.variant.lognormal = false;
    c.lognormal = true;
  }
  c.values = values;
  PredictOptions at_targets;
  at_targets.threads = 1;
  at_targets.drift = options.drift;
  // Checks the data, the variant and the targets' covariates; a missing
  // covariate would leave its target out of every realisation.
  const std::size_t missing_drift =
      KrigingFit({c.data, values}, c.model, trend, kriging_options)
          .predict(c.targets, at_targets)
          .missing_drift;
  if (missing_drift > 0)
    throw InvalidArgument("drift: " + std::to_string(missing_drift) +
                          " target(s) with a missing (NaN) covariate; a "
                          "simulation needs every covariate at its targets");
  // The fits run on the workers: stop is asked on the calling thread only,
  // between chunks.
  KrigingOptions per_realisation = kriging_options;
  per_realisation.stop = nullptr;
  return simulate_and_condition(c, [&] {
    return [&](const std::vector<double> &difference,
               std::vector<double> &kriged) {
      kriged = KrigingFit({c.data, difference}, c.model, trend, per_realisation)
                   .predict(c.targets, at_targets)
                   .pred;
    };
  });
}

}  // namespace

Realisations simulate_conditional(DataView data_view, const Model &model,
                                  const Trend &trend, PointsView targets_view,
                                  const SimulationOptions &options) {
  return simulate_conditional(data_view, model, trend, targets_view, options,
                              Share{});
}

Realisations simulate_conditional(DataView data_view, const Model &model,
                                  const Trend &trend, PointsView targets_view,
                                  const SimulationOptions &options,
                                  const Share &share) {
  check_share(share);
  Points data;
  std::vector<double> values;
  detail::take_one_variable(data_view, data, values);
  const Points targets = targets_view.copy();
  check_points(data, "data");
  check_points(targets, "targets");
  detail::check_value_count(values, data.size());
  const std::size_t nd = data.size(), nt = targets.size();

  // The joint point set: the data, then each distinct target that is not a
  // data location. slot[t] is target t's place in it.
  Points joint = data;
  std::vector<std::size_t> slot(nt);
  {
    std::map<std::pair<double, double>, std::size_t> seen;
    for (std::size_t i = 0; i < nd; ++i)
      seen.emplace(std::pair{data.x[i], data.y[i]}, i);
    for (std::size_t t = 0; t < nt; ++t) {
      const auto [it, added] =
          seen.emplace(std::pair{targets.x[t], targets.y[t]}, joint.size());
      if (added) {
        joint.x.push_back(targets.x[t]);
        joint.y.push_back(targets.y[t]);
      }
      slot[t] = it->second;
    }
  }
  if (joint.size() > max_joint_points)
    throw ResourceError("conditional simulation: " + std::to_string(nd) +
                        " data and " + std::to_string(joint.size() - nd) +
                        " distinct targets make " +
                        std::to_string(joint.size()) +
                        " joint points; one joint simulation takes at most " +
                        std::to_string(max_joint_points) + " (n(n+1) < 2^31)");

  // The kriging of the differences; the fit of the data checks them (the
  // trend, the variant) before anything is simulated. Its region holds
  // every target, so no target is beyond the table's reach.
  KrigingOptions kriging_options;
  kriging_options.region = bounding_box(joint);
  kriging_options.table = options.table;
  kriging_options.stop = options.stop;
  const Conditioning conditioning{data,  values, model,   targets,
                                  joint, slot,   options, share};
  if (options.variant.active())
    return conditional_variant(conditioning, trend, kriging_options);
  return conditional_plain(conditioning, trend, kriging_options);
}

}  // namespace tesk
