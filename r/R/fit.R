# Weighted least-squares fit of a model to an experimental semivariogram.

tk_fit_variogram <- function(v, model, weights = "npairs_h2", max_iterations = 2000) {
  fn <- "tk_fit_variogram"
  if (!inherits(v, "tk_variogram")) fail(fn, "'v' must be a tk_variogram")
  if (attr(v, "type") != "semivariogram")
    fail(fn, "'v' must be a semivariogram, not a ", gsub("_", " ", attr(v, "type")))
  if (!inherits(model, "tk_model")) fail(fn, "'model' must be a tk_model")
  if (!is.character(weights) || length(weights) != 1L ||
      !(weights %in% c("npairs_h2", "cressie")))
    fail(fn, "'weights' must be \"npairs_h2\" (N/h^2) or \"cressie\" (N/gamma^2)")
  max_iterations <- check_number(fn, "max_iterations", max_iterations,
                                 function(v) v >= 1 && v == round(v), "a whole number >= 1")
  rows <- v$np > 0 & v$dist > 0
  h <- v$dist[rows]
  gamma <- v$gamma[rows]
  np <- v$np[rows]
  free_sill <- seq_len(nrow(model))
  free_range <- which(model$model != "Nug")
  nparams <- length(free_sill) + length(free_range)
  if (length(h) < nparams)
    fail(fn, "the variogram has ", length(h), " lags with pairs, fewer than the ",
         nparams, " parameters to fit")
  common_anisotropy(fn, model)

  # Starting values: a missing or zero sill shares the semivariance of the
  # far lags; a missing range is a third of the farthest lag.
  start <- model
  far <- h >= stats::median(h)
  sill_start <- max(mean(gamma[far]), .Machine$double.eps) / nrow(model)
  bad_sill <- is.na(start$psill) | start$psill <= 0
  start$psill[bad_sill] <- sill_start
  bad_range <- model$model != "Nug" & (is.na(start$range) | start$range <= 0)
  start$range[bad_range] <- max(h) / 3

  with_params <- function(theta) {
    m <- start
    m$psill[free_sill] <- exp(theta[seq_along(free_sill)])
    m$range[free_range] <- exp(theta[length(free_sill) + seq_along(free_range)])
    m
  }
  objective <- function(theta) {
    m <- with_params(theta)
    fitted <- model_semivariance(m, equivalent_distance(m, h, v$azimuth[rows]))
    w <- if (weights == "npairs_h2") np / h^2 else np / pmax(fitted, .Machine$double.xmin)^2
    sum(w * (gamma - fitted)^2)
  }
  theta <- log(c(start$psill[free_sill], start$range[free_range]))
  fit <- optim(theta, objective, method = "Nelder-Mead",
               control = list(maxit = max_iterations, reltol = 1e-12))
  # A restart from the optimum found undoes a simplex that collapsed early.
  if (fit$convergence == 0L)
    fit <- optim(fit$par, objective, method = "Nelder-Mead",
                 control = list(maxit = max_iterations, reltol = 1e-12))
  result <- with_params(fit$par)
  if (fit$convergence != 0L)
    warning(fn, ": the fit did not converge (optim code ", fit$convergence, ")",
            call. = FALSE)
  attr(result, "weighted_sse") <- fit$value
  attr(result, "converged") <- fit$convergence == 0L
  result
}
