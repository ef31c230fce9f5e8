\name{tk_model}
\alias{tk_model}
\alias{print.tk_model}
\alias{format.tk_model}
\alias{tk_model_text}
\title{Covariance models}
\description{A variogram model, or a sum of them, in the conventions of
  \pkg{gstat}'s \code{vgm()}.}
\usage{
tk_model(psill, model, range, nugget = 0, anis = c(0, 1), kappa = 0.5,
         add_to = NULL)

\method{print}{tk_model}(x, ...)

\method{format}{tk_model}(x, digits = NULL, ...)

tk_model_text(text)
}
\arguments{
  \item{psill}{partial sill, \eqn{\ge 0}; \code{NA} for a value that
    \code{\link{tk_fit_variogram}} estimates.}
  \item{model}{\code{"Nug"} (nugget), \code{"Sph"} (spherical, reaching the
    sill at \code{range}), \code{"Exp"} (\eqn{\exp(-h/a)}), \code{"Gau"}
    (\eqn{\exp(-(h/a)^2)}) or \code{"Mat"} (Matern with smoothness
    \code{kappa}, as gstat's).}
  \item{range}{range \eqn{a > 0} (along the major axis); not used for
    \code{"Nug"}; \code{NA} to be estimated.}
  \item{nugget}{a nugget added as a structure of its own when above 0
    (\code{NA}: to be estimated).}
  \item{anis}{\code{c(p, s)}: azimuth \eqn{p} of the major axis in degrees
    clockwise from north, and ratio \eqn{s} in (0, 1] of the minor to the
    major range. The library is given the azimuth \eqn{p} and the ratio
    \eqn{1/s}, by which it multiplies the distance component across the
    major axis.}
  \item{kappa}{smoothness of the Matern model, in (0, 100].}
  \item{add_to}{a \code{tk_model} to which this structure is added.}
  \item{x}{a \code{tk_model}.}
  \item{digits}{\code{NULL} for numbers that read back exactly, else
    the number of significant digits (\code{print} shows 6).}
  \item{text}{a model in the text form of the command, e.g.
    \code{"0.05 Nug + 0.59 Sph(897)"}.}
  \item{...}{not used.}
}
\details{The library takes one anisotropy for the whole covariance:
  structures other than the nugget must share it. The checks and the text
  form are the C++ API's, the same in every door: \code{format} writes each
  number in the shortest form that reads back to the same double, and
  \code{tk_model_text} reads such a text back exactly.}
\value{A data frame of class \code{tk_model}, one row per structure, with
  columns \code{model}, \code{psill}, \code{range}, \code{kappa},
  \code{azimuth}, \code{ratio} (gstat's \code{anis}) and \code{fixed}:
  the parameters \code{\link{tk_fit_variogram}} leaves as they are, the
  text form's \code{=} marks (\code{tk_model_text("=0.05 Nug + 1
  Sph(=900)")} fixes the nugget and the range), as names joined by
  \code{","} (\code{"psill"}, \code{"range"}, \code{"kappa"},
  \code{"azimuth"}, \code{"ratio"}; \code{""}: none). \code{format}
  gives the text form, e.g. \code{"0.05 Nug + 0.59 Sph(897)"}.}
\seealso{\code{\link{tk_covtab}}, \code{\link{tk_fit_variogram}}}
\examples{
m <- tk_model(0.59, "Sph", 897, nugget = 0.05)
m
tk_model(8, "Exp", 150, anis = c(30, 0.5), add_to = tk_model(1, "Nug"))
tk_model_text("1 Nug + 8 Exp(150, anis = (30, 0.5))")
}
\keyword{spatial}
