# The R side of the side-by-side run: gstat's variogram and universal
# kriging, and the tesk R package where it is installed, on the inputs the
# library's side wrote into WORK; gstat is the judge of the variograms.
#
#   Rscript side_by_side.R WORK THREADS [R_LIBRARY]
#
# Prints "who,task,n,threads,seconds" and
# "check,who,task,n,threads,ok|FAIL,detail" lines.
suppressPackageStartupMessages({
  library(sp)
  library(gstat)
})
args <- commandArgs(trailingOnly = TRUE)
work <- args[1]
threads <- args[2]
rlib <- if (length(args) >= 3) args[3] else ""
settings <- read.csv(file.path(work, "settings.csv"))
setting <- function(name) settings$value[settings$name == name]
lag_size <- setting("lag_size")
n_lags <- setting("n_lags")
range <- setting("range")
azimuths <- c(0, 45, 90, 135)

have_package <- nzchar(rlib) &&
  suppressWarnings(requireNamespace("tesk", lib.loc = rlib, quietly = TRUE))
if (have_package) suppressPackageStartupMessages(library(tesk, lib.loc = rlib))

seconds <- function(expr) system.time(expr)[["elapsed"]]
emit <- function(who, task, n, s) cat(sprintf("%s,%s,%d,%s,%.6g\n", who, task, n, threads, s))
check <- function(who, task, n, worst, limit) {
  ok <- is.finite(worst) && worst <= limit
  cat(sprintf("check,%s,%s,%d,%s,%s,max difference %.3g (limit %g)\n", who, task, n, threads,
              if (ok) "ok" else "FAIL", worst, limit))
}
ours <- function(name) {
  path <- file.path(work, name)
  if (file.exists(path)) read.csv(path) else NULL
}

# Lag classes k = 0..n_lags are centred on k * lag_size: gstat bins with
# boundaries at (k + 1/2) * lag_size are the same classes (a pair on a
# boundary may land on either side: the distances are 4-byte numbers in
# the library, 8-byte in gstat).
compare_variogram <- function(who, n, theirs, v) {
  if (is.null(theirs)) return()
  key <- paste(v$azimuth, v$lag)
  m <- match(paste(theirs$azimuth, theirs$lag), key)
  keep <- !is.na(m) & theirs$np > 0
  counts <- max(abs(theirs$np[keep] - v$np[m[keep]]) / (2 + 1e-4 * v$np[m[keep]]))
  gamma <- max(abs(theirs$gamma[keep] - v$gamma[m[keep]]) / v$gamma[m[keep]])
  # Every class present on both sides, counts within 2 + 1e-4 np, and
  # gamma within 1e-3 relative.
  worst <- if (sum(keep) == nrow(v)) max(counts * 1e-3, gamma) else Inf
  check(who, "variogram", n, worst, 1e-3)
}

for (n in c(8000, 16000)) {
  d <- read.csv(file.path(work, sprintf("vg_%d.csv", n)))
  boundaries <- (0:n_lags + 0.5) * lag_size
  g <- NULL
  s <- seconds(g <- variogram(z ~ 1, locations = ~x + y, data = d, boundaries = boundaries,
                              alpha = azimuths, tol.hor = 22.5))
  emit("gstat", "variogram", n, s)
  v <- data.frame(azimuth = g$dir.hor, lag = round(g$dist / lag_size), np = g$np, gamma = g$gamma)
  compare_variogram("tesk", n, ours(sprintf("tesk_vg_%d_t%s.csv", n, threads)), v)
  compare_variogram("api", n, ours(sprintf("api_vg_%d_t%s.csv", n, threads)), v)
  if (have_package) {
    r <- NULL
    s <- seconds(r <- tk_variogram(z ~ 1, d, lag_size = lag_size, n_lags = n_lags,
                                   azimuth = azimuths, angle_tol = 22.5))
    emit("r-package", "variogram", n, s)
    compare_variogram("r-package", n, r, v)
  }
}

