# Distance range, variogram cloud and binned experimental variograms.

tk_range <- function(x, y) {
  fn <- "tk_range"
  for (arg in c("x", "y")) {
    v <- get(arg)
    if (!is.numeric(v)) fail(fn, "'", arg, "' must be numeric")
    bad <- which(is.nan(v) | is.infinite(v))
    if (length(bad)) fail(fn, "'", arg, "' must be finite: not so at ", row_list(bad))
  }
  if (length(x) != length(y))
    fail(fn, "'x' and 'y' differ in length: ", length(x), " and ", length(y))
  keep <- drop_missing(fn, !is.na(x) & !is.na(y))
  if (length(keep) < 2L)
    fail(fn, "needs at least 2 points, got ", length(keep))
  r <- call_api(fn, "tk_r_range", as.double(x[keep]), as.double(y[keep]))
  c(min = r$min, max = r$max)
}

# Checks of a direction setting: azimuths, tolerances, bandwidths.
check_azimuth <- function(fn, azimuth) {
  check_numbers(fn, "azimuth", azimuth, function(v) is.finite(v) & v >= 0 & v <= 360,
                "azimuths in degrees within [0, 360]")
}

check_bandwidth <- function(fn, bandwidth) {
  check_numbers(fn, "bandwidth", bandwidth, function(v) v >= 0, "numbers >= 0 (Inf for none)")
}

tk_cloud <- function(formula, data, locations = ~x + y, max_dist, azimuth = 0,
                     angle_tol = 90, bandwidth = Inf) {
  fn <- "tk_cloud"
  p <- read_points(fn, formula, data, locations)
  check_constant_rhs(fn, formula)
  # Missing: the API's default cutoff (gstat's), NA for the API.
  max_dist <- if (missing(max_dist)) NA_real_ else
    check_number(fn, "max_dist", max_dist, function(v) v >= 0,
                 "a number >= 0 (Inf for no limit)")
  azimuth <- check_azimuth(fn, azimuth)
  angle_tol <- check_number(fn, "angle_tol", angle_tol,
                            function(v) is.finite(v) && v >= 0 && v <= 180,
                            "an angle in degrees within [0, 180]")
  bandwidth <- check_bandwidth(fn, bandwidth)
  if (length(azimuth) != 1L || length(bandwidth) != 1L)
    fail(fn, "the cloud takes one direction: 'azimuth' and 'bandwidth' must be single numbers")
  out <- call_api(fn, "tk_r_cloud", p$x, p$y, p$values[, 1L], max_dist, azimuth,
                  angle_tol, bandwidth)
  data.frame(left = p$rows[out$i], right = p$rows[out$j], dist = out$dist,
             gamma = out$gamma)
}

# Estimator names and the library's type codes.
estimator_codes <- c(semivariogram = 1L, cross_semivariogram = 2L, covariance = 3L,
                     correlogram = 4L, general_relative = 5L, pairwise_relative = 6L,
                     logarithmic = 7L, rodogram = 8L, madogram = 9L)

estimator_code <- function(fn, type) {
  if (!is.character(type) || length(type) != 1L || is.na(type))
    fail(fn, "'type' must be one estimator name")
  key <- gsub("-", "_", tolower(type), fixed = TRUE)
  code <- estimator_codes[key]
  if (is.na(code))
    fail(fn, "unknown estimator '", type, "': use one of ",
         paste(names(estimator_codes), collapse = ", "))
  code
}

