\name{tk_fit_variogram}
\alias{tk_fit_variogram}
\title{Fit a variogram model}
\description{Weighted least-squares fit of the partial sills and ranges of a
  model to an experimental semivariogram.}
\usage{
tk_fit_variogram(v, model, weights = "npairs_h2", max_iterations = 200,
                 azimuth = NULL)
}
\arguments{
  \item{v}{a semivariogram from \code{\link{tk_variogram}}; every lag with
    pairs and a positive distance enters.}
  \item{model}{a \code{\link{tk_model}} giving the structures and starting
    values; a missing (\code{NA}) or zero starting value is taken from the
    data: sills share the mean semivariance of the farthest third of the
    lags, a range is a third of the largest lag distance. Anisotropy and
    \code{kappa} are kept.}
  \item{weights}{\code{"npairs_h2"}: \eqn{N_j/h_j^2} (gstat's default,
    \code{fit.method = 7}); \code{"cressie"}: \eqn{N_j/\gamma(h_j)^2} with
    \eqn{\gamma} the model's semivariance; \code{"npairs"}: \eqn{N_j};
    \code{"equal"}: 1.}
  \item{max_iterations}{iteration limit of the optimiser.}
  \item{azimuth}{the direction to fit, one of the variogram's azimuths;
    \code{NULL} for a variogram of one direction. The model is seen along
    it, with its anisotropy (an omnidirectional variogram sees the major
    axis).}
}
\details{The C++ API of tesk fits the logarithms of the parameters, so they
  stay positive, with GSL's trust-region (Levenberg-Marquardt) solver, one
  direction at a time. What the fit has to report comes as warnings: a fit
  that did not converge (its last values are returned), a practical range
  beyond the data's extent, a total sill far above the data's variance.}
\value{The fitted \code{tk_model}, with attributes \code{weighted_sse},
  \code{iterations} and \code{converged}.}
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
