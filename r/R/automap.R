# The automatic model choice through the API: Sph, Exp, Gau and Mat (kappa
# 1.5 and 2.5), each with a nugget, isotropic and anisotropic, for trend
# degrees 0 to max_trend, fitted by (restricted) maximum likelihood and
# compared by leave-one-out cross-validation and AIC, the rule of the
# command's `tesk map`.

tk_choose_model <- function(formula, data, max_trend = 1, anisotropic = TRUE,
                            method = "reml", locations = ~x + y) {
  fn <- "tk_choose_model"
  check_constant_rhs(fn, formula)
  max_trend <- check_number(fn, "max_trend", max_trend, function(v) v %in% 0:2,
                            "0, 1 or 2")
  if (!is.logical(anisotropic) || length(anisotropic) != 1L || is.na(anisotropic))
    fail(fn, "'anisotropic' must be TRUE or FALSE, got ", show_value(anisotropic))
  if (!is.character(method) || length(method) != 1L || !(method %in% c("reml", "ml")))
    fail(fn, "'method' must be \"reml\" or \"ml\", got ", show_value(method))
  p <- read_points(fn, formula, data, locations, min_points = 1L)
  out <- call_api(fn, "tk_r_choose_model", p$x, p$y, p$values[, 1L], max_trend,
                  anisotropic, method, api_threads(), progress_label(fn))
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
