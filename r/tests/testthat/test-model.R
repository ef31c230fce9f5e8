test_that("tk_model follows vgm()'s conventions and prints its text form", {
  m <- tk_model(0.59, "Sph", 897, nugget = 0.05)
  expect_s3_class(m, "tk_model")
  expect_identical(m$model, c("Nug", "Sph"))
  expect_identical(m$psill, c(0.05, 0.59))
  expect_identical(m$range, c(0, 897))
  expect_identical(format(m), "0.05 Nug + 0.59 Sph(897)")
  expect_output(print(m), "0.05 Nug + 0.59 Sph(897)", fixed = TRUE)
  sum <- tk_model(8, "Exp", 150, anis = c(30, 0.5), add_to = tk_model(1, "Nug"))
  expect_identical(format(sum), "1 Nug + 8 Exp(150, anis = (30, 0.5))")
  expect_identical(format(tk_model(1, "Mat", 10, kappa = 1.5)), "1 Mat(10, nu = 1.5)")
  expect_error(tk_model(1, "Sph", 10, anis = c(0, 0.5), add_to = tk_model(1, "Exp", 5)),
               "one anisotropy serves the whole model")
})

# The library's lookup, written from its documented rule (nearest table
# point, then the line through it and the next), to check tables against
# the model independently of the package.
lookup <- function(table, d) {
  t <- d / table[1]
  idx <- floor(t + 0.5)
  f <- t - idx
  out <- (1 - f) * table[idx + 2] + f * table[idx + 3]
  out[idx > length(table) - 3] <- 0
  out
}

model_cov <- function(type, h, a, kappa = 0.5) {
  r <- h / a
  switch(type,
         Sph = ifelse(r < 1, 1 - 1.5 * r + 0.5 * r^3, 0),
         Exp = exp(-r),
         Gau = exp(-r^2),
         Mat = ifelse(r == 0, 1, 2^(1 - kappa) / gamma(kappa) * r^kappa * besselK(r, kappa)))
}

test_that("covariance tables reach the distances in use within 1e-6 of the sill", {
  cases <- list(list("Sph", 100, 0.5), list("Exp", 40, 0.5), list("Gau", 60, 0.5),
                list("Mat", 30, 1.5), list("Mat", 30, 0.5))
  for (case in cases) {
    type <- case[[1]]; a <- case[[2]]; kappa <- case[[3]]
    m <- tk_model(2, type, a, nugget = 0.5, kappa = kappa)
    table <- tk_covtab(m, max_dist = 150, min_dist = 3)
    label <- paste(type, a, kappa)
    expect_identical(table[2], 2.5, info = label)              # C(0) holds the nugget
    expect_lte(table[1], 6, label = label)                      # step <= 2 * min_dist
    # From the closest pair (3) to the farthest one in use (150).
    d <- seq(3, 150, length.out = 20011)
    error <- abs(lookup(table, d) - 2 * model_cov(type, d, a, kappa))
    expect_lte(max(error), 1e-6 * 2.5, label = label)
  }
  # With no distance limit the table runs until the covariance is negligible.
  open <- tk_covtab(tk_model(1, "Exp", 10))
  expect_gte(attr(open, "reach"), -log(1e-6) * 10)
})

test_that("the step keeps the closest pair off the nugget", {
  m <- tk_model(1, "Sph", 1000, nugget = 1)
  table <- tk_covtab(m, min_dist = 0.01)
  expect_lte(table[1], 0.02)
  # The closest pair gets the structured covariance, not a blend with C(0).
  expect_equal(lookup(table, 0.01), model_cov("Sph", 0.01, 1000), tolerance = 1e-6)
  # A pure nugget: covariance 0 at every distance of half a step or more.
  nug <- tk_covtab(tk_model(0.3, "Nug"), min_dist = 2)
  expect_identical(nug[2], 0.3)
  expect_identical(lookup(nug, c(2, 5, 100)), c(0, 0, 0))
})

