\name{tk_simulate}
\alias{tk_simulate}
\title{Gaussian simulation, unconditional or conditioned on data}
\description{Realisations of a Gaussian random field with a given covariance
  model at a set of locations: with zero mean, or honouring data.}
\usage{tk_simulate(formula = NULL, data = NULL, newdata, model, nsim = 1,
            nmax = Inf, seed = NULL, locations = ~x + y,
            method = c("automatic", "fft", "cholesky"), maxdist = Inf,
            beta = NULL, lognormal = FALSE)}
\arguments{
  \item{formula, data}{the data to condition on and their trend, as for
    \code{\link{tk_krige}} (covariates in the formula are external drift,
    read from \code{data} and \code{newdata}); both \code{NULL} for an
    unconditional simulation.}
  \item{newdata}{the locations: a data frame with the coordinates, \code{sf}
    points, an \code{sp} object or a \code{stars} grid (cells whose first
    attribute is \code{NA} are left out).}
  \item{model}{a \code{\link{tk_model}}.}
  \item{nsim}{number of realisations.}
  \item{nmax, maxdist}{\code{Inf}: every realisation is conditioned on all
    data, from one factorisation. Finite (local conditioning): the
    differences are kriged from the \code{nmax} nearest data within
    \code{maxdist}, as \code{\link{tk_krige}}'s neighbourhood; this is the
    API's grid simulation, so \code{newdata} must lie on a regular grid
    (method \code{"automatic"} or \code{"fft"}; a grid of at most 100
    cells and data together is simulated by \code{"cholesky"} and
    conditioned on every datum).}
  \item{beta, lognormal}{the kriging variants of the conditioning, as for
    \code{\link{tk_krige}}: a known mean (simple kriging), and fields of
    the logarithm back-transformed by \code{exp}. With them, or with
    covariates, the locations are simulated as points (\code{"cholesky"};
    not with \code{"fft"} or a local neighbourhood), each realisation
    kriged by a fit of its own.}
  \item{seed}{the seed of the generator; \code{NULL} draws one from R's
    generator, so that \code{\link{set.seed}} makes the result
    reproducible.}
  \item{locations}{a one-sided formula naming the two coordinate columns.}
  \item{method}{\code{"cholesky"}: the covariance matrix's factor, as
    described below; \code{"fft"}: \code{newdata} must lie at the cell
    centres of a regular grid (all of them or a masked part), which is
    simulated whole by circulant embedding and conditioned by kriging the
    difference (the API's grid simulation, for grids of millions of
    cells); \code{"automatic"}: \code{"fft"} where \code{newdata} is a
    regular grid of more than 4096 locations, \code{"cholesky"}
    otherwise.}
}
\details{The C++ API of tesk factors the covariance matrix of the locations
  (and the data) once and forms every realisation from it: realisation
  \eqn{r} is \eqn{L z_r}, \eqn{z_r} the deviates of stream \eqn{r} of the
  API's generator started from \code{seed}. The deviates are the same on
  every machine, so the same \code{seed} gives the same fields as the
  command's \code{tesk simulate --seed}. A conditional realisation adds the
  kriged differences between data and simulated values at the data:
  without a nugget it passes through the data, and over many realisations
  its mean and variance approach the kriging mean and variance. At most
  46340 locations and data together; larger grids go through
  \code{method = "fft"}.}
\value{Columns \code{sim1} \ldots \code{simN} in the class of
  \code{newdata} (as \code{\link{tk_krige}} gives its result), with the
  seed used as attribute \code{"seed"}.}
\examples{
set.seed(1)
grid <- expand.grid(x = seq(0, 100, by = 5), y = seq(0, 100, by = 5))
s <- tk_simulate(newdata = grid, model = tk_model(1, "Exp", 30), nsim = 2)
head(s)
attr(s, "seed")
}
\keyword{spatial}
