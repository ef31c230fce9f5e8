# The automatic model choice through the API: Sph, Exp, Gau and Mat (kappa
# 1.5 and 2.5), each with a nugget, isotropic and anisotropic, for trend
# degrees 0 to max_trend, fitted by (restricted) maximum likelihood and
# compared by leave-one-out cross-validation and AIC, the rule of the
# command's `tesk map`.

tk_choose_model <- function(formula, data, max_trend = 1, anisotropic = TRUE,
                            method = "reml", locations = ~x + y) {
  fn <- "tk_choose_model"
  check_constant_rhs(fn, formula)
  max_trend <- check_choice_options(fn, max_trend, anisotropic, method)
  p <- read_points(fn, formula, data, locations, min_points = 1L)
  model_choice(call_api(fn, "tk_r_choose_model", p$x, p$y, p$values[, 1L], max_trend,
                        anisotropic, method, api_threads(), progress_label(fn)))
}

# A tk_model_choice from the API's columns.
model_choice <- function(out) {
  candidates <- data.frame(
    candidate = out$name, trend = out$trend, anisotropic = as.logical(out$anisotropic),
    rmse = out$rmse, mean_z2 = out$mean_z2, ml_aic = out$ml_aic,
    significant = as.logical(out$significant), chosen = seq_along(out$name) == out$chosen,
    model = out$text, failure = out$failure, stringsAsFactors = FALSE)
  structure(list(model = model_from_columns(out$models[[out$chosen]]),
                 trend = out$trend[out$chosen], candidates = candidates),
            class = "tk_model_choice")
}

print.tk_model_choice <- function(x, ...) {
  cat("Chosen: ", x$candidates$candidate[x$candidates$chosen], "\n", sep = "")
  print(x$model)
  cat("\nCandidates (leave-one-out RMSE and mean z^2, AIC of the likelihood):\n")
  print(x$candidates[, c("candidate", "rmse", "mean_z2", "ml_aic", "significant", "chosen")],
        row.names = FALSE, digits = 4)
  invisible(x)
}

# The automatic map through the API: the model choice of tk_choose_model,
# then kriging at newdata, global up to 2000 data and above in the 16, 32
# or 64 nearest data (the size of smallest leave-one-out RMSE), the rule
# of the command's `tesk map`.
tk_auto_map <- function(formula, data, newdata, max_trend = 1, anisotropic = TRUE,
                        method = "reml", locations = ~x + y) {
  fn <- "tk_auto_map"
  check_constant_rhs(fn, formula)
  max_trend <- check_choice_options(fn, max_trend, anisotropic, method)
  if (missing(newdata)) fail(fn, "'newdata' is missing")
  if (!missing(data)) check_same_crs(fn, crs_of(data), newdata)
  p <- read_points(fn, formula, data, locations, min_points = 1L)
  frame <- as_frame(fn, newdata, locations, "newdata")
  coords <- read_coordinates(fn, frame, locations, "newdata")
  at <- !is.na(coords$x) & !is.na(coords$y) & inside_mask(newdata, frame)
  if (!any(at)) fail(fn, "needs at least 1 location in 'newdata', got 0")
  out <- call_api(fn, "tk_r_auto_map", p$x, p$y, p$values[, 1L], coords$x[at],
                  coords$y[at], max_trend, anisotropic, method, api_threads(),
                  progress_label(fn))
  pred <- rep(NA_real_, length(at))
  variance <- rep(NA_real_, length(at))
  pred[at] <- out$pred
  variance[at] <- out$se^2
  structure(list(prediction = as_result(newdata, coords,
                                        list(var1.pred = pred, var1.var = variance)),
                 choice = model_choice(out$choice),
                 nmax = if (is.na(out$nmax)) Inf else out$nmax,
                 cv = c(rmse = out$cv_rmse, mean_error = out$cv_mean_error,
                        mean_z = out$cv_mean_z, var_z = out$cv_var_z,
                        share_within_2 = out$cv_share_within_2)),
            class = "tk_auto_map")
}

print.tk_auto_map <- function(x, ...) {
  print(x$choice, ...)
  cat("\nKriged ", if (is.finite(x$nmax)) paste0("locally, nmax ", x$nmax) else "globally",
      "; leave-one-out RMSE ", format(x$cv[["rmse"]], digits = 4), ", mean z ",
      format(x$cv[["mean_z"]], digits = 3), ", var z ", format(x$cv[["var_z"]], digits = 3),
      ", ", format(100 * x$cv[["share_within_2"]], digits = 3), "% of |z| <= 2\n", sep = "")
  invisible(x)
}

# The options of the model choice, checked; returns max_trend.
check_choice_options <- function(fn, max_trend, anisotropic, method) {
  max_trend <- check_number(fn, "max_trend", max_trend, function(v) v %in% 0:2,
                            "0, 1 or 2")
  if (!is.logical(anisotropic) || length(anisotropic) != 1L || is.na(anisotropic))
    fail(fn, "'anisotropic' must be TRUE or FALSE, got ", show_value(anisotropic))
  if (!is.character(method) || length(method) != 1L || !(method %in% c("reml", "ml")))
    fail(fn, "'method' must be \"reml\" or \"ml\", got ", show_value(method))
  max_trend
}
