\name{tk_cloud}
\alias{tk_cloud}
\title{Variogram cloud}
\description{Every pair of data points within a distance limit and,
  optionally, within an angle and a bandwidth of a direction, with its
  distance and half the squared difference of its values.}
\usage{
tk_cloud(formula, data, locations = ~x + y, max_dist, azimuth = 0,
         angle_tol = 90, bandwidth = Inf)
}
\arguments{
  \item{formula}{\code{z ~ 1}: the variable (any expression in the columns
    of \code{data}, such as \code{log(zinc) ~ 1}).}
  \item{data}{a data frame, or an object \code{as.data.frame()} turns into
    one.}
  \item{locations}{a one-sided formula naming the two coordinate columns.}
  \item{max_dist}{largest distance of a pair; by default the variogram's
    cutoff, one third of the diagonal of the points' bounding box, as
    \code{gstat::variogram(..., cloud = TRUE)} takes it (and as the
    command and the Python package do); \code{Inf} lists every pair.}
  \item{azimuth}{direction in degrees clockwise from north, within [0, 360].}
  \item{angle_tol}{largest angle in degrees between a pair and the direction;
    90 or more (up to 180) keeps every direction and ignores the
    bandwidth.}
  \item{bandwidth}{largest distance of a pair's vector from the direction's
    line (\code{angle_tol} below 90 only); \code{Inf} for none.}
}
\details{The library counts the pairs first; the package then sizes the
  arrays to the count and the library lists the pairs.}
\value{A data frame with a row per pair: \code{left} and \code{right}, the
  row numbers of the two points in \code{data} (\code{left < right}),
  \code{dist} and \code{gamma}, half the squared difference of the values.}
\seealso{\code{\link{tk_variogram}}}
\examples{
d <- data.frame(x = c(0, 0, 0), y = c(0, 1, 2), z = c(1, 2, 4))
tk_cloud(z ~ 1, d, max_dist = 1.5)
}
\keyword{spatial}