tk_variogram <- function(formula, data, locations = ~x + y, cutoff = NULL, width = NULL,
                         boundaries = NULL, lag_size = NULL, n_lags = NULL, lag_tol = NULL,
                         azimuth = 0, angle_tol = NULL, bandwidth = Inf,
                         type = "semivariogram", robust = FALSE, trim = c(-Inf, Inf)) {
  fn <- "tk_variogram"
  code <- estimator_code(fn, type)
  p <- read_points(fn, formula, data, locations, max_vars = 2L)
  check_constant_rhs(fn, formula)
  nvars <- ncol(p$values)
  if (code == 2L && nvars != 2L)
    fail(fn, "a cross-semivariogram needs two variables, as in cbind(a, b) ~ 1")
  if (!is.logical(robust) || length(robust) != 1L || is.na(robust))
    fail(fn, "'robust' must be TRUE or FALSE")
  if (robust && code != 1L)
    fail(fn, "'robust' applies to the semivariogram only, not to ", names(code))
  trim <- check_numbers(fn, "trim", trim, function(v) TRUE, "two limits")
  if (length(trim) != 2L || !(trim[1L] < trim[2L]))
    fail(fn, "'trim' must be two limits c(low, high) with low < high, got ", show_value(trim))

  # Unset settings go to the API as NA, which applies gstat's defaults.
  setting <- function(name, value, ok, what) {
    if (is.null(value)) return(NA_real_)
    check_number(fn, name, value, ok, what)
  }
  positive <- function(v) is.finite(v) && v > 0
  centred <- !is.null(lag_size) || !is.null(n_lags) || !is.null(lag_tol)
  if (centred && (!is.null(width) || !is.null(boundaries)))
    fail(fn, "give gstat's classes ('cutoff', 'width', 'boundaries') or centred ones ",
         "('lag_size', 'n_lags', 'lag_tol', 'cutoff'), not both")
  if (!is.null(boundaries) && !is.null(cutoff))
    fail(fn, "'cutoff' and 'boundaries' exclude each other: the last boundary is the cutoff")
  lag_size <- setting("lag_size", lag_size, positive, "a number > 0")
  n_lags <- setting("n_lags", n_lags, function(v) v >= 1 && v <= 1e6 && v == round(v),
                    "a whole number from 1 to 1e6")
  lag_tol <- setting("lag_tol", lag_tol, positive, "a number > 0")
  cutoff <- setting("cutoff", cutoff, positive, "a distance > 0")
  width <- setting("width", width, positive, "a distance > 0")
  if (is.null(boundaries)) {
    boundaries <- double(0)
  } else {
    boundaries <- check_numbers(fn, "boundaries", boundaries,
                                function(v) is.finite(v) & v >= 0, "distances >= 0")
    if (any(diff(boundaries) <= 0)) fail(fn, "'boundaries' must increase")
    # gstat's c(b1, ..., bm) are the classes [0, b1], (b1, b2], ...
    if (boundaries[1L] > 0) boundaries <- c(0, boundaries)
  }

  azimuth <- check_azimuth(fn, azimuth)
  ndirs <- length(azimuth)
  # Unset: the API's default, 90 / (number of azimuths) as gstat's tol.hor,
  # so that the directions share the half-circle.
  angle_tol <- if (is.null(angle_tol)) rep(NA_real_, ndirs) else
    check_numbers(fn, "angle_tol", angle_tol, function(v) is.finite(v) & v > 0 & v <= 180,
                  "angles in degrees within (0, 180]")
  bandwidth <- check_bandwidth(fn, bandwidth)
  for (arg in c("angle_tol", "bandwidth")) {
    v <- get(arg)
    if (length(v) != 1L && length(v) != ndirs)
      fail(fn, "'", arg, "' must have one value or one per azimuth (", ndirs, ")")
  }
  angle_tol <- rep_len(angle_tol, ndirs)
  bandwidth <- rep_len(bandwidth, ndirs)

  # The routine works in 4-byte reals: coordinates relative to the centre
  # of the bounding box keep their precision (distances do not change).
  x <- p$x - mean(range(p$x))
  y <- p$y - mean(range(p$y))
  values <- lapply(seq_len(nvars), function(k) p$values[, k])
  out <- call_api(fn, "tk_r_variogram", x, y, values, names(code), !centred, lag_size,
                  n_lags, lag_tol, cutoff, width, boundaries, azimuth, angle_tol, bandwidth,
                  robust, trim, api_threads())
  result <- data.frame(azimuth = azimuth[out$direction], lag = as.integer(out$lag),
                       np = out$np, dist = out$dist, gamma = out$gamma,
                       tail_mean = out$tail_mean, head_mean = out$head_mean,
                       tail_var = out$tail_var, head_var = out$head_var)
  structure(result, class = c("tk_variogram", "data.frame"),
            type = names(code), robust = robust,
            lag_classes = if (centred) "centred" else "bounded",
            lag_size = if (centred) out$lag_size else NULL,
            lag_tol = if (centred) out$lag_tol else NULL,
            n_lags = as.integer(out$n_lags),
            boundaries = if (centred) NULL else out$boundaries,
            azimuths = azimuth, angle_tol = out$angle_tol, bandwidth = bandwidth,
            extent = out$extent,
            variance = out$variance, variables = colnames(p$values))
}

