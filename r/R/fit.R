# Weighted least-squares fit of a model to an experimental semivariogram,
# by the API's fit.

tk_fit_variogram <- function(v, model, weights = "npairs_h2", max_iterations = 200,
                             azimuth = NULL) {
  fn <- "tk_fit_variogram"
  if (!inherits(v, "tk_variogram")) fail(fn, "'v' must be a tk_variogram")
  if (attr(v, "type") != "semivariogram")
    fail(fn, "'v' must be a semivariogram, not a ", gsub("_", " ", attr(v, "type")))
  if (!inherits(model, "tk_model")) fail(fn, "'model' must be a tk_model", text_hint(model))
  if (!is.character(weights) || length(weights) != 1L ||
      !(weights %in% c("npairs_h2", "cressie", "npairs", "equal")))
    fail(fn, "'weights' must be \"npairs_h2\" (N/h^2), \"cressie\" (N/gamma^2), ",
         "\"npairs\" (N) or \"equal\"")
  max_iterations <- check_number(fn, "max_iterations", max_iterations,
                                 function(v) v >= 1 && v == round(v), "a whole number >= 1")
  azimuths <- unique(v$azimuth)
  if (is.null(azimuth)) {
    if (length(azimuths) > 1L)
      fail(fn, "'v' holds several directions: choose one with 'azimuth' (",
           paste(format(azimuths, trim = TRUE), collapse = ", "), ")")
    azimuth <- azimuths
  }
  if (!is.numeric(azimuth) || length(azimuth) != 1L || !(azimuth %in% azimuths))
    fail(fn, "'azimuth' must be one of the variogram's azimuths (",
         paste(format(azimuths, trim = TRUE), collapse = ", "), "), got ", show_value(azimuth))
  rows <- v$azimuth == azimuth
  k <- match(azimuth, attr(v, "azimuths", exact = TRUE) %||% azimuths)
  tolerances <- attr(v, "angle_tol")
  bands <- attr(v, "bandwidth")
  direction <- c(azimuth, if (length(tolerances) >= k) tolerances[k] else 90,
                 if (length(bands) >= k) bands[k] else Inf)
  extent <- attr(v, "extent") %||% NA_real_
  variance <- attr(v, "variance") %||% NA_real_
  # A parameter to be fitted (NA) or 0 is taken from the data by the API.
  start <- model
  start$psill[is.na(start$psill)] <- 0
  start$range[is.na(start$range)] <- 0
  out <- call_api(fn, "tk_r_fit_variogram", as.double(v$np[rows]), as.double(v$dist[rows]),
                  as.double(v$gamma[rows]), as.double(direction), as.double(extent),
                  as.double(variance), model_columns(start), weights, max_iterations)
  # What the fit has to say (no convergence, a range beyond the data, a
  # sill far above the variance) comes as warnings, as gstat gives them.
  for (note in out$diagnostics) warning(fn, ": ", note, call. = FALSE)
  result <- model_from_columns(out$model)
  attr(result, "weighted_sse") <- out$weighted_sse
  attr(result, "iterations") <- out$iterations
  attr(result, "converged") <- as.logical(out$converged)
  result
}

`%||%` <- function(a, b) if (is.null(a)) b else a
