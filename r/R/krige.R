# Universal kriging: a fit that keeps the library's arrays, and predictions
# from it.

# Exponent pairs of the trend terms of formula, written in the coordinate
# names: 1, x, y, I(x^2), I(y^2), I(x*y).
trend_powers <- function(fn, formula, names) {
  tt <- terms(formula)
  if (length(attr(tt, "offset")))
    fail(fn, "offsets are not allowed in the trend")
  allowed <- list(c(1L, 0L), c(0L, 1L), c(2L, 0L), c(0L, 2L), c(1L, 1L), c(1L, 1L))
  coordinates <- list(X = as.name(names[1L]), Y = as.name(names[2L]))
  forms <- lapply(list(quote(X), quote(Y), quote(I(X^2)), quote(I(Y^2)), quote(I(X * Y)),
                       quote(I(Y * X))),
                  function(f) do.call(substitute, list(f, coordinates)))
  powers <- if (attr(tt, "intercept") == 1L) list(c(0L, 0L)) else list()
  for (label in attr(tt, "term.labels")) {
    expr <- str2lang(label)
    hit <- which(vapply(forms, identical, logical(1), expr))
    if (!length(hit))
      fail(fn, "trend term '", label, "' is not allowed: use 1, ", names[1L], ", ",
           names[2L], ", I(", names[1L], "^2), I(", names[2L], "^2) and I(", names[1L],
           "*", names[2L], ")")
    powers[[length(powers) + 1L]] <- allowed[[hit[1L]]]
  }
  if (anyDuplicated(powers)) fail(fn, "a trend term is given twice")
  matrix(as.integer(unlist(powers)), nrow = 2L)
}

# The library evaluates the trend in coordinates scaled by a range onto
# [-1, 1]. When every term comes with the terms of lower order it implies
# (the constant for any term, x for I(x^2), x and y for I(x*y)), that shift
# does not change what the trend can represent, and the data's own range
# keeps the design well conditioned. Otherwise the range is made symmetric
# about 0, so that each scaled term is a multiple of the term written.
trend_ranges <- function(powers, x, y) {
  has <- function(a, b) any(powers[1L, ] == a & powers[2L, ] == b)
  closed <- TRUE
  for (k in seq_len(ncol(powers))) {
    a <- powers[1L, k]
    b <- powers[2L, k]
    needs <- list(if (a + b > 0) c(0, 0), if (a >= 1) c(a - 1, b), if (b >= 1) c(a, b - 1))
    for (term in needs) if (!is.null(term) && !has(term[1L], term[2L])) closed <- FALSE
  }
  scale_range <- function(v) {
    r <- if (closed) range(v) else c(-1, 1) * max(abs(v))
    # A degenerate range is widened so that the scaling stays finite; the
    # term is then constant, which the rank check reports.
    if (r[1L] == r[2L]) r + c(-1, 1) else r
  }
  list(x = scale_range(x), y = scale_range(y))
}

tk_kriging_fit <- function(formula, data, model, locations = ~x + y, max_dist = NULL,
                           tolerance = 1e-6) {
  fn <- "tk_kriging_fit"
  fit_kriging(fn, formula, data, model, locations, max_dist, tolerance)
}

fit_kriging <- function(fn, formula, data, model, locations, max_dist, tolerance) {
  if (missing(model)) fail(fn, "'model' is missing")
  check_model(fn, model)
  p <- read_points(fn, formula, data, locations, min_points = 1L)
  powers <- trend_powers(fn, formula, p$names)
  n <- length(p$x)
  nterms <- ncol(powers)
  if (nterms > n)
    fail(fn, "the trend has ", nterms, " terms but there are only ", n, " data points")
  anis <- common_anisotropy(fn, model)
  azimuth <- anis[["azimuth"]]
  ratio <- 1 / anis[["ratio"]]
  iso <- isotropic_coordinates(p$x, p$y, azimuth, ratio)
  min_dist <- Inf
  if (n >= 2L) {
    pair <- coincident_pair(p$x, p$y, p$rows)
    if (!is.null(pair))
      fail(fn, "data points in rows ", pair[1L], " and ", pair[2L],
           " coincide: remove one or average their values")
    min_dist <- distance_range(iso$u, iso$v)[1L]
  }
  if (is.null(max_dist)) {
    max_dist <- Inf
  } else {
    max_dist <- check_number(fn, "max_dist", max_dist, function(v) v > 0,
                             "a distance > 0 or NULL")
  }
  covtab <- tk_covtab(model, max_dist = max_dist, min_dist = min_dist, tolerance = tolerance)
  ranges <- trend_ranges(powers, p$x, p$y)
  xrange <- ranges$x
  yrange <- ranges$y
  if (nterms > 0L) {
    design <- call_library("kvfmat_", p$x, p$y, as.integer(n), c(powers), as.integer(nterms),
                           xrange, yrange, fmat = double(n * nterms), double(n), double(n))
    rank <- qr(matrix(design$fmat, n, nterms))$rank
    if (rank < nterms)
      fail(fn, "the trend terms are linearly dependent at the data points (rank ", rank,
           " of ", nterms, " terms)")
  }
  m <- max(nterms, 1L)
  nwork <- max(1L, 2L * nterms) + 64L * m
  z <- p$values[, 1L]
  out <- call_library("kvukrige_", p$x, p$y, z, as.integer(n),
                      if (nterms > 0L) c(powers) else integer(2), as.integer(nterms),
                      xrange, yrange, azimuth, ratio, as.double(covtab),
                      as.integer(length(covtab)), beta = double(m), resid = double(n),
                      kinvres = double(n), linvres = double(n),
                      chol = double(n * (n + 1) / 2), linvf = double(n * m),
                      fmat = double(n * m), qr = double(n * m), double(nwork),
                      as.integer(nwork))
  structure(list(x = p$x, y = p$y, z = z, rows = p$rows, names = p$names,
                 response = colnames(p$values), formula = formula,
                 model = model, powers = powers, xrange = xrange, yrange = yrange,
                 azimuth = azimuth, ratio = ratio, covtab = covtab,
                 reach = attr(covtab, "reach"),
                 needs_reach = is.finite(max_dist) &&
                   attr(covtab, "reach") < effective_reach(model, tolerance),
                 beta = out$beta[seq_len(nterms)], resid = out$resid,
                 kinvres = out$kinvres, linvres = out$linvres, chol = out$chol,
                 linvf = out$linvf, qr = out$qr),
            class = "tk_kriging_fit")
}

