# Covariance models in gstat's vgm() conventions, and their covariance
# table for the library.

model_types <- c("Nug", "Sph", "Exp", "Gau", "Mat")

tk_model <- function(psill, model, range, nugget = 0, anis = c(0, 1), kappa = 0.5,
                     add_to = NULL) {
  fn <- "tk_model"
  if (missing(model) || !is.character(model) || length(model) != 1L ||
      !(model %in% model_types))
    fail(fn, "'model' must be one of ", paste(model_types, collapse = ", "), ", got ",
         if (missing(model)) "nothing" else show_value(model))
  if (missing(psill)) fail(fn, "'psill' is missing")
  psill <- check_number_or_na(fn, "psill", psill, function(v) is.finite(v) && v >= 0,
                              "a partial sill >= 0 (NA: to be fitted)")
  if (model == "Nug") {
    range <- 0
  } else {
    if (missing(range)) fail(fn, "'range' is missing")
    range <- check_number_or_na(fn, "range", range, function(v) is.finite(v) && v > 0,
                                "a range > 0 (NA: to be fitted)")
  }
  nugget <- check_number_or_na(fn, "nugget", nugget, function(v) is.finite(v) && v >= 0,
                               "a nugget >= 0")
  kappa <- check_number(fn, "kappa", kappa, function(v) is.finite(v) && v > 0 && v <= 100,
                        "a smoothness within (0, 100]")
  anis <- check_numbers(fn, "anis", anis, function(v) is.finite(v),
                        "c(azimuth of the major axis, minor/major ratio)")
  if (length(anis) != 2L || !(anis[2L] > 0 && anis[2L] <= 1))
    fail(fn, "'anis' must be c(azimuth of the major axis, minor/major ratio in (0, 1]), got ",
         show_value(anis))
  rows <- data.frame(model = model, psill = psill, range = range,
                     kappa = if (model == "Mat") kappa else 0.5,
                     azimuth = if (model == "Nug") 0 else anis[1L],
                     ratio = if (model == "Nug") 1 else anis[2L],
                     stringsAsFactors = FALSE)
  if (model != "Nug" && (is.na(nugget) || nugget > 0))
    rows <- rbind(data.frame(model = "Nug", psill = nugget, range = 0, kappa = 0.5,
                             azimuth = 0, ratio = 1, stringsAsFactors = FALSE), rows)
  if (!is.null(add_to)) {
    if (!inherits(add_to, "tk_model")) fail(fn, "'add_to' must be a tk_model")
    rows <- rbind(as.data.frame(unclass(add_to), stringsAsFactors = FALSE), rows)
  }
  rownames(rows) <- NULL
  result <- structure(rows, class = c("tk_model", "data.frame"))
  common_anisotropy(fn, result)
  result
}

check_number_or_na <- function(fn, name, value, ok, what) {
  if (is.numeric(value) && length(value) == 1L && is.na(value) && !is.nan(value))
    return(NA_real_)
  if (is.logical(value) && length(value) == 1L && is.na(value)) return(NA_real_)
  check_number(fn, name, value, ok, what)
}

# The anisotropy shared by the structures other than the nugget: the
# library takes one for the whole covariance.
common_anisotropy <- function(fn, model) {
  rows <- model$model != "Nug"
  if (!any(rows)) return(c(azimuth = 0, ratio = 1))
  a <- unique(model[rows, c("azimuth", "ratio")])
  if (nrow(a) > 1L)
    fail(fn, "the structures have different anisotropies; one anisotropy serves the ",
         "whole model")
  c(azimuth = a$azimuth[1L], ratio = a$ratio[1L])
}

# A model ready for use: every parameter given, total sill > 0.
check_model <- function(fn, model) {
  if (!inherits(model, "tk_model")) fail(fn, "'model' must be a tk_model (see tk_model())")
  if (anyNA(model$psill) || anyNA(model$range))
    fail(fn, "the model has parameters to be fitted (NA): fit it first with tk_fit_variogram()")
  if (!(sum(model$psill) > 0)) fail(fn, "the model's total sill must be > 0")
  common_anisotropy(fn, model)
  invisible(model)
}

format.tk_model <- function(x, ...) {
  number <- function(v) format(v, digits = 15)
  parts <- vapply(seq_len(nrow(x)), function(k) {
    r <- x[k, ]
    if (r$model == "Nug") return(paste(number(r$psill), "Nug"))
    inner <- number(r$range)
    if (r$model == "Mat") inner <- paste0(inner, ", nu = ", number(r$kappa))
    if (r$ratio != 1 || r$azimuth != 0)
      inner <- paste0(inner, ", anis = (", number(r$azimuth), ", ", number(r$ratio), ")")
    paste0(number(r$psill), " ", r$model, "(", inner, ")")
  }, character(1))
  paste(parts, collapse = " + ")
}

print.tk_model <- function(x, ...) {
  cat("tk_model:", format(x), "\n")
  print(as.data.frame(unclass(x), stringsAsFactors = FALSE), ...)
  invisible(x)
}

