# Unconditional Gaussian simulation.

tk_simulate <- function(newdata, model, nsim = 1, locations = ~x + y) {
  fn <- "tk_simulate"
  newdata <- as_data_frame(fn, newdata, "newdata")
  coords <- read_coordinates(fn, newdata, locations, "newdata")
  if (missing(model)) fail(fn, "'model' is missing")
  check_model(fn, model)
  nsim <- check_number(fn, "nsim", nsim, function(v) v >= 1 && v == round(v) && v <= 1e6,
                       "a whole number >= 1")
  rows <- drop_missing(fn, !is.na(coords$x) & !is.na(coords$y))
  n <- length(rows)
  if (n < 1L) fail(fn, "needs at least 1 location, got 0")
  # KV_rfsim's scratch count n(n + 1)/2 is a 4-byte integer.
  if (n * (n + 1) > .Machine$integer.max)
    fail(fn, "too many locations for one simulation (", n, "; at most 46340)")
  x <- coords$x[rows]
  y <- coords$y[rows]
  # The routine measures Euclidean distances: simulate in coordinates where
  # they are the model's anisotropic distances.
  anis <- common_anisotropy(fn, model)
  iso <- isotropic_coordinates(x, y, anis[["azimuth"]], 1 / anis[["ratio"]])
  reach <- 0
  min_dist <- Inf
  if (n >= 2L) {
    pair <- coincident_pair(x, y, rows)
    if (!is.null(pair))
      fail(fn, "locations in rows ", pair[1L], " and ", pair[2L], " coincide")
    r <- distance_range(iso$u, iso$v)
    min_dist <- r[1L]
    reach <- r[2L]
  }
  covtab <- tk_covtab(model, max_dist = max(reach, .Machine$double.xmin),
                      min_dist = min_dist)
  result <- data.frame(x, y)
  names(result) <- coords$names
  for (k in seq_len(nsim)) {
    out <- call_library("KV_rfsim", iso$u, iso$v, z = rnorm(n), as.integer(n),
                        as.double(covtab), as.integer(length(covtab)))
    result[[paste0("sim", k)]] <- out$z
  }
  result
}
