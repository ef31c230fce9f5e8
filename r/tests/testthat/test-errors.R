pts <- data.frame(x = c(0, 1, 2, 3), y = c(0, 1, 0, 2), z = c(1, 2, 3, 4))
sph <- tk_model(1, "Sph", 10, nugget = 0.1)

test_that("bad arguments are refused in R with a message that names them", {
  cases <- list(
    # empty input, one point, mismatched lengths
    list(quote(tk_range(numeric(0), numeric(0))), "needs at least 2 points"),
    list(quote(tk_range(1, 2)), "needs at least 2 points"),
    list(quote(tk_range(1:3, 1:2)), "'x' and 'y' differ in length: 3 and 2"),
    list(quote(tk_variogram(z ~ 1, pts[0, ])), "'data' has no rows"),
    list(quote(tk_variogram(z ~ 1, pts[1, ])), "needs at least 2 points with data, got 1"),
    list(quote(tk_cloud(z ~ 1, pts[1, ], max_dist = 1)), "needs at least 2 points"),
    list(quote(tk_krige(z ~ 1, pts[0, ], pts, sph)), "'data' has no rows"),
    list(quote(tk_variogram(z[1:2] ~ 1, pts)), "has 2 values for 4 rows of data"),
    # NaN and infinite coordinates or values
    list(quote(tk_range(c(0, NaN, 1), c(0, 1, 1))), "'x' must be finite"),
    list(quote(tk_variogram(z ~ 1, transform(pts, x = c(0, Inf, 2, 3)))),
         "coordinate 'x' must be finite: not so in row(s) 2"),
    list(quote(tk_krige(z ~ 1, transform(pts, y = c(0, 1, NaN, 3)), pts, sph)),
         "coordinate 'y' must be finite: not so in row(s) 3"),
    list(quote(tk_variogram(log(z - 1) ~ 1, pts)), "must be finite: not so in row(s) 1"),
    list(quote(tk_krige(z ~ 1, pts, transform(pts, x = c(0, -Inf, 2, 3)), sph)),
         "coordinate 'x' must be finite"),
    list(quote(tk_variogram(z ~ 1, pts, locations = ~x + depth)),
         "coordinate 'depth' is not a column of 'data'"),
    list(quote(tk_variogram(z ~ 1, pts, locations = ~x)), "must name two coordinate variables"),
    # coincident points; a trend with more terms than points or dependent ones
    list(quote(tk_krige(z ~ 1, rbind(pts, pts[2, ]), pts, tk_model(1, "Sph", 10))),
         "data points 2 and 5 coincide"),
    # named by their rows in 'data' also when a row without a value
    # (dropped with a warning) comes before them
    list(quote(suppressWarnings(tk_krige(z ~ 1, rbind(transform(pts, z = c(NA, 2:4)), pts[2, ]),
                                         pts, tk_model(1, "Sph", 10), nmax = 3))),
         "data points 2 and 5 coincide"),
    list(quote(suppressWarnings(tk_krige_cv(z ~ 1, rbind(transform(pts, z = c(NA, 2:4)), pts[2, ]),
                                            sph))),
         "data points 2 and 5 coincide at (1, 1)"),
    list(quote(tk_simulate(newdata = rbind(pts, pts[3, ]), model = sph)),
         "simulation points 3 and 5 coincide"),
    # so too in a conditional simulation, at points and on a grid (local or
    # not), and newdata's rows after one without coordinates
    list(quote(suppressWarnings(tk_simulate(z ~ 1, rbind(transform(pts, z = c(NA, 2:4)), pts[2, ]),
                                            pts, sph))),
         "data points 2 and 5 coincide"),
    list(quote(suppressWarnings(tk_simulate(z ~ 1, rbind(transform(pts, z = c(NA, 2:4)), pts[2, ]),
                                            expand.grid(x = 0:3, y = 0:2), sph,
                                            method = "fft"))),
         "data points 2 and 5 coincide"),
    list(quote(suppressWarnings(tk_simulate(z ~ 1, rbind(transform(pts, z = c(NA, 2:4)), pts[2, ]),
                                            expand.grid(x = 0:3, y = 0:2), sph, nmax = 2))),
         "data points 2 and 5 coincide"),
    list(quote(suppressWarnings(tk_simulate(newdata = rbind(transform(pts, x = c(NA, 1:3)),
                                                            pts[3, ]), model = sph))),
         "simulation points 3 and 5 coincide"),
    list(quote(tk_krige(z ~ x + y, pts[1:2, ], pts, sph)),
         "trend: 3 terms for 2 data points"),
    list(quote(tk_krige(z ~ x, transform(pts, x = 5, y = 0:3), pts, sph)),
         "trend: the design has no full column rank over the 4 data points"),
    list(quote(tk_simulate(z ~ log(x), pts, pts, sph)), "covariate 'log(x)' at data point 1 is not finite"),
    list(quote(tk_krige(z ~ x + depth, pts, pts, sph)),
         "covariate 'depth' of the trend (x + depth) is not a column of 'data'"),
    list(quote(tk_krige(z ~ x:w, pts, pts, sph)), "interactions of covariates"),
    list(quote(tk_variogram(z ~ x, pts)), "the right-hand side of 'formula' must be 1"),
    # lag settings, angles, estimator, trimming
    list(quote(tk_variogram(z ~ 1, pts, lag_size = 0)), "'lag_size' must be a number > 0, got 0"),
    list(quote(tk_variogram(z ~ 1, pts, lag_size = -1, n_lags = 3)),
         "'lag_size' must be a number > 0, got -1"),
    list(quote(tk_variogram(z ~ 1, pts, n_lags = 0)), "'n_lags' must be a whole number"),
    list(quote(tk_variogram(z ~ 1, pts, lag_size = 1, n_lags = 2, lag_tol = 0)),
         "'lag_tol' must be a number > 0"),
    list(quote(tk_variogram(z ~ 1, pts, azimuth = 400)), "'azimuth' must be azimuths"),
    list(quote(tk_variogram(z ~ 1, pts, angle_tol = 0)), "'angle_tol' must be angles"),
    list(quote(tk_variogram(z ~ 1, pts, angle_tol = 200)), "'angle_tol' must be angles"),
    list(quote(tk_cloud(z ~ 1, pts, angle_tol = -5)), "'angle_tol' must be an angle"),
    list(quote(tk_variogram(z ~ 1, pts, azimuth = c(0, 90), angle_tol = c(10, 20, 30))),
         "'angle_tol' must have one value or one per azimuth (2)"),
    list(quote(tk_variogram(z ~ 1, pts, bandwidth = -1)), "'bandwidth' must be numbers >= 0"),
    list(quote(tk_variogram(z ~ 1, pts, type = "kriging")),
         "unknown estimator 'kriging': use one of semivariogram, cross_semivariogram"),
    list(quote(tk_variogram(z ~ 1, pts, type = "cross")), "unknown estimator 'cross'"),
    list(quote(tk_variogram(z ~ 1, pts, type = "cross_semivariogram")),
         "a cross-semivariogram needs two variables"),
    list(quote(tk_variogram(z ~ 1, pts, type = "madogram", robust = TRUE)),
         "'robust' applies to the semivariogram only"),
    list(quote(tk_variogram(z ~ 1, pts, trim = c(3, 1))), "'trim' must be two limits"),
    # models
    list(quote(tk_model(1, "Sph", 0)), "'range' must be a range > 0 (NA: to be fitted), got 0"),
    list(quote(tk_model(1, "Exp", -3)), "'range' must be a range > 0"),
    list(quote(tk_model(-1, "Exp", 3)), "'psill' must be a partial sill >= 0"),
    list(quote(tk_model(1, "Lin", 3)), "'model' must be one of Nug, Sph, Exp, Gau, Mat"),
    list(quote(tk_model(1, "Exp", 3, anis = c(0, 2))), "'anis' must be c(azimuth"),
    list(quote(tk_model(1, "Mat", 3, kappa = 0)), "'kappa' must be a smoothness"),
    list(quote(tk_krige(z ~ 1, pts, pts, tk_model(NA, "Sph", 10))),
         "the model has parameters to be fitted"),
    list(quote(tk_krige(z ~ 1, pts, pts, tk_model(0, "Sph", 10))),
         "model: the total sill must be > 0, got 0"),
    list(quote(tk_krige(z ~ 1, pts, pts, "Sph")), "'model' must be a tk_model"),
    list(quote(tk_krige(z ~ 1, pts, pts, "1 Sph(4)")),
         "'model' must be a tk_model (see tk_model()); read a model text with tk_model_text(\"1 Sph(4)\")"),
    list(quote(tk_model("1 Nug + 1 Sph(900)")),
         "'psill' is a model text: read it with tk_model_text(\"1 Nug + 1 Sph(900)\")"),
    list(quote(tk_simulate(newdata = pts, model = sph, nsim = 0)),
         "'nsim' must be a whole number >= 1"),
    # the cases the issue names: character or NA coordinates, no rows, a
    # model that is not a tk_model, nmax = 0, nfold = 1
    list(quote(tk_krige(z ~ 1, transform(pts, x = as.character(x)), pts, sph)),
         "coordinate 'x' must be numeric"),
    list(quote(tk_krige(z ~ 1, pts, transform(pts, y = as.character(y)), sph)),
         "coordinate 'y' must be numeric"),
    list(quote(tk_krige(z ~ 1, transform(pts, y = c(0, NA, 0, NA)), pts, sph)),
         "coordinate 'y' is missing (NA) in row(s) 2, 4 of 'data'"),
    list(quote(tk_krige_cv(z ~ 1, transform(pts, x = c(NA, 1, 2, 3)), sph)),
         "coordinate 'x' is missing (NA) in row(s) 1 of 'data'"),
    list(quote(tk_krige(z ~ 1, pts, pts, sph, nmax = 0)), "'nmax' must be a whole number >= 1"),
    list(quote(tk_krige(z ~ 1, pts, pts, sph, nmin = 5, nmax = 3)),
         "'nmin' (5) must not exceed 'nmax' (3)"),
    list(quote(tk_krige(z ~ 1, pts, pts, sph, maxdist = -1)), "'maxdist' must be a distance > 0"),
    list(quote(tk_krige_cv(z ~ 1, pts, sph, nfold = 1)),
         "'nfold' must be a whole number from 2 to the number of data (4)"),
    list(quote(tk_krige_cv(z ~ 1, pts[0, ], sph)), "'data' has no rows"),
    list(quote(tk_krige_cv(z ~ 1, pts, list(1, "Sph"))), "'model' must be a tk_model"),
    list(quote(tk_simulate(newdata = pts, model = sph, nmax = 10)),
         "'nmax', 'maxdist', 'beta' and 'lognormal' are for a conditional simulation"),
    list(quote(tk_simulate(z ~ 1, pts, data.frame(x = c(0, 1, 2.5), y = 0), sph, nmax = 2)),
         "'newdata' must be on a regular grid"),
    list(quote(tk_simulate(z ~ 1, pts, pts, sph, beta = 1, method = "fft")),
         "the kriging variants ('beta', covariates, 'lognormal') condition at points"),
    list(quote(tk_simulate(z ~ 1, pts, pts, sph, beta = 1, nmax = 2)),
         "give one or the other"),
    list(quote(tk_simulate(z ~ 1, newdata = pts, model = sph)), "'data' is missing"),
    list(quote(tk_fit_variogram(tk_variogram(z ~ 1, pts, lag_size = 1, n_lags = 3,
                                             type = "madogram"), sph)),
         "'v' must be a semivariogram"),
    list(quote(tk_fit_variogram(tk_variogram(z ~ 1, pts, lag_size = 1, n_lags = 3), sph,
                                weights = "ols")), "'weights' must be"),
    list(quote(tk_fit_variogram(tk_variogram(z ~ 1, pts, lag_size = 1, n_lags = 3,
                                             azimuth = c(0, 90)), sph)),
         "choose one with 'azimuth' (0, 90)")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("rows with missing values are dropped with a warning that counts them", {
  gap <- rbind(pts, data.frame(x = c(6, 5), y = c(1, 5), z = c(NA, NA)))
  expect_warning(v <- tk_variogram(z ~ 1, gap, lag_size = 1, n_lags = 3),
                 "tk_variogram: 2 rows with missing values dropped")
  expect_identical(v, tk_variogram(z ~ 1, pts, lag_size = 1, n_lags = 3))
})

# Fifty points 0.1 apart under a Gaussian model of range 50 without a
# nugget: the covariance matrix is singular to working precision.
near <- data.frame(x = seq(0, 4.9, by = 0.1), y = 0, z = sin(seq(0, 4.9, by = 0.1)))
gaussian <- tk_model(1, "Gau", 50)
gaussian_table <- tk_covtab(gaussian, max_dist = 5)
rfsim_by_dot_c <- function() {
  tesk:::call_library("KV_rfsim", near$x, near$y, z = rnorm(nrow(near)), nrow(near),
                      as.double(gaussian_table), length(gaussian_table))
}

test_that("a matrix that is not positive definite is an R error with the library's text", {
  # The API adds what to change for a smooth model without a nugget.
  hint <- paste("Covariance matrix is not positive definite; a Gau structure without a",
                "nugget is so smooth")
  e <- expect_error(tk_krige(z ~ 1, near, near[1:3, ], gaussian), hint, fixed = TRUE,
                    class = "tk_library_error")
  expect_match(conditionMessage(e), "(e.g. 0.001 Nug, a thousandth of the sill)", fixed = TRUE)
  expect_s3_class(e, "tk_error")
  expect_gt(e$order, 1L)
  expect_error(tk_simulate(newdata = near, model = gaussian), hint, fixed = TRUE,
               class = "tk_library_error")
  k <- tk_krige(z ~ 1, near, near[1:3, ], tk_model(1, "Gau", 50, nugget = 0.001))
  expect_false(anyNA(k$var1.pred))
  # Through .C R hosts the routine: R's S_alloc gives its scratch matrix,
  # and the package's xerror_ makes the report an R error.
  expect_error(rfsim_by_dot_c(), "Covariance matrix is not positive definite",
               class = "tk_library_error")
})

test_that("a negative kriging variance names newdata's row, with the nugget hint", {
  skip_if_not(has_gstat())
  d <- meuse_data()
  meuse <- d$meuse
  meuse$d <- sqrt(meuse$dist)
  # Without a nugget this model factorises on meuse, but the variance
  # comes out clearly negative at row 18 of these cells.
  smooth <- tk_model(0.6, "Mat", 300, kappa = 3)
  cells <- d$grid[121:140, ]
  cells$d <- sqrt(cells$dist)
  hint <- paste("a Mat with nu = 3 structure without a nugget is so smooth that data close",
                "together compared with its range have nearly equal covariances; a small",
                "nugget (e.g. 0.0006 Nug, a thousandth of the sill)")
  at18 <- "kriging: the variance at new location 18 (181060, 333220) is negative"
  cases <- list(
    plain = list(quote(log(zinc) ~ 1), cells, at18),
    local = list(quote(log(zinc) ~ 1), cells, "local kriging: the variance at location 18 "),
    # Rows left out (a missing covariate, a missing coordinate) keep the
    # others' numbers.
    drift = list(quote(log(zinc) ~ d), within(cells, d[c(1, 5, 9)] <- NA), at18),
    unplaced = list(quote(log(zinc) ~ 1), within(cells, x[2] <- NA), at18))
  for (name in names(cases)) {
    case <- cases[[name]]
    nmax <- if (name == "local") 40 else Inf
    e <- expect_error(suppressWarnings(tk_krige(eval(case[[1]]), meuse, case[[2]], smooth,
                                                nmax = nmax)),
                      case[[3]], fixed = TRUE, class = "tk_numerical_error", label = name)
    expect_match(conditionMessage(e), hint, fixed = TRUE, label = name)
    expect_identical(e$location, 18, label = name)
  }
  # The nugget the hint suggests makes the same kriging work.
  k <- tk_krige(log(zinc) ~ 1, meuse, cells, tk_model(0.6, "Mat", 300, kappa = 3, nugget = 6e-4))
  expect_true(all(k$var1.var > 0))
})

test_that("tk_krige shows its fit and its prediction as two named stages", {
  set.seed(3)
  big <- data.frame(x = runif(1100, 0, 100), y = runif(1100, 0, 100), z = rnorm(1100))
  old <- options(tesk.progress = TRUE, tesk.threads = 1)
  on.exit(options(old))
  shown <- capture.output(k <- tk_krige(z ~ 1, big, big[1:5, ], tk_model(1, "Exp", 10, nugget = 0.1)),
                          type = "message")
  # Each stage ends its line at 100 %: the fit's line (above 1,024 data
  # its factorisation reports) before the prediction's.
  ends <- regmatches(shown, regexpr("[^\r]*$", shown))
  expect_identical(ends, c("tk_krige (fit): 100%", "tk_krige (prediction): 100%"))
})

test_that("the library's report reaches R from the API's worker threads", {
  # Local kriging fits every neighbourhood on the API's threads; each fit
  # runs in the substitute host's guard on its thread, where the package's
  # xerror_ must send the report, not to R.
  old <- options(tesk.threads = 4)
  on.exit(options(old))
  targets <- data.frame(x = seq(0, 4.9, length.out = 400), y = 0.05)
  expect_error(tk_krige(z ~ 1, near, targets, gaussian, nmax = 20),
               "Covariance matrix is not positive definite", fixed = TRUE,
               class = "tk_library_error")
  # And .C, on R's thread, still reaches R's host afterwards.
  expect_error(rfsim_by_dot_c(), class = "tk_library_error")
  expect_identical(tk_krige(z ~ 1, near[1:2, ], near[3, ], tk_model(1, "Exp", 1))$var1.pred,
                   tk_krige(z ~ 1, near[1:2, ], near[3, ], tk_model(1, "Exp", 1))$var1.pred)
})

# Resident memory of this process in bytes (Linux), after a collection.
resident_bytes <- function() {
  invisible(gc())
  pages <- scan("/proc/self/statm", quiet = TRUE)[2]
  pages * 4096
}

test_that("R goes on working after a thousand failing calls of each kind, without growing", {
  skip_if_not(file.exists("/proc/self/statm"))
  kinds <- list(
    library = function() tk_simulate(newdata = near, model = gaussian),
    invalid = function() tk_krige(z ~ 1, rbind(pts, pts[2, ]), pts, tk_model(1, "Sph", 10)),
    r_check = function() tk_krige(z ~ 1, pts, pts, sph, nmax = 0),
    dot_c = rfsim_by_dot_c)
  for (kind in names(kinds)) {
    fail_once <- function() tryCatch({ kinds[[kind]](); 0L }, error = function(e) 1L)
    # The first thousand let R's heap and the allocator grow to what the
    # calls need (measured: up to 4 MB, once); the second must not add.
    for (i in 1:1000) fail_once()
    before <- resident_bytes()
    caught <- 0L
    for (i in 1:1000) caught <- caught + fail_once()
    after <- resident_bytes()
    expect_identical(caught, 1000L, label = kind)
    # Each failed library call had 10 kB of scratch storage: kept, a
    # thousand would be 10 MB; a leaked C++ fit of 50 points some 30 kB.
    expect_lt(after - before, 1e6, label = kind)
  }
  one <- data.frame(x = 0, y = 0, z = 3)
  k <- tk_krige(z ~ 1, one, data.frame(x = 6, y = 0), tk_model(1, "Sph", 12))
  expect_identical(k$var1.pred, 3)
  expect_equal(k$var1.var, 2 * (1 - spherical_cov(6, 1, 12)), tolerance = 1e-6)
})

test_that("an interrupt (Ctrl-C) stops a long call cleanly, and R goes on", {
  skip_on_os("windows")
  set.seed(2)
  data <- data.frame(x = runif(300, 0, 100), y = runif(300, 0, 100), z = rnorm(300))
  targets <- expand.grid(x = seq(0, 100, length.out = 100), y = seq(0, 100, length.out = 100))
  model <- tk_model(1, "Exp", 10, nugget = 0.1)
  # SIGINT, as Ctrl-C sends it, raised from inside the call at its first
  # report of progress with work left: the call must stop at its next
  # poll, whatever the machine's speed.
  sent <- FALSE
  interrupt_at_first <- function(done, total) {
    if (!sent && done < total) {
      sent <<- TRUE
      tools::pskill(Sys.getpid(), tools::SIGINT)
    }
  }
  old <- options(tesk.threads = 1, tesk.progress = interrupt_at_first)
  on.exit(options(old))
  # Above 1,024 data the global fit reports its factorisation's steps.
  big <- data.frame(x = runif(1500, 0, 100), y = runif(1500, 0, 100), z = rnorm(1500))
  calls <- list(
    tk_krige = function() tk_krige(z ~ 1, data, targets, model, nmax = 20),
    tk_kriging_fit = function() tk_kriging_fit(z ~ 1, big, model),
    tk_krige_cv = function() tk_krige_cv(z ~ 1, data, model, nfold = 5, seed = 1),
    tk_simulate = function() tk_simulate(newdata = targets[1:400, ], model = model, nsim = 50,
                                         method = "cholesky", seed = 1))
  for (fn in names(calls)) {
    sent <- FALSE
    outcome <- tryCatch(calls[[fn]](), tk_interrupted = function(e) conditionMessage(e),
                        interrupt = function(e) "interrupted in R")
    expect_true(sent, label = fn)
    expect_identical(outcome, paste0(fn, ": interrupted"), label = fn)
  }
  # An error in the progress function stops the call the same way.
  options(tesk.progress = function(done, total) stop("no bar today"))
  expect_error(suppressMessages(tk_krige(z ~ 1, data, targets, model, nmax = 20)),
               class = "tk_interrupted")
  options(tesk.progress = FALSE)
  k <- tk_krige(z ~ 1, data, targets[1:3, ], model, nmax = 20)
  expect_false(anyNA(k$var1.pred))
})
