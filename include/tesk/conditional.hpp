// Conditional Gaussian simulation.
#ifndef TESK_CONDITIONAL_HPP
#define TESK_CONDITIONAL_HPP

#include <vector>

#include "tesk/kriging.hpp"
#include "tesk/simulation.hpp"

namespace tesk {

// Realisations at `targets` that honour the data: an unconditional field
// simulated jointly at the data and the targets, corrected by kriging the
// differences at the data (same model and trend). One vector per
// realisation. Throws as simulate and KrigingFit do.
std::vector<std::vector<double>> simulate_conditional(
    const Points &data, const std::vector<double> &values, const Model &model,
    const Trend &trend, const Points &targets,
    const SimulationOptions &options);

}  // namespace tesk

#endif  // TESK_CONDITIONAL_HPP
