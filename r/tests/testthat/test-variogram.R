test_that("tk_range gives the smallest and largest distance", {
  expect_identical(tk_range(c(0, 3, 6), c(0, 4, 8)), c(min = 5, max = 10))
  expect_identical(tk_range(c(1, 1, 4), c(2, 2, 6)), c(min = 0, max = 5))
  expect_warning(r <- tk_range(c(0, NA, 3), c(0, 1, 4)), "1 row with missing values dropped")
  expect_identical(r, c(min = 5, max = 5))
})

test_that("tk_cloud lists the pairs within the limits, numbered by data row", {
  cloud <- tk_cloud(z ~ 1, line3, max_dist = 1.5)
  expect_identical(cloud, data.frame(left = c(1L, 2L), right = c(2L, 3L), dist = c(1, 1),
                                     gamma = c(0.5, 2)))
  expect_identical(nrow(tk_cloud(z ~ 1, line3, max_dist = 2)), 3L)
  # gstat's default cutoff, a third of the diagonal (2/3 here), keeps none.
  expect_identical(nrow(tk_cloud(z ~ 1, line3)), 0L)

  with_gap <- rbind(line3[1, ], data.frame(x = 5, y = 5, z = NA, w = 0), line3[2:3, ])
  expect_warning(cloud <- tk_cloud(z ~ 1, with_gap, max_dist = 1.5),
                 "1 row with missing values dropped")
  expect_identical(cloud$left, c(1L, 3L))
  expect_identical(cloud$right, c(3L, 4L))

  # A directional cloud: only the east-west pairs of an L.
  ell <- data.frame(x = c(0, 0, 2), y = c(0, 1, 0), z = c(1, 2, 3))
  east <- tk_cloud(z ~ 1, ell, max_dist = 10, azimuth = 90, angle_tol = 45)
  expect_identical(east$left, c(1L, 2L))
  expect_identical(east$right, c(3L, 3L))
  expect_equal(east$dist, c(2, sqrt(5)))
})

test_that("every estimator type gives the hand-worked values", {
  # Lag 1 holds the pairs (tail, head) = (1, 2) and (2, 4), lag 2 (1, 4).
  expected <- list(
    semivariogram = c(1.25, 4.5),
    covariance = c(0.5, 0),
    correlogram = c(1, 0),
    general_relative = c(2.5 / 2.25^2, 9 / 2.5^2),
    pairwise_relative = c(2 / 9, 0.72),
    logarithmic = c(0.5 * log(2)^2, 0.5 * log(4)^2),
    rodogram = c(0.5 * (1 + sqrt(2)) / 2, 0.5 * sqrt(3)),
    madogram = c(0.75, 1.5))
  for (type in names(expected)) {
    v <- tk_variogram(z ~ 1, line3, lag_size = 1, n_lags = 2, type = type)
    expect_s3_class(v, "tk_variogram")
    expect_identical(v$lag, 1:2, info = type)
    expect_identical(v$np, c(2, 1), info = type)
    expect_identical(v$dist, c(1, 2), info = type)
    # The library's terms are 4-byte products: about 7 digits.
    expect_equal(v$gamma, expected[[type]], tolerance = 1e-6, info = type)
    expect_equal(v$tail_mean, c(1.5, 1), tolerance = 1e-7, info = type)
    expect_equal(v$head_mean, c(3, 4), tolerance = 1e-7, info = type)
  }
  v <- tk_variogram(z ~ 1, line3, lag_size = 1, n_lags = 2, type = "correlogram")
  expect_equal(v$tail_var, c(0.25, 0), tolerance = 1e-6)
  expect_equal(v$head_var, c(1, 0), tolerance = 1e-6)
  expect_identical(attr(tk_variogram(z ~ 1, line3, lag_size = 1, n_lags = 2,
                                     type = "general-relative"), "type"), "general_relative")
})

test_that("the robust semivariogram is the Cressie-Hawkins estimate", {
  v <- tk_variogram(z ~ 1, line3, lag_size = 1, n_lags = 2, robust = TRUE)
  g <- c(mean(sqrt(c(1, 2))), sqrt(3))
  expect_equal(v$gamma, 0.5 * g^4 / (0.457 + 0.494 / c(2, 1)), tolerance = 1e-6)
})

