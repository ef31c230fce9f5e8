# Argument checks, data extraction and the one way into the library.

# Calls a routine of the library through .C, with R as its host (R's
# S_alloc and xerbla_, the package's xerror_). Nothing above the routines
# uses it: it is there for calling them directly, as .C does. A fatal report
# of the library ("Covariance matrix is not positive definite") arrives as
# an R error and leaves as one of class "tk_library_error".
call_library <- function(routine, ...) {
  tryCatch(.C(routine, ..., NAOK = TRUE, PACKAGE = "tesk"),
           error = function(e) {
             stop(structure(class = c("tk_library_error", "tk_error", "error", "condition"),
                            list(message = conditionMessage(e), call = NULL)))
           })
}

# Calls an entry point of the C++ API (src/*.cpp) by .Call. The C++ side
# catches every exception and returns it as a record of class tk_failure;
# here it becomes an R error whose classes name the API's error type:
#   tk_invalid_argument (tk_parse_error), tk_resource_error,
#   tk_numerical_error, tk_library_error (the library's own text, e.g. a
#   covariance matrix that is not positive definite, with its `order`),
#   tk_interrupted; all of them tk_error. A negative kriging variance
#   (tk_numerical_error) has the `location` it names, 1-based.
call_api <- function(fn, entry, ...) {
  out <- .Call(entry, ..., PACKAGE = "tesk")
  if (inherits(out, "tk_failure")) {
    classes <- strsplit(out$classes, ",", fixed = TRUE)[[1L]]
    condition <- list(message = paste0(fn, ": ", out$message), call = NULL)
    if (out$order > 0L) condition$order <- out$order
    if (out$location > 0) condition$location <- out$location
    stop(structure(class = c(classes, "error", "condition"), condition))
  }
  out
}

# Threads for the API's calls: option tesk.threads, 0 (the default) for all
# cores; results do not depend on it.
api_threads <- function() {
  threads <- getOption("tesk.threads", 0)
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) || threads < 0 ||
      threads != round(threads))
    fail("tesk", "option 'tesk.threads' must be a whole number >= 0, got ",
         show_value(threads))
  as.double(threads)
}

# How a long call shows its progress, from option tesk.progress: TRUE (by
# default when R runs interactively) the name it shows on R's console,
# with the `stage` of a call made of several ("tk_krige (fit)"), FALSE
# NULL (none), or a function(done, total) to report to.
progress_label <- function(fn, stage = NULL) {
  progress <- getOption("tesk.progress", interactive())
  if (is.function(progress)) return(progress)
  if (!isTRUE(progress)) return(NULL)
  if (is.null(stage)) fn else paste0(fn, " (", stage, ")")
}

fail <- function(fn, ...) stop(paste0(fn, ": ", ...), call. = FALSE)

# A single number satisfying ok(value).
check_number <- function(fn, name, value, ok = function(v) TRUE, what = "a number") {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || !ok(value))
    fail(fn, "'", name, "' must be ", what, ", got ", show_value(value))
  as.double(value)
}

# A numeric vector whose every element satisfies ok().
check_numbers <- function(fn, name, value, ok = function(v) TRUE, what = "numbers") {
  if (!is.numeric(value) || length(value) < 1L || anyNA(value) || !all(ok(value)))
    fail(fn, "'", name, "' must be ", what, ", got ", show_value(value))
  as.double(value)
}

show_value <- function(value) {
  if (is.null(value)) return("NULL")
  if (length(value) == 0L) return(paste0("an empty ", class(value)[1L]))
  text <- paste(format(utils::head(value, 5L), digits = 15), collapse = ", ")
  if (length(value) > 5L) text <- paste0(text, ", ...")
  if (length(value) > 1L) text <- paste0("c(", text, ")")
  text
}

row_list <- function(rows) {
  text <- paste(utils::head(rows, 5L), collapse = ", ")
  if (length(rows) > 5L) text <- paste0(text, ", ...")
  text
}

# Names of the two coordinate variables of a one-sided formula ~x + y.
coordinate_names <- function(fn, locations) {
  if (!inherits(locations, "formula") || length(locations) != 2L)
    fail(fn, "'locations' must be a one-sided formula such as ~x + y")
  labels <- attr(terms(locations), "term.labels")
  if (length(labels) != 2L || !all(labels == all.vars(locations)))
    fail(fn, "'locations' must name two coordinate variables, as in ~x + y; got ",
         deparse(locations))
  labels
}

as_data_frame <- function(fn, data, name = "data") {
  if (missing(data) || is.null(data)) fail(fn, "'", name, "' is missing")
  data <- tryCatch(as.data.frame(data), error = function(e)
    fail(fn, "'", name, "' must be a data frame or convertible to one"))
  if (nrow(data) == 0L) fail(fn, "'", name, "' has no rows")
  data
}

