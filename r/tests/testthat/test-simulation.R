grid <- expand.grid(x = 1:8, y = 1:8)

test_that("set.seed() makes realisations reproducible; the seed is kept", {
  m <- tk_model(1, "Exp", 3, nugget = 0.1)
  set.seed(42); a <- tk_simulate(newdata = grid, model = m, nsim = 3)
  set.seed(42); b <- tk_simulate(newdata = grid, model = m, nsim = 3)
  expect_identical(a, b)
  expect_identical(names(a), c("x", "y", "sim1", "sim2", "sim3"))
  # Realisation r comes from stream r of the seed: the first of three is the
  # only one of one, and an explicit seed gives the same fields.
  first <- tk_simulate(newdata = grid, model = m, seed = attr(a, "seed"))
  expect_identical(a$sim1, first$sim1)
  set.seed(43)
  expect_false(identical(tk_simulate(newdata = grid, model = m)$sim1, a$sim1))
})

# The tesk command of this build, or the test is skipped.
tesk_command <- function() {
  command <- Sys.getenv("TESK_COMMAND")
  skip_if(command == "" || !file.exists(command), "the tesk command is not built")
  command
}

test_that("the same seed gives the same fields as the command's --seed", {
  command <- tesk_command()
  m <- tk_model(1, "Exp", 3, nugget = 0.1)
  dir <- tempfile()
  dir.create(dir)
  data <- data.frame(x = c(1.5, 6.2, 3.3), y = c(2.5, 4.1, 7.7), z = c(0.4, -0.2, 1.1))
  utils::write.csv(data, file.path(dir, "data.csv"), row.names = FALSE)
  out <- file.path(dir, "sims.csv")
  status <- system2(command, c("simulate", "--condition", file.path(dir, "data.csv"),
                               "--model", shQuote(format(m)), "--grid", "0.5:8.5:8,0.5:8.5:8",
                               "--seed", "7", "--nsim", "2", "--threads", "1", "-o", out),
                    stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  cli <- utils::read.csv(out)
  r <- tk_simulate(z ~ 1, data, grid, m, nsim = 2, seed = 7)
  expect_equal(r$sim1, cli$sim1, tolerance = 1e-12)
  expect_equal(r$sim2, cli$sim2, tolerance = 1e-12)
})

test_that("local conditioning and the kriging variants give the command's fields", {
  command <- tesk_command()
  m <- tk_model(1, "Exp", 3, nugget = 0.1)
  dir <- tempfile()
  dir.create(dir)
  data <- data.frame(x = c(1.5, 6.2, 3.3, 7.4, 2.2, 9.1), y = c(2.5, 4.1, 7.7, 7.2, 5, 10.3),
                     z = c(0.4, -0.2, 1.1, 0.8, 0.3, -0.5))
  data$d <- sqrt(1 + data$x * data$y)
  data$pz <- exp(data$z)
  targets <- data.frame(x = c(2, 5, 8, 4.4), y = c(3, 5, 1, 6.1))
  targets$d <- sqrt(1 + targets$x * targets$y)
  utils::write.csv(data, file.path(dir, "data.csv"), row.names = FALSE)
  utils::write.csv(targets, file.path(dir, "at.csv"), row.names = FALSE)
  cli <- function(...) {
    out <- file.path(dir, "sims.csv")
    status <- system2(command, c("simulate", "--condition", file.path(dir, "data.csv"),
                                 "--model", shQuote(format(m)), "--seed", "7", "--nsim", "2",
                                 "--threads", "1", "-o", out, ...),
                      stdout = FALSE, stderr = FALSE)
    expect_identical(status, 0L)
    utils::read.csv(out)
  }
  at <- c("--at", file.path(dir, "at.csv"))
  # 144 cells and the data: beyond the 100 that "automatic" simulates by
  # the joint factor, so the neighbourhood serves.
  cells <- expand.grid(x = 1:12, y = 1:12)
  cases <- list(
    list(cli(at, "--mean", "0.3"), tk_simulate(z ~ 1, data, targets, m, 2, seed = 7, beta = 0.3)),
    list(cli(at, "--drift", "d"), tk_simulate(z ~ d, data, targets, m, 2, seed = 7)),
    list(cli(at, "--z", "pz", "--lognormal"),
         tk_simulate(pz ~ 1, data, targets, m, 2, seed = 7, lognormal = TRUE)),
    list(cli("--grid", "0.5:12.5:12,0.5:12.5:12", "--nmax", "3"),
         tk_simulate(z ~ 1, data, cells, m, 2, nmax = 3, seed = 7)))
  for (k in seq_along(cases)) {
    expect_equal(cases[[k]][[2]]$sim1, cases[[k]][[1]]$sim1, tolerance = 1e-12, info = k)
    expect_equal(cases[[k]][[2]]$sim2, cases[[k]][[1]]$sim2, tolerance = 1e-12, info = k)
  }
  global <- tk_simulate(z ~ 1, data, cells, m, 2, seed = 7)
  expect_false(isTRUE(all.equal(global$sim1, cases[[4]][[2]]$sim1)))
})

test_that("conditional realisations honour the data and match kriging on average", {
  data <- data.frame(x = c(1.5, 6.2, 3.3, 7.4), y = c(2.5, 4.1, 7.7, 7.2),
                     z = c(0.4, -0.2, 1.1, 0.8))
  m <- tk_model(1, "Sph", 6)
  at_data <- tk_simulate(z ~ 1, data, data[, 1:2], m, nsim = 5, seed = 1)
  # Without a nugget every realisation passes through the data.
  for (k in 1:5) expect_equal(at_data[[paste0("sim", k)]], data$z, tolerance = 1e-8)
  targets <- data.frame(x = c(2, 5, 8), y = c(3, 5, 1))
  n <- 4000
  s <- tk_simulate(z ~ 1, data, targets, m, nsim = n, seed = 2)
  values <- as.matrix(s[, -(1:2)])
  k <- tk_krige(z ~ 1, data, targets, m)
  # Mean within 4.5 standard errors sqrt(var / n) of the kriged value, and
  # variance within 4.5 standard errors var * sqrt(2 / (n - 1)) of the
  # kriging variance (normal draws; about 1 in 10^5 false failures each).
  mean_gap <- abs(rowMeans(values) - k$var1.pred) / sqrt(k$var1.var / n)
  var_gap <- abs(apply(values, 1, stats::var) - k$var1.var) / (k$var1.var * sqrt(2 / (n - 1)))
  expect_true(all(mean_gap < 4.5), info = paste(format(mean_gap), collapse = " "))
  expect_true(all(var_gap < 4.5), info = paste(format(var_gap), collapse = " "))
})

test_that("unconditional realisations have the model's covariance", {
  m <- tk_model(2, "Exp", 4)
  pts <- data.frame(x = c(0, 3), y = c(0, 0))
  n <- 4000
  s <- tk_simulate(newdata = pts, model = m, nsim = n, seed = 5)
  values <- as.matrix(s[, -(1:2)])
  # Covariance 2 exp(-3/4) = 0.945 with standard error below
  # sqrt((2 * 2 + 0.945^2) / n) = 0.035: within 4.5 of them.
  expect_lt(abs(mean(values[1, ] * values[2, ]) - 2 * exp(-3 / 4)), 4.5 * 0.035)
  expect_lt(abs(mean(values[1, ]^2) - 2), 4.5 * 2 * sqrt(2 / n))
})

test_that("a regular grid goes through the API's circulant embedding", {
  m <- tk_model(1, "Exp", 8)
  grid <- expand.grid(x = seq(0.5, 79.5, by = 1), y = seq(0.5, 69.5, by = 1))
  a <- tk_simulate(newdata = grid, model = m, nsim = 200, seed = 3, method = "fft")
  # 5600 cells: "automatic" takes the same path, the same numbers.
  b <- tk_simulate(newdata = grid, model = m, nsim = 200, seed = 3)
  expect_identical(a, b)
  sims <- as.matrix(a[, paste0("sim", 1:200)])
  # Variance and lag-1 covariance over 200 fields x 5600 cells: within
  # 0.05 of the model's 1 and exp(-1/8) (about four standard errors).
  expect_lt(abs(mean(sims^2) - 1), 0.05)
  east <- grid$x < 79.5
  expect_lt(abs(mean(sims[east, ] * sims[which(east) + 1, ]) - exp(-1 / 8)), 0.05)
  # A masked part of a grid (a disc): its bounding grid is simulated and
  # the disc's cells kept.
  keep <- (grid$x - 40)^2 + (grid$y - 35)^2 < 900
  masked <- tk_simulate(newdata = grid[keep, ], model = m, nsim = 2, seed = 3, method = "fft")
  expect_equal(nrow(masked), sum(keep))
  expect_true(all(is.finite(masked$sim2)))
  # Conditional: data at cell centres are honoured.
  data <- data.frame(x = c(10.5, 40.5, 70.5), y = c(10.5, 30.5, 60.5), z = c(2, -1, 0.5))
  s <- tk_simulate(z ~ 1, data, grid, m, nsim = 2, seed = 1, method = "fft")
  at <- match(paste(data$x, data$y), paste(grid$x, grid$y))
  expect_equal(s$sim1[at], data$z, tolerance = 1e-8)
  expect_error(tk_simulate(newdata = data.frame(x = c(0, 1, 2.5), y = 0), model = m,
                           method = "fft"), "regular grid")
})