test_that("a cross-semivariogram pairs the increments of two variables", {
  d <- transform(line3, w = c(3, 1, 0))
  v <- tk_variogram(cbind(z, w) ~ 1, d, lag_size = 1, n_lags = 2, type = "cross_semivariogram")
  # Lag 1: (2 - 1)(1 - 3) and (4 - 2)(0 - 1); lag 2: (4 - 1)(0 - 3); halved.
  expect_equal(v$gamma, c(-1, -4.5), tolerance = 1e-7)
  expect_equal(v$tail_mean, c(2.25, 2.5), tolerance = 1e-7)
  expect_identical(attr(v, "variables"), c("z", "w"))
})

test_that("directions, two-way use, trimming and lag defaults", {
  ell <- data.frame(x = c(0, 0, 2), y = c(0, 1, 0), z = c(1, 2, 4))
  v <- tk_variogram(z ~ 1, ell, lag_size = 1, n_lags = 3, azimuth = c(0, 90), angle_tol = 45)
  expect_identical(v$azimuth, c(0, 90))
  expect_identical(v$lag, c(1L, 2L))
  expect_identical(v$np, c(1, 2))
  expect_equal(v$gamma, c(0.5, 0.5 * (9 + 4) / 2), tolerance = 1e-7)

  two_way <- tk_variogram(z ~ 1, line3, lag_size = 1, n_lags = 2, angle_tol = 180)
  expect_identical(two_way$np, c(4, 2))
  expect_identical(two_way$tail_mean, two_way$head_mean)

  trimmed <- tk_variogram(z ~ 1, line3, lag_size = 1, n_lags = 2, trim = c(1.5, Inf))
  expect_identical(trimmed$np, 1)
  expect_equal(trimmed$gamma, 2)

  # gstat's classes by default: 15 of width cutoff / 15, the cutoff a
  # third of the diagonal.
  defaults <- tk_variogram(z ~ 1, line3)
  expect_identical(attr(defaults, "lag_classes"), "bounded")
  expect_equal(attr(defaults, "boundaries"), (0:15) * 2 / 3 / 15, tolerance = 1e-7)
  centred <- tk_variogram(z ~ 1, line3, lag_size = 0.1)
  expect_identical(attr(centred, "lag_classes"), "centred")
  expect_identical(attr(centred, "n_lags"), 7L)
  expect_equal(attr(centred, "lag_tol"), 0.05, tolerance = 1e-7)
})

test_that("a variogram prints its settings and plots with a model over it", {
  v <- tk_variogram(z ~ 1, line3, lag_size = 1, n_lags = 2)
  expect_output(print(v), "semivariogram of z; lags centred on multiples of 1, tolerance 0.5")
  expect_output(print(tk_variogram(z ~ 1, line3, boundaries = c(1.5, 3))),
                "semivariogram of z; 2 classes between boundaries 0 ... 3")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(v, model = tk_model(2, "Sph", 2, nugget = 0.5)))
  expect_silent(plot(tk_variogram(z ~ 1, line3, lag_size = 1, n_lags = 2, azimuth = c(0, 90))))
})

test_that("a variogram plot labels its y axis by what the estimator gives", {
  # plot.default writes its axis labels by title(), traced to see them
  seen <- new.env()
  suppressMessages(trace("title", bquote(assign("ylab", ylab, envir = .(seen))),
                         print = FALSE, where = asNamespace("graphics")))
  on.exit(suppressMessages(untrace("title", where = asNamespace("graphics"))))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (case in list(c("semivariogram", "semivariance"), c("covariance", "covariance"))) {
    plot(tk_variogram(z ~ 1, line3, lag_size = 1, n_lags = 2, type = case[1]))
    expect_identical(seen$ylab, case[2])
  }
})

test_that("large map coordinates keep their precision in the 4-byte routine", {
  far <- transform(line3, x = x + 123456789.123, y = y + 98765432.1)
  v <- tk_variogram(z ~ 1, far, lag_size = 1, n_lags = 2)
  expect_identical(v$np, c(2, 1))
  expect_equal(v$dist, c(1, 2), tolerance = 1e-7)
})

