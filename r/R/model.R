# Covariance models in gstat's vgm() conventions, and their covariance
# table for the library.

model_types <- c("Nug", "Sph", "Exp", "Gau", "Mat")

tk_model <- function(psill, model, range, nugget = 0, anis = c(0, 1), kappa = 0.5,
                     add_to = NULL) {
  fn <- "tk_model"
  if (missing(model) && !missing(psill) && is_model_text(psill))
    fail(fn, "'psill' is a model text: read it with tk_model_text(", deparse(psill), ")")
  if (missing(model) || !is.character(model) || length(model) != 1L ||
      !(model %in% model_types))
    fail(fn, "'model' must be one of ", paste(model_types, collapse = ", "), ", got ",
         if (missing(model)) "nothing" else show_value(model))
  if (missing(psill)) fail(fn, "'psill' is missing")
  psill <- check_number_or_na(fn, "psill", psill, function(v) is.finite(v) && v >= 0,
                              "a partial sill >= 0 (NA: to be fitted)")
  if (model == "Nug") {
    range <- 0
  } else {
    if (missing(range)) fail(fn, "'range' is missing")
    range <- check_number_or_na(fn, "range", range, function(v) is.finite(v) && v > 0,
                                "a range > 0 (NA: to be fitted)")
  }
  nugget <- check_number_or_na(fn, "nugget", nugget, function(v) is.finite(v) && v >= 0,
                               "a nugget >= 0")
  kappa <- check_number(fn, "kappa", kappa, function(v) is.finite(v) && v > 0 && v <= 100,
                        "a smoothness within (0, 100]")
  anis <- check_numbers(fn, "anis", anis, function(v) is.finite(v),
                        "c(azimuth of the major axis, minor/major ratio)")
  if (length(anis) != 2L || !(anis[2L] > 0 && anis[2L] <= 1))
    fail(fn, "'anis' must be c(azimuth of the major axis, minor/major ratio in (0, 1]), got ",
         show_value(anis))
  rows <- model_rows(model, psill, range, if (model == "Mat") kappa else 0.5,
                     if (model == "Nug") 0 else anis[1L], if (model == "Nug") 1 else anis[2L])
  if (model != "Nug" && (is.na(nugget) || nugget > 0))
    rows <- rbind(model_rows("Nug", nugget, 0, 0.5, 0, 1), rows)
  if (!is.null(add_to)) {
    if (!inherits(add_to, "tk_model")) fail(fn, "'add_to' must be a tk_model")
    rows <- rbind(model_from_columns(model_columns(add_to)), rows)
  }
  rownames(rows) <- NULL
  result <- structure(rows, class = c("tk_model", "data.frame"))
  if (!anyNA(result$psill) && !anyNA(result$range) && sum(result$psill) > 0)
    call_api(fn, "tk_r_check_model", model_columns(result))
  result
}

check_number_or_na <- function(fn, name, value, ok, what) {
  if (is.numeric(value) && length(value) == 1L && is.na(value) && !is.nan(value))
    return(NA_real_)
  if (is.logical(value) && length(value) == 1L && is.na(value)) return(NA_real_)
  check_number(fn, name, value, ok, what)
}

# The rows of a model: a structure each, `fixed` the parameters a fit
# leaves as they are (the text form's "=" marks), joined by ",".
model_rows <- function(model, psill, range, kappa, azimuth, ratio, fixed = "") {
  data.frame(model = model, psill = psill, range = range, kappa = kappa,
             azimuth = azimuth, ratio = ratio, fixed = fixed, stringsAsFactors = FALSE)
}

# The model's columns as the API's entry points read them (a model made
# before the fixed column counts as fixing nothing).
model_columns <- function(model) {
  fixed <- if (is.null(model$fixed)) rep("", nrow(model)) else as.character(model$fixed)
  list(as.character(model$model), as.double(model$psill), as.double(model$range),
       as.double(model$kappa), as.double(model$azimuth), as.double(model$ratio), fixed)
}

