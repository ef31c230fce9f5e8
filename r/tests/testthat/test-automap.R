test_that("tk_choose_model follows the command's rule on meuse", {
  m <- meuse_data()$meuse
  m$lz <- log(m$zinc)
  choice <- tk_choose_model(lz ~ 1, m, max_trend = 0)
  cand <- choice$candidates
  expect_equal(nrow(cand), 10L)  # five types, isotropic and anisotropic
  expect_true(inherits(choice$model, "tk_model"))
  expect_equal(sum(cand$chosen), 1L)
  best <- cand[cand$chosen, ]
  # Within 1 % of the smallest RMSE among the significant, honest ones, and
  # the smallest AIC there.
  ok <- cand$significant & cand$mean_z2 >= 0.5 & cand$mean_z2 <= 2
  tie <- ok & cand$rmse <= min(cand$rmse[ok]) * 1.01
  expect_true(tie[cand$chosen])
  expect_equal(best$ml_aic, min(cand$ml_aic[tie]))
  # The chosen model reads back from its text, and beats gstat's usual
  # automatic fit in leave-one-out RMSE (0.392).
  expect_equal(tk_model_text(best$model)$psill, choice$model$psill)
  expect_lt(best$rmse, 0.392)
  # The automatic map is that choice, kriged globally at newdata (155
  # data): the predictions of tk_krige with the chosen model (within the
  # covariance table's 1e-6 of the sill), NA outside newdata's mask.
  grid <- meuse_data()$grid[seq(1, 3103, by = 20), c("x", "y")]
  grid$x[3] <- NA
  map <- suppressWarnings(tk_auto_map(lz ~ 1, m, grid, max_trend = 0))
  expect_identical(map$choice$model, choice$model)
  expect_identical(map$nmax, Inf)
  k <- suppressWarnings(tk_krige(lz ~ 1, m, grid, choice$model))
  expect_equal(map$prediction$var1.pred, k$var1.pred, tolerance = 1e-6)
  expect_equal(map$prediction$var1.var, k$var1.var, tolerance = 1e-6)
  expect_true(is.na(map$prediction$var1.pred[3]))
  expect_equal(map$cv[["rmse"]], best$rmse, tolerance = 1e-6)
})

test_that("tk_choose_model refuses what has no model", {
  flat <- data.frame(x = c(0, 1, 0, 1), y = c(0, 0, 1, 1), z = 3)
  expect_error(tk_choose_model(z ~ 1, flat), "all 4 values equal 3")
  expect_error(tk_choose_model(z ~ x, flat), "right-hand side")
  expect_error(tk_choose_model(z ~ 1, flat, method = "wls"), "'method'")
})