test_that("the omnidirectional semivariogram of log(zinc) on meuse agrees with gstat", {
  skip_if_not(has_gstat())
  d <- meuse_data()
  # The library's lag k holds the distances nearest k * w within w/2 of it,
  # i.e. [(k - 1/2) w, (k + 1/2) w]; gstat bins by upper boundaries, so its
  # boundaries go at 0, w/2, 3w/2, ... With w = 99.7 no pair lies within
  # 5 mm of a boundary, so the 4-byte distances cannot cross one.
  w <- 99.7
  boundaries <- c(0, (seq_len(16) - 0.5) * w)
  pair_dist <- as.vector(stats::dist(d$meuse[, c("x", "y")]))
  expect_gt(min(abs(outer(pair_dist, boundaries[-1], "-"))), 5e-3)
  g <- gstat::variogram(log(zinc) ~ 1, ~x + y, d$meuse, boundaries = boundaries)
  v <- tk_variogram(log(zinc) ~ 1, d$meuse, lag_size = w, n_lags = 15)
  expect_identical(v$np, g$np)
  # Distances are 4-byte square roots of exact 4-byte squares (integer
  # coordinates): each within 6e-8, their means likewise.
  expect_equal(v$dist, g$dist, tolerance = 1e-6)
  # Values are rounded to 4 bytes (6e-8 of about 6) before differencing:
  # an error of ~1e-6 of the smallest semivariances (measured 1.2e-6).
  expect_equal(v$gamma, g$gamma, tolerance = 1e-5)
})

test_that("by default the lag classes are gstat's: np, dist and gamma as gstat::variogram's", {
  skip_if_not(has_gstat())
  d <- meuse_data()
  # The library computes distances and values in 4-byte reals, gstat in
  # 8: dist within 1e-6 relative (a 4-byte square root of an exact square,
  # averaged), gamma within 2e-6 relative (values rounded to 6e-8 of about
  # 6 before differencing); np equal, since no pair of meuse lies within
  # 4-byte rounding of a boundary.
  same <- function(v, g, label) {
    expect_identical(v$np, g$np, label = label)
    expect_equal(v$dist, g$dist, tolerance = 1e-6, label = label)
    expect_equal(v$gamma, g$gamma, tolerance = 2e-6, label = label)
  }
  same(tk_variogram(log(zinc) ~ 1, d$meuse),
       gstat::variogram(log(zinc) ~ 1, ~x + y, d$meuse), "defaults")
  same(tk_variogram(log(zinc) ~ 1, d$meuse, cutoff = 1000, width = 90),
       gstat::variogram(log(zinc) ~ 1, ~x + y, d$meuse, cutoff = 1000, width = 90),
       "cutoff and width")
  b <- c(100, 250, 500, 1000, 1500)
  same(tk_variogram(log(zinc) ~ 1, d$meuse, boundaries = b),
       gstat::variogram(log(zinc) ~ 1, ~x + y, d$meuse, boundaries = b), "boundaries")
  # Four directions, gstat's alpha with its default tol.hor of 22.5
  # degrees: the default angle_tol too.
  g4 <- gstat::variogram(log(zinc) ~ 1, ~x + y, d$meuse, alpha = c(0, 45, 90, 135))
  v4 <- tk_variogram(log(zinc) ~ 1, d$meuse, azimuth = c(0, 45, 90, 135))
  same(v4, g4[order(g4$dir.hor), ], "directions")
  expect_identical(attr(v4, "angle_tol"), rep(22.5, 4))
  # The cloud stops at gstat's default cutoff too.
  gc <- gstat::variogram(log(zinc) ~ 1, ~x + y, d$meuse, cloud = TRUE)
  tc <- tk_cloud(log(zinc) ~ 1, d$meuse)
  expect_identical(nrow(tc), nrow(gc))
  expect_equal(sort(tc$gamma), sort(gc$gamma), tolerance = 1e-12)
  # The fit from these classes is gstat's (the issue's nugget 0.051).
  gf <- gstat::fit.variogram(gstat::variogram(log(zinc) ~ 1, ~x + y, d$meuse),
                             gstat::vgm(0.5, "Sph", 800, 0.1))
  tf <- tk_fit_variogram(tk_variogram(log(zinc) ~ 1, d$meuse),
                         tk_model(0.5, "Sph", 800, nugget = 0.1))
  expect_equal(tf$psill, gf$psill, tolerance = 1e-3)
  expect_equal(tf$range, gf$range, tolerance = 1e-3)
})
