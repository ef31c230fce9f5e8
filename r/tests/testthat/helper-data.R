# Small data sets with answers worked out by hand.

# Three points on a north-south line, values 1, 2, 4: lag 1 holds the pairs
# (1, 2) and (2, 3), lag 2 the pair (1, 3); every tail is the southern point.
line3 <- data.frame(x = c(0, 0, 0), y = c(0, 1, 2), z = c(1, 2, 4), w = c(3, 1, 2))

# Semivariance of a spherical model with nugget, written out here so that
# the tests do not lean on the package's own model code.
spherical_cov <- function(h, psill, range, nugget = 0) {
  r <- h / range
  ifelse(h == 0, psill + nugget, ifelse(r < 1, psill * (1 - 1.5 * r + 0.5 * r^3), 0))
}

# Universal kriging by the textbook system [K F; F' 0] [w; mu] = [c0; f0],
# dense and solved by LAPACK through solve(): an independent reference.
uk_reference <- function(x, y, z, xnew, ynew, cov, trend) {
  n <- length(x)
  K <- cov(as.matrix(dist(cbind(x, y))))
  F <- trend(x, y)
  p <- ncol(F)
  A <- rbind(cbind(K, F), cbind(t(F), matrix(0, p, p)))
  c0 <- cov(sqrt(outer(x, xnew, "-")^2 + outer(y, ynew, "-")^2))
  b <- rbind(c0, t(trend(xnew, ynew)))
  w <- solve(A, b)
  list(pred = drop(crossprod(w[seq_len(n), , drop = FALSE], z)),
       var = cov(0) - colSums(w * b))
}

# Bytes held by R's heap, after a collection.
heap_bytes <- function() {
  g <- gc()
  g["Ncells", "used"] * 56 + g["Vcells", "used"] * 8
}

has_gstat <- function() {
  requireNamespace("gstat", quietly = TRUE) && requireNamespace("sp", quietly = TRUE)
}

meuse_data <- function() {
  env <- new.env()
  utils::data("meuse", "meuse.grid", package = "sp", envir = env)
  list(meuse = env$meuse, grid = env$meuse.grid)
}
