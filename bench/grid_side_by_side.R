# gstat's side of bench/grid_side_by_side.sh: the data, and gstat's
# sequential Gaussian simulation of 10 conditional realisations on the
# 300 x 300 grid with nmax = 30 (one thread), timed; then the ensemble's
# mean and variance maps next to tesk's.
#   Rscript grid_side_by_side.R data WORK      writes WORK/data.csv
#   Rscript grid_side_by_side.R gstat WORK     writes WORK/gstat.csv, prints seconds
#   Rscript grid_side_by_side.R compare WORK   reads WORK/tesk.csv, prints the summary
suppressPackageStartupMessages({ library(sp); library(gstat) })
args <- commandArgs(trailingOnly = TRUE)
step <- args[1]; work <- args[2]
model <- vgm(psill = 1, model = "Exp", range = 40, nugget = 0.1)
cells <- expand.grid(x = seq(0.5, 299.5, by = 1), y = seq(0.5, 299.5, by = 1))

if (step == "data") {
  set.seed(17)
  n <- 500
  d <- data.frame(x = runif(n, 0, 300), y = runif(n, 0, 300))
  d$z <- sin(d$x / 40) + cos(d$y / 60) + rnorm(n, sd = 0.3)
  write.csv(d, file.path(work, "data.csv"), row.names = FALSE)
}

if (step == "gstat") {
  d <- read.csv(file.path(work, "data.csv"))
  coordinates(d) <- ~x + y
  g <- cells
  coordinates(g) <- ~x + y
  gridded(g) <- TRUE
  set.seed(1)
  t <- system.time(s <- krige(z ~ 1, d, g, model = model, nmax = 30,
                              nsim = 10, debug.level = 0))
  v <- as.data.frame(s)
  write.csv(v[, c("x", "y", paste0("sim", 1:10))], file.path(work, "gstat.csv"),
            row.names = FALSE)
  cat(sprintf("%.2f\n", t[["elapsed"]]))
}

if (step == "compare") {
  d <- read.csv(file.path(work, "data.csv"))
  coordinates(d) <- ~x + y
  g <- cells
  coordinates(g) <- ~x + y
  k <- as.data.frame(krige(z ~ 1, d, g, model = model, nmax = 30, debug.level = 0))
  summary_of <- function(file) {
    s <- read.csv(file)
    s <- s[order(s$y, s$x), ]
    sims <- as.matrix(s[, grep("^sim", names(s))])
    m <- rowMeans(sims); v <- apply(sims, 1, var)
    c(mean_minus_kriged = mean(m - k$var1.pred),
      rms_mean_minus_kriged = sqrt(mean((m - k$var1.pred)^2)),
      mean_variance = mean(v), mean_kriging_variance = mean(k$var1.var))
  }
  out <- rbind(gstat = summary_of(file.path(work, "gstat.csv")),
               tesk = summary_of(file.path(work, "tesk.csv")))
  print(round(out, 4))
}
