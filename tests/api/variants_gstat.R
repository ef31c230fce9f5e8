# gstat's kriging variants on meuse, for the API's tests: writes the data,
# a tenth of meuse.grid and gstat's predictions and variances to the folder
# given as the argument. Exits with status 3 when gstat or sp is missing.
args <- commandArgs(trailingOnly = TRUE)
out <- args[1]
ok <- suppressWarnings(suppressMessages(
  requireNamespace("gstat", quietly = TRUE) && requireNamespace("sp", quietly = TRUE)))
if (!ok) quit(status = 3)
suppressMessages({library(sp); library(gstat)})
data(meuse, meuse.grid, package = "sp", envir = environment())
grid <- meuse.grid[seq(1, nrow(meuse.grid), by = 10), c("x", "y", "dist")]
write.csv(meuse[, c("x", "y", "zinc", "dist")], file.path(out, "meuse.csv"), row.names = FALSE)
write.csv(grid, file.path(out, "grid.csv"), row.names = FALSE)
coordinates(meuse) <- ~x + y
coordinates(grid) <- ~x + y
model <- vgm(0.59, "Sph", 897, 0.05)
runs <- list(
  simple = function() krige(log(zinc) ~ 1, meuse, grid, model, beta = 5.9),
  drift = function() krige(log(zinc) ~ sqrt(dist), meuse, grid, model),
  block = function() krige(log(zinc) ~ 1, meuse, grid, model, block = c(40, 40)),
  block_local = function() krige(log(zinc) ~ 1, meuse, grid, model,
                                 block = c(40, 40), nmax = 30))
for (name in names(runs)) {
  invisible(capture.output(k <- runs[[name]]()))
  write.csv(data.frame(pred = k$var1.pred, var = k$var1.var),
            file.path(out, paste0(name, ".csv")), row.names = FALSE)
}
