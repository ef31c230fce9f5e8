# Gaussian simulation: unconditional, or conditioned on data.

tk_simulate <- function(formula = NULL, data = NULL, newdata, model, nsim = 1, nmax = Inf,
                        seed = NULL, locations = ~x + y) {
  fn <- "tk_simulate"
  if (missing(newdata)) fail(fn, "'newdata' is missing")
  if (missing(model)) fail(fn, "'model' is missing")
  check_model(fn, model)
  nsim <- check_number(fn, "nsim", nsim, function(v) v >= 1 && v == round(v) && v <= 1e6,
                       "a whole number >= 1")
  nmax <- check_number(fn, "nmax", nmax, function(v) v >= 1, "a whole number >= 1 or Inf")
  if (is.finite(nmax))
    fail(fn, "conditional simulation uses every datum (one factorisation for all ",
         "realisations): 'nmax' must be Inf")
  conditional <- !is.null(data)
  if (conditional && is.null(formula)) fail(fn, "'formula' is missing (data given)")
  if (!conditional && !is.null(formula))
    fail(fn, "'data' is missing: give data to condition on, or no formula")
  frame <- as_frame(fn, newdata, locations, "newdata")
  coords <- read_coordinates(fn, frame, locations, "newdata")
  known <- !is.na(coords$x) & !is.na(coords$y)
  if (any(!known) && spatial_kind(newdata) == "data.frame")
    warning(fn, ": ", sum(!known), " location(s) with missing coordinates get missing values",
            call. = FALSE)
  at <- known & inside_mask(newdata, frame)
  if (!any(at)) fail(fn, "needs at least 1 location, got 0")
  seed <- draw_seed(fn, seed)
  fields <- if (conditional) {
    p <- read_points(fn, formula, data, locations, min_points = 1L)
    powers <- trend_powers(fn, formula, p$names)
    call_api(fn, "tk_r_simulate_conditional", p$x, p$y, p$values[, 1L],
             model_columns(model), c(powers), coords$x[at], coords$y[at], nsim, seed,
             api_threads(), progress_label(fn))
  } else {
    call_api(fn, "tk_r_simulate", coords$x[at], coords$y[at], model_columns(model), nsim,
             seed, api_threads(), progress_label(fn))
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
