# Local kriging and cross-validation against gstat on meuse, log(zinc),
# a spherical model with nugget.
meuse_model <- tk_model(0.59, "Sph", 897, nugget = 0.05)

test_that("local kriging with nmax and with maxdist agrees with gstat::krige", {
  skip_if_not(has_gstat())
  d <- meuse_data()
  v <- gstat::vgm(0.59, "Sph", 897, 0.05)
  for (args in list(list(nmax = 30), list(maxdist = 600), list(nmax = 20, maxdist = 600))) {
    g <- do.call(gstat::krige, c(list(log(zinc) ~ 1, ~x + y, d$meuse, d$grid, model = v,
                                      debug.level = 0), args))
    k <- do.call(tk_krige, c(list(log(zinc) ~ 1, d$meuse, d$grid, meuse_model), args))
    label <- paste(names(args), unlist(args), collapse = ", ")
    # Same neighbours, same system: the difference is the covariance table's
    # (within 1e-6 of the sill; measured below 2e-5 in the predictions).
    expect_identical(is.na(k$var1.pred), is.na(g$var1.pred), label = label)
    expect_equal(k$var1.pred, g$var1.pred, tolerance = 1e-5, label = label)
    expect_equal(k$var1.var, g$var1.var, tolerance = 1e-5, label = label)
  }
})

test_that("leave-one-out and 5-fold cross-validation agree with gstat::krige.cv", {
  skip_if_not(has_gstat())
  d <- meuse_data()
  v <- gstat::vgm(0.59, "Sph", 897, 0.05)
  columns <- c("var1.pred", "var1.var", "observed", "residual", "zscore", "fold")
  loo <- tk_krige_cv(log(zinc) ~ 1, d$meuse, meuse_model)
  g <- gstat::krige.cv(log(zinc) ~ 1, ~x + y, d$meuse, model = v, debug.level = 0)
  expect_identical(names(as.data.frame(loo))[-(1:2)], columns)
  # Ours uses one factorisation (Dubrule's identity), gstat n refits: equal
  # to the table's error and rounding (measured 1e-6).
  for (column in columns[1:5])
    expect_equal(loo[[column]], g[[column]], tolerance = 1e-5, label = column)
  # Five folds, the same folds given to gstat; and with nmax = 30.
  set.seed(3)
  five <- tk_krige_cv(log(zinc) ~ 1, d$meuse, meuse_model, nfold = 5, nmax = 30)
  expect_setequal(unique(five$fold), 1:5)
  g5 <- gstat::krige.cv(log(zinc) ~ 1, ~x + y, d$meuse, model = v, nfold = five$fold,
                        nmax = 30, debug.level = 0)
  for (column in columns[1:5])
    expect_equal(five[[column]], g5[[column]], tolerance = 1e-5, label = column)
  # set.seed() makes the split reproducible; the seed is kept.
  set.seed(3)
  again <- tk_krige_cv(log(zinc) ~ 1, d$meuse, meuse_model, nfold = 5, nmax = 30)
  expect_identical(again$fold, five$fold)
  expect_identical(attr(again, "seed"), attr(five, "seed"))
})

test_that("the cross-validation prints its summary and draws a bubble plot", {
  cv <- tk_krige_cv(z ~ 1, data.frame(x = c(0, 10, 3, 7, 12, 5, 1), y = c(0, 2, 8, 5, 9, 13, 11),
                                      z = c(1.2, 0.4, 2.2, 1.1, 0.3, 2.9, 2.5)),
                    tk_model(1.5, "Sph", 12, nugget = 0.2))
  expect_output(print(cv), "cross-validation of 7 data: mean error")
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  plot(cv)
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
})