new <- read.csv(file.path(work, "kr_new.csv"))
model <- vgm(psill = 1, model = "Exp", range = range)
for (n in c(2000, 4000)) {
  d <- read.csv(file.path(work, sprintf("kr_%d.csv", n)))
  k <- NULL
  s <- seconds(k <- krige(z ~ x + y, locations = ~x + y, data = d, newdata = new[, c("x", "y")],
                          model = model, debug.level = 0))
  emit("gstat", "kriging", n, s)
  compare_kriging <- function(who, theirs) {
    if (is.null(theirs)) return()
    se <- if (is.null(theirs$se)) sqrt(pmax(theirs$var1.var, 0)) else theirs$se
    pred <- if (is.null(theirs$pred)) theirs$var1.pred else theirs$pred
    # The covariance tables stand for the model to about 1e-7 (the
    # library's side) and 1e-6 (the package's own) of the sill.
    check(who, "kriging", n, max(abs(pred - k$var1.pred), abs(se - sqrt(pmax(k$var1.var, 0)))),
          if (who == "r-package") 5e-4 else 1e-4)
  }
  compare_kriging("gstat-vs-tesk", ours(sprintf("tesk_kr_%d_t%s.csv", n, threads)))
  if (have_package) {
    r <- NULL
    s <- seconds(r <- tk_krige(z ~ x + y, d, new[, c("x", "y")],
                               model = tk_model(1, "Exp", range)))
    emit("r-package", "kriging", n, s)
    compare_kriging("r-package", r)
  }
}

# Local universal kriging of a 10^6-cell grid, 30 neighbours, the trend
# re-estimated in each: gstat once (it runs on one core whatever the
# mode), its answers at every local_every-th cell kept for the all-cores
# run's check.
side <- setting("local_side")
step <- setting("local_step")
every <- setting("local_every")
cells <- expand.grid(x = (seq_len(side) - 0.5) * step, y = (seq_len(side) - 0.5) * step)
for (n in c(10000, 100000)) {
  kept <- file.path(work, sprintf("gstat_lk_%d.csv", n))
  if (threads == "1") {
    d <- read.csv(file.path(work, sprintf("lk_%d.csv", n)))
    k <- NULL
    s <- seconds(k <- krige(z ~ x + y, locations = ~x + y, data = d, newdata = cells,
                            model = model, nmax = setting("local_nmax"), debug.level = 0))
    emit("gstat", "local", n, s)
    at <- seq(1, nrow(cells), by = every)
    write.csv(data.frame(cell = at, pred = k$var1.pred[at], se = sqrt(pmax(k$var1.var[at], 0))),
              kept, row.names = FALSE)
  }
  theirs <- ours(sprintf("api_lk_%d_t%s.csv", n, threads))
  if (!is.null(theirs) && file.exists(kept)) {
    g <- read.csv(kept)
    # The same neighbours, but for cells whose 30th and 31st nearest data
    # are within 1e-6 (relative) of a tie, where gstat's search may take
    # the other; the covariance table stands for the model to 1e-9 of the
    # sill.
    clear <- theirs$gap > 1e-6
    worst <- max(abs(theirs$pred - g$pred)[clear], abs(theirs$se - g$se)[clear])
    check("api", "local", n, worst, 1e-4)
    cat(sprintf("# local %d: %d of %d checked cells near a tie left out\n", n,
                sum(!clear), length(clear)), file = stderr())
  }
}

# The package's seed comes from R's generator: its field is judged by its
# spread.
if (have_package) {
  for (n in c(2000, 4000)) {
    p <- read.csv(file.path(work, sprintf("sim_%d.csv", n)))
    set.seed(1)
    r <- NULL
    s <- seconds(r <- tk_simulate(newdata = p[, c("x", "y")], model = tk_model(1, "Exp", range)))
    emit("r-package", "simulation", n, s)
    values <- if (is.data.frame(r)) r[[ncol(r)]] else as.vector(r)
    check("r-package", "simulation", n, abs(var(values) - 1), 0.5)
  }
}
