\name{tk_variogram}
\alias{tk_variogram}
\alias{plot.tk_variogram}
\alias{print.tk_variogram}
\title{Directional experimental variograms}
\description{Binned experimental variograms of one of nine estimator types,
  for one or several directions in one call.}
\usage{
tk_variogram(formula, data, locations = ~x + y, cutoff = NULL, width = NULL,
             boundaries = NULL, lag_size = NULL, n_lags = NULL, lag_tol = NULL,
             azimuth = 0, angle_tol = NULL, bandwidth = Inf,
             type = "semivariogram", robust = FALSE, trim = c(-Inf, Inf))

\method{plot}{tk_variogram}(x, model = NULL, xlab = "distance", ylab = NULL,
     main = NULL, ...)

\method{print}{tk_variogram}(x, ...)
}
\arguments{
  \item{formula}{\code{z ~ 1} for a variogram of \code{z};
    \code{cbind(a, b) ~ 1} for a cross variogram, \code{a} at the tail and
    \code{b} at the head of each pair.}
  \item{data}{a data frame, \code{sf} points or an \code{sp} object.}
  \item{locations}{a one-sided formula naming the two coordinate columns.}
  \item{cutoff, width, boundaries}{gstat's lag classes, the default:
    \code{[0, w]}, \code{(w, 2w]}, \ldots up to \code{cutoff} (by default a
    third of the diagonal of the data's bounding box), \code{w} =
    \code{width} (by default the cutoff over 15); or, with
    \code{boundaries} \code{c(b1, ..., bm)}, the classes \code{[0, b1]},
    \code{(b1, b2]}, \ldots, as in \code{gstat::variogram}.}
  \item{lag_size, n_lags, lag_tol}{the library's centred classes instead:
    lag \eqn{k}, \eqn{k = 0 \ldots} \code{n_lags}, holds the pairs whose
    distance is nearest to \eqn{k} \code{lag_size} and within
    \code{lag_tol} of it. Unset ones default as gstat's settings do: 15
    lags of the cutoff over 15, \code{lag_tol} half the lag size; with
    only \code{lag_size} given, \code{n_lags} is the cutoff over it,
    rounded.}
  \item{azimuth}{one or more directions, degrees clockwise from north,
    within [0, 360].}
  \item{angle_tol}{half-tolerance of each direction in degrees, within
    (0, 180]: 90 keeps every pair once, above 90 uses every pair in both
    orientations. By default 90 over the number of azimuths, as
    \code{gstat::variogram}'s \code{tol.hor}: one direction takes every
    pair, four directions 22.5 degrees each, so no pair counts twice.}
  \item{bandwidth}{largest distance of a pair's vector from each
    direction's line; \code{Inf} for none.}
  \item{type}{the estimator: \code{"semivariogram"},
    \code{"cross_semivariogram"}, \code{"covariance"}, \code{"correlogram"},
    \code{"general_relative"}, \code{"pairwise_relative"},
    \code{"logarithmic"}, \code{"rodogram"} or \code{"madogram"} (\code{-}
    may stand for \code{_}).}
  \item{robust}{\code{TRUE} for the Cressie-Hawkins robust semivariogram.}
  \item{trim}{\code{c(low, high)}: a value counts when
    \code{low <= value < high}.}
  \item{x}{a \code{tk_variogram}.}
  \item{model}{a \code{\link{tk_model}} whose semivariance \code{plot}
    draws over the points, one curve per direction.}
  \item{xlab, ylab, main, ...}{passed to \code{\link{plot}}.}
}
\details{The C++ API of tesk runs the library's own pair loop for either
  class rule. The library computes in 4-byte reals; the coordinates are
  taken relative to the centre of their bounding box first, so that large
  map coordinates keep their precision; values and distances carry about
  seven significant digits. With gstat's classes \code{np}, \code{dist}
  and \code{gamma} equal \code{gstat::variogram}'s to that precision,
  except that gstat counts coincident points in its first class and the
  library in its zero lag, which is not reported.}
\value{A data frame of class \code{tk_variogram}, one row per direction
  and lag with pairs, with columns \code{azimuth}, \code{lag} (the lag
  number \eqn{k}), \code{np} (number of pairs), \code{dist} (their mean
  distance), \code{gamma} (the estimate), \code{tail_mean},
  \code{head_mean} (means of the tail and head values) and \code{tail_var},
  \code{head_var} (their variances, for the correlogram; 0 otherwise).
  Attributes keep the settings used: \code{type}, \code{robust},
  \code{lag_classes} (\code{"bounded"}: gstat's, or \code{"centred"}),
  \code{boundaries} (bounded) or \code{lag_size} and \code{lag_tol}
  (centred, the 4-byte values the library used), \code{n_lags},
  \code{azimuths}, \code{angle_tol}, \code{bandwidth}, \code{extent}
  (the data's diagonal), \code{variance} and \code{variables}. The zero lag
  (every point paired with itself) is not reported.}
\seealso{\code{\link{tk_fit_variogram}}, \code{\link{tk_cloud}}}
\examples{
d <- data.frame(x = c(0, 0, 0), y = c(0, 1, 2), z = c(1, 2, 4))
tk_variogram(z ~ 1, d, lag_size = 1, n_lags = 2)
if (requireNamespace("sp", quietly = TRUE)) {
  data(meuse, package = "sp")
  v <- tk_variogram(log(zinc) ~ 1, meuse)
  plot(v)
  plot(tk_variogram(log(zinc) ~ 1, meuse, azimuth = c(0, 45, 90, 135),
                    angle_tol = 22.5))
}
}
\keyword{spatial}