# The coordinates of `data` named by `locations`: numeric and finite, NA
# (missing) allowed. Returns list(x, y, names).
read_coordinates <- function(fn, data, locations, name = "data") {
  names <- coordinate_names(fn, locations)
  missing_names <- setdiff(names, names(data))
  if (length(missing_names))
    fail(fn, "coordinate '", missing_names[1L], "' is not a column of '", name, "'")
  x <- data[[names[1L]]]
  y <- data[[names[2L]]]
  for (k in 1:2) {
    v <- list(x, y)[[k]]
    if (!is.numeric(v)) fail(fn, "coordinate '", names[k], "' must be numeric")
    bad <- which(is.nan(v) | is.infinite(v))
    if (length(bad))
      fail(fn, "coordinate '", names[k], "' must be finite: not so in row(s) ",
           row_list(bad))
  }
  list(x = as.double(x), y = as.double(y), names = names)
}

# The response of formula (a variable, or cbind() of two variables) in
# data: a numeric matrix with one column per variable, finite or NA.
read_response <- function(fn, formula, data, max_vars = 1L) {
  if (!inherits(formula, "formula") || length(formula) != 3L)
    fail(fn, "'formula' must be a two-sided formula such as z ~ 1")
  values <- tryCatch(eval(formula[[2L]], data, environment(formula)),
                     error = function(e)
                       fail(fn, "cannot evaluate ", deparse(formula[[2L]]),
                            ": ", conditionMessage(e)))
  if (!is.numeric(values))
    fail(fn, deparse(formula[[2L]]), " must be numeric")
  values <- as.matrix(values)
  storage.mode(values) <- "double"
  if (nrow(values) != nrow(data))
    fail(fn, deparse(formula[[2L]]), " has ", nrow(values),
         " values for ", nrow(data), " rows of data")
  if (ncol(values) > max_vars)
    fail(fn, "'formula' may have at most ", max_vars,
         " variable(s) on the left-hand side, got ", ncol(values))
  bad <- which(is.nan(values) | is.infinite(values), arr.ind = TRUE)
  if (length(bad))
    fail(fn, "values of ", deparse(formula[[2L]]),
         " must be finite: not so in row(s) ",
         row_list(unique(if (is.matrix(bad)) bad[, 1L] else bad)))
  colnames(values) <- if (ncol(values) == 1L) deparse(formula[[2L]]) else
    if (!is.null(colnames(values))) colnames(values) else
      paste0("var", seq_len(ncol(values)))
  values
}

# Keeps the rows without missing values, warning how many were dropped.
drop_missing <- function(fn, keep) {
  dropped <- sum(!keep)
  if (dropped > 0L)
    warning(fn, ": ", dropped, if (dropped == 1L) " row" else " rows",
            " with missing values dropped", call. = FALSE)
  which(keep)
}

# Points and values of `formula` in `data`, with the covariates `drift`
# (terms of formula, see read_drift) and rows with a missing value or
# covariate dropped.
read_points <- function(fn, formula, data, locations, min_points = 2L,
                        max_vars = 1L, drift = character()) {
  data <- as_frame(fn, data, locations)
  coords <- read_coordinates(fn, data, locations)
  # A datum without a place is an error, not a gap: a missing value is.
  for (k in 1:2) {
    gone <- which(is.na(coords[[k]]))
    if (length(gone))
      fail(fn, "coordinate '", coords$names[k], "' is missing (NA) in row(s) ",
           row_list(gone), " of 'data': remove those rows or give their place")
  }
  values <- read_response(fn, formula, data, max_vars)
  covariates <- read_drift(fn, formula, drift, data, "data")
  rows <- drop_missing(fn, if (length(covariates))
    stats::complete.cases(values, as.data.frame(covariates)) else stats::complete.cases(values))
  if (length(rows) < min_points)
    fail(fn, "needs at least ", min_points,
         if (min_points == 1L) " point" else " points", " with data, got ",
         length(rows))
  if (length(rows) > .Machine$integer.max) fail(fn, "too many points")
  list(x = coords$x[rows], y = coords$y[rows], values = values[rows, , drop = FALSE],
       rows = rows, names = coords$names,
       drift = if (length(covariates)) lapply(covariates, function(v) v[rows]))
}

# A formula whose right-hand side is a constant 1.
check_constant_rhs <- function(fn, formula) {
  rhs <- formula[[3L]]
  if (!(is.numeric(rhs) && length(rhs) == 1L && rhs == 1))
    fail(fn, "the right-hand side of 'formula' must be 1, as in z ~ 1; got ",
         deparse(rhs))
}

