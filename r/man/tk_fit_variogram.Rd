\name{tk_fit_variogram}
\alias{tk_fit_variogram}
\title{Fit a variogram model}
\description{Weighted least-squares fit of the partial sills and ranges of a
  model to an experimental semivariogram.}
\usage{
tk_fit_variogram(v, model, weights = "npairs_h2", max_iterations = 2000)
}
\arguments{
  \item{v}{a semivariogram from \code{\link{tk_variogram}}; every lag with
    pairs and a positive distance enters.}
  \item{model}{a \code{\link{tk_model}} giving the structures and starting
    values; a missing (\code{NA}) or zero starting sill shares the mean
    semivariance of the farther half of the lags, a missing range is a third
    of the largest lag distance. Anisotropy and \code{kappa} are kept.}
  \item{weights}{\code{"npairs_h2"}: \eqn{N_j/h_j^2} (gstat's default,
    \code{fit.method = 7}); \code{"cressie"}: \eqn{N_j/\gamma(h_j)^2} with
    \eqn{\gamma} the model's semivariance.}
  \item{max_iterations}{iteration limit of the optimiser.}
}
\details{The parameters are fitted on a log scale, so they stay positive, by
  \code{\link{optim}}'s Nelder-Mead method, restarted once from its
  optimum. With several directions, the model's semivariance of each lag is
  taken at the anisotropic distance of its azimuth.}
\value{The fitted \code{tk_model}, with attributes \code{weighted_sse}
  and \code{converged}. A fit that does not converge gives a warning.}
\examples{
if (requireNamespace("sp", quietly = TRUE)) {
  data(meuse, package = "sp")
  v <- tk_variogram(log(zinc) ~ 1, meuse)
  fit <- tk_fit_variogram(v, tk_model(0.5, "Sph", 800, nugget = 0.1))
  fit
  plot(v, model = fit)
}
}
\keyword{spatial}
