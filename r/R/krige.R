# Universal kriging through the API: a fit (global or local) kept in an
# external pointer, and predictions from it.

# The terms of formula: exponent pairs of the coordinate polynomial terms
# (1, x, y, I(x^2), I(y^2), I(x*y) in the coordinate names) and the labels
# of the other terms, the covariates of external drift (sqrt(dist), ...).
trend_terms <- function(fn, formula, names) {
  tt <- terms(formula)
  if (length(attr(tt, "offset")))
    fail(fn, "offsets are not allowed in the trend")
  allowed <- list(c(1L, 0L), c(0L, 1L), c(2L, 0L), c(0L, 2L), c(1L, 1L), c(1L, 1L))
  coordinates <- list(X = as.name(names[1L]), Y = as.name(names[2L]))
  forms <- lapply(list(quote(X), quote(Y), quote(I(X^2)), quote(I(Y^2)), quote(I(X * Y)),
                       quote(I(Y * X))),
                  function(f) do.call(substitute, list(f, coordinates)))
  powers <- if (attr(tt, "intercept") == 1L) list(c(0L, 0L)) else list()
  drift <- character()
  for (label in attr(tt, "term.labels")) {
    expr <- str2lang(label)
    hit <- which(vapply(forms, identical, logical(1), expr))
    if (!length(hit)) {
      if (attr(tt, "order")[match(label, attr(tt, "term.labels"))] > 1L)
        fail(fn, "trend term '", label, "' is not allowed: interactions of covariates ",
             "are not taken; compute the product as a column, or use I(a * b)")
      drift <- c(drift, label)
      next
    }
    powers[[length(powers) + 1L]] <- allowed[[hit[1L]]]
  }
  if (anyDuplicated(powers)) fail(fn, "a trend term is given twice")
  powers <- matrix(as.integer(unlist(powers)), nrow = 2L)
  # The API scales the coordinates onto [-1, 1] by the data's ranges, which
  # keeps what a trend can represent only when every term comes with the
  # terms of lower order it implies.
  has <- function(a, b) any(powers[1L, ] == a & powers[2L, ] == b)
  for (k in seq_len(ncol(powers))) {
    a <- powers[1L, k]
    b <- powers[2L, k]
    needs <- rbind(if (a + b > 0) c(0L, 0L), if (a >= 1) c(a - 1L, b), if (b >= 1) c(a, b - 1L))
    for (r in seq_len(NROW(needs))) if (!has(needs[r, 1L], needs[r, 2L]))
      fail(fn, "the trend must hold the lower-order terms of each term (the intercept, ",
           "and ", names[1L], " with I(", names[1L], "^2), ", names[1L], " and ", names[2L],
           " with I(", names[1L], "*", names[2L], ")); got ", deparse(formula[[3L]]))
  }
  list(powers = powers, drift = drift)
}

# The exponent pairs of a trend that may hold coordinate terms only.
trend_powers <- function(fn, formula, names) {
  t <- trend_terms(fn, formula, names)
  if (length(t$drift))
    fail(fn, "trend term '", t$drift[1L], "' is not allowed: use 1, ", names[1L], ", ",
         names[2L], ", I(", names[1L], "^2), I(", names[2L], "^2) and I(", names[1L],
         "*", names[2L], ")")
  t$powers
}

# The covariates of external drift, the terms `labels` of formula evaluated
# by R in `frame` (model.frame, missing values kept): a named list of
# numeric vectors, or NULL without drift.
read_drift <- function(fn, formula, labels, frame, name) {
  if (!length(labels)) return(NULL)
  rhs <- stats::reformulate(labels)
  environment(rhs) <- environment(formula)
  # A covariate must be a column: found elsewhere, `dist` would be R's
  # function of that name. Single numbers from the formula's environment
  # (constants such as c0 in log(dist + c0)) are taken.
  for (v in all.vars(rhs)) {
    if (v %in% names(frame)) next
    found <- get0(v, envir = environment(formula), inherits = TRUE)
    if (!(is.numeric(found) && length(found) == 1L))
      fail(fn, "covariate '", v, "' of the trend (", deparse1(formula[[3L]]),
           ") is not a column of '", name, "'",
           if (name == "newdata") ": the new locations need every covariate of the data")
  }
  mf <- tryCatch(stats::model.frame(rhs, frame, na.action = stats::na.pass),
                 error = function(e)
                   fail(fn, "cannot evaluate the drift ", paste(labels, collapse = ", "),
                        " in '", name, "': ", conditionMessage(e)))
  columns <- lapply(labels, function(label) {
    v <- mf[[label]]
    if (!is.numeric(v) || NCOL(v) != 1L)
      fail(fn, "drift term '", label, "' must be numeric (one number per row of '", name,
           "')")
    as.double(v)
  })
  names(columns) <- labels
  columns
}