print.tk_variogram <- function(x, ...) {
  vars <- attr(x, "variables")
  # A subset made with [ keeps the class but not the settings.
  if (!is.null(vars)) {
    classes <- if (identical(attr(x, "lag_classes"), "centred"))
      paste0("lags centred on multiples of ", format(attr(x, "lag_size")), ", tolerance ",
             format(attr(x, "lag_tol"))) else {
      b <- attr(x, "boundaries")
      paste0(length(b) - 1L, " classes between boundaries ", format(b[1L]), " ... ",
             format(b[length(b)]))
    }
    azimuths <- attr(x, "azimuths")
    tolerances <- attr(x, "angle_tol")
    directions <- if (length(azimuths) > 1L || any(tolerances < 90)) {
      each <- if (length(unique(tolerances)) == 1L)
        paste0(" degrees, each +/- ", format(tolerances[1L])) else
        paste0(" degrees, +/- ", paste(format(tolerances, trim = TRUE), collapse = ", "))
      paste0("; azimuths ", paste(format(azimuths, trim = TRUE), collapse = ", "), each)
    }
    cat(if (isTRUE(attr(x, "robust"))) "robust " else "", gsub("_", " ", attr(x, "type")),
        " of ", paste(vars, collapse = " and "), "; ", classes, directions, "\n", sep = "")
  }
  print(as.data.frame(unclass(x)[names(x)], stringsAsFactors = FALSE), ...)
  invisible(x)
}

plot.tk_variogram <- function(x, model = NULL, xlab = "distance", ylab = NULL,
                              main = NULL, ...) {
  type <- attr(x, "type")
  # The word the other doors and gstat use for a semivariogram's values.
  if (is.null(ylab))
    ylab <- if (type == "semivariogram") "semivariance" else gsub("_", " ", type)
  dirs <- unique(x$azimuth)
  top <- max(x$dist, 0) * 1.05
  ylim <- range(0, x$gamma)
  if (!is.null(model)) {
    check_model("plot.tk_variogram", model)
    h <- seq(0, top, length.out = 201L)[-1L]
    tolerances <- attr(x, "angle_tol")
    tolerance_of <- function(k) if (length(tolerances) >= k) tolerances[k] else 90
    curves <- lapply(seq_along(dirs), function(k)
      model_semivariance(model, h, dirs[k], tolerance_of(k)))
    # An isotropic model (or one direction) is one curve, drawn in black.
    one_curve <- all(vapply(curves, identical, logical(1), curves[[1L]]))
    ylim <- range(ylim, unlist(curves))
  }
  ylim[2L] <- ylim[2L] * 1.05
  colours <- seq_along(dirs)
  plot(x$dist, x$gamma, type = "n", xlim = c(0, top), ylim = ylim, xlab = xlab,
       ylab = ylab, main = main, ...)
  for (k in seq_along(dirs)) {
    rows <- x$azimuth == dirs[k]
    points(x$dist[rows], x$gamma[rows], pch = 20 + (k - 1L) %% 5L, col = colours[k],
           bg = colours[k])
    if (!is.null(model) && !one_curve) lines(h, curves[[k]], col = colours[k])
  }
  if (!is.null(model) && one_curve) lines(h, curves[[1L]])
  # Top left, where a variogram has no points.
  if (length(dirs) > 1L)
    legend("topleft", legend = paste0("azimuth ", format(dirs)), col = colours,
           pch = 20 + (seq_along(dirs) - 1L) %% 5L, pt.bg = colours, bty = "n")
  invisible(x)
}
