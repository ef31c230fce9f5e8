// Gaussian simulation, unconditional or conditioned on data, from R.
#include "boundary.hpp"

using namespace tesk_r;

namespace {

tesk::SimulationOptions simulation_options(SEXP nsim, SEXP seed, SEXP threads) {
  tesk::SimulationOptions options;
  options.realisations = static_cast<std::size_t>(whole(nsim, "nsim"));
  options.seed = static_cast<std::uint64_t>(whole(seed, "seed"));
  options.threads = static_cast<unsigned>(whole(threads, "threads"));
  return options;
}

// The realisations as one n x nsim matrix, column by column.
SEXP realisations(const std::vector<std::vector<double>> &fields, std::size_t n) {
  SEXP out = alloc(REALSXP, static_cast<R_xlen_t>(n * fields.size()));
  double *at = REAL(out);
  for (const auto &field : fields) at = std::copy(field.begin(), field.end(), at);
  return out;
}


}  // namespace

extern "C" SEXP tk_r_simulate(SEXP x, SEXP y, SEXP m, SEXP nsim, SEXP seed,
                              SEXP threads) {
  return boundary([&] {
    const tesk::Points at = points(x, y);
    const auto fields =
        tesk::simulate(at, model(m), simulation_options(nsim, seed, threads));
    return realisations(fields, at.size());
  });
}

extern "C" SEXP tk_r_simulate_conditional(SEXP x, SEXP y, SEXP z, SEXP m,
                                          SEXP powers, SEXP tx, SEXP ty,
                                          SEXP nsim, SEXP seed, SEXP threads) {
  return boundary([&] {
    const tesk::Points targets = points(tx, ty);
    const auto fields = tesk::simulate_conditional(
        points(x, y), double_vector(z, "z"), model(m), trend(powers), targets,
        simulation_options(nsim, seed, threads));
    return realisations(fields, targets.size());
  });
}
