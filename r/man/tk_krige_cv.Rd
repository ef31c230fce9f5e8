\name{tk_krige_cv}
\alias{tk_krige_cv}
\alias{print.tk_krige_cv}
\alias{plot.tk_krige_cv}
\title{Cross-validation of a kriging model}
\description{Leave-one-out or k-fold cross-validation of global or local
  universal kriging, with the columns of gstat's \code{krige.cv}.}
\usage{
tk_krige_cv(formula, data, model, nfold = nrow(data), nmax = Inf, nmin = 0,
            maxdist = Inf, seed = NULL, beta = NULL, lognormal = FALSE,
            locations = ~x + y)

\method{print}{tk_krige_cv}(x, ...)

\method{plot}{tk_krige_cv}(x, y = NULL, column = "residual", main = NULL,
     xlab = NULL, ylab = NULL, ...)
}
\arguments{
  \item{formula, data, model, nmax, nmin, maxdist, locations}{as for
    \code{\link{tk_krige}}.}
  \item{nfold}{the number of folds, from 2 to the number of data; the
    number of data (\code{nrow(data)}, the default): leave-one-out.}
  \item{seed}{the seed of the split into folds; \code{NULL} draws one from
    R's generator, so that \code{\link{set.seed}} makes the split
    reproducible. The same seed gives the same split as the command's
    \code{tesk cv --seed}.}
  \item{beta, lognormal}{a known mean (simple kriging) and lognormal
    kriging, as in \code{\link{tk_krige}}; covariates of external drift
    come in the formula (\code{log(zinc) ~ sqrt(dist)}). Global
    leave-one-out with a known mean or drift is Dubrule's closed form;
    lognormal kriging refits for each datum. Blocks are not
    cross-validated: data points cannot check block means.}
  \item{x}{a \code{tk_krige_cv} result.}
  \item{y}{not used.}
  \item{column}{the column the bubble plot shows.}
  \item{main, xlab, ylab, ...}{passed to \code{plot}.}
}
\details{Global leave-one-out uses one factorisation of the kriging system;
  k-fold refits once per fold, local kriging refits each neighbourhood
  without the datum. Rows with missing values are dropped with a warning.}
\value{\code{var1.pred}, \code{var1.var}, \code{observed}, \code{residual}
  (observed minus predicted), \code{zscore} (residual over the kriging
  standard error) and \code{fold}, one row per datum: an \code{sf} or
  \code{sp} object when \code{data} is one, a data frame with the
  coordinates first otherwise. The seed of a k-fold split is attribute
  \code{"seed"}. \code{plot} draws the residuals as bubbles at the data
  locations, their area by size and their colour by sign.}
\examples{
if (requireNamespace("sp", quietly = TRUE)) {
  data(meuse, package = "sp")
  m <- tk_model(0.59, "Sph", 897, nugget = 0.05)
  cv <- tk_krige_cv(log(zinc) ~ 1, meuse, m)
  cv
  plot(cv)
}
}
\keyword{spatial}
