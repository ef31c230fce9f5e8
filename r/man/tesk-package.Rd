\name{tesk-package}
\alias{tesk-package}
\alias{tesk}
\docType{package}
\title{Variograms, universal kriging and Gaussian simulation in two dimensions}
\description{
  The package makes the routines of the \code{tesk} library available in R,
  in the conventions of R's geostatistics packages (models as in
  \pkg{gstat}'s \code{vgm()}, results named as \pkg{gstat} names them).
  Arguments are checked in R; the computations are done by the library,
  called through \code{\link{.C}}.

  \itemize{
    \item \code{\link{tk_range}}: smallest and largest inter-point distance;
    \item \code{\link{tk_cloud}}: the variogram cloud;
    \item \code{\link{tk_variogram}}: directional experimental variograms of
      nine estimator types, with a \code{plot} method;
    \item \code{\link{tk_model}}, \code{\link{tk_covtab}}: covariance models
      and the covariance table the library reads;
    \item \code{\link{tk_fit_variogram}}: weighted least-squares model fits;
    \item \code{\link{tk_krige}}, \code{\link{tk_kriging_fit}}: universal
      kriging;
    \item \code{\link{tk_simulate}}: unconditional Gaussian simulation.
  }

  Rows with missing values (\code{NA}) are dropped with a warning that says
  how many; \code{NaN} and infinite values are errors. The library reports
  one condition itself, a covariance matrix that is not positive definite,
  as an R error of class \code{"tk_library_error"} with the message
  \dQuote{Covariance matrix is not positive definite} and the order of the
  leading minor that failed.
}
\keyword{package}
\keyword{spatial}
