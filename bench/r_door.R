# The R package's side of its speed check (r_door.sh): tk_variogram and
# local tk_krige on the inputs in WORK, the best of three runs, and the
# answers written for the comparison with the C++ API.
#
#   Rscript r_door.R WORK THREADS R_LIBRARY
args <- commandArgs(trailingOnly = TRUE)
work <- args[1]
threads <- as.integer(args[2])
suppressPackageStartupMessages(library(tesk, lib.loc = args[3]))
options(tesk.threads = threads)
data <- read.csv(file.path(work, "data.csv"))
new <- read.csv(file.path(work, "new.csv"))
model <- tk_model_text("0.1 Nug + 1 Sph(300)")
best_of_three <- function(expr) {
  expr <- substitute(expr)
  min(replicate(3, system.time(eval(expr, parent.frame(3)))[["elapsed"]]))
}
v <- NULL
s <- best_of_three(v <- tk_variogram(z ~ 1, data))
cat(sprintf("r-package,variogram,%d,%d,%.6g\n", nrow(data), threads, s))
k <- NULL
s <- best_of_three(k <- tk_krige(z ~ 1, data, new, model, nmax = 30))
cat(sprintf("r-package,local_kriging,%d,%d,%.6g\n", nrow(new), threads, s))
message(sprintf("(pairs in the first lag %d, first prediction %.17g)", as.integer(v$np[1]),
                k$var1.pred[1]))
