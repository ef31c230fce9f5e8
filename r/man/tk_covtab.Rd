\name{tk_covtab}
\alias{tk_covtab}
\title{Covariance table of a model}
\description{The tabulated covariance function that the library's kriging
  and simulation routines read: \code{c(h, C(0), C(h), C(2h), ...)}.}
\usage{
tk_covtab(model, max_dist = Inf, min_dist = 0, tolerance = 1e-6,
          max_entries = 2^24)
}
\arguments{
  \item{model}{a \code{\link{tk_model}}.}
  \item{max_dist}{the largest (anisotropic) distance in use. The table
    reaches it, or the distance beyond which the covariance stays within
    \code{tolerance} times the sill of zero when that is shorter.}
  \item{min_dist}{the smallest distance between two distinct data points
    (0: unknown). The step is at most twice this, so every pair lies at half
    a step or more: the library interpolates closer pairs from \eqn{C(0)},
    which holds the nugget.}
  \item{tolerance}{largest error of the library's interpolation against the
    model, as a fraction of the total sill, over the distances from half a
    step to the reach.}
  \item{max_entries}{the largest table allowed.}
}
\details{The step is shrunk until the library's own lookup
  (\code{kvinterpcov_}), sampled at the quarter points and ends of every
  interval, stays within the tolerance.}
\value{The table, a numeric vector, with attributes \code{reach} (the
  distance from which the lookup gives 0) and \code{max_error} (the largest
  error found).}
\examples{
t <- tk_covtab(tk_model(0.59, "Sph", 897, nugget = 0.05), min_dist = 40)
c(step = t[1], entries = length(t), attr(t, "max_error"))
}
\keyword{spatial}
