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
#include "parallel.hpp"
#include "tesk/errors.hpp"

namespace tesk {

std::vector<std::vector<double>> simulate_conditional(
    const Points &data, const std::vector<double> &values, const Model &model,
    const Trend &trend, const Points &targets,
    const SimulationOptions &options) {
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
  // simulated, and gives the table that every realisation's fit shares.
  KrigingOptions kriging_options;
  kriging_options.region = bounding_box(joint);
  kriging_options.table = options.table;
  const KrigingFit data_fit(data, values, model, trend, kriging_options);

  // Progress runs over both halves: simulation, then conditioning.
  const std::size_t total = 2 * options.realisations;
  SimulationOptions sim_options = options;
  if (options.progress)
    sim_options.progress = [&](std::size_t done, std::size_t) {
      options.progress(done, total);
    };
  std::vector<std::vector<double>> fields = simulate(joint, model, sim_options);

  std::vector<std::vector<double>> out(fields.size());
  auto condition = [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const std::vector<double> &field = fields[r];
      std::vector<double> difference(nd);
      for (std::size_t i = 0; i < nd; ++i) difference[i] = values[i] - field[i];
      const KrigingFit fit(data, std::move(difference), model, trend,
                           data_fit.table());
      const Prediction kriged = fit.predict(targets, 1);
      std::vector<double> &result = out[r];
      result.resize(nt);
      for (std::size_t t = 0; t < nt; ++t)
        result[t] = field[slot[t]] + kriged.pred[t];
    }
  };
  Progress conditioning;
  if (options.progress)
    conditioning = [&](std::size_t done, std::size_t) {
      options.progress(options.realisations + done, total);
    };
  detail::parallel_chunks(fields.size(), 1, options.threads, condition,
                          conditioning);
  return out;
}

}  // namespace tesk
