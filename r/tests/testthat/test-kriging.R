# A small irregular data set with a known answer from the textbook system.
small <- data.frame(x = c(0, 10, 3, 7, 12, 5, 1), y = c(0, 2, 8, 5, 9, 13, 11),
                    z = c(1.2, 0.4, 2.2, 1.1, 0.3, 2.9, 2.5))
small_new <- data.frame(x = c(4, 11, 6.5, 30), y = c(4, 12, 9.2, -5))
small_model <- tk_model(1.5, "Sph", 12, nugget = 0.2)
small_cov <- function(h) spherical_cov(h, 1.5, 12, 0.2)

test_that("universal kriging agrees with the textbook kriging system", {
  trends <- list(
    "z ~ 1" = function(x, y) cbind(rep(1, length(x))),
    "z ~ x + y" = function(x, y) cbind(1, x, y),
    "z ~ x + y + I(x^2) + I(y^2) + I(x*y)" = function(x, y) cbind(1, x, y, x^2, y^2, x * y),
    "z ~ 0" = function(x, y) matrix(0, length(x), 0),
    "z ~ x + I(x^2)" = function(x, y) cbind(1, x, x^2),
    "z ~ x + y + I(x*y)" = function(x, y) cbind(1, x, y, x * y))
  for (formula in names(trends)) {
    k <- tk_krige(as.formula(formula), small, small_new, small_model)
    ref <- uk_reference(small$x, small$y, small$z, small_new$x, small_new$y, small_cov,
                        trends[[formula]])
    expect_identical(names(k), c("x", "y", "var1.pred", "var1.var"), info = formula)
    # The covariance table is within 1e-6 of the sill; the weights amplify
    # it by the conditioning of the system (measured below 1e-6).
    expect_equal(k$var1.pred, ref$pred, tolerance = 1e-5, info = formula)
    expect_equal(k$var1.var, ref$var, tolerance = 1e-5, info = formula)
  }
})

test_that("kriging reproduces the data at the data points with variance 0", {
  # The library's variance sum comes out slightly below zero at some data
  # points, and its square root NaN: these must come back as 0.
  k <- tk_krige(z ~ x + y, small, small, small_model)
  expect_equal(k$var1.pred, small$z, tolerance = 1e-12)
  expect_false(anyNA(k$var1.var))
  expect_true(all(k$var1.var >= 0 & k$var1.var < 1e-12))
})

test_that("one data point and a constant trend: the value everywhere", {
  one <- data.frame(x = 0, y = 0, z = 3)
  k <- tk_krige(z ~ 1, one, data.frame(x = 6, y = 0), tk_model(1, "Sph", 12))
  expect_identical(k$var1.pred, 3)
  expect_equal(k$var1.var, 2 * (1 - spherical_cov(6, 1, 12)), tolerance = 1e-6)
})

test_that("the anisotropy follows gstat: azimuth of the major axis, minor/major ratio", {
  # Along the major axis (azimuth 30) the range is 12, across it 6.
  m <- tk_model(1, "Sph", 12, anis = c(30, 0.5))
  at <- function(az, h) data.frame(x = h * sin(az * pi / 180), y = h * cos(az * pi / 180))
  one <- data.frame(x = 0, y = 0, z = 0)
  along <- tk_krige(z ~ 1, one, at(30, 6), m)$var1.var
  across <- tk_krige(z ~ 1, one, at(120, 3), m)$var1.var
  expect_equal(along, 2 * (1 - spherical_cov(6, 1, 12)), tolerance = 1e-6)
  expect_equal(across, along, tolerance = 1e-6)
})