test_that("a table beyond its size limit is a clear error", {
  # With a nugget the step is at most twice the closest distance.
  expect_error(tk_covtab(tk_model(1, "Exp", 1000, nugget = 0.1), max_dist = 1e5,
                         min_dist = 1e-3, max_entries = 1e5),
               "covariance table", class = "tk_resource_error")
})

# A semivariogram whose values are those of a model, as tk_variogram lays
# it out.
exact_variogram <- function(psill, range, nugget, h = seq(50, 1500, by = 100)) {
  gamma <- nugget + psill * (1 - model_cov("Sph", h, range))
  structure(data.frame(azimuth = 0, lag = seq_along(h), np = 100 + seq_along(h), dist = h,
                       gamma = gamma, tail_mean = 0, head_mean = 0, tail_var = 0,
                       head_var = 0),
            class = c("tk_variogram", "data.frame"), type = "semivariogram")
}

test_that("tk_fit_variogram recovers the parameters of an exact variogram", {
  v <- exact_variogram(0.6, 900, 0.05)
  for (weights in c("npairs_h2", "cressie")) {
    fit <- tk_fit_variogram(v, tk_model(0.3, "Sph", 500, nugget = 0.2), weights = weights)
    expect_true(attr(fit, "converged"))
    expect_equal(fit$psill, c(0.05, 0.6), tolerance = 1e-4, info = weights)
    expect_equal(fit$range, c(0, 900), tolerance = 1e-4, info = weights)
  }
  # Starting values from the data when none are given.
  fit <- tk_fit_variogram(v, tk_model(NA, "Sph", NA, nugget = NA))
  expect_equal(fit$range[2], 900, tolerance = 1e-4)
  expect_warning(fit <- tk_fit_variogram(v, tk_model(0.3, "Sph", 500, 0.2), max_iterations = 3),
                 "did not converge after 3 iterations")
  expect_false(attr(fit, "converged"))
})

test_that("the fixed parameters of the model text survive the model and a fit", {
  m <- tk_model_text("=0.1 Nug + 0.3 Sph(=500)")
  expect_identical(m$fixed, c("psill", "range"))
  expect_identical(format(m), "=0.1 Nug + 0.3 Sph(=500)")
  expect_identical(format(tk_model(2, "Exp", 10, add_to = m)),
                   "=0.1 Nug + 0.3 Sph(=500) + 2 Exp(10)")
  # The fit leaves them, and only them, as they are.
  fit <- tk_fit_variogram(exact_variogram(0.6, 900, 0.05), m)
  expect_identical(fit$psill[1], 0.1)
  expect_identical(fit$range[2], 500)
  expect_false(isTRUE(all.equal(fit$psill[2], 0.3)))
  expect_identical(fit$fixed, m$fixed)
  bad <- m
  bad$fixed[2] <- "sill"
  expect_error(format(bad), "unknown fixed parameter 'sill'", class = "tk_invalid_argument")
})

test_that("tk_fit_variogram agrees with gstat's fit.variogram on meuse", {
  skip_if_not(has_gstat())
  d <- meuse_data()
  w <- 99.7
  g <- gstat::variogram(log(zinc) ~ 1, ~x + y, d$meuse,
                        boundaries = c(0, (seq_len(16) - 0.5) * w))
  v <- tk_variogram(log(zinc) ~ 1, d$meuse, lag_size = w, n_lags = 15)
  gf <- gstat::fit.variogram(g, gstat::vgm(0.5, "Sph", 800, 0.1), fit.method = 7)
  tf <- tk_fit_variogram(v, tk_model(0.5, "Sph", 800, nugget = 0.1))
  # The same objective (N/h^2 weights) minimised by two optimisers: the
  # parameters agree to their stopping rules (measured 4e-5), and ours is at
  # least as low.
  expect_equal(tf$psill, gf$psill, tolerance = 1e-3)
  expect_equal(tf$range, gf$range, tolerance = 1e-3)
  expect_lte(attr(tf, "weighted_sse"), attr(gf, "SSErr") * (1 + 1e-5))
})
