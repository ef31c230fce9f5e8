\name{tk_choose_model}
\alias{tk_choose_model}
\alias{print.tk_model_choice}
\alias{tk_auto_map}
\alias{print.tk_auto_map}
\title{Choose and fit a model automatically, and map with it}
\description{Fits candidate models by (restricted) maximum likelihood and
  chooses one by leave-one-out cross-validation and AIC, as the command's
  \code{tesk map} does; \code{tk_auto_map} then kriges \code{newdata}
  with it, as \code{tesk map} does.}
\usage{
tk_choose_model(formula, data, max_trend = 1, anisotropic = TRUE,
                method = "reml", locations = ~x + y)
tk_auto_map(formula, data, newdata, max_trend = 1, anisotropic = TRUE,
            method = "reml", locations = ~x + y)
}
\arguments{
  \item{formula}{the variable, as \code{z ~ 1}; trends are tried by
    \code{max_trend}.}
  \item{data}{a data frame (or an \pkg{sp} or \pkg{sf} object) with the
    variable and the coordinates.}
  \item{max_trend}{trend degrees 0 to \code{max_trend} (0, 1 or 2) are
    tried.}
  \item{anisotropic}{also the anisotropic candidates (azimuth and ratio
    fitted).}
  \item{newdata}{where to predict: a data frame, \pkg{sp} or \pkg{sf}
    points, or a \pkg{stars} grid (cells where its first attribute is
    \code{NA} are left out), as for \code{\link{tk_krige}}.}
  \item{method}{\code{"reml"} or \code{"ml"}.}
  \item{locations}{the coordinates' names, as \code{~x + y}.}
}
\details{The candidates are Sph, Exp, Gau and Mat with \code{kappa} 1.5 and
  2.5, each with a nugget, for each trend degree, isotropic and
  anisotropic. Each is scored by its leave-one-out RMSE and mean squared
  z-score. An anisotropic candidate takes part only if its -2
  log-likelihood is at least 5.99 below that of the same candidate fitted
  isotropically; among those taking part with mean z^2 in [0.5, 2], those
  within 1 \% of the smallest RMSE tie, and the smallest AIC of the
  ordinary likelihood wins. Above 1000 data the candidates are fitted and
  scored on a seeded subsample of 1000. \code{tk_auto_map} kriges with the
  chosen model and trend, globally up to 2000 data and above that in the
  16, 32 or 64 nearest data, whichever gives the smallest leave-one-out
  RMSE.}
\value{A \code{tk_model_choice}: \code{model}, the chosen
  \code{\link{tk_model}}; \code{trend}, its trend degree; \code{candidates},
  a data frame of every candidate with its scores, model text and, where
  it could not be fitted, the reason. \code{tk_auto_map} gives a
  \code{tk_auto_map}: \code{prediction}, \code{var1.pred} and
  \code{var1.var} in the class of \code{newdata}; \code{choice}, the
  \code{tk_model_choice}; \code{nmax}, the neighbourhood size
  (\code{Inf}: global); and \code{cv}, the leave-one-out summary of the
  kriging (\code{rmse}, \code{mean_error}, \code{mean_z}, \code{var_z},
  \code{share_within_2}).}
\examples{
if (requireNamespace("sp", quietly = TRUE)) {
  data(meuse, package = "sp")
  choice <- tk_choose_model(log(zinc) ~ 1, meuse, max_trend = 0,
                            anisotropic = FALSE)
  choice
}
}
\keyword{spatial}
