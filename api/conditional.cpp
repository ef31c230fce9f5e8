// Conditional simulation: an unconditional field at the data and the
// targets together, corrected by kriging the differences at the data.
#include "tesk/conditional.hpp"

#include <algorithm>
#include <cmath>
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

// Conditional simulation with a known mean or external drift (lognormal:
// of the logarithm, then exp): each realisation's differences at the data
// are kriged by a fit of their own with the variant, since its system has
// no refit.
Realisations conditional_variant(const Points &data, std::vector<double> values,
                                 const Model &model, const Trend &trend,
                                 const Points &targets, const Points &joint,
                                 const std::vector<std::size_t> &slot,
                                 KrigingOptions kriging_options,
                                 const SimulationOptions &options) {
  if (options.variant.block)
    throw InvalidArgument(
        "conditional simulation: simulates points; a block takes no part");
  const bool lognormal = options.variant.lognormal;
  kriging_options.variant = options.variant;
  if (lognormal) {
    // The fit of the values checks them and the variant once.
    const KrigingFit check({data, values}, model, trend, kriging_options);
    for (double &v : values) v = std::log(v);
    kriging_options.variant.lognormal = false;
  }
  PredictOptions at_targets;
  at_targets.threads = 1;
  at_targets.drift = options.drift;
  // Checks the data, the variant and the targets' covariates.
  KrigingFit({data, values}, model, trend, kriging_options)
      .predict(targets, at_targets);

  const std::size_t nd = data.size(), nt = targets.size();
  const std::size_t total = 2 * options.realisations;
  SimulationOptions sim_options = options;
  sim_options.variant = {};
  sim_options.drift.clear();
  if (options.progress)
    sim_options.progress = [&](std::size_t done, std::size_t) {
      options.progress(done, total);
    };
  const Realisations fields = simulate(joint, model, sim_options);
  Realisations out;
  out.count = fields.count;
  out.points = nt;
  out.values.assign(out.count * nt, 0.0);
  auto condition = [&](std::size_t begin, std::size_t end) {
    std::vector<double> difference(nd);
    for (std::size_t r = begin; r < end; ++r) {
      const std::span<const double> field = fields.realisation(r);
      for (std::size_t i = 0; i < nd; ++i) difference[i] = values[i] - field[i];
      const Prediction kriged =
          KrigingFit({data, difference}, model, trend, kriging_options)
              .predict(targets, at_targets);
      const std::span<double> result = out.realisation(r);
      for (std::size_t t = 0; t < nt; ++t) {
        result[t] = field[slot[t]] + kriged.pred[t];
        if (lognormal) result[t] = std::exp(result[t]);
      }
    }
  };
  Progress conditioning;
  if (options.progress)
    conditioning = [&](std::size_t done, std::size_t) {
      options.progress(options.realisations + done, total);
    };
  detail::parallel_chunks(fields.count, 1, options.threads, condition,
                          conditioning, options.stop);
  return out;
}

}  // namespace

Realisations simulate_conditional(DataView data_view, const Model &model,
                                  const Trend &trend, PointsView targets_view,
                                  const SimulationOptions &options) {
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

  // The fit of the data checks them (and the trend) before anything is
  // simulated; its factor serves every realisation. Its region holds
  // every target, so no target is beyond the table's reach.
  KrigingOptions kriging_options;
  kriging_options.region = bounding_box(joint);
  kriging_options.table = options.table;
  kriging_options.stop = options.stop;
  if (options.variant.active())
    return conditional_variant(data, values, model, trend, targets, joint, slot,
                               kriging_options, options);
  const KrigingFit data_fit({data, values}, model, trend, kriging_options);
  const detail::KrigingSystem &data_system = detail::system_of(data_fit);

  // Progress runs over both halves: simulation, then conditioning.
  const std::size_t total = 2 * options.realisations;
  SimulationOptions sim_options = options;
  if (options.progress)
    sim_options.progress = [&](std::size_t done, std::size_t) {
      options.progress(done, total);
    };
  const Realisations fields = simulate(joint, model, sim_options);

  Realisations out;
  out.count = fields.count;
  out.points = nt;
  out.values.assign(out.count * nt, 0.0);
  // Each chunk refits its own copy of the data's system with the
  // differences of its realisations; a refit gives the arrays of a fit of
  // its own, so results do not depend on the chunks.
  auto condition = [&](std::size_t begin, std::size_t end) {
    detail::KrigingSystem system = data_system;
    detail::PredictScratch scratch(nd, trend.terms());
    std::vector<double> difference(nd), kriged(nt), se(nt);
    for (std::size_t r = begin; r < end; ++r) {
      const std::span<const double> field = fields.realisation(r);
      for (std::size_t i = 0; i < nd; ++i) difference[i] = values[i] - field[i];
      system.refit(difference);
      system.predict(targets.x.data(), targets.y.data(), nt, kriged.data(),
                     se.data(), scratch,
                     "conditional simulation: the variance at target", 0);
      const std::span<double> result = out.realisation(r);
      for (std::size_t t = 0; t < nt; ++t)
        result[t] = field[slot[t]] + kriged[t];
    }
  };
  Progress conditioning;
  if (options.progress)
    conditioning = [&](std::size_t done, std::size_t) {
      options.progress(options.realisations + done, total);
    };
  const std::size_t copies = 4 * detail::thread_count(options.threads);
  detail::parallel_chunks(fields.count,
                          std::max<std::size_t>(1, fields.count / copies),
                          options.threads, condition, conditioning,
                          options.stop);
  return out;
}

}  // namespace tesk
