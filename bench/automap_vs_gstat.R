# tesk map's automatic model choice against gstat's usual automatic
# workflow (variogram, fit.variogram over vgm(c("Sph", "Exp", "Gau")),
# krige) and against kriging with the true model.
#
#   Rscript bench/automap_vs_gstat.R TESK [WORKDIR] [simulated|real|all]
#
# TESK is the tesk program (build/cli/tesk); TESK_THREADS (default 0, all
# cores) its thread count. Simulated fields: each model
# below at n = 100, 500 and 2000 points uniform in a 100 x 100 square, plus
# 500 held-out points, simulated jointly by `tesk simulate` from a fixed
# seed. Real data: meuse log(zinc) (sp), jura Ni and log(Cd) (gstat; 259
# prediction and 100 validation sites), sic97 rainfall (gstat; 100 observed
# sites, 367 held out). Prints markdown tables; writes results.csv into
# WORKDIR.
suppressMessages({
  library(sp)
  library(gstat)
})
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: automap_vs_gstat.R TESK [WORKDIR] [simulated|real|all]")
tesk <- normalizePath(args[1])
work <- if (length(args) >= 2) args[2] else tempfile("automap")
which <- if (length(args) >= 3) args[3] else "all"
dir.create(work, showWarnings = FALSE, recursive = TRUE)

threads <- Sys.getenv("TESK_THREADS", "0")
rmse <- function(e) sqrt(mean(e^2, na.rm = TRUE))

run_tesk <- function(...) {
  out <- suppressWarnings(system2(tesk, shQuote(c(...)), stdout = TRUE, stderr = FALSE))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) stop("tesk failed: ", paste(c(...), collapse = " "))
  out
}

# gstat's usual automatic workflow, ordinary kriging.
# Leave-one-out (global, one kriging system per datum) only when asked.
gstat_auto <- function(train, test, loo = TRUE) {
  v <- variogram(z ~ 1, locations = ~x + y, data = train)
  m <- suppressWarnings(fit.variogram(v, vgm(c("Sph", "Exp", "Gau"))))
  cv <- if (loo) krige.cv(z ~ 1, locations = ~x + y, data = train, model = m,
                          verbose = FALSE) else list(residual = NA)
  held <- NA
  if (!is.null(test)) {
    k <- krige(z ~ 1, locations = ~x + y, data = train, newdata = test,
               model = m, debug.level = 0)
    held <- rmse(k$var1.pred - test$z)
  }
  list(model = as.character(m$model[nrow(m)]), loo = rmse(cv$residual), held = held)
}

# tesk map: the model chosen and fitted automatically.
tesk_auto <- function(train, test, tag, extra = character()) {
  data_csv <- file.path(work, paste0(tag, "-train.csv"))
  write.csv(train[, c("x", "y", "z")], data_csv, row.names = FALSE)
  report <- file.path(work, paste0(tag, "-report"))
  if (is.null(test)) {
    at <- data_csv
  } else {
    at <- file.path(work, paste0(tag, "-test.csv"))
    write.csv(test[, c("x", "y")], at, row.names = FALSE)
  }
  pred_csv <- file.path(work, paste0(tag, "-pred.csv"))
  model <- run_tesk("map", data_csv, "--at", at, "-o", pred_csv, "--report", report,
                    "--threads", threads, extra)
  cv <- read.csv(file.path(report, "cv.csv"))
  chosen <- read.csv(file.path(report, "candidates.csv"))
  chosen <- chosen[chosen$chosen == 1, ]
  held <- NA
  if (!is.null(test)) held <- rmse(read.csv(pred_csv)$pred - test$z)
  list(model = model, name = chosen$candidate, loo = rmse(cv$error), held = held)
}

tesk_true <- function(train, test, tag, model) {
  data_csv <- file.path(work, paste0(tag, "-train.csv"))
  at <- file.path(work, paste0(tag, "-test.csv"))
  out <- file.path(work, paste0(tag, "-true.csv"))
  run_tesk("krige", data_csv, "--at", at, "--model", model, "-o", out)
  rmse(read.csv(out)$pred - test$z)
}

family <- function(text) sub("^.*\\+ *[0-9.e+-]+ *([A-Za-z]{3})\\(.*$", "\\1", text)

results <- data.frame()

