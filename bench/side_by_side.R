# The R side of the side-by-side run: gstat's variogram and universal
# kriging, and the tesk R package where it is installed, on the inputs the
# library's side wrote into WORK; gstat is the judge of the variograms.
#
#   Rscript side_by_side.R WORK THREADS [R_LIBRARY]
#
# With SIDE_BY_SIDE_PART=cv in the environment, the cross-validation alone.
# Seconds are CPU time (user + system) on one thread, elapsed time on all
# cores. Prints "who,task,n,threads,seconds",
# "peak,who,task,n,threads,MB" (the R process's peak resident memory during
# the task) and "check,who,task,n,threads,ok|FAIL,detail" lines.
suppressPackageStartupMessages({
  library(sp)
  library(gstat)
})
args <- commandArgs(trailingOnly = TRUE)
work <- args[1]
threads <- args[2]
rlib <- if (length(args) >= 3) args[3] else ""
everything <- Sys.getenv("SIDE_BY_SIDE_PART", "all") != "cv"
settings <- read.csv(file.path(work, "settings.csv"))
setting <- function(name) settings$value[settings$name == name]
lag_size <- setting("lag_size")
n_lags <- setting("n_lags")
range <- setting("range")
azimuths <- c(0, 45, 90, 135)

have_package <- nzchar(rlib) &&
  suppressWarnings(requireNamespace("tesk", lib.loc = rlib, quietly = TRUE))
if (have_package) suppressPackageStartupMessages(library(tesk, lib.loc = rlib))

seconds <- function(expr) {
  t <- system.time(expr)
  if (threads == "1") t[["user.self"]] + t[["sys.self"]] else t[["elapsed"]]
}
emit <- function(who, task, n, s) cat(sprintf("%s,%s,%d,%s,%.6g\n", who, task, n, threads, s))
# Peak resident memory: Linux resets the process's high-water mark (VmHWM)
# to its current resident size when told "5".
reset_peak <- function() {
  invisible(gc())
  try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)
}
emit_peak <- function(who, task, n) {
  line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  mb <- if (length(line)) as.numeric(strsplit(trimws(sub("VmHWM:", "", line)), " +")[[1]][1]) / 1024
        else NA
  cat(sprintf("peak,%s,%s,%d,%s,%.1f\n", who, task, n, threads, mb))
}
# Times expr (evaluated in the caller's frame), prints its time and peak.
measure <- function(who, task, n, expr) {
  reset_peak()
  s <- seconds(expr)
  emit(who, task, n, s)
  emit_peak(who, task, n)
}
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

for (n in if (everything) c(8000, 16000)) {
  d <- read.csv(file.path(work, sprintf("vg_%d.csv", n)))
  boundaries <- (0:n_lags + 0.5) * lag_size
  g <- NULL
  measure("gstat", "variogram", n,
          g <- variogram(z ~ 1, locations = ~x + y, data = d, boundaries = boundaries,
                         alpha = azimuths, tol.hor = 22.5))
  v <- data.frame(azimuth = g$dir.hor, lag = round(g$dist / lag_size), np = g$np, gamma = g$gamma)
  compare_variogram("tesk", n, ours(sprintf("tesk_vg_%d_t%s.csv", n, threads)), v)
  compare_variogram("api", n, ours(sprintf("api_vg_%d_t%s.csv", n, threads)), v)
  if (have_package) {
    r <- NULL
    measure("r-package", "variogram", n,
            r <- tk_variogram(z ~ 1, d, lag_size = lag_size, n_lags = n_lags,
                              azimuth = azimuths, angle_tol = 22.5))
    compare_variogram("r-package", n, r, v)
  }
}

