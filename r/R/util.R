# Argument checks, data extraction and the one way into the library.

# Calls a routine of the library through .C. The library validates
# nothing: every argument has been checked before this point, so .C may pass
# infinite values (trimming limits, bandwidths) through unchanged. A fatal
# report of the library (xerror_, "Covariance matrix is not positive
# definite") arrives here as an R error and leaves as one of class
# "tk_library_error".
call_library <- function(routine, ...) {
  tryCatch(.C(routine, ..., NAOK = TRUE, PACKAGE = "tesk"),
           error = function(e) {
             stop(structure(class = c("tk_library_error", "error", "condition"),
                            list(message = conditionMessage(e), call = NULL)))
           })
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

# Points and values of `formula` in `data`, with missing rows dropped.
read_points <- function(fn, formula, data, locations, min_points = 2L,
                        max_vars = 1L) {
  data <- as_data_frame(fn, data)
  coords <- read_coordinates(fn, data, locations)
  values <- read_response(fn, formula, data, max_vars)
  rows <- drop_missing(fn, !is.na(coords$x) & !is.na(coords$y) &
                         stats::complete.cases(values))
  if (length(rows) < min_points)
    fail(fn, "needs at least ", min_points,
         if (min_points == 1L) " point" else " points", " with data, got ",
         length(rows))
  if (length(rows) > .Machine$integer.max) fail(fn, "too many points")
  list(x = coords$x[rows], y = coords$y[rows], values = values[rows, , drop = FALSE],
       rows = rows, names = coords$names)
}

# A formula whose right-hand side is a constant 1.
check_constant_rhs <- function(fn, formula) {
  rhs <- formula[[3L]]
  if (!(is.numeric(rhs) && length(rhs) == 1L && rhs == 1))
    fail(fn, "the right-hand side of 'formula' must be 1, as in z ~ 1; got ",
         deparse(rhs))
}

# gstat's cutoff: one third of the diagonal of the bounding box.
default_cutoff <- function(x, y) {
  sqrt(diff(range(x))^2 + diff(range(y))^2) / 3
}

# The library's conversion of an azimuth to an angle (the kriging routines'
# factor), and the coordinates in which Euclidean distance is the model's
# anisotropic distance: u along the major axis, v across it times ratio.
library_angle <- function(azimuth) (90 - azimuth) * 0.0174532925199433

isotropic_coordinates <- function(x, y, azimuth, ratio) {
  angle <- library_angle(azimuth)
  ca <- cos(angle)
  sa <- sin(angle)
  list(u = x * ca + y * sa, v = (x * (-sa) + y * ca) * ratio)
}

# Smallest and largest distance between the points, by the library.
distance_range <- function(x, y) {
  out <- call_library("KV_rangedist2", as.double(x), as.double(y),
                      as.integer(length(x)), drange = double(2))
  out$drange
}

# Rows (in the numbering of `rows`) of the first pair of coincident points.
coincident_pair <- function(x, y, rows) {
  key <- paste(format(x, digits = 17), format(y, digits = 17))
  second <- which(duplicated(key))[1L]
  if (is.na(second)) return(NULL)
  first <- match(key[second], key)
  rows[c(first, second)]
}
