# gstat's lag classes through the tesk command against gstat::variogram on
# meuse, log(zinc): np equal, dist and gamma within 4-byte rounding (the
# library computes distances and values in 4 bytes, gstat in 8).
# Usage: Rscript gstat_lag_classes.R TESK WORKDIR
suppressMessages({library(sp); library(gstat)})
args <- commandArgs(trailingOnly = TRUE)
tesk <- args[1]
work <- args[2]
dir.create(work, showWarnings = FALSE, recursive = TRUE)
data(meuse)
csv <- file.path(work, "meuse.csv")
write.csv(meuse[, c("x", "y", "zinc")], csv, row.names = FALSE)
coordinates(meuse) <- ~x + y

failures <- 0
compare <- function(what, flags, want) {
  out <- file.path(work, "v.csv")
  status <- system2(tesk, c("variogram", csv, "--z", "zinc", "--log", flags,
                            "-o", out), stderr = FALSE)
  if (status != 0) {
    cat(what, ": tesk failed\n"); failures <<- failures + 1; return()
  }
  got <- read.csv(out)
  ok <- nrow(got) == nrow(want) && all(got$npairs == want$np) &&
    all(abs(got$dist - want$dist) <= 1e-6 * want$dist + 1e-4) &&
    all(abs(got$gamma - want$gamma) <= 2e-6 * want$gamma)
  if (!ok) {
    failures <<- failures + 1
    cat(what, ": differs from gstat\n")
    print(cbind(got, gstat_np = want$np, gstat_dist = want$dist,
                gstat_gamma = want$gamma))
  } else {
    cat(what, ": ", nrow(want), " classes equal gstat's\n", sep = "")
  }
}

compare("default classes", c("--classes", "gstat"),
        variogram(log(zinc) ~ 1, meuse))
compare("cutoff 1000, width 90", c("--cutoff", "1000", "--width", "90"),
        variogram(log(zinc) ~ 1, meuse, cutoff = 1000, width = 90))
compare("boundaries", c("--boundaries", "0,100,250,500,1000,1500"),
        variogram(log(zinc) ~ 1, meuse,
                  boundaries = c(0, 100, 250, 500, 1000, 1500)))
cat(if (failures == 0) "1 passed, 0 failed\n" else "0 passed, 1 failed\n")
quit(status = if (failures == 0) 0 else 1)
