# Gaussian simulation: unconditional, or conditioned on data.

# The regular grid that holds points (x, y) at cell centres, possibly a
# masked part of it: list(grid = c(x0, y0, dx, dy, nx, ny), cell = the
# 1-based cell of each point), or NULL when the points are not on one.
regular_grid <- function(x, y) {
  axis <- function(v) {
    u <- sort(unique(v))
    if (length(u) == 1L) return(list(origin = u, step = 1, index = rep(0, length(v)), n = 1))
    step <- min(diff(u))
    k <- (v - u[1L]) / step
    if (any(abs(k - round(k)) > 1e-6)) return(NULL)
    list(origin = u[1L], step = step, index = round(k), n = max(round(k)) + 1)
  }
  ax <- axis(x)
  ay <- axis(y)
  if (is.null(ax) || is.null(ay) || ax$n * ay$n > 2^31 - 1) return(NULL)
  list(grid = c(ax$origin, ay$origin, ax$step, ay$step, ax$n, ay$n),
       cell = ay$index * ax$n + ax$index + 1)
}

tk_simulate <- function(formula = NULL, data = NULL, newdata, model, nsim = 1, nmax = Inf,
                        seed = NULL, locations = ~x + y,
                        method = c("automatic", "fft", "cholesky"), maxdist = Inf,
                        beta = NULL, lognormal = FALSE) {
  fn <- "tk_simulate"
  method <- match.arg(method)
  if (missing(newdata)) fail(fn, "'newdata' is missing")
  if (missing(model)) fail(fn, "'model' is missing")
  check_model(fn, model)
  nsim <- check_number(fn, "nsim", nsim, function(v) v >= 1 && v == round(v) && v <= 1e6,
                       "a whole number >= 1")
  neighbourhood <- check_neighbourhood(fn, nmax, 0, maxdist)
  local <- is.finite(neighbourhood$nmax) || is.finite(neighbourhood$maxdist)
  variant <- check_variant(fn, beta, NULL, lognormal)
  conditional <- !is.null(data)
  if (conditional && is.null(formula)) fail(fn, "'formula' is missing (data given)")
  if (!conditional && !is.null(formula))
    fail(fn, "'data' is missing: give data to condition on, or no formula")
  if (!conditional && (local || !is.null(beta) || lognormal))
    fail(fn, "'nmax', 'maxdist', 'beta' and 'lognormal' are for a conditional ",
         "simulation: give 'formula' and 'data'")
  frame <- as_frame(fn, newdata, locations, "newdata")
  coords <- read_coordinates(fn, frame, locations, "newdata")
  known <- !is.na(coords$x) & !is.na(coords$y)
  if (any(!known) && spatial_kind(newdata) == "data.frame")
    warning(fn, ": ", sum(!known), " location(s) with missing coordinates get missing values",
            call. = FALSE)
  at <- known & inside_mask(newdata, frame)
  if (conditional) {
    check_same_crs(fn, crs_of(data), newdata)
    terms <- trend_terms(fn, formula, coordinate_names(fn, locations))
    p <- read_points(fn, formula, data, locations, min_points = 1L, drift = terms$drift)
    powers <- powers_with_mean(fn, terms, variant$beta)
    covariates <- drift_at(fn, formula, terms$drift, frame, at, "values")
    at <- covariates$at
    drift <- covariates$drift
  }
  varied <- conditional && (!is.null(beta) || length(drift) > 0L || lognormal)
  if (!any(at)) fail(fn, "needs at least 1 location, got 0")
  seed <- draw_seed(fn, seed)
  # On a regular grid (newdata at cell centres, masked or not), "fft" or,
  # beyond 4096 points, "automatic" simulate the whole grid by circulant
  # embedding and keep newdata's cells; so does local conditioning, which
  # is the grid simulation's. The variants condition at points.
  if (varied && local)
    fail(fn, "a local neighbourhood ('nmax', 'maxdist') conditions grids, the kriging ",
         "variants ('beta', covariates, 'lognormal') points: give one or the other")
  if (varied && method == "fft")
    fail(fn, "the kriging variants ('beta', covariates, 'lognormal') condition at points: ",
         "use method = \"automatic\" or \"cholesky\"")
  grid <- if (method != "cholesky" && !varied) regular_grid(coords$x[at], coords$y[at])
  if (method == "fft" && is.null(grid))
    fail(fn, "method = \"fft\" needs 'newdata' on a regular grid (cell centres)")
  if (local && is.null(grid))
    fail(fn, "a local neighbourhood ('nmax', 'maxdist') conditions the grid simulation: ",
         "'newdata' must be on a regular grid (cell centres), with method \"automatic\" ",
         "or \"fft\"")
  if (method == "automatic" && sum(at) <= 4096 && !local) grid <- NULL
  fields <- if (!is.null(grid)) {
    api_method <- if (method == "fft") "fft" else "automatic"
    cells <- if (conditional) {
      call_api(fn, "tk_r_simulate_grid_conditional", p$x, p$y, p$values[, 1L],
               model_columns(model), c(powers), grid$grid, nsim, seed, api_threads(),
               progress_label(fn), api_method, neighbourhood$nmax, neighbourhood$nmin,
               neighbourhood$maxdist, as.integer(p$rows))
    } else {
      call_api(fn, "tk_r_simulate_grid", grid$grid, model_columns(model), nsim, seed,
               api_threads(), progress_label(fn), api_method)
    }
    matrix(cells, grid$grid[5] * grid$grid[6], nsim)[grid$cell, , drop = FALSE]
  } else if (conditional) {
    call_api(fn, "tk_r_simulate_conditional", p$x, p$y, p$values[, 1L],
             model_columns(model), c(powers), coords$x[at], coords$y[at], nsim, seed,
             api_threads(), progress_label(fn), p$drift, drift, variant$beta,
             variant$lognormal, as.integer(p$rows))
  } else {
    call_api(fn, "tk_r_simulate", coords$x[at], coords$y[at], model_columns(model), nsim,
             seed, api_threads(), progress_label(fn), which(at))
  }
  fields <- matrix(fields, sum(at), nsim)
  columns <- lapply(seq_len(nsim), function(k) {
    v <- rep(NA_real_, length(at))
    v[at] <- fields[, k]
    v
  })
  names(columns) <- paste0("sim", seq_len(nsim))
  result <- as_result(newdata, coords, columns)
  attr(result, "seed") <- seed
  result
}