if (which %in% c("simulated", "all")) {
  models <- c("0.1 Nug + 0.9 Sph(30)",
              "0.2 Nug + 0.8 Exp(20)",
              "0.05 Nug + 0.95 Gau(20)",
              "0.1 Nug + 0.9 Mat(15, nu = 1.5)",
              "0.1 Nug + 0.9 Exp(30, anis = (45, 0.4))",
              "0.3 Nug + 0.7 Sph(40, anis = (120, 0.5))")
  sizes <- c(100, 500, 2000)
  held_out <- 500
  set.seed(1)
  for (mi in seq_along(models)) for (n in sizes) {
    tag <- sprintf("sim%d-%d", mi, n)
    pts <- data.frame(x = runif(n + held_out, 0, 100), y = runif(n + held_out, 0, 100))
    pts_csv <- file.path(work, paste0(tag, "-points.csv"))
    write.csv(pts, pts_csv, row.names = FALSE)
    sim_csv <- file.path(work, paste0(tag, "-sim.csv"))
    run_tesk("simulate", "--at", pts_csv, "--model", models[mi], "--seed", mi * 1000 + n,
             "-o", sim_csv)
    pts$z <- read.csv(sim_csv)$sim1
    train <- pts[seq_len(n), ]
    test <- pts[n + seq_len(held_out), ]
    t0 <- Sys.time()
    a <- tesk_auto(train, test, tag)
    seconds <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
    g <- gstat_auto(train, test, loo = FALSE)
    truth <- tesk_true(train, test, tag, models[mi])
    results <- rbind(results, data.frame(
      data = models[mi], n = n, truth_family = family(models[mi]),
      tesk_model = a$model, tesk_family = family(a$model), gstat_family = g$model,
      tesk_loo = a$loo, gstat_loo = g$loo, tesk_held = a$held, gstat_held = g$held,
      true_held = truth, tesk_seconds = seconds))
    cat(sprintf("%-45s n=%4d  %s  held-out RMSE tesk %.4f gstat %.4f true %.4f  (%.0f s)\n",
                models[mi], n, a$name, a$held, g$held, truth, seconds))
  }
}

if (which %in% c("real", "all")) {
  real <- list()
  data(meuse, package = "sp")
  real$meuse_log_zinc <- list(train = data.frame(x = meuse$x, y = meuse$y, z = log(meuse$zinc)),
                              test = NULL)
  data(jura, package = "gstat")
  jura_set <- function(v, f) list(
    train = data.frame(x = jura.pred$Xloc, y = jura.pred$Yloc, z = f(jura.pred[[v]])),
    test = data.frame(x = jura.val$Xloc, y = jura.val$Yloc, z = f(jura.val[[v]])))
  real$jura_Ni <- jura_set("Ni", identity)
  real$jura_log_Cd <- jura_set("Cd", log)
  data(sic97, package = "gstat")
  obs <- as.data.frame(sic_obs)
  full <- as.data.frame(sic_full)
  held <- full[!(paste(full$X, full$Y) %in% paste(obs$X, obs$Y)), ]
  real$sic97_rainfall <- list(train = data.frame(x = obs$X, y = obs$Y, z = obs$rainfall),
                              test = data.frame(x = held$X, y = held$Y, z = held$rainfall))
  for (name in names(real)) {
    d <- real[[name]]
    t0 <- Sys.time()
    a <- tesk_auto(d$train, d$test, name)
    seconds <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
    a0 <- tesk_auto(d$train, d$test, paste0(name, "-trend0"), c("--trend", "0"))
    g <- gstat_auto(d$train, d$test)
    results <- rbind(results, data.frame(
      data = name, n = nrow(d$train), truth_family = NA,
      tesk_model = a$model, tesk_family = family(a$model), gstat_family = g$model,
      tesk_loo = a$loo, gstat_loo = g$loo, tesk_held = a$held, gstat_held = g$held,
      true_held = NA, tesk_seconds = seconds))
    cat(sprintf("%-16s n=%3d  tesk %s: LOO %.4f held %.4f | trend 0 (%s): LOO %.4f held %.4f | gstat %s: LOO %.4f held %.4f\n",
                name, nrow(d$train), a$name, a$loo, a$held, a0$name, a0$loo, a0$held,
                g$model, g$loo, g$held))
  }
}

write.csv(results, file.path(work, "results.csv"), row.names = FALSE)
cat("\nresults in", file.path(work, "results.csv"), "\n")
if (any(!is.na(results$truth_family))) {
  s <- results[!is.na(results$truth_family), ]
  cat(sprintf("\nsimulated: family recovered %d of %d; held-out RMSE over the true model's: tesk median %.3f (max %.3f), gstat median %.3f (max %.3f)\n",
              sum(s$tesk_family == s$truth_family), nrow(s),
              median(s$tesk_held / s$true_held), max(s$tesk_held / s$true_held),
              median(s$gstat_held / s$true_held), max(s$gstat_held / s$true_held)))
}