# The covariates of external drift at the new locations `at` of `frame`:
# list(at, drift), at without the locations that miss a covariate (with a
# warning that they get missing `what`), drift the covariates at the rest
# (NULL without drift).
drift_at <- function(fn, formula, labels, frame, at, what) {
  drift <- read_drift(fn, formula, labels, frame, "newdata")
  if (!length(drift)) return(list(at = at, drift = NULL))
  covered <- stats::complete.cases(as.data.frame(drift))
  if (any(at & !covered))
    warning(fn, ": ", sum(at & !covered), " new location(s) with a missing covariate (",
            paste(labels, collapse = ", "), ") get missing ", what, call. = FALSE)
  at <- at & covered
  list(at = at, drift = lapply(drift, function(v) v[at]))
}

# The kriging variant's arguments, checked: beta (a known mean), block
# (c(width, height), or one size for a square), lognormal.
check_variant <- function(fn, beta = NULL, block = NULL, lognormal = FALSE) {
  if (!is.null(beta))
    beta <- check_number(fn, "beta", beta, is.finite,
                         "one finite number, the known mean (simple kriging)")
  if (!is.null(block)) {
    block <- check_numbers(fn, "block", block, function(v) is.finite(v) & v > 0,
                           "c(width, height) with sizes > 0")
    if (length(block) > 2L)
      fail(fn, "'block' must be c(width, height) or one size, got ", show_value(block))
    block <- rep_len(block, 2L)
  }
  if (!is.logical(lognormal) || length(lognormal) != 1L || is.na(lognormal))
    fail(fn, "'lognormal' must be TRUE or FALSE, got ", show_value(lognormal))
  list(beta = beta, block = block, lognormal = lognormal)
}

# The polynomial terms left for the API: with a known mean (beta) the
# intercept is the mean and is not estimated, and no other term is taken.
powers_with_mean <- function(fn, terms, beta) {
  if (is.null(beta)) return(terms$powers)
  powers <- terms$powers
  if (ncol(powers) > 1L || length(terms$drift))
    fail(fn, "'beta', a known mean, is simple kriging: the formula takes the intercept ",
         "alone, as in log(zinc) ~ 1, not trend terms or covariates")
  powers[, !(powers[1L, ] == 0L & powers[2L, ] == 0L), drop = FALSE]
}

# gstat's neighbourhood arguments, checked.
check_neighbourhood <- function(fn, nmax, nmin, maxdist) {
  nmax <- check_number(fn, "nmax", nmax, function(v) v >= 1 && (is.infinite(v) || v == round(v)),
                       "a whole number >= 1 or Inf")
  nmin <- check_number(fn, "nmin", nmin, function(v) is.finite(v) && v >= 0 && v == round(v),
                       "a whole number >= 0")
  maxdist <- check_number(fn, "maxdist", maxdist, function(v) v > 0, "a distance > 0 or Inf")
  if (nmin > nmax) fail(fn, "'nmin' (", nmin, ") must not exceed 'nmax' (", nmax, ")")
  list(nmax = nmax, nmin = nmin, maxdist = maxdist)
}

# A fit of the API (global or local kriging) in an external pointer, with
# what R needs to present it.
fit_kriging <- function(fn, formula, data, model, locations, neighbourhood, region,
                        tolerance, variant, stage = NULL) {
  if (missing(model)) fail(fn, "'model' is missing")
  check_model(fn, model)
  names <- coordinate_names(fn, locations)
  terms <- trend_terms(fn, formula, names)
  p <- read_points(fn, formula, data, locations, min_points = 1L, drift = terms$drift)
  powers <- powers_with_mean(fn, terms, variant$beta)
  tolerance <- check_number(fn, "tolerance", tolerance, function(v) v > 0 && v < 1,
                            "a fraction of the sill within (0, 1)")
  pointer <- call_api(fn, "tk_r_kriging_fit", p$x, p$y, p$values[, 1L], model_columns(model),
                      c(powers), neighbourhood$nmax, neighbourhood$nmin,
                      neighbourhood$maxdist, region, tolerance, p$drift, variant$beta,
                      variant$block, variant$lognormal, api_threads(),
                      progress_label(fn, stage), as.integer(p$rows))
  structure(list(pointer = pointer, n = length(p$x), names = p$names, crs = crs_of(data),
                 response = colnames(p$values), formula = formula, model = model,
                 neighbourhood = neighbourhood, drift = terms$drift, variant = variant),
            class = "tk_kriging_fit")
}

