\name{tk_krige}
\alias{tk_krige}
\alias{tk_kriging_fit}
\alias{predict.tk_kriging_fit}
\alias{print.tk_kriging_fit}
\title{Universal kriging, globally or in local neighbourhoods}
\description{Kriging with a polynomial trend in the coordinates, fitted by
  generalised least squares, with predictions and kriging variances at new
  locations; with \code{nmax}, \code{nmin} or \code{maxdist} each location
  uses its own neighbourhood, as in gstat.}
\usage{
tk_krige(formula, data, newdata, model, nmax = Inf, nmin = 0,
         maxdist = Inf, beta = NULL, block = NULL, lognormal = FALSE,
         locations = ~x + y, tolerance = 1e-6)

tk_kriging_fit(formula, data, model, nmax = Inf, nmin = 0, maxdist = Inf,
               beta = NULL, block = NULL, lognormal = FALSE,
               locations = ~x + y, tolerance = 1e-6)

\method{predict}{tk_kriging_fit}(object, newdata, ...)

\method{print}{tk_kriging_fit}(x, ...)
}
\arguments{
  \item{formula}{the variable and the trend, in the coordinate names of
    \code{locations}: \code{z ~ 1} (ordinary kriging), \code{z ~ x + y}, and
    the quadratic terms \code{I(x^2)}, \code{I(y^2)}, \code{I(x*y)}, each
    with the lower-order terms it implies (the intercept; \code{x} for
    \code{I(x^2)}; \code{x} and \code{y} for \code{I(x*y)}). \code{z ~ 0} is
    simple kriging with mean zero. Any other term, such as
    \code{sqrt(dist)}, is a covariate of external drift: R evaluates it in
    \code{data} and in \code{newdata} (as \code{model.frame} does), so
    both must hold what it needs. Rows of \code{data} with a missing
    covariate are dropped with a warning; new locations with one get
    \code{NA}. Interactions (\code{a:b}) are not taken.}
  \item{data}{the data: a data frame with the variable and the coordinates,
    an \code{sf} object of points or an \code{sp} object.}
  \item{newdata}{the new locations: a data frame with the coordinates (a
    row with a missing coordinate gets missing predictions), \code{sf}
    points, an \code{sp} object or a \code{stars} grid (cells whose first
    attribute is \code{NA} are left out).}
  \item{model}{a \code{\link{tk_model}}.}
  \item{nmax}{the number of nearest data each location uses (in the
    model's anisotropic distance); \code{Inf}: all.}
  \item{nmin}{a location with fewer neighbours within \code{maxdist} gets
    \code{NA}.}
  \item{maxdist}{only data within this (anisotropic) distance are used.}
  \item{beta}{a known mean: simple kriging, as gstat's \code{beta}. The
    formula then has the intercept alone (\code{z ~ 1}).}
  \item{block}{\code{c(width, height)} (or one size for a square): the
    predictions are means over the block centred at each location,
    discretised by 4 x 4 Gauss-Legendre points as in gstat; the nugget
    averages out of a block mean. With \code{nmax} the neighbours are those
    of the block's centre.}
  \item{lognormal}{\code{TRUE}: krige the logarithm of a positive variable
    (write \code{zinc ~ 1}, not \code{log(zinc) ~ 1}) and give predictions
    and variances on the variable's own scale, with the lognormal
    correction: exp(pred + s2/2) for simple kriging (\code{beta}: the mean
    of the logarithm), exp(pred + s2/2 + mu) for ordinary kriging (mu the
    Lagrange multiplier; Journel 1980, Cressie 1993, 3.2.2), standard
    error pred * sqrt(exp(s2) - 1). gstat's nearest is \code{krigeTg} with
    \code{lambda = 0}. Only with \code{z ~ 1}, without drift or blocks;
    a value <= 0 is an error naming the first.}
  \item{locations}{a one-sided formula naming the two coordinate columns;
    for \code{sf}, \code{sp} and \code{stars} objects it names the
    coordinates for the trend.}
  \item{tolerance}{the covariance table's interpolation error, as a fraction
    of the sill (see \code{\link{tk_covtab}}).}
  \item{object, x}{a \code{tk_kriging_fit}.}
  \item{...}{not used.}
}
\details{The work is done by the C++ API of tesk: \code{KrigingFit} for
  global kriging, \code{LocalKriging} (a k-d tree built once, the trend
  re-estimated in each neighbourhood) otherwise. It checks the data (at
  least one point, no two points at the same place, no more trend terms
  than points, a trend of full column rank), builds the covariance table
  and runs the library's fit; \code{tk_kriging_fit} keeps the fit, so that
  one fit serves any number of predictions. Predictions do not depend on
  how the new locations are split between calls, nor on the number of
  threads (option \code{tesk.threads}, 0 for all cores). A kriging variance
  that rounding takes slightly below zero (at a data point) is given as 0.
  Errors are conditions of class \code{tk_error} (see
  \code{\link{tesk-package}}). A fit lives in memory only: saved and loaded
  again it must be made again.}
\value{\code{tk_krige} and \code{predict} give \code{var1.pred} (the
  prediction) and \code{var1.var} (the kriging variance) in the class of
  \code{newdata}: a data frame with the two coordinates first, an \code{sf}
  object with its geometry, an \code{sp} object like it, or a \code{stars}
  object with two attributes; the coordinate reference system is kept.
  Data and new locations in two different known coordinate reference
  systems are refused, as gstat refuses them (transform one first).
  \code{tk_kriging_fit} gives an object of class \code{tk_kriging_fit}.}
\seealso{\code{\link{tk_model}}, \code{\link{tk_fit_variogram}},
  \code{\link{tk_krige_cv}}}
\examples{
if (requireNamespace("sp", quietly = TRUE)) {
  data(meuse, package = "sp")
  data(meuse.grid, package = "sp")
  m <- tk_model(0.59, "Sph", 897, nugget = 0.05)
  k <- tk_krige(log(zinc) ~ x + y, meuse, meuse.grid, m)
  head(k)
  local <- tk_krige(log(zinc) ~ 1, meuse, meuse.grid, m, nmax = 30)
  drift <- tk_krige(log(zinc) ~ sqrt(dist), meuse, meuse.grid, m)
  blocks <- tk_krige(log(zinc) ~ 1, meuse, meuse.grid[1:50, ], m, block = c(40, 40))
  simple <- tk_krige(log(zinc) ~ 1, meuse, meuse.grid[1:50, ], m, beta = 5.9)
  fit <- tk_kriging_fit(log(zinc) ~ x + y, meuse, m)
  head(predict(fit, meuse.grid[1:10, ]))
}
}
\keyword{spatial}
