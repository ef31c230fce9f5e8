# Simple kriging (beta), external drift, block kriging and lognormal
# kriging, through the API.

meuse_model <- tk_model(0.59, "Sph", 897, nugget = 0.05)

test_that("beta, drift on sqrt(dist) and block = c(40, 40) agree with gstat::krige", {
  skip_if_not(has_gstat())
  d <- meuse_data()
  v <- gstat::vgm(0.59, "Sph", 897, 0.05)
  grid <- d$grid[seq(1, nrow(d$grid), by = 10), ]
  cases <- list(
    "beta = 5.9" = list(log(zinc) ~ 1, beta = 5.9),
    "~ sqrt(dist)" = list(log(zinc) ~ sqrt(dist)),
    "~ x + y + sqrt(dist)" = list(log(zinc) ~ x + y + sqrt(dist)),
    "block = c(40, 40)" = list(log(zinc) ~ 1, block = c(40, 40)),
    "block, nmax = 30" = list(log(zinc) ~ 1, block = c(40, 40), nmax = 30),
    "block, drift, beta" = list(log(zinc) ~ 1, block = c(50, 30), beta = 5.9))
  for (label in names(cases)) {
    args <- cases[[label]]
    g <- do.call(gstat::krige, c(list(args[[1L]], ~x + y, d$meuse, grid, model = v,
                                      debug.level = 0), args[-1L]))
    k <- do.call(tk_krige, c(list(args[[1L]], d$meuse, grid, meuse_model), args[-1L]))
    # The difference is the covariance table's: it interpolates the model
    # within 1e-6 of the sill, gstat evaluates it exactly.
    expect_equal(k$var1.pred, g$var1.pred, tolerance = 1e-4, label = label)
    expect_equal(sqrt(k$var1.var), sqrt(g$var1.var), tolerance = 1e-4, label = label)
  }
})

test_that("leave-one-out with beta and with drift agrees with gstat::krige.cv", {
  skip_if_not(has_gstat())
  d <- meuse_data()
  v <- gstat::vgm(0.59, "Sph", 897, 0.05)
  for (args in list(list(log(zinc) ~ 1, beta = 5.9), list(log(zinc) ~ sqrt(dist)))) {
    g <- do.call(gstat::krige.cv, c(list(args[[1L]], ~x + y, d$meuse, model = v,
                                         debug.level = 0), args[-1L]))
    k <- do.call(tk_krige_cv, c(list(args[[1L]], d$meuse, meuse_model), args[-1L]))
    label <- deparse(args[[1L]])
    for (column in c("var1.pred", "var1.var", "residual", "zscore"))
      expect_equal(k[[column]], g[[column]], tolerance = 1e-4, label = paste(label, column))
  }
})

test_that("lognormal simple kriging back-transforms simple kriging of the logarithm", {
  d <- meuse_data()
  grid <- d$grid[seq(1, nrow(d$grid), by = 40), ]
  logs <- tk_krige(log(zinc) ~ 1, d$meuse, grid, meuse_model, beta = 5.9)
  zinc <- tk_krige(zinc ~ 1, d$meuse, grid, meuse_model, beta = 5.9, lognormal = TRUE)
  # exp(pred + s2 / 2), and the standard error pred * sqrt(exp(s2) - 1).
  expected <- exp(logs$var1.pred + logs$var1.var / 2)
  expect_equal(zinc$var1.pred, expected, tolerance = 1e-12)
  expect_equal(zinc$var1.var, expected^2 * (exp(logs$var1.var) - 1), tolerance = 1e-12)
  cv <- tk_krige_cv(zinc ~ 1, d$meuse, meuse_model, lognormal = TRUE, nfold = 5)
  expect_lt(abs(mean(cv$residual)), 30)  # mg/kg, on zinc's own scale
})

