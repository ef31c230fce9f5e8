\name{tk_range}
\alias{tk_range}
\title{Smallest and largest distance between points}
\description{The smallest and the largest Euclidean distance between two
  points of a point set.}
\usage{tk_range(x, y)}
\arguments{
  \item{x, y}{numeric vectors of the same length: the coordinates. Pairs
    with a missing coordinate are dropped with a warning; \code{NaN} and
    infinite coordinates are errors.}
}
\value{A named numeric vector \code{c(min = , max = )}; \code{min} is 0 when
  two points coincide.}
\seealso{\code{\link{tk_cloud}}}
\examples{
tk_range(c(0, 3, 6), c(0, 4, 8))   # 5 and 10
}
\keyword{spatial}
