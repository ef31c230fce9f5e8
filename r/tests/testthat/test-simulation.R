test_that("a single location gets sqrt(C(0)) times its rnorm deviate", {
  set.seed(11)
  s <- tk_simulate(data.frame(x = 1, y = 2), tk_model(4, "Exp", 10), nsim = 3)
  set.seed(11)
  expect_identical(s, data.frame(x = 1, y = 2, sim1 = 2 * rnorm(1), sim2 = 2 * rnorm(1),
                                 sim3 = 2 * rnorm(1)))
})

test_that("two locations get the Cholesky factor of their covariance times the deviates", {
  m <- tk_model(1, "Sph", 12, anis = c(30, 0.5))
  # Across the major axis at distance 3: the model distance is 6.
  pts <- data.frame(x = c(0, 3 * sin(120 * pi / 180)), y = c(0, 3 * cos(120 * pi / 180)))
  set.seed(5)
  s <- tk_simulate(pts, m)
  set.seed(5)
  e <- rnorm(2)
  L <- t(chol(matrix(c(1, spherical_cov(6, 1, 12), spherical_cov(6, 1, 12), 1), 2)))
  expect_equal(s$sim1, drop(L %*% e), tolerance = 1e-6)
})

test_that("realisations are reproducible from the seed and named sim1 ... simN", {
  grid <- expand.grid(x = 1:8, y = 1:8)
  m <- tk_model(1, "Exp", 3, nugget = 0.1)
  set.seed(42); a <- tk_simulate(grid, m, nsim = 3)
  set.seed(42); b <- tk_simulate(grid, m, nsim = 3)
  set.seed(42); first <- tk_simulate(grid, m)
  expect_identical(a, b)
  expect_identical(names(a), c("x", "y", "sim1", "sim2", "sim3"))
  expect_identical(a$sim1, first$sim1)
})