# Correlation of one structure at distances r = h / range > 0.
structure_correlation <- function(type, r, kappa) {
  switch(type,
         Nug = rep(0, length(r)),
         Sph = ifelse(r < 1, 1 - r * (1.5 - 0.5 * r * r), 0),
         Exp = exp(-r),
         Gau = exp(-r * r),
         Mat = {
           out <- numeric(length(r))
           ok <- r < 745
           rr <- r[ok]
           out[ok] <- exp((1 - kappa) * log(2) - lgamma(kappa) + kappa * log(rr) - rr +
                            log(besselK(rr, kappa, expon.scaled = TRUE)))
           out
         })
}

# Covariance at (anisotropy-corrected) distances h >= 0: the total sill at
# h = 0, the structures without the nugget beyond.
model_covariance <- function(model, h) {
  total <- numeric(length(h))
  for (k in seq_len(nrow(model))) {
    if (model$model[k] == "Nug") next
    total <- total + model$psill[k] *
      structure_correlation(model$model[k], h / model$range[k], model$kappa[k])
  }
  total[h == 0] <- sum(model$psill)
  total
}

model_semivariance <- function(model, h) {
  ifelse(h == 0, 0, sum(model$psill) - model_covariance(model, h))
}

# The model's distance (along the major axis) of a separation h in the
# direction of azimuth.
equivalent_distance <- function(model, h, azimuth) {
  a <- common_anisotropy("tesk", model)
  delta <- (azimuth - a[["azimuth"]]) * pi / 180
  h * sqrt(cos(delta)^2 + (sin(delta) / a[["ratio"]])^2)
}

# Distance beyond which the covariance stays within fraction * sill of 0:
# each of the m structures below fraction * sill / m.
effective_reach <- function(model, fraction) {
  sill <- sum(model$psill)
  rows <- which(model$model != "Nug" & model$psill > 0)
  reach <- 0
  for (k in rows) {
    f <- fraction * sill / (length(rows) * model$psill[k])
    if (f >= 1) next
    a <- model$range[k]
    d <- switch(model$model[k],
                Sph = a,
                Exp = -log(f) * a,
                Gau = sqrt(-log(f)) * a,
                Mat = {
                  kappa <- model$kappa[k]
                  g <- function(r) log(structure_correlation("Mat", r, kappa)) - log(f)
                  hi <- 1
                  while (g(hi) > 0) hi <- hi * 2
                  uniroot(g, c(hi / 2, hi), tol = 1e-10 * hi)$root * a
                })
    reach <- max(reach, d)
  }
  reach
}

tk_covtab <- function(model, max_dist = Inf, min_dist = 0, tolerance = 1e-6,
                      max_entries = 2^24) {
  fn <- "tk_covtab"
  check_model(fn, model)
  max_dist <- check_number(fn, "max_dist", max_dist, function(v) v >= 0,
                           "a distance >= 0 (Inf: as far as the covariance matters)")
  min_dist <- check_number(fn, "min_dist", min_dist, function(v) v >= 0,
                           "a distance >= 0 (0: no constraint)")
  tolerance <- check_number(fn, "tolerance", tolerance,
                            function(v) is.finite(v) && v > 0 && v < 1,
                            "a fraction of the sill within (0, 1)")
  max_entries <- check_number(fn, "max_entries", max_entries, function(v) v >= 4,
                              "a number >= 4")
  sill <- sum(model$psill)
  target <- tolerance * sill
  reach <- min(max_dist, effective_reach(model, tolerance))
  # Every pair of distinct points must lie at half a step or more: closer
  # ones would be interpolated from C(0), which holds the nugget.
  step_limit <- if (min_dist > 0 && is.finite(min_dist)) 2 * min_dist * (1 - 1e-9) else Inf
  if (!(reach > 0)) {
    step <- if (is.finite(step_limit)) step_limit else 1
    return(structure(c(step, sill, 0, 0), reach = 0, max_error = 0))
  }
  # Shrink the step until the library's own lookup, sampled across every
  # interval in use, is within the tolerance of the model.
  step <- min(step_limit, reach / 16)
  for (iteration in 1:60) {
    ntab <- ceiling(reach / step + 2.5)
    if (ntab > max_entries)
      fail(fn, "the covariance table would need ", format(ntab), " entries (more than ",
           format(max_entries), "): reach ", format(reach), " with step ", format(step),
           "; give a smaller max_dist or a model that is smoother at short distances")
    table <- c(step, sill, model_covariance(model, seq_len(ntab - 2L) * step))
    error <- interpolation_error(model, table, reach)
    if (error <= target) return(structure(table, reach = (ntab - 2.5) * step,
                                          max_error = error))
    step <- step * min(0.9, max(0.1, 0.9 * sqrt(target / error)))
  }
  fail(fn, "could not reach the tolerance ", format(tolerance))
}

# Largest difference between the library's lookup and the model over the
# distances from half a step to the reach: at each table point's interval
# ends and quarter points (the lookup draws the line from the nearest table
# point, so each interval runs from -1/2 to +1/2 step around it).
interpolation_error <- function(model, table, reach) {
  step <- table[1L]
  k <- seq_len(ceiling(reach / step))
  d <- sort(c(outer(k, c(-0.5, -0.25, 0.25, 0.4999), `+`)) * step)
  d <- d[d <= reach]
  out <- call_library("kvinterpcov_", d * d, as.integer(length(d)), as.double(table),
                      as.integer(length(table)))
  max(abs(out[[1L]] - model_covariance(model, d)))
}
