// Conditional Gaussian simulation.
#ifndef TESK_CONDITIONAL_HPP
#define TESK_CONDITIONAL_HPP

#include <cstddef>
#include <vector>

#include "tesk/kriging.hpp"
#include "tesk/share.hpp"
#include "tesk/simulation.hpp"

namespace tesk {

// The most points one joint simulation takes: n(n+1) must stay below
// 2^31, so n <= 46340.
inline constexpr std::size_t max_joint_points = 46340;

// Realisations at `targets` that honour the data: an unconditional field
// simulated jointly at the data and the targets (one call of simulate over
// both sets, realisation r from stream r of options.seed), corrected by
// universal kriging of the differences data - simulated values at the data
// points with the same model and trend, the kriged differences added to
// the simulated values at the targets. The data's covariance matrix is
// factored once: every realisation refits the same system with its own
// differences (the same arrays, bit for bit, as a fit of its own). Without
// a nugget a realisation equals the data at data locations (to rounding);
// over many realisations the mean approaches the kriged map and the
// variance the kriging variance. A target at a data location is not
// simulated again (the joint matrix would be singular): it takes that
// datum's simulated value, and so, after the correction, the datum itself;
// coincident targets share one value. The nugget belongs to distance 0, as
// in KrigingFit. Realisations in the order of the targets; identical for
// any thread count. Memory: the joint packed factor of simulate (N(N+1)/2
// reals for N = data + distinct targets), the joint realisations, and one
// copy of the data's fit (n(n+1)/2) per thread. Time per realisation: a
// refit of the data (n^2) and a prediction at each target (n^2/2 each),
// besides the simulation.
// options.progress is called with (done, 2 * realisations): the
// simulation's realisations first, then their conditioning.
// With options.variant (a known mean, external drift with the targets'
// covariates in options.drift, lognormal: a field of the logarithm, then
// exp) each realisation's differences are kriged by a fit of their own
// with the variant: n^3/3 per realisation instead of a refit.
// Throws InvalidArgument (bad points or values, and as KrigingFit does;
// a block in options.variant),
// ResourceError when data and distinct targets together exceed
// max_joint_points, and as simulate does; Interrupted when options.stop
// asks.
Realisations simulate_conditional(DataView data, const Model &model,
                                  const Trend &trend, PointsView targets,
                                  const SimulationOptions &options);

// The same shared among processes (`share`, see tesk/share.hpp): every
// process simulates the joint fields whole (the joint factor is not split),
// conditions its run of the realisations (Share::first_block over them: the
// conditioning, nt n^2 / 2 per realisation, is most of the work when there
// are many) and gets the others' by share.all_gather; every process returns
// every realisation, the same bits as one process. Throws as above, and as
// check_share does.
Realisations simulate_conditional(DataView data, const Model &model,
                                  const Trend &trend, PointsView targets,
                                  const SimulationOptions &options,
                                  const Share &share);

}  // namespace tesk

#endif  // TESK_CONDITIONAL_HPP