print.tk_kriging_fit <- function(x, ...) {
  cat("universal kriging fit of ", x$response, " at ", length(x$x), " points\n",
      "trend: ", deparse(x$formula), "\nmodel: ", format(x$model), "\n",
      "covariance table: ", length(x$covtab), " entries, step ", format(x$covtab[1L]),
      "\n", sep = "")
  invisible(x)
}

# Largest distance between any point of the two sets: the diagonal of their
# joint bounding box in the model's coordinates bounds it.
largest_distance <- function(fit, x, y) {
  a <- isotropic_coordinates(c(fit$x, x), c(fit$y, y), fit$azimuth, fit$ratio)
  sqrt(diff(range(a$u))^2 + diff(range(a$v))^2)
}

predict.tk_kriging_fit <- function(object, newdata, ...) {
  fn <- "predict.tk_kriging_fit"
  newdata <- as_data_frame(fn, newdata, "newdata")
  coords <- read_coordinates(fn, newdata, stats::reformulate(object$names),
                             "newdata")
  valid <- !is.na(coords$x) & !is.na(coords$y)
  if (any(!valid))
    warning(fn, ": ", sum(!valid), " new location(s) with missing coordinates ",
            "get missing predictions", call. = FALSE)
  xnew <- coords$x[valid]
  ynew <- coords$y[valid]
  if (object$needs_reach && length(xnew) &&
      largest_distance(object, xnew, ynew) > object$reach)
    fail(fn, "new locations lie farther from the data than the fit's covariance table ",
         "reaches (", format(object$reach), "): fit again with a larger 'max_dist'")
  pred <- rep(NA_real_, length(valid))
  variance <- rep(NA_real_, length(valid))
  if (length(xnew)) {
    out <- predict_library(object, xnew, ynew)
    se <- out$se
    variance_valid <- se * se
    # sqrt gave NaN: the variance sum is negative; rounding does that at a
    # data point, where the variance is 0.
    for (k in which(is.nan(se))) {
      single <- predict_library(object, xnew[k], ynew[k])
      sum <- object$covtab[2L] - sum(single$linvc^2) + sum(single$fnew^2)
      if (sum >= -sqrt(.Machine$double.eps) * object$covtab[2L]) {
        variance_valid[k] <- 0
      } else {
        variance_valid[k] <- NA_real_
        warning(fn, ": negative kriging variance ", format(sum), " at new location ",
                which(valid)[k], call. = FALSE)
      }
    }
    pred[valid] <- out$pred
    variance[valid] <- variance_valid
  }
  result <- data.frame(coords$x, coords$y, var1.pred = pred, var1.var = variance)
  names(result)[1:2] <- object$names
  result
}

predict_library <- function(fit, xnew, ynew) {
  n <- length(fit$x)
  nterms <- ncol(fit$powers)
  nnew <- length(xnew)
  call_library("kvpredkrige_", fit$x, fit$y, as.integer(n),
               if (nterms > 0L) c(fit$powers) else integer(2), as.integer(nterms),
               fit$xrange, fit$yrange, fit$azimuth, fit$ratio, as.double(fit$covtab),
               as.integer(length(fit$covtab)), fit$chol, fit$linvf, fit$kinvres, fit$qr,
               if (nterms > 0L) fit$beta else double(1), as.double(xnew),
               as.double(ynew), as.integer(nnew), pred = double(nnew), se = double(nnew),
               cnew = double(n), linvc = double(n), fnew = double(max(nterms, 1L)))
}

tk_krige <- function(formula, data, newdata, model, locations = ~x + y,
                     tolerance = 1e-6) {
  fn <- "tk_krige"
  newdata <- as_data_frame(fn, newdata, "newdata")
  coords <- read_coordinates(fn, newdata, locations, "newdata")
  data_frame <- as_data_frame(fn, data)
  data_coords <- read_coordinates(fn, data_frame, locations)
  if (missing(model)) fail(fn, "'model' is missing")
  check_model(fn, model)
  # The table needs to reach no farther than the points are apart.
  anis <- common_anisotropy(fn, model)
  a <- isotropic_coordinates(c(data_coords$x, coords$x), c(data_coords$y, coords$y),
                             anis[["azimuth"]], 1 / anis[["ratio"]])
  span <- sqrt(diff(range(a$u, na.rm = TRUE))^2 + diff(range(a$v, na.rm = TRUE))^2)
  fit <- fit_kriging(fn, formula, data_frame, model, locations,
                     max_dist = max(span, .Machine$double.xmin), tolerance = tolerance)
  predict(fit, newdata)
}
