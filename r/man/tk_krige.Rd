\name{tk_krige}
\alias{tk_krige}
\alias{tk_kriging_fit}
\alias{predict.tk_kriging_fit}
\alias{print.tk_kriging_fit}
\title{Universal kriging}
\description{Kriging with a polynomial trend in the coordinates, fitted by
  generalised least squares, with predictions and kriging variances at new
  locations.}
\usage{
tk_krige(formula, data, newdata, model, locations = ~x + y,
         tolerance = 1e-6)

tk_kriging_fit(formula, data, model, locations = ~x + y, max_dist = NULL,
               tolerance = 1e-6)

\method{predict}{tk_kriging_fit}(object, newdata, ...)

\method{print}{tk_kriging_fit}(x, ...)
}
\arguments{
  \item{formula}{the variable and the trend, in the coordinate names of
    \code{locations}: \code{z ~ 1} (ordinary kriging), \code{z ~ x + y}, and
    the quadratic terms \code{I(x^2)}, \code{I(y^2)}, \code{I(x*y)}.
    \code{- 1} removes the constant (\code{z ~ 0} is simple kriging with
    mean zero). Any other term is an error.}
  \item{data}{a data frame with the variable and the coordinates.}
  \item{newdata}{a data frame with the coordinates of the new locations;
    rows with a missing coordinate get missing predictions.}
  \item{model}{a \code{\link{tk_model}}.}
  \item{locations}{a one-sided formula naming the two coordinate columns.}
  \item{tolerance}{the covariance table's interpolation error, as a fraction
    of the sill (see \code{\link{tk_covtab}}).}
  \item{max_dist}{the largest distance between data and new locations that
    the covariance table must reach; \code{NULL}: every distance at which
    the covariance exceeds \code{tolerance} times the sill.
    \code{tk_krige} passes the diagonal of the bounding box of data and new
    locations.}
  \item{object, x}{a \code{tk_kriging_fit}.}
  \item{...}{not used.}
}
\details{\code{tk_kriging_fit} checks the data (at least one point, no two
  points at the same place, no more trend terms than points, trend terms
  linearly independent at the data points), builds the covariance table and
  runs the library's fit (\code{kvukrige_}); the object keeps every array
  the fit left, so that one fit serves any number of predictions
  (\code{kvpredkrige_}). Predictions do not depend on how the new locations
  are split between calls. A kriging variance that rounding takes slightly
  below zero (at a data point) is given as 0.}
\value{\code{tk_krige} and \code{predict} give a data frame with the two
  coordinates, \code{var1.pred} (the prediction) and \code{var1.var} (the
  kriging variance), one row per row of \code{newdata}.
  \code{tk_kriging_fit} gives an object of class \code{tk_kriging_fit}.}
\seealso{\code{\link{tk_model}}, \code{\link{tk_fit_variogram}}}
\examples{
if (requireNamespace("sp", quietly = TRUE)) {
  data(meuse, package = "sp")
  data(meuse.grid, package = "sp")
  m <- tk_model(0.59, "Sph", 897, nugget = 0.05)
  k <- tk_krige(log(zinc) ~ x + y, meuse, meuse.grid, m)
  head(k)
  fit <- tk_kriging_fit(log(zinc) ~ x + y, meuse, m)
  head(predict(fit, meuse.grid[1:10, ]))
}
}
\keyword{spatial}