tk_kriging_fit <- function(formula, data, model, nmax = Inf, nmin = 0, maxdist = Inf,
                           beta = NULL, block = NULL, lognormal = FALSE,
                           locations = ~x + y, tolerance = 1e-6) {
  fn <- "tk_kriging_fit"
  fit_kriging(fn, formula, data, model, locations,
              check_neighbourhood(fn, nmax, nmin, maxdist), NULL, tolerance,
              check_variant(fn, beta, block, lognormal))
}

print.tk_kriging_fit <- function(x, ...) {
  info <- call_api("print.tk_kriging_fit", "tk_r_kriging_fit_info", x$pointer)
  nb <- x$neighbourhood
  va <- x$variant
  kind <- if (!is.null(va$beta)) "simple" else if (length(x$drift)) "external drift" else
    "universal"
  cat(if (info$local) "local " else "", if (va$lognormal) "lognormal ", kind,
      " kriging fit of ", x$response, " at ", x$n, " points\n", "trend: ",
      deparse(x$formula), if (!is.null(va$beta)) paste0(", known mean ", format(va$beta)),
      "\n", if (!is.null(va$block)) paste0("blocks: ", va$block[1L], " x ", va$block[2L], "\n"),
      "model: ", format(x$model), "\n",
      if (info$local) paste0("neighbourhood: nmax ", nb$nmax, ", nmin ", nb$nmin,
                             ", maxdist ", nb$maxdist, "\n"),
      "covariance table: ", info$table_entries, " entries, step ", format(info$table_step),
      "\n", sep = "")
  invisible(x)
}

predict.tk_kriging_fit <- function(object, newdata, ...) {
  predict_at(object, "predict.tk_kriging_fit", newdata, stats::reformulate(object$names))
}

predict_at <- function(fit, fn, newdata, locations, stage = NULL) {
  check_same_crs(fn, fit$crs, newdata)
  frame <- as_frame(fn, newdata, locations, "newdata")
  coords <- read_coordinates(fn, frame, locations, "newdata")
  known <- !is.na(coords$x) & !is.na(coords$y)
  if (any(!known) && spatial_kind(newdata) == "data.frame")
    warning(fn, ": ", sum(!known), " new location(s) with missing coordinates ",
            "get missing predictions", call. = FALSE)
  at <- known & inside_mask(newdata, frame)
  # A missing covariate (NA) goes to the API, which leaves that location
  # without a prediction and counts it, as gstat gives it NA.
  drift <- read_drift(fn, fit$formula, fit$drift, frame, "newdata")
  drift <- if (length(drift)) lapply(drift, function(v) v[at])
  pred <- rep(NA_real_, length(at))
  variance <- rep(NA_real_, length(at))
  if (any(at)) {
    out <- call_api(fn, "tk_r_predict", fit$pointer, coords$x[at], coords$y[at], drift,
                    api_threads(), progress_label(fn, stage), which(at))
    if (out$missing_drift > 0)
      warning(fn, ": ", out$missing_drift, " new location(s) with a missing covariate (",
              paste(fit$drift, collapse = ", "), ") get missing predictions", call. = FALSE)
    pred[at] <- out$pred
    variance[at] <- out$se^2
  }
  as_result(newdata, coords, list(var1.pred = pred, var1.var = variance))
}

# The bounding box of the locations to predict (xmin, xmax, ymin, ymax),
# widened by half a block on each side as the command does: the covariance
# table reaches the distances to it and no farther.
prediction_region <- function(fn, newdata, locations, block = NULL) {
  frame <- as_frame(fn, newdata, locations, "newdata")
  coords <- read_coordinates(fn, frame, locations, "newdata")
  if (all(is.na(coords$x) | is.na(coords$y))) return(NULL)
  half <- if (is.null(block)) c(0, 0) else block / 2
  c(range(coords$x, na.rm = TRUE) + c(-1, 1) * half[1L],
    range(coords$y, na.rm = TRUE) + c(-1, 1) * half[2L])
}

tk_krige <- function(formula, data, newdata, model, nmax = Inf, nmin = 0, maxdist = Inf,
                     beta = NULL, block = NULL, lognormal = FALSE, locations = ~x + y,
                     tolerance = 1e-6) {
  fn <- "tk_krige"
  neighbourhood <- check_neighbourhood(fn, nmax, nmin, maxdist)
  variant <- check_variant(fn, beta, block, lognormal)
  if (!missing(data) && !missing(newdata)) check_same_crs(fn, crs_of(data), newdata)
  region <- prediction_region(fn, newdata, locations, variant$block)
  # Two stages on the console: the fit (its progress above 1,024 data),
  # then the prediction.
  fit <- fit_kriging(fn, formula, data, model, locations, neighbourhood, region, tolerance,
                     variant, "fit")
  predict_at(fit, fn, newdata, locations, "prediction")
}
