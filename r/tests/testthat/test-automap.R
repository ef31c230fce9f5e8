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
})

test_that("tk_choose_model refuses what has no model", {
  flat <- data.frame(x = c(0, 1, 0, 1), y = c(0, 0, 1, 1), z = 3)
  expect_error(tk_choose_model(z ~ 1, flat), "all 4 values equal 3")
  expect_error(tk_choose_model(z ~ x, flat), "right-hand side")
  expect_error(tk_choose_model(z ~ 1, flat, method = "wls"), "'method'")
})