test_that("one fit serves many predictions, identically however they are split", {
  fit <- tk_kriging_fit(z ~ x + y, small, small_model)
  expect_s3_class(fit, "tk_kriging_fit")
  grid <- expand.grid(x = seq(-2, 14, by = 0.5), y = seq(-2, 15, by = 0.5))
  whole <- predict(fit, grid)
  parts <- rbind(predict(fit, grid[1:100, ]), predict(fit, grid[-(1:100), ]))
  rownames(parts) <- NULL
  expect_identical(parts, whole)
  reversed <- predict(fit, grid[nrow(grid):1, ])
  expect_identical(reversed$var1.pred, rev(whole$var1.pred))
  expect_identical(predict(tk_kriging_fit(z ~ x + y, small, small_model), grid), whole)
  # tk_krige's table reaches the new locations only: the same to its error.
  expect_equal(tk_krige(z ~ x + y, small, grid, small_model)$var1.pred, whole$var1.pred,
               tolerance = 1e-6)
})

test_that("a fit saved and loaded again asks to be made again", {
  fit <- unserialize(serialize(tk_kriging_fit(z ~ 1, small, small_model), NULL))
  expect_error(predict(fit, small_new), "the fit is no longer in memory",
               class = "tk_invalid_argument")
})

test_that("a trend without the lower-order terms of its terms is refused", {
  for (f in c("z ~ 0 + x", "z ~ I(x^2)", "z ~ x + I(x*y)"))
    expect_error(tk_krige(as.formula(f), small, small_new, small_model),
                 "the trend must hold the lower-order terms", info = f)
})

test_that("missing new coordinates give missing predictions; missing data are dropped", {
  new <- data.frame(x = c(4, NA), y = c(4, 1))
  expect_warning(k <- tk_krige(z ~ 1, small, new, small_model), "1 new location")
  expect_identical(is.na(k$var1.pred), c(FALSE, TRUE))
  gap <- rbind(small, data.frame(x = 50, y = 50, z = NA))
  expect_warning(k2 <- tk_krige(z ~ 1, gap, new[1, ], small_model), "1 row with missing")
  expect_identical(k2$var1.pred, k$var1.pred[1])
})

test_that("universal kriging of log(zinc) on meuse agrees with gstat", {
  skip_if_not(has_gstat())
  d <- meuse_data()
  m <- tk_model(0.59, "Sph", 897, nugget = 0.05)
  v <- gstat::vgm(0.59, "Sph", 897, 0.05)
  g <- gstat::krige(log(zinc) ~ x + y, ~x + y, d$meuse, d$grid, model = v, debug.level = 0)
  k <- tk_krige(log(zinc) ~ x + y, d$meuse, d$grid, m)
  # The library reads the covariance from a table within 1e-6 of the sill
  # (0.64); the kriging weights carry that into the predictions (measured
  # 1.2e-5 of values near 6) and the variances (1e-6 relative).
  expect_equal(k$var1.pred, g$var1.pred, tolerance = 1e-5)
  expect_equal(k$var1.var, g$var1.var, tolerance = 1e-5)
  # With an anisotropy, gstat's anis = c(30, 0.5) (measured 4e-6 and 8e-7).
  a <- tk_model(0.59, "Sph", 897, nugget = 0.05, anis = c(30, 0.5))
  ga <- gstat::krige(log(zinc) ~ x + y, ~x + y, d$meuse, d$grid[1:600, ], debug.level = 0,
                     model = gstat::vgm(0.59, "Sph", 897, 0.05, anis = c(30, 0.5)))
  ka <- tk_krige(log(zinc) ~ x + y, d$meuse, d$grid[1:600, ], a)
  expect_equal(ka$var1.pred, ga$var1.pred, tolerance = 1e-5)
  expect_equal(ka$var1.var, ga$var1.var, tolerance = 1e-5)
  # A finer table brings them together: the difference is the table's.
  fine <- tk_krige(log(zinc) ~ x + y, d$meuse, d$grid, m, tolerance = 1e-10)
  expect_lt(max(abs(fine$var1.pred - g$var1.pred)), 1e-8)
  expect_lt(max(abs(fine$var1.var - g$var1.var)), 1e-9)
})
