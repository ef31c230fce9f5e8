# Cross-validation: leave-one-out or k-fold, global or local kriging.

# A seed for the API's generators, drawn from R's: set.seed() makes it,
# and what follows from it, reproducible.
draw_seed <- function(fn, seed) {
  if (is.null(seed)) return(as.double(sample.int(.Machine$integer.max, 1L)))
  check_number(fn, "seed", seed, function(v) is.finite(v) && v >= 0 && v == round(v) &&
                 v < 2^53, "a whole number >= 0 (below 2^53) or NULL")
}

tk_krige_cv <- function(formula, data, model, nfold = nrow(data), nmax = Inf, nmin = 0,
                        maxdist = Inf, seed = NULL, beta = NULL, lognormal = FALSE,
                        locations = ~x + y) {
  fn <- "tk_krige_cv"
  neighbourhood <- check_neighbourhood(fn, nmax, nmin, maxdist)
  variant <- check_variant(fn, beta, NULL, lognormal)
  if (missing(model)) fail(fn, "'model' is missing")
  check_model(fn, model)
  terms <- trend_terms(fn, formula, coordinate_names(fn, locations))
  p <- read_points(fn, formula, data, locations, drift = terms$drift)
  n <- length(p$x)
  # nrow(data), the default, is leave-one-out also when rows were dropped.
  if (is.numeric(nfold) && length(nfold) == 1L && !is.na(nfold) &&
      nfold == nrow(as.data.frame(data))) nfold <- n
  nfold <- check_number(fn, "nfold", nfold, function(v) v >= 2 && v <= n && v == round(v),
                        paste0("a whole number from 2 to the number of data (", n, ")"))
  powers <- powers_with_mean(fn, terms, variant$beta)
  # Leave-one-out needs no split and no seed.
  folds <- if (nfold == n) 0 else nfold
  seed <- if (folds == 0) 0 else draw_seed(fn, seed)
  out <- call_api(fn, "tk_r_krige_cv", p$x, p$y, p$values[, 1L], model_columns(model),
                  c(powers), folds, seed, neighbourhood$nmax, neighbourhood$nmin,
                  neighbourhood$maxdist, p$drift, variant$beta, variant$lognormal,
                  api_threads(), progress_label(fn), as.integer(p$rows))
  # gstat's columns: residual = observed - prediction, zscore = residual / se.
  columns <- list(var1.pred = out$pred, var1.var = out$se^2, observed = out$observed,
                  residual = -out$error, zscore = -out$zscore, fold = out$fold)
  coords <- list(x = p$x, y = p$y, names = p$names)
  data_rows <- p$rows
  result <- if (spatial_kind(data) %in% c("sf", "sp")) {
    as_result(subset_rows(data, data_rows), coords, columns)
  } else {
    as_result(NULL, coords, columns)
  }
  attr(result, "seed") <- if (folds == 0) NULL else seed
  # sp's classes are S4, which an S3 class would break: those stay as they
  # are, as gstat's krige.cv returns them.
  if (!isS4(result)) class(result) <- c("tk_krige_cv", class(result))
  result
}

subset_rows <- function(data, rows) {
  if (length(rows) == nrow(as.data.frame(data))) data else data[rows, ]
}

print.tk_krige_cv <- function(x, ...) {
  r <- x$residual
  z <- x$zscore
  ok <- is.finite(r)
  cat("cross-validation of ", sum(ok), " data", if (any(!ok)) paste0(" (", sum(!ok),
      " without a prediction)"), ": mean error ", format(mean(r[ok]), digits = 4),
      ", RMSE ", format(sqrt(mean(r[ok]^2)), digits = 4), ", mean z ",
      format(mean(z[ok]), digits = 4), ", var z ", format(stats::var(z[ok]), digits = 4),
      "\n", sep = "")
  y <- x
  class(y) <- setdiff(class(y), "tk_krige_cv")
  print(y, ...)
  invisible(x)
}

# gstat's bubble plot of the residuals: symbol area by |residual|, colour
# by sign, at the data locations.
plot.tk_krige_cv <- function(x, y = NULL, column = "residual", main = NULL,
                             xlab = NULL, ylab = NULL, ...) {
  xy <- cv_coordinates(x)
  v <- x[[column]]
  if (!is.numeric(v)) fail("plot.tk_krige_cv", "'", column, "' is not a numeric column")
  ok <- is.finite(v)
  size <- sqrt(abs(v) / max(abs(v[ok]))) * 2.5
  colours <- ifelse(v >= 0, "#1b7837", "#c51b7d")
  if (is.null(main)) main <- paste0("cross-validation ", column, "s")
  plot(xy$x[ok], xy$y[ok], cex = size[ok], pch = 21, bg = grDevices::adjustcolor(colours[ok], 0.6),
       col = colours[ok], asp = 1, main = main,
       xlab = if (is.null(xlab)) xy$names[1L] else xlab,
       ylab = if (is.null(ylab)) xy$names[2L] else ylab, ...)
  q <- signif(stats::quantile(abs(v[ok]), c(0.5, 1)), 2)
  legend("topleft", legend = c(paste0("+", q), paste0("-", q)),
         pt.cex = rep(sqrt(q / max(abs(v[ok]))) * 2.5, 2), pch = 21,
         pt.bg = grDevices::adjustcolor(rep(c("#1b7837", "#c51b7d"), each = 2), 0.6),
         col = rep(c("#1b7837", "#c51b7d"), each = 2), bty = "n", title = column)
  invisible(x)
}

cv_coordinates <- function(x) {
  if (inherits(x, "sf")) {
    xy <- sf::st_coordinates(x)
    return(list(x = xy[, 1L], y = xy[, 2L], names = c("x", "y")))
  }
  if (inherits(x, "Spatial")) {
    xy <- sp::coordinates(x)
    return(list(x = xy[, 1L], y = xy[, 2L], names = colnames(xy)))
  }
  list(x = x[[1L]], y = x[[2L]], names = names(x)[1:2])
}