new <- read.csv(file.path(work, "kr_new.csv"))
model <- vgm(psill = 1, model = "Exp", range = range)
for (n in if (everything) c(2000, 4000)) {
  d <- read.csv(file.path(work, sprintf("kr_%d.csv", n)))
  k <- NULL
  measure("gstat", "kriging", n,
          k <- krige(z ~ x + y, locations = ~x + y, data = d, newdata = new[, c("x", "y")],
                     model = model, debug.level = 0))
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
    measure("r-package", "kriging", n,
            r <- tk_krige(z ~ x + y, d, new[, c("x", "y")], model = tk_model(1, "Exp", range)))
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
for (n in if (everything) c(10000, 100000)) {
  kept <- file.path(work, sprintf("gstat_lk_%d.csv", n))
  if (threads == "1") {
    d <- read.csv(file.path(work, sprintf("lk_%d.csv", n)))
    k <- NULL
    measure("gstat", "local", n,
            k <- krige(z ~ x + y, locations = ~x + y, data = d, newdata = cells,
                       model = model, nmax = setting("local_nmax"), debug.level = 0))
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

# Leave-one-out cross-validation, global and with nmax neighbours. gstat's
# krige.cv refits for every datum; global refits of 2,000 data take about
# 0.3 s each, so gstat's global time is that of cv_refits of them (krige
# on the other data, as krige.cv does for each datum), evenly spread over
# the data, times n / cv_refits. Its answers are kept for the all-cores
# run's check.
n_cv <- setting("cv_n")
nmax_cv <- setting("cv_nmax")
d <- read.csv(file.path(work, sprintf("cv_%d.csv", n_cv)))
refits <- round(seq(1, n_cv, length.out = setting("cv_refits")))
kept <- function(task) file.path(work, sprintf("gstat_%s.csv", task))
if (threads == "1") {
  g <- NULL
  reset_peak()
  s <- seconds(g <- do.call(rbind, lapply(refits, function(i) {
    k <- krige(z ~ x + y, locations = ~x + y, data = d[-i, ], newdata = d[i, c("x", "y")],
               model = model, debug.level = 0)
    data.frame(datum = i, pred = k$var1.pred, se = sqrt(pmax(k$var1.var, 0)))
  })))
  emit("gstat", "loo", n_cv, s * n_cv / length(refits))
  emit_peak("gstat", "loo", n_cv)
  write.csv(g, kept("loo"), row.names = FALSE)
  k <- NULL
  measure("gstat", "loo-local", n_cv,
          k <- krige.cv(z ~ x + y, locations = ~x + y, data = d, model = model, nmax = nmax_cv,
                        debug.level = 0))
  write.csv(data.frame(datum = seq_len(n_cv), pred = k$var1.pred,
                       se = sqrt(pmax(k$var1.var, 0))), kept("loo-local"), row.names = FALSE)
}
# Against the API's and the command's answers (and the package's), within
# 1e-4: all with the default covariance table, to 1e-6 of the sill (about
# 2e-5 from gstat's exact covariances here). Locally,
# data whose nmax-th and next nearest others are within 1e-6 (relative) of
# a tie are left out: gstat's search may take the other.
compare_cv <- function(who, task, theirs, limit) {
  if (is.null(theirs) || !file.exists(kept(task))) return()
  g <- read.csv(kept(task))
  gaps <- ours(sprintf("api_%s_t%s.csv", task, threads))$gap
  clear <- if (task == "loo-local" && !is.null(gaps)) gaps[g$datum] > 1e-6 else TRUE
  worst <- max(abs(theirs$pred[g$datum] - g$pred)[clear], abs(theirs$se[g$datum] - g$se)[clear])
  check(who, task, n_cv, worst, limit)
}
for (task in c("loo", "loo-local")) {
  compare_cv("api", task, ours(sprintf("api_%s_t%s.csv", task, threads)), 1e-4)
  compare_cv("command", task, ours(sprintf("command_%s_t%s.csv", task, threads)), 1e-4)
  if (have_package) {
    r <- NULL
    measure("r-package", task, n_cv,
            r <- tk_krige_cv(z ~ x + y, d, model = tk_model(1, "Exp", range),
                             nmax = if (task == "loo") Inf else nmax_cv))
    compare_cv("r-package", task, data.frame(pred = r$var1.pred, se = sqrt(r$var1.var)), 1e-4)
  }
}

# The package's seed comes from R's generator: its field is judged by its
# spread.
if (have_package && everything) {
  for (n in c(2000, 4000)) {
    p <- read.csv(file.path(work, sprintf("sim_%d.csv", n)))
    set.seed(1)
    r <- NULL
    measure("r-package", "simulation", n,
            r <- tk_simulate(newdata = p[, c("x", "y")], model = tk_model(1, "Exp", range),
                             nsim = setting("realisations")))
    values <- if (is.data.frame(r)) r[[ncol(r)]] else as.vector(r)
    check("r-package", "simulation", n, abs(var(values) - 1), 0.5)
  }
}