test_that("a kept fit predicts with the covariates of newdata", {
  d <- meuse_data()
  grid <- d$grid[1:50, ]
  fit <- tk_kriging_fit(log(zinc) ~ sqrt(dist), d$meuse, meuse_model)
  expect_output(print(fit), "external drift kriging fit")
  expect_identical(predict(fit, grid), tk_krige(log(zinc) ~ sqrt(dist), d$meuse, grid,
                                                meuse_model))
  # A missing covariate at a new location: a missing prediction and a
  # warning; at a datum, the row is dropped with a warning.
  grid$dist[3] <- NA
  expect_warning(k <- predict(fit, grid), "1 new location\\(s\\) with a missing covariate")
  expect_identical(which(is.na(k$var1.pred)), 3L)
  without <- predict(fit, grid[-3, ])
  expect_identical(k$var1.pred[-3], without$var1.pred)
  expect_identical(k$var1.var[-3], without$var1.var)
  local <- tk_kriging_fit(log(zinc) ~ sqrt(dist), d$meuse, meuse_model, nmax = 20)
  expect_warning(k <- predict(local, grid), "1 new location\\(s\\) with a missing covariate")
  expect_identical(k$var1.pred[-3], predict(local, grid[-3, ])$var1.pred)
  m <- d$meuse
  m$dist[1:2] <- NA
  expect_warning(tk_kriging_fit(log(zinc) ~ sqrt(dist), m, meuse_model),
                 "2 rows with missing values dropped")
})

test_that("bad variants are refused with a clear message", {
  d <- meuse_data()
  m <- d$meuse
  m$const <- 1
  m$twice <- 2 * m$x
  m$zero <- m$zinc
  m$zero[7] <- 0
  grid <- d$grid[1:5, ]
  sp_grid <- grid[, c("x", "y", "ffreq")]
  if (has_gstat()) sp::coordinates(sp_grid) <- ~x + y
  cases <- list(
    list(quote(tk_krige(log(zinc) ~ x + y, m, grid, meuse_model, beta = 5.9)),
         "'beta', a known mean, is simple kriging: the formula takes the intercept alone"),
    list(quote(tk_krige_cv(log(zinc) ~ sqrt(dist), m, meuse_model, beta = 5.9)),
         "not trend terms or covariates"),
    list(quote(tk_krige(log(zinc) ~ 1, m, grid, meuse_model, beta = c(1, 2))),
         "'beta' must be one finite number"),
    list(quote(tk_krige(log(zinc) ~ sqrt(dist) + elev, m, grid, meuse_model)),
         "covariate 'elev' of the trend \\(sqrt\\(dist\\) \\+ elev\\) is not a column of 'newdata'"),
    # Not in sp newdata, `dist` would be R's function of that name.
    list(quote(tk_krige(log(zinc) ~ sqrt(dist), m, sp_grid, meuse_model)),
         "covariate 'dist' .* is not a column of 'newdata': the new locations need every"),
    list(quote(tk_krige(log(zinc) ~ dist, m, sp_grid, meuse_model)),
         "covariate 'dist' .* is not a column of 'newdata'"),
    list(quote(tk_krige(log(zinc) ~ const, m, transform(grid, const = 1), meuse_model)),
         "'const' is the same at every data point"),
    list(quote(tk_krige(log(zinc) ~ x + twice, m, transform(grid, twice = 2 * x),
                        meuse_model)), "twice"),
    list(quote(tk_krige(log(zinc) ~ ffreq, m, grid, meuse_model)),
         "drift term 'ffreq' must be numeric"),
    list(quote(tk_krige(log(zinc) ~ 1, m, grid, meuse_model, block = c(40, -1))),
         "'block' must be c\\(width, height\\) with sizes > 0"),
    list(quote(tk_krige(zero ~ 1, m, grid, meuse_model, lognormal = TRUE)), "7"),
    list(quote(tk_krige(zinc ~ sqrt(dist), m, grid, meuse_model, lognormal = TRUE)),
         "lognormal"),
    list(quote(tk_krige(log(zinc) ~ 1, m, grid, meuse_model, lognormal = NA)),
         "'lognormal' must be TRUE or FALSE"))
  for (case in cases)
    expect_error(eval(case[[1L]]), case[[2L]], info = deparse(case[[1L]]))
})
