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


// A regular grid from c(x0, y0, dx, dy, nx, ny).
tesk::Grid grid_of(SEXP g) {
  const std::span<const double> v = doubles(g, "grid");
  if (v.size() != 6) throw tesk::InvalidArgument("grid: 6 numbers are needed");
  tesk::Grid grid;
  grid.x0 = v[0];
  grid.y0 = v[1];
  grid.dx = v[2];
  grid.dy = v[3];
  grid.nx = static_cast<std::size_t>(v[4]);
  grid.ny = static_cast<std::size_t>(v[5]);
  return grid;
}

tesk::GridSimulationOptions grid_options(SEXP nsim, SEXP seed, SEXP threads,
                                         SEXP label, SEXP method) {
  tesk::GridSimulationOptions options;
  static_cast<tesk::SimulationOptions &>(options) =
      simulation_options(nsim, seed, threads, label);
  options.method = tesk::parse_grid_method(text(method, "method"));
  return options;
}

}  // namespace

// On a regular grid (the API's grid simulation): the grid's cells x
// fastest, realisation by realisation.
extern "C" SEXP tk_r_simulate_grid(SEXP g, SEXP m, SEXP nsim, SEXP seed,
                                   SEXP threads, SEXP label, SEXP method) {
  return boundary([&] {
    return realisations(tesk::simulate_grid(
        grid_of(g), model(m), grid_options(nsim, seed, threads, label, method)));
  });
}

// nmax, nmin, maxdist: the neighbourhood that krigs the differences
// (infinite nmax and maxdist: the API's choice); rows: the data's rows.
extern "C" SEXP tk_r_simulate_grid_conditional(SEXP x, SEXP y, SEXP z, SEXP m,
                                               SEXP powers, SEXP g, SEXP nsim,
                                               SEXP seed, SEXP threads,
                                               SEXP label, SEXP method,
                                               SEXP nmax, SEXP nmin,
                                               SEXP maxdist, SEXP rows) {
  return boundary([&] {
    tesk::GridSimulationOptions options =
        grid_options(nsim, seed, threads, label, method);
    options.neighbourhood = neighbourhood(nmax, nmin, maxdist);
    return realisations(naming_rows(rows, [&] {
      return tesk::simulate_grid_conditional(grid_of(g), data(x, y, z),
                                             model(m), trend(powers), options);
    }));
  });
}

// rows: newdata's row of each point.
extern "C" SEXP tk_r_simulate(SEXP x, SEXP y, SEXP m, SEXP nsim, SEXP seed,
                              SEXP threads, SEXP label, SEXP rows) {
  return boundary([&] {
    const tesk::SimulationOptions options =
        simulation_options(nsim, seed, threads, label);
    return realisations(naming_rows(
        rows, [&] { return tesk::simulate(points(x, y), model(m), options); },
        tesk::CoincidentPoints::Among::simulation));
  });
}

// drift and mean, lognormal: the variant (drift at the data), and
// target_drift the covariates at the targets; rows: the data's rows.
extern "C" SEXP tk_r_simulate_conditional(SEXP x, SEXP y, SEXP z, SEXP m,
                                          SEXP powers, SEXP tx, SEXP ty,
                                          SEXP nsim, SEXP seed, SEXP threads,
                                          SEXP label, SEXP drift,
                                          SEXP target_drift, SEXP mean,
                                          SEXP lognormal, SEXP rows) {
  return boundary([&] {
    tesk::SimulationOptions options =
        simulation_options(nsim, seed, threads, label);
    options.variant = variant(drift, mean, R_NilValue, lognormal);
    options.drift = location_drift(target_drift);
    return realisations(naming_rows(rows, [&] {
      return tesk::simulate_conditional(data(x, y, z), model(m), trend(powers),
                                        points(tx, ty), options);
    }));
  });
}
