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
\details{Made by the C++ API of tesk, which shrinks the step until the
  library's own lookup (\code{kvinterpcov_}), evaluated between the table
  points, stays within the tolerance. Kriging and simulation make their own
  tables; this one is for calling the routines through \code{.C}.}
\value{The table, a numeric vector, with attributes \code{reach} (the
  largest distance the table resolves) and \code{valid_to} (the largest
  distance for which it stands for the model; \code{Inf} when it runs on to
  where the covariance has died out).}
\examples{
t <- tk_covtab(tk_model(0.59, "Sph", 897, nugget = 0.05), min_dist = 40)
c(step = t[1], entries = length(t), reach = attr(t, "reach"))
}
\keyword{spatial}
