\name{tk_simulate}
\alias{tk_simulate}
\title{Unconditional Gaussian simulation}
\description{Realisations of a zero-mean Gaussian random field with a given
  covariance model at a set of locations.}
\usage{tk_simulate(newdata, model, nsim = 1, locations = ~x + y)}
\arguments{
  \item{newdata}{a data frame with the coordinates; rows with a missing
    coordinate are dropped with a warning.}
  \item{model}{a \code{\link{tk_model}}; its anisotropy is applied by
    simulating in rotated and scaled coordinates.}
  \item{nsim}{number of realisations.}
  \item{locations}{a one-sided formula naming the two coordinate columns.}
}
\details{Each realisation takes \eqn{n} standard normal deviates from
  \code{\link{rnorm}}, so \code{\link{set.seed}} makes the results
  reproducible, and the library turns them into \eqn{L z} with \eqn{L} the
  Cholesky factor of the locations' covariance matrix (\code{KV_rfsim}),
  factoring it again for each realisation: the cost is of order
  \eqn{n^3/6} per realisation. At most 46340 locations.}
\value{A data frame with the coordinates and columns \code{sim1} \ldots
  \code{simN}.}
\examples{
set.seed(1)
grid <- expand.grid(x = seq(0, 100, by = 5), y = seq(0, 100, by = 5))
s <- tk_simulate(grid, tk_model(1, "Exp", 30), nsim = 2)
head(s)
}
\keyword{spatial}
