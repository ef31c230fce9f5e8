# Weighted least-squares fit of a model to an experimental semivariogram,
# by the API's fit.

tk_fit_variogram <- function(v, model, weights = "npairs_h2", max_iterations = 200) {
  fn <- "tk_fit_variogram"
  if (!inherits(v, "tk_variogram")) fail(fn, "'v' must be a tk_variogram")
  if (attr(v, "type") != "semivariogram")
    fail(fn, "'v' must be a semivariogram, not a ", gsub("_", " ", attr(v, "type")))
  if (!inherits(model, "tk_model")) fail(fn, "'model' must be a tk_model")
  if (!is.character(weights) || length(weights) != 1L ||
      !(weights %in% c("npairs_h2", "cressie", "npairs", "equal")))
    fail(fn, "'weights' must be \"npairs_h2\" (N/h^2), \"cressie\" (N/gamma^2), ",
         "\"npairs\" (N) or \"equal\"")
  max_iterations <- check_number(fn, "max_iterations", max_iterations,
                                 function(v) v >= 1 && v == round(v), "a whole number >= 1")
  if (length(unique(v$azimuth)) > 1L)
    fail(fn, "'v' holds several directions: fit one direction at a time (subset by azimuth)")
  # A parameter to be fitted (NA) or 0 is taken from the data by the API.
  start <- model
  start$psill[is.na(start$psill)] <- 0
  start$range[is.na(start$range)] <- 0
  out <- call_api(fn, "tk_r_fit_variogram", as.double(v$np), as.double(v$dist),
                  as.double(v$gamma), model_columns(start), weights, max_iterations)
  result <- model_from_columns(out$model)
  attr(result, "weighted_sse") <- out$weighted_sse
  attr(result, "iterations") <- out$iterations
  attr(result, "converged") <- TRUE
  result
}
