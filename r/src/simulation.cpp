// Gaussian simulation, unconditional or conditioned on data, from R.
#include "boundary.hpp"

using namespace tesk_r;

namespace {

tesk::SimulationOptions simulation_options(SEXP nsim, SEXP seed, SEXP threads,
                                           SEXP label) {
  tesk::SimulationOptions options;
  set_run_options(options, threads, label);
  options.realisations = static_cast<std::size_t>(whole(nsim, "nsim"));
  options.seed = static_cast<std::uint64_t>(whole(seed, "seed"));
  return options;
}

// The realisations as one points x nsim matrix, column by column: the
// API's block as it is.
SEXP realisations(const tesk::Realisations &fields) {
  SEXP out = alloc(REALSXP, static_cast<R_xlen_t>(fields.values.size()));
  std::copy(fields.values.begin(), fields.values.end(), REAL(out));
  return out;
}


}  // namespace

extern "C" SEXP tk_r_simulate(SEXP x, SEXP y, SEXP m, SEXP nsim, SEXP seed,
                              SEXP threads, SEXP label) {
  return boundary([&] {
    return realisations(tesk::simulate(
        points(x, y), model(m), simulation_options(nsim, seed, threads, label)));
  });
}

extern "C" SEXP tk_r_simulate_conditional(SEXP x, SEXP y, SEXP z, SEXP m,
                                          SEXP powers, SEXP tx, SEXP ty,
                                          SEXP nsim, SEXP seed, SEXP threads,
                                          SEXP label) {
  return boundary([&] {
    return realisations(tesk::simulate_conditional(
        data(x, y, z), model(m), trend(powers), points(tx, ty),
        simulation_options(nsim, seed, threads, label)));
  });
}