# A tk_model from the API's columns.
model_from_columns <- function(columns) {
  columns <- unname(columns)
  structure(model_rows(columns[[1L]], columns[[2L]], columns[[3L]], columns[[4L]],
                       columns[[5L]], columns[[6L]], columns[[7L]]),
            class = c("tk_model", "data.frame"))
}

# Text such as "1 Nug + 1 Sph(900)": one string that is not a type name.
is_model_text <- function(x) is.character(x) && length(x) == 1L && !(x %in% model_types)

# For a message about a model given as text: how to read it.
text_hint <- function(x) {
  if (is_model_text(x)) paste0("; read a model text with tk_model_text(", deparse(x), ")")
  else ""
}

# A model ready for use: every parameter given, and what the API's
# check_model asks (sills >= 0 with a positive total, one anisotropy ...).
check_model <- function(fn, model) {
  if (!inherits(model, "tk_model"))
    fail(fn, "'model' must be a tk_model (see tk_model())", text_hint(model))
  if (anyNA(model$psill) || anyNA(model$range))
    fail(fn, "the model has parameters to be fitted (NA): fit it first with tk_fit_variogram()")
  call_api(fn, "tk_r_check_model", model_columns(model))
  invisible(model)
}

# The model's text form, the API's: with digits = NULL numbers that read
# back exactly, else rounded to that many significant digits. A parameter
# still to be fitted shows as 0, as the command's starting models write it.
format.tk_model <- function(x, digits = NULL, ...) {
  fn <- "format.tk_model"
  digits <- if (is.null(digits)) NA_real_ else
    check_number(fn, "digits", digits, function(v) v >= 1 && v <= 17 && v == round(v),
                 "a whole number from 1 to 17 or NULL")
  if (anyNA(x$psill) || anyNA(x$range)) {
    shown <- x
    shown$psill[is.na(shown$psill)] <- 0
    shown$range[is.na(shown$range) & shown$model != "Nug"] <- 0
    text <- call_api(fn, "tk_r_format_model", model_columns(shown), digits)
    return(paste(text, "(0: to be fitted)"))
  }
  call_api(fn, "tk_r_format_model", model_columns(x), digits)
}

print.tk_model <- function(x, ...) {
  cat("tk_model:", format(x, digits = 6), "\n")
  print(as.data.frame(unclass(x), stringsAsFactors = FALSE), ...)
  invisible(x)
}

# A model from its text form, e.g. "0.05 Nug + 0.59 Sph(897)", as the
# command reads it.
tk_model_text <- function(text) {
  if (!is.character(text) || length(text) != 1L || is.na(text))
    fail("tk_model_text", "'text' must be one string")
  model_from_columns(call_api("tk_model_text", "tk_r_parse_model", text, FALSE))
}

# Semivariance of the model at separations h as a variogram in the
# direction (azimuth, angle_tol, degrees) sees it.
model_semivariance <- function(model, h, azimuth = 0, angle_tol = 90) {
  call_api("tesk", "tk_r_semivariance", model_columns(model), as.double(h),
           as.double(azimuth), as.double(angle_tol))
}

tk_covtab <- function(model, max_dist = Inf, min_dist = 0, tolerance = 1e-6,
                      max_entries = 2^24) {
  fn <- "tk_covtab"
  check_model(fn, model)
  max_dist <- check_number(fn, "max_dist", max_dist, function(v) v >= 0,
                           "a distance >= 0 (Inf: as far as the covariance matters)")
  min_dist <- check_number(fn, "min_dist", min_dist, function(v) v >= 0,
                           "a distance >= 0 (0: no constraint)")
  tolerance <- check_number(fn, "tolerance", tolerance,
                            function(v) is.finite(v) && v > 0 && v < 1,
                            "a fraction of the sill within (0, 1)")
  max_entries <- check_number(fn, "max_entries", max_entries, function(v) v >= 4,
                              "a number >= 4")
  # The API's table reaches the effective range at most: an infinite reach
  # asks for exactly that.
  reach <- if (is.finite(max_dist)) max_dist else .Machine$double.xmax
  out <- call_api(fn, "tk_r_covtab", model_columns(model), reach, min_dist, tolerance,
                  max_entries)
  structure(out$values, reach = out$reach, valid_to = out$valid_to)
}
