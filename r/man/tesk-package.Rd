\name{tesk-package}
\alias{tesk-package}
\alias{tesk}
\docType{package}
\title{Variograms, universal kriging and Gaussian simulation in two dimensions}
\description{
  The package makes the \code{tesk} library and its C++ API available in
  R, in the conventions of R's geostatistics packages (models as in
  \pkg{gstat}'s \code{vgm()}, results named as \pkg{gstat} names them), on
  data frames, \pkg{sp} and \pkg{sf} points and \pkg{stars} grids.
  Arguments are checked in R; the computations are done by the C++ API,
  compiled into the package and called through \code{\link{.Call}}. The
  library's routines stay callable through \code{\link{.C}}, with R as
  their host.

  \itemize{
    \item \code{\link{tk_range}}: smallest and largest inter-point distance;
    \item \code{\link{tk_cloud}}: the variogram cloud;
    \item \code{\link{tk_variogram}}: directional experimental variograms of
      nine estimator types, with a \code{plot} method;
    \item \code{\link{tk_model}}, \code{\link{tk_covtab}}: covariance models
      and the covariance table the library reads;
    \item \code{\link{tk_fit_variogram}}: weighted least-squares model fits;
    \item \code{\link{tk_krige}}, \code{\link{tk_kriging_fit}}: universal
      kriging, globally or in local neighbourhoods;
    \item \code{\link{tk_krige_cv}}: cross-validation, with a bubble plot;
    \item \code{\link{tk_simulate}}: Gaussian simulation, unconditional or
      conditioned on data.
  }

  Rows of data with a missing value (\code{NA}) are dropped with a warning
  that says how many; a datum with a missing coordinate, \code{NaN} and
  infinite values are errors. Errors of the API
  are R errors whose class names their kind, all of class
  \code{"tk_error"}: \code{"tk_invalid_argument"} (with
  \code{"tk_parse_error"} for a model text), \code{"tk_resource_error"},
  \code{"tk_numerical_error"}, \code{"tk_interrupted"} (the call was
  stopped by an interrupt, Ctrl-C) and \code{"tk_library_error"}, the
  library's own report: a covariance matrix that is not positive definite,
  with the message \dQuote{Covariance matrix is not positive definite}
  (followed, for a \code{Gau} or \code{Mat} (\code{kappa >= 2}) model
  without a nugget, by a hint: a small nugget makes the system well
  conditioned) and the order of the leading minor that failed in its
  element \code{order}. A clearly negative kriging variance is a
  \code{"tk_numerical_error"} that names the location by its row in
  \code{newdata} (or the datum by its row among the data used, in
  cross-validation), also in its element \code{location}, with the same
  hint for such a model.
  Option \code{tesk.threads} sets the number of threads (0, the default:
  all cores); results do not depend on it. Option \code{tesk.progress}
  says how kriging (and a global fit of more than 1,024 data),
  cross-validation, simulation and the model choice show their progress: \code{TRUE} (the default in an interactive session)
  as a percentage on the console, \code{FALSE} not at all, or a
  \code{function(done, total)} that gets each report (for a progress bar
  of your own). \code{tk_krige} shows its two stages by name,
  \code{"tk_krige (fit)"} and \code{"tk_krige (prediction)"}; a function
  gets the reports of each stage in turn, from 0 to its total. An error or an interrupt inside that function stops the
  call with a \code{"tk_interrupted"} error.
}
\keyword{package}
\keyword{spatial}
